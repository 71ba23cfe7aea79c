#pragma once

// Byte-level primitives of the login tokens over OpenSSL: Base64 in both alphabets, AES-256-CBC with
// PKCS#7 padding, HMAC-SHA2, constant-time comparison and random bytes. Every function is thread-safe
// and keeps no state between calls. Texts and keys are byte strings; nothing here logs.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace platform::crypto {

// RFC 4648 standard alphabet with "=" padding.
std::string Base64Encode(std::string_view bytes);
// Strict: the length must be a multiple of 4, padding only at the end, no white space, and the bits
// that padding leaves over must be zero. nullopt for any other text.
std::optional<std::string> Base64Decode(std::string_view text);

// RFC 4648 URL-safe alphabet without padding (JSON Web Tokens).
std::string Base64UrlEncode(std::string_view bytes);
// Strict like Base64Decode; padding is refused, as the compact form has none.
std::optional<std::string> Base64UrlDecode(std::string_view text);

// AES-256 in CBC mode with PKCS#7 padding. key must be 32 bytes and iv 16 bytes; anything else is an
// error, as is ciphertext that is not a whole number of blocks, shorter than one block, or whose
// padding is wrong. The error texts name the cause, never a key or data byte.
base::Result<std::string> Aes256CbcEncrypt(std::string_view plaintext, std::string_view key, std::string_view iv);
base::Result<std::string> Aes256CbcDecrypt(std::string_view ciphertext, std::string_view key, std::string_view iv);

enum class Hash { kSha256, kSha384, kSha512 };
// HMAC of data under key (any length, empty included).
std::string Hmac(Hash hash, std::string_view key, std::string_view data);

// An HMAC key prepared once for many messages: each Sign copies the keyed state instead of looking the
// digest up and preparing the key again. Sign is thread-safe (it only reads the prepared state).
class HmacKey {
 public:
  HmacKey(Hash hash, std::string_view key);
  ~HmacKey();
  HmacKey(const HmacKey&) = delete;
  HmacKey& operator=(const HmacKey&) = delete;

  std::string Sign(std::string_view data) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Equal length and bytes, in time that depends only on the lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Bytes from OpenSSL's CSPRNG; throws std::runtime_error if it cannot be seeded (nothing sensible can go
// on without randomness).
std::string RandomBytes(std::size_t n);
// n random bytes as 2n lower-case hexadecimal digits.
std::string RandomHex(std::size_t n);

// Lower-case hex of any bytes, two digits each: the form every digest here is shown in.
std::string Hex(std::string_view bytes);

}  // namespace platform::crypto
