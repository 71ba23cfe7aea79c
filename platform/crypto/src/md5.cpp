#include "platform/crypto/md5.h"

#include <openssl/evp.h>

#include "platform/crypto/crypto.h"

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
  return Hex(std::string_view(reinterpret_cast<const char*>(md.data()), len));
}

}  // namespace platform::crypto
