// Input: the gateway's caller header (JSON of a User). The one-pass reading must give what the full
// parser and decoder give, the same User or the same error, on every input; a User read is one whose
// JSON form reads back as that User, and a refused number names an integer range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/utils/user_info.h"
#include "platform/record/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto fast = common::utils::UserFromJson(in);
  const auto full = common::utils::testing::UserFromJsonParsed(in);
  if (fast.ok() != full.ok()) std::abort();
  if (fast.ok() && !(*fast == *full)) std::abort();
  if (!fast.ok() && fast.error().Text() != full.error().Text()) std::abort();
  if (fast.ok()) {
    const auto again = common::utils::UserFromJson(platform::record::Encode(*fast).dump());
    if (!again.ok() || !(*again == *fast)) std::abort();
  } else if (const std::string& text = fast.error().Text();
             text.find(" is not an integer in [") != std::string::npos && !text.ends_with("]")) {
    std::abort();
  }
  return 0;
}
