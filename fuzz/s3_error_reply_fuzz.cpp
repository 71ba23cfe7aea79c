// Input: an S3 server's failure reply body. What comes out must be fit for a log line and an error
// text whatever came in: bounded, no control characters, a non-empty code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/s3/error_reply.h"

namespace {

void checkText(std::string_view s, std::size_t limit) {
  if (s.size() > limit) std::abort();
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) std::abort();
  }
  if (!s.empty() && (s.front() == ' ' || s.back() == ' ')) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto reply = platform::s3::ParseErrorReply(body);
  if (reply) {
    if (reply->code.empty()) std::abort();
    checkText(reply->code, 128);
    checkText(reply->message, 512);
    checkText(reply->resource, 512);
    checkText(reply->request_id, 128);
    checkText(reply->bucket_name, 512);
    checkText(reply->key, 512);
  }
  if (size >= 2) (void)platform::s3::CodeForStatus(data[0] << 8 | data[1], (data[0] & 1) != 0);
  return 0;
}
