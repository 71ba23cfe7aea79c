/*
 * Turns the result of a curl call, and failures found outside curl, into base::Error values. A
 * transfer code goes through classify, which picks the kind and whether a retry is offered; the
 * other builders state both themselves, and all of them end in make. The outcome is chosen apart
 * from the code: kNotDone while nothing was handed to a connection, kUnknown once something was.
 * An error can therefore be retryable and still have an unknown outcome, as ResendRefused shows.
 */
#include "translate.h"

#include <fmt/format.h>

namespace platform::curl::detail {

namespace {

using base::Error;
using base::ErrorKind;
constexpr base::Outcome kUnknown = base::Outcome::kUnknown;
constexpr base::Outcome kNotDone = base::Outcome::kNotDone;

struct Class {
  ErrorKind kind;
  bool retryable;
};

// Timeouts and broken connections are retryable because the same request may get through later; a
// malformed URL or a failed certificate check would most likely fail again. A code with no case
// here becomes kUnknown and is not retryable.
Class classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return {ErrorKind::kTimeout, true};
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return {ErrorKind::kUnavailable, true};
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CIPHER: return {ErrorKind::kInvalid, false};
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING: return {ErrorKind::kProtocol, false};
    case CURLE_ABORTED_BY_CALLBACK: return {ErrorKind::kCanceled, false};
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT: return {ErrorKind::kInternal, false};
    default: return {ErrorKind::kUnknown, false};
  }
}

Error make(std::string text, ErrorKind kind, bool retryable, base::Outcome outcome) {
  return Error::Plain(std::move(text)).With({.kind = kind, .retryable = retryable, .outcome = outcome});
}

}  // namespace

Error FromEasy(std::string_view what, CURLcode code, const char* errbuf, bool deadline_passed, bool sent) {
  std::string text = fmt::format("{}: {}", what, curl_easy_strerror(code));
  // The buffer is optional and curl may leave it empty, so the parentheses are added only when
  // there is text to put in them.
  if (errbuf != nullptr && errbuf[0] != '\0') text += fmt::format(" ({})", errbuf);
  Class c = classify(code);
  // curl reports the same code whether the request's own limit or the caller's deadline ran out,
  // so only this flag tells them apart in the text. Kind and retryable do not change.
  if (code == CURLE_OPERATION_TIMEDOUT && deadline_passed) text += " (the call's deadline passed)";
  // What the code says of the last attempt alone is not enough: a request sent once on a reused
  // connection and then refused a fresh one fails with "couldn't connect".
  return make(std::move(text), c.kind, c.retryable, sent ? kUnknown : kNotDone);
}

Error FromMulti(std::string_view what, CURLMcode code, bool sent) {
  return make(fmt::format("{}: {}", what, curl_multi_strerror(code)), ErrorKind::kInternal, false,
              sent ? kUnknown : kNotDone);
}

Error InvalidRequest(std::string_view what, std::string_view why) {
  return make(fmt::format("{}: {}", what, why), ErrorKind::kInvalid, false, kNotDone);
}

Error Canceled(std::string_view what, bool started) {
  return make(fmt::format("{}: stopped", what), ErrorKind::kCanceled, false, started ? kUnknown : kNotDone);
}

Error DeadlinePassed(std::string_view what) {
  return make(fmt::format("{}: the call's deadline passed before it started", what), ErrorKind::kTimeout, false,
              kNotDone);
}

Error OutOfMemory(std::string_view what) {
  return make(fmt::format("{}: out of memory setting up the call", what), ErrorKind::kInternal, false, kNotDone);
}

Error BodyTooLarge(std::string_view what, size_t limit) {
  // The server answered: whatever the request did, it did.
  return make(fmt::format("{}: response body over {} bytes", what, limit), ErrorKind::kProtocol, false, kUnknown);
}

Error ResendRefused(std::string_view what) {
  // It went out once on the kept connection, which the peer may have read before it went away.
  return make(fmt::format("{}: the connection closed before the answer; not sent again", what), ErrorKind::kUnavailable,
              true, kUnknown);
}

}  // namespace platform::curl::detail
