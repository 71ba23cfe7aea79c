#include "common/utils/user_info.h"

#include <fmt/format.h>

#include <any>
#include <atomic>
#include <charconv>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/redis/redis.h"
#include "common/utils/gateway.h"
#include "common/utils/token.h"
#include "platform/base/text.h"
#include "platform/base/utf8.h"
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

constexpr std::string_view kUserHeader = "X-User-Info";

// The settings and the token connection, built once on the first call that needs them.
struct TokenComponent {
  TokenCodec codec;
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
  const auto* c = new TokenComponent{TokenCodec(std::move(*settings))};
  gComponent.store(c, std::memory_order_release);
  return c;
}

Result<User> userFrom(const Json& j) {
  User u;
  if (auto e = platform::record::Decode(j, u, "")) return e;
  return u;
}

// The text of the last value of a top-level member that is a number with a fraction or an exponent,
// as sent ("1.5", "1e-300", "18446744073709551616"): the document keeps only its double.
class RawNumber : public nlohmann::json_sax<Json> {
 public:
  explicit RawNumber(std::string_view member) : member_(member) {}
  const std::string& Text() const { return text_; }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t& s) override {
    if (depth_ == 1 && in_member_) text_ = s;
    return true;
  }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t& k) override {
    if (depth_ == 1) in_member_ = k == member_;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool open() {
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  std::string_view member_;
  std::string text_;
  int depth_ = 0;
  bool in_member_ = false;
};

// A member's value as the refusal shows it: a number as it was sent, anything else as JSON, cut at 64
// bytes on a character boundary.
std::string shownValue(std::string_view text, std::string_view member, const Json& value) {
  std::string shown;
  if (value.is_number_float()) {
    RawNumber raw(member);
    Json::sax_parse(text, &raw, nlohmann::detail::input_format_t::json, false);
    shown = raw.Text();
  }
  if (shown.empty()) shown = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (shown.size() > 64) {
    std::size_t cut = 64;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    shown = shown.substr(0, cut) + "...";
  }
  return shown;
}

// Reads the members of a parsed User text into the User, a number field only from a JSON integer
// (no fraction, no exponent, not text, not a boolean) within the field's range.
struct ExactFields {
  std::string_view text;
  const Json& object;
  std::optional<Error> err;

  template <class F>
  void Field(F& f, const platform::record::Meta& m) {
    if (err) return;
    auto it = object.find(std::string(m.json));
    if (it == object.end() || it->is_null()) return;
    if constexpr (std::is_integral_v<F> && !std::is_same_v<F, bool>) {
      if (it->is_number_unsigned()) {
        const auto v = it->template get<std::uint64_t>();
        if (v <= std::uint64_t{std::numeric_limits<F>::max()}) {
          f = static_cast<F>(v);
          return;
        }
      } else if (it->is_number_integer()) {
        const auto v = it->template get<std::int64_t>();
        // -0 is read as 0.
        if (v >= 0 || (std::is_signed_v<F> && v >= std::int64_t{std::numeric_limits<F>::min()})) {
          f = static_cast<F>(v);
          return;
        }
      }
      err = Error::Plain(fmt::format("{}: {} is not an integer in [{}, {}]", m.json, shownValue(text, m.json, *it),
                                     std::numeric_limits<F>::min(), std::numeric_limits<F>::max()));
    } else if (auto e = platform::record::Decode(*it, f, m.json)) {
      err = e;
    }
  }
  template <class E>
  void Embed(E& e) {
    E::Fields(e, *this);
  }
};

Result<User> userFromTextParsed(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return Error::Plain("invalid JSON");
  if (!j.is_object()) return userFrom(j);  // the decoder's own refusal
  User u;
  ExactFields exact{text, j, std::nullopt};
  User::Fields(u, exact);
  if (exact.err) return *exact.err;
  return u;
}

// The one-pass reading of a User's JSON text, for the text the gateway sends on every request: one
// object of scalar members, read without building a document. It gives up (false) on anything it does
// not read exactly as the parser and the decoder would (escapes, nested values, signs, fractions,
// a value of another type than its field's), and the full parse then decides.
class FastUser {
 public:
  explicit FastUser(std::string_view text) : v_(text) {}

  bool Read(User& out) {
    skip();
    if (!eat('{')) return false;
    skip();
    if (eat('}')) return end();
    for (;;) {
      std::string_view key;
      if (!text(key)) return false;
      skip();
      if (!eat(':')) return false;
      skip();
      Scalar value;
      if (!scalar(value)) return false;
      // A repeated member counts with its last value, as in the full parser; an unknown one is skipped.
      Assign assign{key, value};
      User::Fields(out, assign);
      if (!assign.ok) return false;
      skip();
      if (eat(',')) {
        skip();
        continue;
      }
      if (eat('}')) return end();
      return false;
    }
  }

 private:
  struct Scalar {
    enum class Kind { kNull, kText, kUnsigned, kOther } kind = Kind::kOther;
    std::string_view text;
    std::uint64_t number = 0;
  };

  // Sets the field the member names as Decode would; ok is false when it would not take the value.
  struct Assign {
    std::string_view key;
    const Scalar& value;
    bool ok = true;
    template <class F>
    void Field(F& f, const platform::record::Meta& m) {
      if (m.json != key) return;
      if (value.kind == Scalar::Kind::kNull) {
        f = F{};  // Decode leaves the field as a new record has it: User's fields start value-initialised
      } else if constexpr (std::is_same_v<F, std::string>) {
        if (value.kind == Scalar::Kind::kText) {
          f.assign(value.text);
        } else {
          ok = false;
        }
      } else if constexpr (std::is_integral_v<F> && !std::is_same_v<F, bool>) {
        if (value.kind == Scalar::Kind::kUnsigned && value.number <= std::uint64_t{std::numeric_limits<F>::max()}) {
          f = static_cast<F>(value.number);
        } else {
          ok = false;
        }
      } else {
        ok = false;
      }
    }
    template <class E>
    void Embed(E& e) {
      E::Fields(e, *this);
    }
  };

  static bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void skip() {
    while (i_ < v_.size() && blank(v_[i_])) ++i_;
  }
  bool eat(char c) {
    if (i_ >= v_.size() || v_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool end() {
    skip();
    return i_ == v_.size();
  }

  // The length of the well-formed UTF-8 sequence at i_ that is not ASCII, or 0.
  std::size_t utf8() const {
    if (i_ >= v_.size()) return 0;
    const platform::base::Utf8Char ch = platform::base::DecodeUtf8(v_, i_);
    return ch.length > 1 ? ch.length : 0;
  }

  // A string without escapes.
  bool text(std::string_view& out) {
    if (!eat('"')) return false;
    const std::size_t start = i_;
    while (i_ < v_.size()) {
      const auto c = static_cast<unsigned char>(v_[i_]);
      if (c == '"') {
        out = v_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      if (c == '\\' || c < 0x20) return false;
      if (c < 0x80) {
        ++i_;
        continue;
      }
      const std::size_t n = utf8();
      if (n == 0) return false;
      i_ += n;
    }
    return false;
  }

  bool word(std::string_view w) {
    if (v_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  // A string, null, true or false, or an integer without sign, fraction or exponent that fits 64 bits.
  bool scalar(Scalar& out) {
    if (i_ >= v_.size()) return false;
    const char c = v_[i_];
    if (c == '"') {
      out.kind = Scalar::Kind::kText;
      return text(out.text);
    }
    if (c == 'n') {
      out.kind = Scalar::Kind::kNull;
      return word("null");
    }
    if (c == 't' || c == 'f') {
      out.kind = Scalar::Kind::kOther;
      return word(c == 't' ? "true" : "false");
    }
    if (c < '0' || c > '9') return false;
    const char* first = v_.data() + i_;
    const char* last = v_.data() + v_.size();
    auto [p, ec] = std::from_chars(first, last, out.number);
    if (ec != std::errc()) return false;
    if (c == '0' && p - first > 1) return false;  // a leading zero is not JSON
    if (p != last && (*p == '.' || *p == 'e' || *p == 'E')) return false;
    i_ += static_cast<std::size_t>(p - first);
    out.kind = Scalar::Kind::kUnsigned;
    return true;
  }

  std::string_view v_;
  std::size_t i_ = 0;
};

Result<User> userFromText(std::string_view text) {
  User u;
  if (FastUser(text).Read(u)) return u;
  return userFromTextParsed(text);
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
  // The token connection of this moment: the pools belong to the running application.
  auto value = common::redis::Token().Get(ctx, c.codec.RecordKey(login->userKey));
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
    std::optional<std::string_view> header;
    int sent = 0;
    for (const auto& [name, value] : request->Header().All()) {
      if (!platform::base::EqualsIgnoreCase(name, kUserHeader)) continue;
      if (sent++ == 0) header = value;
    }
    // A gateway that adds its header beside the client's instead of replacing it would let the client
    // choose: two of them are refused rather than one picked.
    if ((sent > 1 || (header && !header->empty())) &&
        TrustedSender(platform::config::Default().Get("gateway.trustedAddresses"), request->RemoteAddress())) {
      if (sent > 1) {
        return Error::Wrap(Error::Plain(fmt::format("{} sent {} times", kUserHeader, sent)), "请求头用户信息解析失败");
      }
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

Result<User> UserFromJson(std::string_view text) { return userFromText(text); }

namespace testing {

Result<User> UserFromJsonParsed(std::string_view text) { return userFromTextParsed(text); }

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
