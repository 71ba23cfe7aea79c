#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform::crypto {

// SHA-256 of data given in pieces (a body hashed while it streams). Not thread-safe: one writer.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view bytes);
  // 64 lower-case hexadecimal digits of everything given so far; the hash then starts again from empty.
  std::string HexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The hex SHA-256 of bytes in one go.
std::string Sha256Hex(std::string_view bytes);

}  // namespace platform::crypto
