#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/trace/trace.h"

namespace platform::trace {

// A processor that keeps ended spans in memory, for tests of code that makes spans:
//   auto spans = std::make_shared<InMemorySpanProcessor>();
//   SetGlobalProvider(std::make_shared<TracerProvider>(TracerProviderOptions{.processor = spans}));
class InMemorySpanProcessor : public SpanProcessor {
 public:
  void OnEnd(std::unique_ptr<SpanData> span) override;
  base::Error ForceFlush(std::chrono::milliseconds) override { return {}; }
  base::Error Shutdown(std::chrono::milliseconds) override { return {}; }

  // Copies of the spans ended so far, in end order.
  std::vector<SpanData> Spans() const;
  // The last ended span of that name, nullopt if none.
  std::optional<SpanData> Find(std::string_view name) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<SpanData>> spans_;
};

}  // namespace platform::trace
