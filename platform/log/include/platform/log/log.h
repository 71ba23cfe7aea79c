#pragma once

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace platform::log {

enum class Level { kDebug = 0, kInfo, kWarning, kError, kFatal };

// "debug", "info", "warning" (or "warn"), "error", "fatal", in any letter case.
std::optional<Level> ParseLevel(std::string_view text);

// The process logger writes to standard error, one line per message, local time first. Thread-safe.
void SetLevel(Level level);
Level GetLevel();
inline bool Enabled(Level level) { return level >= GetLevel(); }

// Adds a tag (the trace id, once tracing exists) to every line logged with a context. Set once at
// start-up, before requests are served; the function must be thread-safe.
void SetContextTagger(std::function<std::string(const base::Context&)> tagger);

void Write(Level level, const base::Context* ctx, std::string_view message);

// Redirect output (tests). nullptr restores standard error. Safe while other threads log: the sink is
// called under a lock (it must not log itself), and once this returns the old sink is not called again.
void SetSinkForTesting(std::function<void(Level, std::string_view line)> sink);

#define PLATFORM_LOG_LEVEL_FN(Name, Lvl)                                          \
  template <class... A>                                                           \
  void Name(const base::Context& ctx, fmt::format_string<A...> f, A&&... a) {     \
    if (Enabled(Lvl)) Write(Lvl, &ctx, fmt::format(f, std::forward<A>(a)...));    \
  }                                                                               \
  template <class... A>                                                           \
  void Name(fmt::format_string<A...> f, A&&... a) {                               \
    if (Enabled(Lvl)) Write(Lvl, nullptr, fmt::format(f, std::forward<A>(a)...)); \
  }

PLATFORM_LOG_LEVEL_FN(Debug, Level::kDebug)
PLATFORM_LOG_LEVEL_FN(Info, Level::kInfo)
PLATFORM_LOG_LEVEL_FN(Warning, Level::kWarning)
PLATFORM_LOG_LEVEL_FN(Error, Level::kError)
PLATFORM_LOG_LEVEL_FN(Fatal, Level::kFatal)  // logs only; the caller decides how to end

#undef PLATFORM_LOG_LEVEL_FN

}  // namespace platform::log
