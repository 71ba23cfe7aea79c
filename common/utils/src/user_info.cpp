#include "common/utils/user_info.h"

#include <any>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/redis/redis.h"
#include "common/utils/gateway.h"
#include "common/utils/token.h"
#include "platform/config/config.h"
#include "platform/crypto/crypto.h"
#include "platform/http/request.h"
#include "platform/log/log.h"

namespace common::utils {

using beans::User;
using platform::base::Context;
using platform::base::Error;
using platform::base::Result;
using platform::record::Json;

namespace {

// The settings and the token connection, built once on the first call that needs them.
struct TokenComponent {
  TokenCodec codec;
  platform::redis::Client* client;
};

std::mutex gBuildMu;
std::atomic<const TokenComponent*> gComponent{nullptr};

std::mutex gClockMu;
std::function<std::int64_t()> gClock;  // guarded by gClockMu; empty: the system clock

std::int64_t now() {
  {
    std::lock_guard lock(gClockMu);
    if (gClock) return gClock();
  }
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Built once and kept for the process (the component is a process-wide singleton that callers on any
// thread read without a lock); a failed build leaves nothing behind and is tried again next time.
Result<const TokenComponent*> component() {
  if (const TokenComponent* c = gComponent.load(std::memory_order_acquire)) return c;
  std::lock_guard lock(gBuildMu);
  if (const TokenComponent* c = gComponent.load(std::memory_order_acquire)) return c;
  auto settings = TokenSettings::From(platform::config::Default().Get(""));
  if (!settings.ok()) return settings.error();
  const auto* c = new TokenComponent{TokenCodec(std::move(*settings)), &common::redis::Token()};
  gComponent.store(c, std::memory_order_release);
  return c;
}

Result<User> userFrom(const Json& j) {
  User u;
  if (auto e = platform::record::Decode(j, u, "")) return e;
  return u;
}

Result<User> userFromText(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return Error::Plain("invalid JSON");
  return userFrom(j);
}

// The context's "user": nullopt when absent or null.
std::optional<Result<User>> contextUser(const Context& ctx) {
  const std::any* v = ctx.Value("user");
  if (v == nullptr || !v->has_value() || v->type() == typeid(std::nullptr_t)) return std::nullopt;
  if (const auto* u = std::any_cast<User>(v)) return *u;
  if (const auto* j = std::any_cast<Json>(v)) {
    if (j->is_null()) return std::nullopt;
    return userFrom(*j);
  }
  if (const auto* j = std::any_cast<nlohmann::json>(v)) {
    if (j->is_null()) return std::nullopt;
    return userFrom(Json(*j));
  }
  if (const auto* s = std::any_cast<std::string>(v)) return userFromText(*s);
  return Result<User>(Error::Plain("cannot convert " + platform::record::ShortTypeName(v->type()) + " into a User"));
}

// The record's signed token for a client token. Logs name what failed, never the token or the record.
Result<std::string> lookup(const Context& ctx, const TokenComponent& c, std::string_view token) {
  auto login = c.codec.Decode(token);
  if (!login.ok()) {
    if (login.error().Text() != "decrypt Token empty") {
      platform::log::Info(ctx, "token lookup: {} ({} characters)", login.error().Text(), token.size());
    }
    return login.error();
  }
  auto value = c.client->Get(ctx, c.codec.RecordKey(login->userKey));
  if (!value.ok()) {
    platform::log::Error(ctx, "token lookup: token record read failed: {}", value.error());
    return Error::Plain("token is invalid");
  }
  auto record = ParseTokenRecord(*value);
  if (!record || !platform::crypto::ConstantTimeEqual(record->uuId, login->loginId)) {
    return Error::Plain("token is invalid");
  }
  return std::move(record->jwtToken);
}

// The request's token: "Authorization: Bearer <token>" (that exact case), the parameter, the cookie.
std::string requestToken(platform::http::Request& r) {
  if (auto auth = r.Header().Get("Authorization"); auth && auth->size() > 6 && auth->starts_with("Bearer ")) {
    return std::string(auth->substr(7));
  }
  if (auto params = r.Params(); params.ok()) {
    if (auto it = params->find("token"); it != params->end()) {
      if (it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
      if (it->is_number()) return it->dump();
    }
  }
  if (auto cookie = r.Cookie("token"); cookie && !cookie->empty()) return *cookie;
  return {};
}

Result<User> userOfClaims(const platform::crypto::JwtClaims& claims) {
  auto data = claims.find("Data");
  if (data == claims.end() || data->is_null()) return Error::Plain("用户信息为空");
  auto u = userFrom(*data);
  if (!u.ok()) return Error::Wrap(u.error(), "用户信息转换失败");
  return u;
}

Result<User> fromContextToken(const Context& ctx, const std::any& value) {
  constexpr const char* kLookup = "ctx token 解析失败";
  std::string_view token;
  if (const auto* s = std::any_cast<std::string>(&value)) {
    token = *s;
  } else if (const auto* v = std::any_cast<std::string_view>(&value)) {
    token = *v;
  } else if (const auto* p = std::any_cast<const char*>(&value); p != nullptr && *p != nullptr) {
    token = *p;
  } else {
    return Error::Wrap(Error::Plain("token is not text"), kLookup);
  }
  if (token.empty()) return Error::Wrap(Error::Plain("decrypt Token empty"), kLookup);
  auto c = component();
  if (!c.ok()) return Error::Wrap(c.error(), kLookup);
  auto jwt = lookup(ctx, **c, token);
  if (!jwt.ok()) return Error::Wrap(jwt.error(), kLookup);
  auto claims = (*c)->codec.Verify(*jwt, now());
  // Without a request nothing else bounds the token's life: it must carry its own end.
  if (!claims.ok() || !claims->contains("exp")) {
    platform::log::Info(ctx, "ctx token: {}", claims.ok() ? "jwt: no exp" : claims.error().Text());
    return Error::Plain("token jwt 解析失败");
  }
  return userOfClaims(*claims);
}

Result<User> fromRequestToken(const Context& ctx, platform::http::Request& r) {
  constexpr const char* kLookup = "token 解析失败";
  const std::string token = requestToken(r);
  if (token.empty()) return Error::Wrap(Error::Plain("decrypt Token empty"), kLookup);
  auto c = component();
  if (!c.ok()) return Error::Wrap(c.error(), kLookup);
  auto jwt = lookup(ctx, **c, token);
  if (!jwt.ok()) return Error::Wrap(jwt.error(), kLookup);
  auto claims = (*c)->codec.Verify(*jwt, now());
  if (!claims.ok()) {
    platform::log::Info(ctx, "request token: {}", claims.error().Text());
    return Error::Wrap(Error::Plain("解析token失败"), kLookup);
  }
  return userOfClaims(*claims);
}

}  // namespace

Result<User> GetUserInfo(const Context& ctx) {
  if (auto u = contextUser(ctx)) {
    if (!u->ok()) return Error::Wrap(u->error(), "用户信息转换失败");
    return std::move(*u);
  }
  std::shared_ptr<platform::http::Request> request = platform::http::RequestFromContext(ctx);
  if (request) {
    auto header = request->Header().Get("X-User-Info");
    if (header && !header->empty() &&
        TrustedSender(platform::config::Default().Get("gateway.trustedAddresses"), request->RemoteAddress())) {
      auto u = userFromText(*header);
      if (!u.ok()) return Error::Wrap(u.error(), "请求头用户信息解析失败");
      return u;
    }
  }
  if (const std::any* token = ctx.Value("token");
      token != nullptr && token->has_value() && token->type() != typeid(std::nullptr_t)) {
    return fromContextToken(ctx, *token);
  }
  if (request) return fromRequestToken(ctx, *request);
  return Error::Plain("token 数据为空");
}

namespace testing {

void SetClock(std::function<std::int64_t()> now) {
  std::lock_guard lock(gClockMu);
  gClock = std::move(now);
}

void ResetTokenComponent() {
  // Kept, not freed: a caller on another thread may still be using the old one.
  static std::vector<std::unique_ptr<const TokenComponent>> retired;
  std::lock_guard lock(gBuildMu);
  if (const TokenComponent* old = gComponent.exchange(nullptr, std::memory_order_acq_rel)) retired.emplace_back(old);
}

}  // namespace testing

}  // namespace common::utils
