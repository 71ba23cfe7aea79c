#pragma once

// The one translation of libcurl's outcomes into the system's errors.

#include <curl/curl.h>

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::curl::detail {

// `sent`: some attempt of the request was handed to a connection. Without it nothing reached the peer
// and the outcome is not done, whatever the code; with it the outcome is unknown.
base::Error FromEasy(std::string_view what, CURLcode code, const char* errbuf, bool deadline_passed, bool sent);
base::Error FromMulti(std::string_view what, CURLMcode code, bool sent);
base::Error InvalidRequest(std::string_view what, std::string_view why);
base::Error Canceled(std::string_view what, bool started);
base::Error DeadlinePassed(std::string_view what);
base::Error OutOfMemory(std::string_view what);
base::Error BodyTooLarge(std::string_view what, size_t limit);
// A send_once request whose kept connection closed before the answer, not sent again.
base::Error ResendRefused(std::string_view what);

}  // namespace platform::curl::detail
