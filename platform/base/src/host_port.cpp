/*
 * Splits "host:port" text into a checked host and a numeric port, or returns a stackless error
 * that names the first rule broken. The host is checked before the port, by its characters and not
 * by the grammar of an address or name; brackets are stripped from the result.
 */
#include "platform/base/host_port.h"

#include <algorithm>

namespace platform::base {

namespace {

bool hostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

bool v6Char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

}  // namespace

Result<HostPort> ParseHostPort(std::string_view text, HostPortRules rules) {
  // The last colon, since an IPv6 host has its own: "::1:6379" gives the host "::1", which is then
  // refused for lacking brackets.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error::Plain("want host:port");
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return Error::Plain("bad IPv6 literal");
    host = host.substr(1, host.size() - 2);
    if (!std::all_of(host.begin(), host.end(), v6Char)) return Error::Plain("bad IPv6 literal");
  } else if (host.find(':') != std::string_view::npos) {
    return Error::Plain("an IPv6 literal needs brackets");
  } else if (host.empty()) {
    if (!rules.empty_host) return Error::Plain("missing host");
  } else if (!std::all_of(host.begin(), host.end(), hostChar)) {
    return Error::Plain("bad host");
  }
  // Five digits at most keep the sum below at 99999 or less, so it cannot overflow before the
  // range check.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Error::Plain("bad port");
  }
  int p = 0;
  for (char c : port) p = p * 10 + (c - '0');
  if (p > 65535 || (p == 0 && !rules.port_zero)) return Error::Plain("port out of range");
  return HostPort{std::string(host), static_cast<std::uint16_t>(p)};
}

}  // namespace platform::base
