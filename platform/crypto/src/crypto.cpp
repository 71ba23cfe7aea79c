/*
 * Converts bytes to Base64, Base64url and hex text, and wraps OpenSSL's AES-256-CBC, HMAC and
 * random generator. Failures travel in three ways: Base64 decoding returns nullopt, AES returns a
 * base::Error, HMAC and random bytes throw. Both AES calls pass checkKey before they share crypt.
 * A MAC is made by keyedMac and then finish; HmacKey keeps the keyed context and gives finish a
 * copy for each message. The fetched cipher and MAC are process-wide.
 */
#include "platform/crypto/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace platform::crypto {

namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into 24 bits and cuts them into four 6-bit indexes: "foo" is 0x666F6F, giving
// 25, 38, 61, 47, so "Zm9v".
std::string encode(std::string_view in, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = in.size() - i;
  if (rest == 0) return out;
  // One leftover byte gives two symbols, two give three. The missing low bits stay zero, as decode
  // demands: "f" is 0x660000, giving 25 and 32, so "Zg", and "Zg==" with padding.
  unsigned v = static_cast<unsigned char>(in[i]) << 16;
  if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
  out += alphabet[v >> 18 & 63];
  out += alphabet[v >> 12 & 63];
  if (rest == 2) out += alphabet[v >> 6 & 63];
  if (pad) out.append(3 - rest, '=');
  return out;
}

// Symbol values 0..63; kBad (high bit set) for every byte outside the alphabet.
using Table = std::array<std::uint8_t, 256>;
// Real symbol values stay below 64, so OR-ing a group's values and testing bit 7 finds a bad
// symbol anywhere in it.
constexpr std::uint8_t kBad = 0xFF;

constexpr Table tableOf(std::string_view alphabet) {
  Table t{};
  for (auto& x : t) x = kBad;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return t;
}

constexpr Table kStdTable = tableOf(kStd);
constexpr Table kUrlTable = tableOf(kUrl);

// Decodes groups of 4 symbols; the last group may be cut to 2 or 3 symbols (the padding already
// removed by the caller). Leftover bits of a cut group must be zero, so every byte string has exactly
// one text.
std::optional<std::string> decode(std::string_view in, const Table& t) {
  // A single leftover symbol holds six bits, less than a byte. Refusing it here also leaves a rest
  // of only 0, 2 or 3 below, so in[i + 1] exists for a cut group.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3 + 2);
  std::size_t i = 0;
  for (; i + 4 <= in.size(); i += 4) {
    const unsigned a = t[static_cast<unsigned char>(in[i])], b = t[static_cast<unsigned char>(in[i + 1])],
                   c = t[static_cast<unsigned char>(in[i + 2])], d = t[static_cast<unsigned char>(in[i + 3])];
    // Must come before the shifts: a 0xFF entry would spill into its neighbours' bits.
    if (((a | b | c | d) & 0x80U) != 0) return std::nullopt;
    const unsigned v = a << 18 | b << 12 | c << 6 | d;
    out += static_cast<char>(v >> 16 & 0xFF);
    out += static_cast<char>(v >> 8 & 0xFF);
    out += static_cast<char>(v & 0xFF);
  }
  const std::size_t rest = in.size() - i;
  if (rest == 0) return out;
  const unsigned a = t[static_cast<unsigned char>(in[i])], b = t[static_cast<unsigned char>(in[i + 1])];
  const unsigned c = rest == 3 ? t[static_cast<unsigned char>(in[i + 2])] : 0U;
  if (((a | b | c) & 0x80U) != 0) return std::nullopt;
  const unsigned v = a << 18 | b << 12 | c << 6;
  // Two symbols carry one byte, so the low 16 of the 24 bits must be zero; three carry two bytes,
  // so the low 8 must be. "Zh" gives 0x661000 and is refused, while "Zg" gives 0x660000.
  if (rest == 2 ? (v & 0xFFFF) != 0 : (v & 0xFF) != 0) return std::nullopt;
  out += static_cast<char>(v >> 16 & 0xFF);
  if (rest == 3) out += static_cast<char>(v >> 8 & 0xFF);
  return out;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// Fetched once: OpenSSL 3 otherwise looks the algorithm up in its provider tables on every call.
const EVP_CIPHER* aes256cbc() {
  // The static is initialised once, even with several threads calling. A failed fetch stays null
  // for the life of the process, which is why checkKey tests for it.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return cipher;
}

EVP_MAC* hmac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// An empty Error means the inputs are usable. OpenSSL takes key and iv as bare pointers without
// lengths, so a short one would be read past its end.
base::Error checkKey(std::string_view key, std::string_view iv) {
  if (key.size() != 32) return base::Error::Plain("aes: key must be 32 bytes");
  if (iv.size() != 16) return base::Error::Plain("aes: iv must be 16 bytes");
  if (aes256cbc() == nullptr) return base::Error::Plain("aes: AES-256-CBC not available");
  return {};
}

base::Result<std::string> crypt(bool encrypt, std::string_view in, std::string_view key, std::string_view iv) {
  // EVP_CipherUpdate takes its length as an int; the margin keeps the length plus padding within
  // that range too.
  if (in.size() > static_cast<std::size_t>(INT_MAX - 32)) return base::Error::Plain("aes: input too long");
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return base::Error::Plain("aes: out of memory");
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_CipherInit_ex2(ctx.get(), aes256cbc(), k, v, encrypt ? 1 : 0, nullptr) != 1) {
    return base::Error::Plain("aes: init failed");
  }
  // Padding adds 1 to 16 bytes, so one extra block is enough room. Encrypting 20 bytes reserves
  // 36, of which the resize below keeps 32.
  std::string out(in.size() + 16, '\0');
  int n = 0, tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1) {
    return base::Error::Plain(encrypt ? "aes: encryption failed" : "aes: decryption failed");
  }
  // Encrypting, this writes the padded last block; decrypting, it checks and strips the padding,
  // so damaged padding shows up only here.
  if (EVP_CipherFinal_ex(ctx.get(), o + n, &tail) != 1) {
    return base::Error::Plain(encrypt ? "aes: encryption failed" : "aes: bad padding");
  }
  out.resize(static_cast<std::size_t>(n) + static_cast<std::size_t>(tail));
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) { return encode(bytes, kStd, true); }

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // Strips at most two '='. One further in stays in the text and is refused by decode, since it is
  // not in the table: "====" leaves "==" and fails.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decode(text.substr(0, text.size() - pad), kStdTable);
}

std::string Base64UrlEncode(std::string_view bytes) { return encode(bytes, kUrl, false); }

std::optional<std::string> Base64UrlDecode(std::string_view text) { return decode(text, kUrlTable); }

base::Result<std::string> Aes256CbcEncrypt(std::string_view plaintext, std::string_view key, std::string_view iv) {
  if (auto e = checkKey(key, iv)) return e;
  return crypt(true, plaintext, key, iv);
}

base::Result<std::string> Aes256CbcDecrypt(std::string_view ciphertext, std::string_view key, std::string_view iv) {
  if (auto e = checkKey(key, iv)) return e;
  // Zero would pass the multiple-of-16 test, but padding makes even an empty plaintext a whole
  // block.
  if (ciphertext.empty()) return base::Error::Plain("aes: ciphertext shorter than one block");
  if (ciphertext.size() % 16 != 0) return base::Error::Plain("aes: ciphertext not a whole number of blocks");
  return crypt(false, ciphertext, key, iv);
}

namespace {

// A MAC context keyed for hash; throws when OpenSSL cannot make one (out of memory, no provider).
std::unique_ptr<EVP_MAC_CTX, CtxFree> keyedMac(Hash hash, std::string_view key) {
  const char* digest = hash == Hash::kSha256 ? "SHA256" : hash == Hash::kSha384 ? "SHA384" : "SHA512";
  std::unique_ptr<EVP_MAC_CTX, CtxFree> ctx(hmac() != nullptr ? EVP_MAC_CTX_new(hmac()) : nullptr);
  if (!ctx) throw std::runtime_error("hmac: not available");
  // The length 0 makes OpenSSL measure the string itself. The const_cast only suits the parameter
  // type; the name is read, not written.
  const std::array<OSSL_PARAM, 2> params{
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end()};
  // An empty key is a valid HMAC key, but OpenSSL wants a non-null pointer for it.
  static const unsigned char kNoKey = 0;
  const auto* k = key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(ctx.get(), k, key.size(), params.data()) != 1) throw std::runtime_error("hmac: bad key set-up");
  return ctx;
}

// Uses the context up: after the final call it cannot take another message, so pass a fresh one or
// a copy. Returns raw bytes (32, 48 or 64 by hash), not hex.
std::string finish(EVP_MAC_CTX* ctx, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  std::size_t n = 0;
  if (EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      EVP_MAC_final(ctx, out.data(), &n, out.size()) != 1) {
    throw std::runtime_error("hmac: computation failed");
  }
  return {reinterpret_cast<const char*>(out.data()), n};
}

}  // namespace

std::string Hmac(Hash hash, std::string_view key, std::string_view data) {
  return finish(keyedMac(hash, key).get(), data);
}

struct HmacKey::State {
  std::unique_ptr<EVP_MAC_CTX, CtxFree> keyed;
};

HmacKey::HmacKey(Hash hash, std::string_view key) : state_(new State{keyedMac(hash, key)}) {}

HmacKey::~HmacKey() = default;

// Works on a copy and leaves the keyed context as it was, so one key signs message after message
// without repeating the key set-up.
std::string HmacKey::Sign(std::string_view data) const {
  // The copy carries the prepared inner and outer digests of the key.
  std::unique_ptr<EVP_MAC_CTX, CtxFree> ctx(EVP_MAC_CTX_dup(state_->keyed.get()));
  if (!ctx) throw std::runtime_error("hmac: out of memory");
  return finish(ctx.get(), data);
}

// Unequal lengths return at once, so timing can show the length but not where the contents differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  // RAND_bytes takes an int count, hence the bound; for n of 0 it is not called.
  if (n > static_cast<std::size_t>(INT_MAX) ||
      (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)) {
    throw std::runtime_error("random: OpenSSL could not produce random bytes");
  }
  return out;
}

// n counts bytes, so the text has 2 * n digits.
std::string RandomHex(std::size_t n) { return Hex(RandomBytes(n)); }

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (const char ch : bytes) {
    // Where char is signed, 0xfb would be negative and index before the table; as unsigned it
    // gives 'f' and 'b'.
    const auto c = static_cast<unsigned char>(ch);
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace platform::crypto
