#pragma once

// Credentials that clients put in parameters must not reach traces or logs: the names below mark a
// value as secret wherever it appears (JSON parameters, query strings).

#include <string>
#include <string_view>

#include "platform/base/text.h"

namespace platform::base {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// token, password, passwd, secret, authorization, secretKey, in any case.
inline bool IsSecretName(std::string_view name) {
  static constexpr std::string_view kNames[] = {"token", "password", "passwd", "secret", "authorization", "secretkey"};
  for (std::string_view n : kNames) {
    if (EqualsIgnoreCase(name, n)) return true;
  }
  return false;
}

// The request target with the value of each secret query parameter replaced by "[REDACTED]"; the path,
// the other parameters and their order stay as sent. Names are compared percent-decoded, as the
// parameter parser reads them ("%74oken" is token too).
inline std::string RedactQuery(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view query = target.substr(q + 1);
  for (size_t start = 0;;) {
    size_t amp = query.find('&', start);
    std::string_view pair = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    auto decoded = PercentDecodeStrict(name);
    if (eq != std::string_view::npos && IsSecretName(decoded ? std::string_view(*decoded) : name)) {
      out.append(name);
      out += '=';
      out += kRedacted;
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    start = amp + 1;
  }
  return out;
}

}  // namespace platform::base
