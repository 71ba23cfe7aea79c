// GetUserInfo on the login-token path (one GET, one AES decryption, one HMAC check and the JSON of the
// record and claims) against the reference: a bare GET of the same record on the same connection,
// measured in the same run in alternating rounds. Prints microseconds per call and the ratio.
//
//   OSS_BENCH_REDIS_ADDR=127.0.0.1:6380 identity_bench [ITERATIONS] [ROUNDS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/redis/redis.h"
#include "common/utils/token.h"
#include "common/utils/user_info.h"
#include "platform/config/config.h"
#include "platform/crypto/crypto.h"
#include "platform/log/log.h"

namespace {

using Clock = std::chrono::steady_clock;

// Returns the mean time of n calls in microseconds. The clock is read only before and after the
// loop, so its cost is not charged to each call; n must be positive because it is the divisor.
template <class F>
double microsPerCall(int n, F&& f) {
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  const char* addr = std::getenv("OSS_BENCH_REDIS_ADDR");
  if (addr == nullptr) {
    std::fprintf(stderr, "identity_bench: set OSS_BENCH_REDIS_ADDR to a Redis host:port\n");
    return 2;
  }
  // atoi yields 0 for text that is not a number, so such an argument ends in the exit with status
  // 2 below.
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (iterations <= 0 || rounds <= 0) return 2;

  // The same settings go into the configuration and into the codec, so the token and record built
  // here match what the configuration describes.
  const common::utils::TokenSettings s{"bench:t:", platform::crypto::RandomHex(16), platform::crypto::RandomHex(8),
                                       platform::crypto::RandomHex(7)};
  platform::config::Default().SetTree(
      {{"redis", {{"default", {{"address", addr}}}}},
       {"token", {{"keyPrefix", s.keyPrefix}, {"encryptKey", s.encryptKey}, {"iv", s.iv}, {"signKey", s.signKey}}}});
  platform::log::SetLevel(platform::log::Level::kError);

  const common::utils::TokenCodec codec(s);
  const common::beans::User user{.Id = 42, .UserName = "bench-user", .UserNickname = "Bench", .TenantId = 7};
  const std::string loginId = platform::crypto::RandomHex(16);
  // The expiry lies far beyond 1700000000, the fixed time that the local check passes to Verify.
  const std::string jwt = platform::crypto::JwtSign(
      platform::crypto::Hash::kSha256, {{"Data", platform::record::Encode(user)}, {"exp", 4102444800}}, s.signKey);
  const platform::base::Context bg;
  const std::string key = codec.RecordKey(user.UserName);
  // The record lives 600 seconds, which has to cover the warm-up and every round; large arguments
  // can outlast it.
  if (auto e = common::redis::Token().Set(bg, key, common::utils::TokenRecordJson({jwt, loginId}),
                                          std::chrono::seconds(600))) {
    std::fprintf(stderr, "identity_bench: %s\n", e.Text().c_str());
    return 1;
  }
  const platform::base::Context ctx = bg.WithValue("token", codec.Encode(user.UserName, loginId).value());
  // One call before any timing proves that the stored record and the token resolve to the user
  // built above, recognized by tenant 7.
  auto check = common::utils::GetUserInfo(ctx);
  if (!check.ok() || check->TenantId != 7) {
    std::fprintf(stderr, "identity_bench: GetUserInfo failed: %s\n", check.error().Text().c_str());
    return 1;
  }

  // The same work without the round trip: what the token path adds to its GET.
  const std::string clientToken = codec.Encode(user.UserName, loginId).value();
  const std::string recordText = common::utils::TokenRecordJson({jwt, loginId});
  // Decodes the token, parses the record, verifies the signed claims and decodes the user from
  // them, all from strings held in memory.
  auto local = [&] {
    auto login = codec.Decode(clientToken);
    auto record = common::utils::ParseTokenRecord(recordText);
    auto claims = codec.Verify(record->jwtToken, 1700000000);
    common::beans::User u;
    (void)platform::record::Decode((*claims)["Data"], u, "");
    return login.ok() && u.TenantId == 7;
  };
  bool failed = false;
  // The |= operator evaluates its right side even once failed is true, so every iteration still
  // makes its call; a short-circuiting || would skip it and shorten the measured time.
  auto bare = [&] { failed |= !common::redis::Token().Get(bg, key).ok(); };
  auto resolve = [&] { failed |= !common::utils::GetUserInfo(ctx).ok(); };
  (void)microsPerCall(iterations / 10 + 1, bare);  // warm-up: the connection is open, caches are hot
  (void)microsPerCall(iterations / 10 + 1, resolve);
  std::vector<double> gets, resolves, locals;
  // Each round times all three in turn, so a slow spell of the machine tends to touch them alike.
  for (int r = 0; r < rounds; ++r) {
    gets.push_back(microsPerCall(iterations, bare));
    resolves.push_back(microsPerCall(iterations, resolve));
    locals.push_back(microsPerCall(iterations, [&] { failed |= !local(); }));
  }
  (void)common::redis::Token().Del(bg, key);
  // Tested only after the record is deleted, so a failed run leaves no key behind either.
  if (failed) {
    std::fprintf(stderr, "identity_bench: a call failed during the measurement\n");
    return 1;
  }
  // The fastest round of each series is the one least disturbed by other load. The three minima
  // may come from different rounds; with 50 us for the GET and 60 us for GetUserInfo the ratio
  // prints as 1.20.
  const double get = *std::min_element(gets.begin(), gets.end());
  const double res = *std::min_element(resolves.begin(), resolves.end());
  const double cpu = *std::min_element(locals.begin(), locals.end());
  std::printf("decode+verify alone %.2f us; bare GET %.2f us, GetUserInfo (token) %.2f us, ratio %.2f\n", cpu, get, res,
              res / get);
  return 0;
}
