/*
 * Builds the system's errors for calls that fail without a usable response. FromEasy sends a
 * transfer's result code through classify, which decides kind, retryability and uncertainty
 * together, while the other functions fix these themselves. They all end in make, which fills the
 * details, and the message starts with the caller's `what`.
 */
#include "translate.h"

#include <fmt/format.h>

namespace platform::curl::detail {

namespace {

using base::Error;
using base::ErrorKind;

struct Class {
  ErrorKind kind;
  bool retryable;
  // The request may have reached the peer and taken effect.
  bool uncertain;
};

Class classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return {ErrorKind::kTimeout, true, true};
    case CURLE_COULDNT_RESOLVE_HOST:
    // Without a connection the request cannot have taken effect, so a retry carries no risk of
    // doing the work twice.
    case CURLE_COULDNT_CONNECT: return {ErrorKind::kUnavailable, true, false};
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return {ErrorKind::kUnavailable, true, true};
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CIPHER: return {ErrorKind::kInvalid, false, false};
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING: return {ErrorKind::kProtocol, false, false};
    case CURLE_ABORTED_BY_CALLBACK: return {ErrorKind::kCanceled, false, false};
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT: return {ErrorKind::kInternal, false, false};
    // Codes not listed above are not retried.
    default: return {ErrorKind::kUnknown, false, false};
  }
}

Error make(std::string text, ErrorKind kind, bool retryable, bool uncertain = false) {
  base::ErrorDetails d;
  d.kind = kind;
  d.retryable = retryable;
  // Set only when true; otherwise the field keeps the default that ErrorDetails gives it.
  if (uncertain) d.uncertain = true;
  return Error::Plain(std::move(text)).With(d);
}

}  // namespace

Error FromEasy(std::string_view what, CURLcode code, const char* errbuf, bool deadline_passed) {
  std::string text = fmt::format("{}: {}", what, curl_easy_strerror(code));
  // The buffer may be null, or empty when libcurl had no detail to add.
  if (errbuf != nullptr && errbuf[0] != '\0') text += fmt::format(" ({})", errbuf);
  Class c = classify(code);
  // Changes the wording alone: the error stays a retryable, uncertain timeout, whichever limit ran
  // out.
  if (code == CURLE_OPERATION_TIMEDOUT && deadline_passed) text += " (the call's deadline passed)";
  return make(std::move(text), c.kind, c.retryable, c.uncertain);
}

// A failure of the multi handle does not tell how far the transfer got, hence the uncertain flag.
Error FromMulti(std::string_view what, CURLMcode code) {
  return make(fmt::format("{}: {}", what, curl_multi_strerror(code)), ErrorKind::kInternal, false, true);
}

Error InvalidRequest(std::string_view what, std::string_view why) {
  return make(fmt::format("{}: {}", what, why), ErrorKind::kInvalid, false);
}

Error Canceled(std::string_view what) { return make(fmt::format("{}: stopped", what), ErrorKind::kCanceled, false); }

// Unlike a timeout in flight, this one is not retryable, since the deadline is already behind the
// caller, and not uncertain, since nothing was sent.
Error DeadlinePassed(std::string_view what) {
  return make(fmt::format("{}: the call's deadline passed before it started", what), ErrorKind::kTimeout, false);
}

Error OutOfMemory(std::string_view what) {
  return make(fmt::format("{}: out of memory setting up the call", what), ErrorKind::kInternal, false);
}

// A limit of 1024 reads "over 1024 bytes" in the message.
Error BodyTooLarge(std::string_view what, size_t limit) {
  return make(fmt::format("{}: response body over {} bytes", what, limit), ErrorKind::kProtocol, false);
}

}  // namespace platform::curl::detail
