/*
 * Converts between a client token and the user key and login id sealed inside it, and reads and
 * writes the JSON record that ties a login id to its signed JWT. Settings pass the checks in From
 * before a codec works with them. To resolve a token, a caller runs Decode, fetches the record
 * stored for the user key, splits it with ParseTokenRecord, compares the login ids and hands the
 * JWT to Verify. Failures come back as error results or nullopt.
 */
#include "common/utils/token.h"

#include "platform/crypto/crypto.h"

namespace common::utils {

using platform::base::Error;

platform::base::Result<TokenSettings> TokenSettings::From(const platform::config::Value& root) {
  TokenSettings s;
  s.keyPrefix = root.Get("token.keyPrefix").String();
  s.encryptKey = root.Get("token.encryptKey").String();
  s.iv = root.Get("token.iv").String();
  s.signKey = root.Get("token.signKey").String();
  // Only the name of a setting goes into an error: the values are secrets shared with the login service.
  if (s.keyPrefix.empty()) return Error::Plain("token.keyPrefix is not set");
  // The sizes count the configured string's bytes as they stand, with no hex or Base64 decoding:
  // AES-256 takes a 32-byte key and CBC a 16-byte IV, so a key written as 64 hex digits is
  // refused.
  if (s.encryptKey.size() != 32) return Error::Plain("token.encryptKey must be 32 bytes");
  if (s.iv.size() != 16) return Error::Plain("token.iv must be 16 bytes");
  if (s.signKey.empty()) return Error::Plain("token.signKey is not set");
  return s;
}

platform::base::Result<std::string> TokenCodec::Encode(std::string_view userKey, std::string_view loginId) const {
  // The fixed length replaces a separator: Decode finds the boundary by counting back from the
  // end, so an id of another length would shift bytes between the two parts.
  if (loginId.size() != kLoginIdSize) return Error::Plain("login id must be 32 bytes");
  std::string plain;
  plain.reserve(userKey.size() + loginId.size());
  plain.append(userKey).append(loginId);
  auto cipher = platform::crypto::Aes256CbcEncrypt(plain, s_.encryptKey, s_.iv);
  if (!cipher.ok()) return cipher.error();
  return platform::crypto::Base64Encode(*cipher);
}

platform::base::Result<TokenLogin> TokenCodec::Decode(std::string_view token) const {
  // userinfo's lookup compares this exact text to keep empty tokens out of the log, so both places
  // must change together.
  if (token.empty()) return Error::Plain("decrypt Token empty");
  auto cipher = platform::crypto::Base64Decode(token);
  if (!cipher) return Error::Plain("decode error");
  auto plain = platform::crypto::Aes256CbcDecrypt(*cipher, s_.encryptKey, s_.iv);
  // The size check must precede the subtraction below, which would wrap around on a shorter text.
  // With 37 bytes the cut is 5: five bytes of user key, then the 32-byte id. Exactly 32 bytes give
  // an empty user key.
  if (!plain.ok() || plain->size() < kLoginIdSize) return Error::Plain("decrypt error");
  const std::size_t cut = plain->size() - kLoginIdSize;
  return TokenLogin{plain->substr(0, cut), plain->substr(cut)};
}

platform::base::Result<platform::crypto::JwtClaims> TokenCodec::Verify(std::string_view jwt, std::int64_t now) const {
  return sign_.Verify(jwt, now);
}

namespace {

enum class Fast { kRecord, kNotARecord, kUnsure };

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One object whose members are all strings of printable ASCII without escapes. kUnsure for anything
// else (escapes, other values, other bytes), which the full parser then decides.
Fast fastRecord(std::string_view v, TokenRecord& out) {
  std::size_t i = 0;
  auto skip = [&] {
    while (i < v.size() && blank(v[i])) ++i;
  };
  // Reads a quoted string at i and leaves i after the closing quote. The view points into v, so
  // nothing is copied until a wanted member is assigned.
  auto text = [&](std::string_view& s) {
    if (i >= v.size() || v[i] != '"') return false;
    const std::size_t start = ++i;
    for (; i < v.size(); ++i) {
      const auto c = static_cast<unsigned char>(v[i]);
      if (c == '"') {
        s = v.substr(start, i - start);
        ++i;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
    }
    return false;
  };
  bool jwt = false, id = false;
  skip();
  if (i >= v.size() || v[i] != '{') return Fast::kUnsure;
  ++i;
  skip();
  if (i < v.size() && v[i] == '}') {
    ++i;
  } else {
    for (;;) {
      std::string_view key, val;
      if (!text(key)) return Fast::kUnsure;
      skip();
      if (i >= v.size() || v[i] != ':') return Fast::kUnsure;
      ++i;
      skip();
      if (!text(val)) return Fast::kUnsure;
      // A repeated member counts with its last value, as in the full parser.
      if (key == "jwtToken") {
        out.jwtToken = val;
        jwt = true;
      } else if (key == "uuId") {
        out.uuId = val;
        id = true;
      }
      skip();
      if (i < v.size() && v[i] == ',') {
        ++i;
        // The loop now demands another key, so a trailing comma ends in kUnsure.
        skip();
        continue;
      }
      if (i < v.size() && v[i] == '}') {
        ++i;
        break;
      }
      return Fast::kUnsure;
    }
  }
  skip();
  if (i != v.size()) return Fast::kUnsure;
  // The whole text was read as a valid object here, so a missing member is final and needs no
  // second parse.
  return jwt && id ? Fast::kRecord : Fast::kNotARecord;
}

}  // namespace

std::optional<TokenRecord> ParseTokenRecord(std::string_view value) {
  TokenRecord fast;
  switch (fastRecord(value, fast)) {
    case Fast::kRecord: return fast;
    case Fast::kNotARecord: return std::nullopt;
    // Members already filled in are dropped with fast; the full parse starts afresh.
    case Fast::kUnsure: break;
  }
  // With exceptions off, malformed text yields a discarded value instead of a throw.
  auto j = nlohmann::json::parse(value, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto jwt = j.find("jwtToken");
  auto id = j.find("uuId");
  if (jwt == j.end() || id == j.end() || !jwt->is_string() || !id->is_string()) return std::nullopt;
  return TokenRecord{jwt->get<std::string>(), id->get<std::string>()};
}

std::string TokenRecordJson(const TokenRecord& record) {
  // dump throws on strings that are not valid UTF-8.
  return nlohmann::ordered_json{{"jwtToken", record.jwtToken}, {"uuId", record.uuId}}.dump();
}

}  // namespace common::utils
