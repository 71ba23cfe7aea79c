#include "platform/log/log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

namespace platform::log {

namespace {

std::atomic<Level> gLevel{Level::kInfo};
std::function<std::string(const base::Context&)> gTagger;

// The test sink may be swapped while background threads (a configuration watch) log. It is called
// under its lock, so once SetSinkForTesting returns the old sink is never called again. The flag keeps
// the lock off the normal path.
std::atomic<bool> gHasTestSink{false};
std::mutex gTestSinkMu;
std::function<void(Level, std::string_view)> gTestSink;

// True when the line went to the test sink.
bool toTestSink(Level level, const std::string& line) {
  std::lock_guard lock(gTestSinkMu);
  if (!gTestSink) return false;
  gTestSink(level, line);
  return true;
}

spdlog::logger& logger() {
  // Never destroyed: threads that log while the process exits must not find it gone.
  static spdlog::logger* instance = [] {
    auto* l = new spdlog::logger("oss", std::make_shared<spdlog::sinks::stderr_sink_mt>());  // NOLINT
    l->set_pattern("%Y-%m-%d %H:%M:%S.%e %v");  // the level is written by Write, in our own words
    l->set_level(spdlog::level::trace);         // filtering happens before formatting, in Enabled()
    l->flush_on(spdlog::level::trace);
    return l;
  }();
  return *instance;
}

const char* nameOf(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarning: return "warning";
    case Level::kError: return "error";
    case Level::kFatal: return "fatal";
  }
  return "info";
}

spdlog::level::level_enum toSpd(Level level) {
  switch (level) {
    case Level::kDebug: return spdlog::level::debug;
    case Level::kInfo: return spdlog::level::info;
    case Level::kWarning: return spdlog::level::warn;
    case Level::kError: return spdlog::level::err;
    case Level::kFatal: return spdlog::level::critical;
  }
  return spdlog::level::info;
}

}  // namespace

std::optional<Level> ParseLevel(std::string_view text) {
  std::string t(text);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  if (t == "debug" || t == "all") return Level::kDebug;
  if (t == "info") return Level::kInfo;
  if (t == "warning" || t == "warn") return Level::kWarning;
  if (t == "error") return Level::kError;
  if (t == "fatal" || t == "crit" || t == "critical") return Level::kFatal;
  return std::nullopt;
}

void SetLevel(Level level) { gLevel.store(level, std::memory_order_relaxed); }
Level GetLevel() { return gLevel.load(std::memory_order_relaxed); }

void SetContextTagger(std::function<std::string(const base::Context&)> tagger) { gTagger = std::move(tagger); }

void SetSinkForTesting(std::function<void(Level, std::string_view)> sink) {
  std::lock_guard lock(gTestSinkMu);
  gTestSink = std::move(sink);
  gHasTestSink.store(static_cast<bool>(gTestSink), std::memory_order_release);
}

void Write(Level level, const base::Context* ctx, std::string_view message) {
  std::string tag;
  if (ctx != nullptr && gTagger) tag = gTagger(*ctx);
  if (gHasTestSink.load(std::memory_order_acquire) &&
      toTestSink(level, tag.empty() ? std::string(message) : "{" + tag + "} " + std::string(message))) {
    return;
  }
  if (tag.empty()) {
    logger().log(toSpd(level), "[{}] {}", nameOf(level), message);
  } else {
    logger().log(toSpd(level), "[{}] {{{}}} {}", nameOf(level), tag, message);
  }
}

}  // namespace platform::log
