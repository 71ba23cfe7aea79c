#include "platform/crypto/sha256.h"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace platform::crypto {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

namespace {
// OpenSSL fails these only when it cannot allocate: nothing sensible can go on then.
void check(int rc) {
  if (rc != 1) throw std::runtime_error("SHA-256 digest failed");
}
}  // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr) throw std::runtime_error("SHA-256 digest failed");
  check(EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr));
}

Sha256::~Sha256() = default;

void Sha256::Update(std::string_view bytes) {
  if (!bytes.empty()) check(EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()));
}

std::string Sha256::HexDigest() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(state_->ctx, md.data(), &len));
  check(EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(static_cast<std::size_t>(len) * 2, '0');
  for (std::size_t i = 0; i < len; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 0x0f];
  }
  return out;
}

std::string Sha256Hex(std::string_view bytes) {
  Sha256 h;
  h.Update(bytes);
  return h.HexDigest();
}

}  // namespace platform::crypto
