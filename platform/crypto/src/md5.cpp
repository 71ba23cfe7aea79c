/*
 * Hashes a byte string with OpenSSL's one-shot MD5 and returns the digest as lowercase hex,
 * throwing when OpenSSL reports a failure.
 */
#include "platform/crypto/md5.h"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace platform::crypto {

std::string Md5Hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  // EVP_Digest fails only when OpenSSL cannot allocate its context.
  if (EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // MD5 yields 16 bytes, so the text has 32 characters, high half of each byte first.
  std::string out(static_cast<std::size_t>(len) * 2, '0');
  for (std::size_t i = 0; i < len; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 0x0f];
  }
  return out;
}

}  // namespace platform::crypto
