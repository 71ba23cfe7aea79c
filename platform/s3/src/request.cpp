/*
 * Assembles a signed S3 request from its parts. BuildRequest encodes path and query once, and
 * hands the signer the same strings that it returns for sending, so signature and request agree.
 */
#include "platform/s3/request.h"

namespace platform::s3 {

// Bucket "b" with key "x y/z" gives "/b/x%20y/z". A key's own leading slash is kept, giving "//"
// after the bucket.
std::string RequestPath(std::string_view bucket, std::string_view key) {
  std::string path = "/";
  if (bucket.empty()) return path;
  path += UriEncode(bucket, false);
  if (!key.empty()) {
    path += '/';
    path += UriEncode(key, true);
  }
  return path;
}

std::string QueryString(const std::vector<std::pair<std::string, std::string>>& query) {
  std::string out;
  for (const auto& [name, value] : query) {
    if (!out.empty()) out += '&';
    out += UriEncode(name, false);
    // A parameter without a value is written bare, as in "?policy"; the signer adds the "=" in its
    // canonical form.
    if (!value.empty()) {
      out += '=';
      out += UriEncode(value, false);
    }
  }
  return out;
}

WireRequest BuildRequest(const Signer& signer, std::string_view host, const RequestParts& parts,
                         std::chrono::system_clock::time_point when) {
  WireRequest wire;
  wire.path = RequestPath(parts.bucket, parts.key);
  wire.query = QueryString(parts.query);
  const std::string payload_sha256 = Sha256Hex(parts.payload);
  wire.headers.reserve(parts.headers.size() + 5);
  wire.headers.push_back({"Host", std::string(host)});
  wire.headers.push_back({"x-amz-date", AmzDate(when)});
  wire.headers.push_back({"x-amz-content-sha256", payload_sha256});
  if (!signer.options().credentials.session_token.empty()) {
    wire.headers.push_back({"x-amz-security-token", signer.options().credentials.session_token});
  }
  wire.headers.insert(wire.headers.end(), parts.headers.begin(), parts.headers.end());
  Signature sig = signer.Sign({parts.method, wire.path, wire.query, &wire.headers, payload_sha256}, when);
  // Added last, because the signature covers the headers present when Sign runs and cannot cover
  // itself.
  wire.headers.push_back({"Authorization", std::move(sig.authorization)});
  return wire;
}

}  // namespace platform::s3
