/*
 * Decides whether a connection's peer lies within the configured addresses and networks, and
 * validates that setting. Both entry points accept a list of texts or one comma-separated text,
 * and both pass the entries through eachEntry and parseNetwork, so they agree on what is well
 * formed. They differ on a bad entry: the peer test logs and skips it, while the validation
 * collects it into an error.
 */
#include "common/utils/gateway.h"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>

#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include "platform/base/text.h"
#include "platform/log/log.h"

namespace common::utils {

namespace {

namespace ip = boost::asio::ip;

struct Network {
  ip::address address;
  int prefix;  // leading bits that must match
};

// Mapped IPv6 addresses (::ffff:a.b.c.d) are one sender with their IPv4 form.
ip::address unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

std::optional<ip::address> parseAddress(std::string_view text) {
  boost::system::error_code ec;
  // The error_code overload reports malformed text without throwing.
  ip::address a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

std::optional<Network> parseNetwork(std::string_view entry) {
  const auto slash = entry.find('/');
  // Without a slash, find gives npos and substr takes the whole entry, which then keeps the full
  // prefix.
  auto a = parseAddress(entry.substr(0, slash));
  if (!a) return std::nullopt;
  const int bits = a->is_v4() ? 32 : 128;
  int prefix = bits;
  if (slash != std::string_view::npos) {
    const std::string_view p = entry.substr(slash + 1);
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), prefix);
    // The number must fill the rest of the entry: "/", "/8x", "/-1" and, for IPv4, "/33" are all
    // refused.
    if (p.empty() || ec != std::errc() || ptr != p.data() + p.size() || prefix < 0 || prefix > bits) {
      return std::nullopt;
    }
  }
  if (a->is_v6() && a->to_v6().is_v4_mapped() && prefix >= 96) return Network{unmapped(*a), prefix - 96};
  return Network{*a, prefix};
}

// Compares whole bytes first, then the leftover bits: a prefix of 20 takes two bytes and masks the
// third with 0xF0. The prefix must not exceed the array's bits.
template <class Bytes>
bool samePrefix(const Bytes& a, const Bytes& b, int prefix) {
  int i = 0;
  for (; prefix >= 8; prefix -= 8, ++i) {
    if (a[i] != b[i]) return false;
  }
  // With a full-length prefix i is now past the last byte, so the masked read below must not run.
  if (prefix == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF << (8 - prefix));
  return (a[i] & mask) == (b[i] & mask);
}

bool contains(const Network& n, const ip::address& peer) {
  if (n.address.is_v4() != peer.is_v4()) return false;
  if (peer.is_v4()) return samePrefix(n.address.to_v4().to_bytes(), peer.to_v4().to_bytes(), n.prefix);
  // A scoped (link-local) address is the same sender only on the same interface.
  if (n.address.to_v6().scope_id() != 0 && n.address.to_v6().scope_id() != peer.to_v6().scope_id()) return false;
  return samePrefix(n.address.to_v6().to_bytes(), peer.to_v6().to_bytes(), n.prefix);
}

// Calls f with each trimmed entry of a comma-separated text.
template <class F>
void eachEntry(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view entry = platform::base::TrimOws(text.substr(0, comma));
    if (!entry.empty()) f(entry);
    // Needed to end the loop: npos + 1 wraps to 0 and would remove nothing.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

// A null setting, an empty peer or a peer that is not a bare address gives false.
bool TrustedSender(const platform::config::Value& trusted, std::string_view peer) {
  const nlohmann::json& list = trusted.Json();
  if (list.is_null() || peer.empty()) return false;
  auto addr = parseAddress(peer);
  if (!addr) return false;
  const ip::address from = unmapped(*addr);
  bool found = false;
  auto check = [&](std::string_view entry) {
    // eachEntry cannot stop early, so entries after a match are passed over here, unparsed and
    // unlogged.
    if (found) return;
    auto n = parseNetwork(entry);
    if (!n) {
      platform::log::Warning("gateway.trustedAddresses: entry \"{}\" is not an address or network; skipped", entry);
      return;
    }
    found = contains(*n, from);
  };
  if (list.is_array()) {
    for (const auto& e : list) {
      if (e.is_string()) eachEntry(e.get_ref<const std::string&>(), check);
    }
  } else if (list.is_string()) {
    eachEntry(list.get_ref<const std::string&>(), check);
  }
  return found;
}

// Gathers every problem, one per line, instead of stopping at the first; a null setting is valid
// and yields an empty error.
platform::base::Error CheckTrustedAddresses(const platform::config::Value& trusted) {
  const nlohmann::json& list = trusted.Json();
  std::string text;
  auto refuse = [&](std::string_view why) {
    if (!text.empty()) text += '\n';
    text += "gateway.trustedAddresses: ";
    text += why;
  };
  auto check = [&](std::string_view entry) {
    if (!parseNetwork(entry)) refuse(fmt::format("entry \"{}\" is not an address or network", entry));
  };
  if (list.is_array()) {
    for (const auto& e : list) {
      if (e.is_string()) {
        eachEntry(e.get_ref<const std::string&>(), check);
      } else {
        // The replace handler keeps dump from throwing on invalid UTF-8 inside the entry.
        refuse(fmt::format("entry {} is not a text", e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
      }
    }
  } else if (list.is_string()) {
    eachEntry(list.get_ref<const std::string&>(), check);
  } else if (!list.is_null()) {
    refuse("is neither a list nor a comma-separated text");
  }
  return text.empty() ? platform::base::Error() : platform::base::Error::New(std::move(text));
}

}  // namespace common::utils
