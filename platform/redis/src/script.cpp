/*
 * Runs a Lua script by its SHA1 digest and sends the whole text only when the server does not have
 * it cached.
 */
#include "platform/redis/script.h"

#include <openssl/sha.h>

#include <array>

namespace platform::redis {

namespace {

std::string sha1Hex(std::string_view text) {
  std::array<unsigned char, SHA_DIGEST_LENGTH> d{};
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * d.size());
  for (unsigned char c : d) {
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

}  // namespace

// The digest is taken from the member because text has been moved from by then, so text_ must be
// declared before sha_.
Script::Script(std::string text) : text_(std::move(text)), sha_(sha1Hex(text_)) {}

base::Result<Reply> Script::Run(Client& client, const base::Context& ctx, const std::vector<std::string_view>& keys,
                                const std::vector<std::string_view>& args, const Acks& acks) const {
  const std::string nkeys = std::to_string(keys.size());
  // Holds views, so nkeys, keys and args must stay alive through both calls of Do.
  std::vector<std::string_view> argv;
  argv.reserve(3 + keys.size() + args.size());
  argv.insert(argv.end(), {"EVALSHA", sha_, nkeys});
  argv.insert(argv.end(), keys.begin(), keys.end());
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = client.Do(ctx, argv, acks);
  // Only the server's own refusal says the script did not run; any other failure may have run it.
  if (r.ok() || r.error().Text().find("NOSCRIPT") == std::string::npos) return r;
  // Both commands share one layout, so two swaps do: EVALSHA sha 1 k a becomes EVAL text 1 k a.
  argv[0] = "EVAL";
  argv[1] = text_;
  return client.Do(ctx, argv, acks);
}

}  // namespace platform::redis
