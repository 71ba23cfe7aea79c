/*
 * Hashes data piece by piece through one OpenSSL context, which is initialised in the constructor
 * and again after each digest, so that Update can follow at any time.
 */
#include "platform/crypto/sha256.h"

#include <openssl/evp.h>

#include "platform/crypto/crypto.h"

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

// state_ owns the context before anything here can throw, so a failed set-up still frees it.
Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr) throw std::runtime_error("SHA-256 digest failed");
  check(EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr));
}

// Defined here because unique_ptr needs State complete to delete it.
Sha256::~Sha256() = default;

void Sha256::Update(std::string_view bytes) {
  if (!bytes.empty()) check(EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()));
}

std::string Sha256::HexDigest() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(state_->ctx, md.data(), &len));
  // A finished context takes no more data until it is initialised again.
  check(EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr));
  return Hex(std::string_view(reinterpret_cast<const char*>(md.data()), len));
}

std::string Sha256Hex(std::string_view bytes) {
  Sha256 h;
  h.Update(bytes);
  return h.HexDigest();
}

}  // namespace platform::crypto
