// Input: the gateway's caller header (JSON of a User). The one-pass reading must give what the full
// parser and decoder give, the same User or the same error, on every input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/utils/user_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto fast = common::utils::UserFromJson(in);
  const auto full = common::utils::testing::UserFromJsonParsed(in);
  if (fast.ok() != full.ok()) std::abort();
  if (fast.ok() && !(*fast == *full)) std::abort();
  if (!fast.ok() && fast.error().Text() != full.error().Text()) std::abort();
  return 0;
}
