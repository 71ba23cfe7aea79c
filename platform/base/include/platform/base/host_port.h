#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace platform::base {

struct HostPort {
  std::string host;  // brackets of an IPv6 literal removed; empty for ":8000" when allowed
  std::uint16_t port = 0;

  bool operator==(const HostPort&) const = default;
};

struct HostPortRules {
  bool empty_host = false;  // ":8000" (a listening address: every interface)
  bool port_zero = false;   // ":0" (a listening address: any free port)
};

// "host:port", "[v6]:port". Host names are letters, digits, '.', '-' and '_'; an IPv6 literal needs its
// brackets; the port is decimal digits only, 1-65535 (0 when the rules allow it). The error (without a
// stack) says what is wrong; callers put their own prefix before it.
Result<HostPort> ParseHostPort(std::string_view text, HostPortRules rules = {});

}  // namespace platform::base
