#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/redis/client.h"

namespace platform::redis {

// A Lua script run by its SHA-1 (EVALSHA). A server that does not know it (never sent, restarted,
// SCRIPT FLUSH) answers NOSCRIPT, and the script then goes once in full (EVAL), which loads it again.
// Immutable after construction, so one Script is shared by every thread.
class Script {
 public:
  explicit Script(std::string text);

  base::Result<Reply> Run(Client& client, const base::Context& ctx, const std::vector<std::string_view>& keys,
                          const std::vector<std::string_view>& args, const Acks& acks = {}) const;

  const std::string& Text() const { return text_; }
  // 40 lower-case hexadecimal digits, as SCRIPT LOAD answers.
  const std::string& Sha() const { return sha_; }

 private:
  std::string text_;
  std::string sha_;
};

}  // namespace platform::redis
