// The pure parts of the writer: names of buckets and objects, and the bucket policy.
#include <nlohmann/json.hpp>

#include <ctime>

#include "common/utils/user_info.h"
#include "oss/minio/minio.h"
#include "platform/base/utf8.h"
#include "platform/config/config.h"
#include "platform/crypto/crypto.h"

namespace oss::minio {
namespace {

using Clock = std::chrono::system_clock;

// Lists of one element read as the element, so "AWS":["*"] and "AWS":"*" compare equal.
nlohmann::json normalized(nlohmann::json j) {
  // Works recursively, so [["x"]] becomes "x". An empty list stays a list, and longer ones keep
  // their order: ["a","b"] and ["b","a"] still differ.
  if (j.is_array()) {
    if (j.size() == 1) return normalized(j[0]);
    for (auto& e : j) e = normalized(e);
  } else if (j.is_object()) {
    for (auto& el : j.items()) el.value() = normalized(el.value());
  }
  return j;
}

}  // namespace

// Tenant 42 gives "tenantid-42". A caller whose user cannot be read gets that error, not a default
// bucket.
base::Result<std::string> GetBucketName(const base::Context& ctx) {
  auto user = common::utils::GetUserInfo(ctx);
  if (!user) return user.error();
  return "tenantid-" + std::to_string(user->TenantId);
}

base::Result<std::string> GetFileAddressPrefix(const base::Context& ctx) {
  auto bucket = GetBucketName(ctx);
  if (!bucket) return bucket.error();
  return platform::config::Default().Get("filePrefix").String() + "/" + *bucket;
}

// "a.tar.gz" gives ".gz", ".env" gives itself and "name." gives ".", so a non-empty result has a
// dot for uploadFile to strip.
std::string Extension(std::string_view fileName) {
  const auto dot = fileName.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(fileName.substr(dot));
}

namespace {

bool keptAscii(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '+';
}

// The length of the well-formed UTF-8 sequence at s[i] when it is a character above U+009F (not
// ASCII, not a C1 control), or 0.
std::size_t keptUtf8(std::string_view s, std::size_t i) {
  const platform::base::Utf8Char ch = platform::base::DecodeUtf8(s, i);
  return ch.length > 1 && ch.code_point > 0x9F ? ch.length : 0;
}

}  // namespace

std::string KeyExtension(std::string_view extension) {
  std::string out;
  out.reserve(extension.size());
  for (std::size_t i = 0; i < extension.size();) {
    const auto c = static_cast<unsigned char>(extension[i]);
    if (c < 0x80) {
      if (keptAscii(c)) out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (const std::size_t n = keptUtf8(extension, i); n > 0) {
      out.append(extension.substr(i, n));
      i += n;
    } else {
      ++i;  // a byte of a C1 control or of invalid UTF-8
    }
  }
  // The dot alone, or nothing: the key ends with the id, as for a name without a dot.
  if (out.size() <= 1) return {};
  return out;
}

std::string UploadDate(Clock::time_point t) {
  const std::time_t secs = Clock::to_time_t(t);
  std::tm local{};
  // The reentrant form, since uploads on several threads may format dates at once.
  localtime_r(&secs, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

// Sixteen bytes make 32 hex digits and four dashes, 36 characters; the cut to 32 drops the last
// four digits. That leaves 106 random bits: 128 less 6 fixed and 16 dropped.
std::string RandomId() {
  std::string b = platform::crypto::RandomBytes(16);
  // Keeps the low four bits and forces the high ones: 0xAB becomes 0x4B.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    const auto c = static_cast<unsigned char>(b[static_cast<std::size_t>(i)]);
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  out.resize(32);
  return out;
}

std::string ObjectKey(Clock::time_point t, std::string_view extension) {
  // Appended in place: g++ 12 sees a false overlap in "/" + std::string at -O2 (-Wrestrict).
  std::string key = "/";
  key += UploadDate(t);
  key += '/';
  key += RandomId();
  key += extension;
  return key;
}

// ordered_json keeps insertion order, so the same bucket always gives the same text.
std::string BucketPolicy(std::string_view bucket) {
  nlohmann::ordered_json statement;
  statement["Effect"] = "Allow";
  statement["Principal"]["AWS"] = nlohmann::ordered_json::array({"*"});
  statement["Action"] = nlohmann::ordered_json::array({"s3:GetObject"});
  statement["Resource"] = nlohmann::ordered_json::array({"arn:aws:s3:::" + std::string(bucket) + "/*"});
  nlohmann::ordered_json doc;
  doc["Version"] = "2012-10-17";
  doc["Statement"] = nlohmann::ordered_json::array({statement});
  return doc.dump();
}

// Parsing without exceptions marks bad input as discarded. Text that is not JSON therefore equals
// nothing, not even itself, and ensurePolicy goes on to write the wanted policy.
bool SamePolicy(std::string_view a, std::string_view b) {
  auto ja = nlohmann::json::parse(a, nullptr, false);
  auto jb = nlohmann::json::parse(b, nullptr, false);
  if (ja.is_discarded() || jb.is_discarded()) return false;
  return normalized(std::move(ja)) == normalized(std::move(jb));
}

}  // namespace oss::minio
