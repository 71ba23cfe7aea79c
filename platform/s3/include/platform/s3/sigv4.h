#pragma once

// Signature Version 4 of AWS-style request signing, header form (the Authorization header).
// Pure functions of their input and the signing time: no I/O, no clock reads, no global state.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace platform::s3 {

struct Header {
  std::string name;
  std::string value;
};

// Static credentials. The secret never appears in any output of the signer except through the HMAC.
struct Credentials {
  std::string access_key;
  std::string secret_key;
  std::string session_token;  // sent as x-amz-security-token when non-empty
};

// Percent-encoding by the signing rules: the unreserved bytes A-Z a-z 0-9 - . _ ~ stay, every other byte
// becomes %XX with upper-case hexadecimal digits; "/" stays as well when keep_slash (object keys in paths).
std::string UriEncode(std::string_view s, bool keep_slash);

// Lower-case hexadecimal SHA-256 of data.
std::string Sha256Hex(std::string_view data);

// The SHA-256 of the empty payload, the payload hash of every request without a body.
inline constexpr std::string_view kEmptyPayloadSha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// "20150830T123600Z": the x-amz-date form of a UTC time, seconds truncated.
std::string AmzDate(std::chrono::system_clock::time_point when);

// One request as it goes on the wire.
struct SigningInput {
  std::string_view method;
  std::string_view path;   // the request path exactly as sent, already percent-encoded
  std::string_view query;  // the raw query as sent, without "?"; "" for none
  // Every header to sign, host and x-amz-date included; names of any case, repeated names allowed
  // (their values are joined with "," in the order given). Headers left out are sent unsigned.
  const std::vector<Header>* headers = nullptr;
  std::string_view payload_sha256 = kEmptyPayloadSha256;  // lower-case hex, or "UNSIGNED-PAYLOAD"
};

// Every intermediate form, so a test can show where two signers part.
struct Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;  // "host;x-amz-content-sha256;x-amz-date"
  std::string signature;       // lower-case hex
  std::string authorization;   // the Authorization header's value
};

// Signs requests for one region and service with one set of credentials. Immutable after construction,
// so one Signer is shared by all threads.
class Signer {
 public:
  struct Options {
    Credentials credentials;
    std::string region = "us-east-1";
    std::string service = "s3";
    // S3 signs the path exactly as sent. Other services sign it with "." and ".." segments resolved
    // and empty segments dropped, then percent-encoded once more (so "%20" is signed as "%2520").
    bool normalize_path = false;
  };

  explicit Signer(Options options);

  // The signature of input at time `when` (the same time the request's x-amz-date header carries).
  Signature Sign(const SigningInput& input, std::chrono::system_clock::time_point when) const;

  // The hex HMAC of a string to sign under the signing key of the day of `when` (the last step of Sign).
  std::string SignString(std::string_view string_to_sign, std::chrono::system_clock::time_point when) const;

  // The canonical URI and query alone (exposed for tests).
  std::string CanonicalUri(std::string_view path) const;
  static std::string CanonicalQuery(std::string_view query);

  const Options& options() const { return options_; }

 private:
  Options options_;
};

}  // namespace platform::s3
