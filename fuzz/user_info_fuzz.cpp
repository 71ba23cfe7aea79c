// Input: the gateway's caller header (JSON of a User). The one-pass reading must give what the full
// parser and decoder give, the same User or the same error, on every input; a User read is one whose
// JSON form reads back as that User, and a refused number names an integer range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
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
  } else {
    // A refused number names its field and that field's range.
    const std::string& text = fast.error().Text();
    if (text.find(" is not an integer in [") != std::string::npos && text.find(": ") != std::string::npos) {
      const std::string field = text.substr(0, text.find(": "));
      const bool unsignedField = field == "id" || field == "userStatus" || field == "deptId" || field == "tenantId";
      if (unsignedField && !text.ends_with(" is not an integer in [0, 18446744073709551615]")) std::abort();
      if (field == "isAdmin" && !text.ends_with(" is not an integer in [-9223372036854775808, 9223372036854775807]")) {
        std::abort();
      }
    }
  }
  return 0;
}
