// Reply parsing and settings of the Consul client: everything that does not need the transport.
#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/base/text.h"
#include "platform/consul/client.h"

namespace platform::consul {

namespace {

using Json = nlohmann::json;

// Standard base64 with padding, as the agent writes values. Returns nullopt for anything else.
std::optional<std::string> decodeBase64(std::string_view in) {
  // Maps a character to its 6-bit value: "A" to 0, "a" to 26, "0" to 52. A result of -1 marks a
  // character outside the alphabet, "=" included.
  auto digit = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Empty text passes this test and decodes to an empty string.
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = in[i + j];
      // "=" counts as padding only in the last two places of the last group. Anywhere else it
      // falls through to digit and is refused, as in "e=A=".
      if (c == '=' && i + 4 == in.size() && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[j] = digit(c);
      if (v[j] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits, written as up to three bytes. "eDog" has values 30, 3, 40,
    // 32, giving 0x783A20, or "x: ". In "MQ==" two pads leave just the top byte, 0x31, or "1".
    std::uint32_t n = static_cast<std::uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

// Reads a decimal index that must fill the whole text once outer blanks are trimmed: " 5 " gives
// 5.
std::optional<std::uint64_t> parseIndex(std::string_view text) {
  text = base::TrimOws(text);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // "12a" stops short of the end and 18446744073709551616 (2^64) overflows; both give nullopt
  // instead of a partial or clipped number.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// Lenient where parseIndex is strict: a member that is absent, negative, fractional or not a
// number reads as 0.
std::uint64_t indexMember(const Json& entry, const char* name) {
  auto it = entry.find(name);
  if (it == entry.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

// Consul's flags are Go's strconv.ParseBool.
std::optional<bool> parseBool(std::string_view v) {
  // Case matters beyond the listed spellings: "tRue" or "yes" gives nullopt, which
  // OptionsFromEnvironment reports as an error.
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return std::nullopt;
}

// An unset variable and one set to empty text look the same to callers.
std::string env(const char* name) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read once at start-up
  return v != nullptr ? v : "";
}

}  // namespace

// Turns a KV reply into a result with three outcomes: an error, an index without a pair (404 or an
// empty array), or an index with the first entry as the pair.
base::Result<KvResult> ParseKvReply(long status, std::string_view body, std::string_view index_header) {
  KvResult out;
  if (status != 200 && status != 404) {
    // Quotes at most 200 bytes of the body and blanks its control characters, so a long or
    // multi-line reply still makes a short, one-line error text.
    std::string text(body.substr(0, 200));
    for (char& c : text) {
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    return base::Error::Plain(fmt::format("Unexpected response code: {} ({})", status, base::TrimOws(text)));
  }
  // Comes before the 404 return because a missing key has an index too, which a caller needs to
  // block until the key appears.
  auto index = parseIndex(index_header);
  if (!index) return base::Error::Plain("consul: missing or malformed X-Consul-Index header");
  out.last_index = *index;
  if (status == 404) return out;
  // With exceptions off, malformed text yields a discarded value, which is no array and so fails
  // the next test.
  Json doc = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) return base::Error::Plain("consul: KV reply is not a JSON array");
  if (doc.empty()) return out;
  const Json& entry = doc.front();
  if (!entry.is_object()) return base::Error::Plain("consul: KV entry is not an object");
  KvPair pair;
  if (auto k = entry.find("Key"); k != entry.end() && k->is_string()) pair.key = k->get<std::string>();
  // A null or absent Value leaves the value empty, and the pair still exists; that is how an empty
  // value differs from a missing key.
  if (auto v = entry.find("Value"); v != entry.end() && !v->is_null()) {
    if (!v->is_string()) return base::Error::Plain("consul: KV value is not base64 text");
    auto decoded = decodeBase64(v->get_ref<const std::string&>());
    if (!decoded) return base::Error::Plain("consul: KV value is not valid base64");
    pair.value = std::move(*decoded);
  }
  pair.flags = indexMember(entry, "Flags");
  pair.create_index = indexMember(entry, "CreateIndex");
  pair.modify_index = indexMember(entry, "ModifyIndex");
  out.pair = std::move(pair);
  return out;
}

// Uses seconds when nothing is lost, else milliseconds: 60000 gives "60s", 1500 gives "1500ms".
std::string GoDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// Builds Options from the caller's address and the CONSUL_* variables. Errors name the variable at
// fault and leave out its value.
base::Result<Options> OptionsFromEnvironment(std::string address) {
  Options o;
  o.address = std::move(address);
  o.token = env("CONSUL_HTTP_TOKEN");
  // The token variable wins; the file is opened only when that variable is unset or empty.
  if (o.token.empty()) {
    if (std::string file = env("CONSUL_HTTP_TOKEN_FILE"); !file.empty()) {
      std::ifstream in(file);
      if (!in) return base::Error::Plain("consul: CONSUL_HTTP_TOKEN_FILE cannot be read");
      std::stringstream ss;
      ss << in.rdbuf();
      // The token is sent as a header value, so line ends at the tail of the file have to go.
      o.token = std::string(base::TrimOws(ss.str()));
      while (!o.token.empty() && (o.token.back() == '\n' || o.token.back() == '\r')) o.token.pop_back();
    }
  }
  const std::pair<const char*, bool*> flags[] = {{"CONSUL_HTTP_SSL", &o.https},
                                                 {"CONSUL_HTTP_SSL_VERIFY", &o.tls_verify}};
  for (const auto& [name, target] : flags) {
    std::string v = env(name);
    // Leaves the default from Options in place when the variable is unset or empty.
    if (v.empty()) continue;
    auto b = parseBool(v);
    if (!b) return base::Error::Plain(fmt::format("consul: {} is not a boolean", name));
    *target = *b;
  }
  o.ca_file = env("CONSUL_CACERT");
  o.cert_file = env("CONSUL_CLIENT_CERT");
  o.key_file = env("CONSUL_CLIENT_KEY");
  o.server_name = env("CONSUL_TLS_SERVER_NAME");
  // True when exactly one of the two is set; a client certificate is of no use without its key.
  if (o.cert_file.empty() != o.key_file.empty()) {
    return base::Error::Plain("consul: CONSUL_CLIENT_CERT and CONSUL_CLIENT_KEY go together");
  }
  return o;
}

}  // namespace platform::consul
