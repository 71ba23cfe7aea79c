#pragma once

#include <string_view>

#include "platform/config/config.h"

namespace common::utils {

// Whether peer (the TCP peer address of a connection, as the HTTP server reports it) is one of the
// trusted gateway addresses: a list of IPv4/IPv6 addresses and CIDR networks, given as a list or as one
// comma-separated text. Absent or empty trusts nobody; entries that do not parse are skipped with a
// warning. An IPv4-mapped IPv6 address matches its IPv4 form, either side.
bool TrustedSender(const platform::config::Value& trusted, std::string_view peer);

// The entries of the trusted list that TrustedSender would skip, one line each naming the key; none when
// every entry parses (or the list is absent). For a check of the configuration ahead of its use.
platform::base::Error CheckTrustedAddresses(const platform::config::Value& trusted);

}  // namespace common::utils
