// The sniffer over arbitrary heads. Beyond memory safety, it checks what callers rely on: the answer is
// one of the known types, only the first 512 bytes count, the stored content type begins with the
// essence, and a head without "<" is never taken for HTML or XML.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "platform/sniff/sniff.h"

namespace {

const std::set<std::string_view> kTypes = {"text/html",
                                           "text/xml",
                                           "application/pdf",
                                           "application/postscript",
                                           "text/plain",
                                           "image/x-icon",
                                           "image/bmp",
                                           "image/gif",
                                           "image/webp",
                                           "image/png",
                                           "image/jpeg",
                                           "audio/aiff",
                                           "audio/mpeg",
                                           "application/ogg",
                                           "audio/midi",
                                           "video/avi",
                                           "audio/wave",
                                           "video/mp4",
                                           "video/webm",
                                           "application/x-gzip",
                                           "application/zip",
                                           "application/x-rar-compressed",
                                           "application/octet-stream"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto essence = platform::sniff::Essence(in);
  if (kTypes.count(essence) == 0) std::abort();
  if (platform::sniff::Essence(in.substr(0, platform::sniff::kHeadBytes)) != essence) std::abort();
  const auto type = platform::sniff::ContentType(in);
  if (type.compare(0, essence.size(), essence) != 0) std::abort();
  if ((essence == "text/html" || essence == "text/xml") &&
      in.substr(0, platform::sniff::kHeadBytes).find('<') == std::string_view::npos) {
    std::abort();
  }
  return 0;
}
