// oss-token --user NAME --tenant ID [--config FILE] [--ttl SECONDS]
//
// Does what the family's login service does at a login, for local runs: writes the token record
// {"jwtToken","uuId"} under token.keyPrefix + NAME in Redis database 1 (redis.default.address), with a
// fresh login id and an HS256 signed token whose "Data" is the User and whose "exp" is now + ttl, and
// prints the token a client sends ("Authorization: Bearer <token>"). Reads the same configuration file
// as the service.

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "common/beans/module_tenant.h"
#include "common/redis/redis.h"
#include "common/utils/token.h"
#include "platform/config/config.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/web_token.h"

namespace {

constexpr const char* kUsage = "usage: oss-token --user NAME --tenant ID [--config FILE] [--ttl SECONDS]\n";

int fail(const std::string& message) {
  std::cerr << "oss-token: " << message << "\n";
  return 1;
}

template <class T>
bool parseNumber(std::string_view text, T& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  std::string user, config;
  std::uint64_t tenant = 0;
  std::int64_t ttl = 3600;
  bool haveTenant = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (i + 1 >= argc) {
      std::cerr << kUsage;
      return 2;
    }
    const std::string_view value = argv[++i];
    if (arg == "--user") {
      user = value;
    } else if (arg == "--tenant") {
      if (!parseNumber(value, tenant)) return fail("--tenant must be an unsigned decimal integer");
      haveTenant = true;
    } else if (arg == "--config") {
      config = value;
    } else if (arg == "--ttl") {
      if (!parseNumber(value, ttl) || ttl <= 0) return fail("--ttl must be a positive number of seconds");
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  if (user.empty() || !haveTenant) {
    std::cerr << kUsage;
    return 2;
  }

  if (auto e = platform::config::InitDefault({.path = config})) return fail(e.Text());
  auto settings = common::utils::TokenSettings::From(platform::config::Default().Get(""));
  if (!settings.ok()) return fail(settings.error().Text());
  const common::utils::TokenCodec codec(*settings);

  const common::beans::User u{.UserName = user, .TenantId = tenant};
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const platform::crypto::JwtClaims claims = {{"Data", platform::record::Encode(u)}, {"iat", now}, {"exp", now + ttl}};
  const std::string loginId = platform::crypto::RandomHex(common::utils::kLoginIdSize / 2);
  const std::string jwt = platform::crypto::JwtSign(platform::crypto::Hash::kSha256, claims, settings->signKey);

  auto token = codec.Encode(user, loginId);
  if (!token.ok()) return fail(token.error().Text());
  const platform::base::Context ctx;
  // The service reads the record through the same connection (database 1).
  if (auto e = common::redis::Token().Set(ctx, codec.RecordKey(user), common::utils::TokenRecordJson({jwt, loginId}),
                                          std::chrono::seconds(ttl))) {
    return fail(e.Text());
  }
  std::cout << *token << "\n";
  return 0;
}
