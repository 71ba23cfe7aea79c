// The project's signer as a filter for tools/sigv4-check: one JSON request a line on standard input,
// one JSON line with every intermediate form of its signature on standard output.
//
// Input members: method, payload, time (Unix seconds), accessKey, secretKey, sessionToken, region,
// service, normalizePath, headers ([[name, value], ...]) and either
//   bucket, key, query ([[name, value], ...]), host: built as the S3 client builds its requests, or
//   path, rawQuery: a request line taken as it stands (the published vectors), or
//   stringToSign: only the last step, its HMAC under the day's signing key.
#include <chrono>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/s3/request.h"
#include "platform/s3/sigv4.h"

using nlohmann::json;
using namespace platform::s3;

namespace {

json signOne(const json& in) {
  Signer signer({.credentials = {in.value("accessKey", ""), in.value("secretKey", ""), in.value("sessionToken", "")},
                 .region = in.value("region", "us-east-1"),
                 .service = in.value("service", "s3"),
                 .normalize_path = in.value("normalizePath", false)});
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(in.at("time").get<std::int64_t>()));
  const std::string method = in.at("method").get<std::string>();
  const std::string payload = in.value("payload", "");
  std::vector<Header> headers;
  for (const auto& h : in.value("headers", json::array())) headers.push_back({h.at(0), h.at(1)});

  json out;
  if (in.contains("stringToSign")) {
    out["signature"] = signer.SignString(in.at("stringToSign").get<std::string>(), when);
    return out;
  }
  if (in.contains("path")) {
    const std::string path = in.at("path").get<std::string>();
    const std::string query = in.value("rawQuery", "");
    const std::string hash = Sha256Hex(payload);
    Signature sig = signer.Sign({method, path, query, &headers, hash}, when);
    out["creq"] = sig.canonical_request;
    out["sts"] = sig.string_to_sign;
    out["authorization"] = sig.authorization;
    return out;
  }
  RequestParts parts;
  parts.method = method;
  const std::string bucket = in.value("bucket", "");
  const std::string key = in.value("key", "");
  parts.bucket = bucket;
  parts.key = key;
  for (const auto& q : in.value("query", json::array())) parts.query.emplace_back(q.at(0), q.at(1));
  parts.headers = headers;
  parts.payload = payload;
  WireRequest wire = BuildRequest(signer, in.at("host").get<std::string>(), parts, when);
  out["path"] = wire.path;
  out["query"] = wire.query;
  json hs = json::array();
  for (const Header& h : wire.headers) hs.push_back({h.name, h.value});
  out["headers"] = hs;
  return out;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    try {
      std::cout << signOne(json::parse(line)).dump() << "\n";
    } catch (const std::exception& e) {
      std::cout << json{{"error", e.what()}}.dump() << "\n";
    }
  }
  return 0;
}
