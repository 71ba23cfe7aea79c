/*
 * Builds a response head as one string: status line, the caller's fields that pass a filter,
 * defaults for what they left out, then the framing fields and the blank line. The defaults depend
 * on flags set while the fields are copied, so that loop has to come first. The caller must heed
 * the result, since a length can be announced for a body that is not to be sent.
 */
#include "response_head.h"

#include <boost/beast/http/status.hpp>

#include <charconv>

#include "platform/base/text.h"

namespace platform::http::internal {

namespace {

template <class N>
void appendNumber(std::string& out, N n) {
  // A 64-bit unsigned value has at most 20 digits, so the conversion cannot run out of room and
  // its error code is not checked.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

// A name of token characters and a value without CR, LF or NUL.
bool validField(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

}  // namespace

bool WriteResponseHead(std::string& out, const HeadInput& in) {
  using base::EqualsIgnoreCase;
  // The status line needs exactly three digits: 99 or 1000 goes out as 500.
  const unsigned status = in.status >= 100 && in.status <= 999 ? static_cast<unsigned>(in.status) : 500u;
  // Statuses whose responses end with their head, whatever the handler wrote.
  const bool bodyless_status = status < 200 || status == 204 || status == 304;
  out.clear();
  out += in.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  appendNumber(out, status);
  out += ' ';
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  bool has_type = false;
  bool has_server = false;
  if (in.headers != nullptr) {
    for (const auto& [k, v] : in.headers->All()) {
      if (EqualsIgnoreCase(k, "Content-Length") || EqualsIgnoreCase(k, "Transfer-Encoding") ||
          EqualsIgnoreCase(k, "Connection") || !validField(k, v)) {
        continue;
      }
      // Set only past the filter, so a dropped Content-Type still gets the default below.
      has_type = has_type || EqualsIgnoreCase(k, "Content-Type");
      has_server = has_server || EqualsIgnoreCase(k, "Server");
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
  }
  if (!has_server && !in.server_name.empty()) {
    out += "Server: ";
    out += in.server_name;
    out += "\r\n";
  }
  if (!bodyless_status) {
    // An empty body gets no default type, but still "Content-Length: 0".
    if (!has_type && in.body_size > 0) out += "Content-Type: text/plain; charset=utf-8\r\n";
    // A response to HEAD announces the length the body would have.
    out += "Content-Length: ";
    appendNumber(out, in.body_size);
    out += "\r\n";
  }
  if (!in.keep_alive && in.version >= 11) out += "Connection: close\r\n";
  if (in.keep_alive && in.version == 10) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  return !bodyless_status && !in.head_request;
}

}  // namespace platform::http::internal
