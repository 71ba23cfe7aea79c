#pragma once

// How an S3 operation becomes a signed request on the wire: path-style addressing, the query, and the
// headers every request carries. Pure, so the signer's differential test drives exactly this code.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/s3/sigv4.h"

namespace platform::s3 {

struct RequestParts {
  std::string_view method;
  std::string_view bucket;  // "" for the service itself (ListBuckets)
  // The object key exactly as stored: a leading "/" is part of the key and is sent as such
  // ("/bucket//2024/x"); callers that do not want it in the key strip it themselves.
  std::string_view key;
  std::vector<std::pair<std::string, std::string>> query;  // decoded names and values, in order
  std::vector<Header> headers;                             // extra headers to sign (content-type, ...)
  std::string_view payload;                                // the whole body
};

struct WireRequest {
  std::string path;             // percent-encoded, "/bucket/key"
  std::string query;            // percent-encoded, without "?"; "" for none
  std::vector<Header> headers;  // everything to send, Authorization included
};

// "/" + bucket + "/" + key, each percent-encoded by the signing rules ("/" in the key kept).
std::string RequestPath(std::string_view bucket, std::string_view key);
// name=value pairs joined by "&", percent-encoded; a pair with an empty value is sent as its name alone.
std::string QueryString(const std::vector<std::pair<std::string, std::string>>& query);

// The signed request: Host (host, as the URL names it), x-amz-date, x-amz-content-sha256 (SHA-256 of the
// payload), x-amz-security-token when the credentials have one, the extra headers, and Authorization.
WireRequest BuildRequest(const Signer& signer, std::string_view host, const RequestParts& parts,
                         std::chrono::system_clock::time_point when);

}  // namespace platform::s3
