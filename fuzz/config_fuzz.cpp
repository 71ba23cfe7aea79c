// Input: a configuration document of any format. Whatever is accepted must be readable by key and must
// survive a round trip through JSON text unchanged (no NaN, no value JSON cannot hold).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/config/config.h"

namespace {

volatile uint64_t sink;

void touch(const platform::config::Value& v) {
  sink = v.String().size() ^ static_cast<uint64_t>(v.Int()) ^ (v.Bool() ? 2U : 0U) ^ (v.IsEmpty() ? 4U : 0U) ^
         (v.IsNil() ? 8U : 0U);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = platform::config::ParseContent(text);
  if (!parsed.ok()) {
    sink = parsed.error().Text().size();
    return 0;
  }
  if (!parsed->is_object()) std::abort();

  std::string dumped;
  bool printable = true;
  try {
    dumped = parsed->dump();
  } catch (const nlohmann::json::type_error&) {
    printable = false;  // text that is not UTF-8 (INI, properties, XML); String() replaces it instead
  }
  if (printable) {
    auto again = platform::config::ParseContent(dumped);
    if (!again.ok() || *again != *parsed) std::abort();
  }

  platform::config::Store store;
  store.SetTree(std::move(*parsed));
  for (std::string_view key : {"", ".", "a", "a.b", "a.0", "0", "server.name", "a.b.c", "x.y.0.z", ".."}) {
    touch(store.Get(key));
    touch(store.Get(key, 1));
  }
  touch(store.Get("a").Get("b"));
  return 0;
}
