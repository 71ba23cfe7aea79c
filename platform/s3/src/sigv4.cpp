/*
 * Computes AWS Signature Version 4 for a request. Sign builds a canonical text from method, path,
 * query, headers and payload hash, hashes it into the string to sign, and has SignString key that
 * with a secret derived for one day, region and service. Both take the date from the same time
 * point through AmzDate, and the x-amz-date header must carry that time as well. The intermediate
 * texts stay in the returned Signature beside the finished Authorization value.
 */
#include "platform/s3/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <utility>

#include "platform/base/text.h"

namespace platform::s3 {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
// Digests are written in lower-case hex and percent escapes in upper case; the signature depends
// on both, so the two tables are not interchangeable.
constexpr char kHex[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

using Digest = std::array<unsigned char, 32>;

std::string toHex(const unsigned char* p, std::size_t n) {
  std::string out(n * 2, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 0xF];
  }
  return out;
}

Digest sha256(std::string_view data) {
  Digest d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

Digest hmac(std::string_view key, std::string_view data) {
  Digest d{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), d.data(), &len);
  return d;
}

// The view points into the digest, which must outlive it.
std::string_view asView(const Digest& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

// Explicit ranges keep the result independent of the C locale, which isalnum would not.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// "%XX" escapes decoded where they are well-formed; a stray "%" stays as it is, so an odd query
// still signs the way a server that decodes leniently reads it.
std::string percentDecodeLenient(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the string, so a "%4" at the very end is copied through
    // unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = base::HexDigit(s[i + 1]);
      int lo = base::HexDigit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi << 4 | lo));
        // The loop's own increment passes the third character. Decoded bytes are not scanned
        // again: "%2541" becomes "%41", not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Header values are signed trimmed, with every run of spaces and tabs inside folded to one space.
std::string foldValue(std::string_view v) {
  v = base::TrimOws(v);
  std::string out;
  out.reserve(v.size());
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    // A pending run is written only once another character follows, so "a \t b" becomes "a b" and
    // nothing is appended at the end.
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// "." and ".." resolved and empty segments dropped; a leading and a trailing "/" kept.
std::string normalizePath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  // The bound is inclusive so that the piece after the last slash is visited too; pos then becomes
  // size + 1 and ends the loop.
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(pos, slash - pos);
    if (seg == "..") {
      // A ".." at the root has nothing to remove and is ignored. "/a/b/../c/" leaves the segments
      // a and c and comes out as "/a/c/".
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    pos = slash + 1;
  }
  std::string out = "/";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '/';
    out += segments[i];
  }
  if (!segments.empty() && !path.empty() && path.back() == '/') out += '/';
  return out;
}

}  // namespace

// Works byte by byte, so one UTF-8 character becomes several escapes, E4 B8 AD giving "%E4%B8%AD".
// A "%" is escaped as well, which makes a second pass change the text: "%20" turns into "%2520".
std::string UriEncode(std::string_view s, bool keep_slash) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 0xF]);
    }
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  Digest d = sha256(data);
  return toHex(d.data(), d.size());
}

std::string AmzDate(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  // The result is UTC in whole seconds, such as "20240305T101112Z"; its first eight characters are
  // the date used in the scope.
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return {buf, n};
}

Signer::Signer(Options options) : options_(std::move(options)) {}

std::string Signer::CanonicalUri(std::string_view path) const {
  if (path.empty()) return "/";
  // Unnormalized, the path is signed exactly as given and must already be encoded. Otherwise it is
  // encoded a second time after normalizing, so "/a%20b" is signed as "/a%2520b".
  if (!options_.normalize_path) return std::string(path);
  return UriEncode(normalizePath(path), true);
}

std::string Signer::CanonicalQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> params;
  std::size_t pos = 0;
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view part = query.substr(pos, amp - pos);
    if (!part.empty()) {
      std::size_t eq = part.find('=');
      std::string_view name = part.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      // Decoding before encoding gives one spelling however the caller escaped the text. A "+" is
      // not read as a space and becomes "%2B".
      params.emplace_back(UriEncode(percentDecodeLenient(name), false), UriEncode(percentDecodeLenient(value), false));
    }
    pos = amp + 1;
  }
  // Sorted after encoding, by name and then by value; "b=2&a=1&policy" ends up as
  // "a=1&b=2&policy=".
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

std::string Signer::SignString(std::string_view string_to_sign, std::chrono::system_clock::time_point when) const {
  const std::string date = AmzDate(when).substr(0, 8);
  // Each step's digest is the key of the next, in the fixed order date, region, service,
  // "aws4_request". Any change of order or text gives another signature.
  Digest k = hmac("AWS4" + options_.credentials.secret_key, date);
  k = hmac(asView(k), options_.region);
  k = hmac(asView(k), options_.service);
  k = hmac(asView(k), "aws4_request");
  Digest s = hmac(asView(k), string_to_sign);
  return toHex(s.data(), s.size());
}

Signature Signer::Sign(const SigningInput& input, std::chrono::system_clock::time_point when) const {
  // Lower-cased names, stable-sorted so that repeated names keep the order they were given in.
  std::vector<std::pair<std::string, std::string_view>> headers;
  if (input.headers != nullptr) {
    headers.reserve(input.headers->size());
    for (const Header& h : *input.headers) headers.emplace_back(base::AsciiLower(h.name), h.value);
  }
  // Sorting also brings equal names together, which the joining below relies on.
  std::stable_sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  Signature sig;
  std::string canonical_headers;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i > 0 && headers[i].first == headers[i - 1].first) {
      // A repeated name adds only its value: "X-A: 1" and "x-a: 2" become "x-a:1,2", and the name
      // is listed once in signed_headers.
      canonical_headers += ',';
    } else {
      if (i > 0) {
        canonical_headers += '\n';
        sig.signed_headers += ';';
      }
      canonical_headers += headers[i].first;
      canonical_headers += ':';
      sig.signed_headers += headers[i].first;
    }
    canonical_headers += foldValue(headers[i].second);
  }
  // Each header line ends in a newline, and the one appended after the block then forms the blank
  // line before the signed names.
  if (!headers.empty()) canonical_headers += '\n';

  std::string& creq = sig.canonical_request;
  creq.reserve(256 + canonical_headers.size() + input.path.size());
  creq.append(input.method).append("\n");
  creq.append(CanonicalUri(input.path)).append("\n");
  creq.append(CanonicalQuery(input.query)).append("\n");
  creq.append(canonical_headers).append("\n");
  creq.append(sig.signed_headers).append("\n");
  creq.append(input.payload_sha256);

  const std::string amz_date = AmzDate(when);
  const std::string_view date = std::string_view(amz_date).substr(0, 8);
  std::string scope;
  // The scope must name the same date, region and service that SignString derives its key from.
  scope.append(date).append("/").append(options_.region).append("/").append(options_.service).append("/aws4_request");

  sig.string_to_sign.append(kAlgorithm).append("\n").append(amz_date).append("\n").append(scope).append("\n");
  sig.string_to_sign.append(Sha256Hex(creq));

  sig.signature = SignString(sig.string_to_sign, when);

  sig.authorization.append(kAlgorithm)
      .append(" Credential=")
      .append(options_.credentials.access_key)
      .append("/")
      .append(scope)
      .append(", SignedHeaders=")
      .append(sig.signed_headers)
      .append(", Signature=")
      .append(sig.signature);
  return sig;
}

}  // namespace platform::s3
