// Input: the boundary on the first line, the body after it. Every view the parser hands out is read in
// full, so AddressSanitizer sees any view that strays outside the body or the form's own store.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/multipart/multipart.h"

namespace {

volatile unsigned char sink;

void touch(std::string_view v) {
  unsigned char acc = 0;
  for (char c : v) acc = static_cast<unsigned char>(acc ^ static_cast<unsigned char>(c));
  sink = acc;
}

// Every view of the form must lie in the body or in the form's store; touching them all lets ASan check.
void touchForm(const platform::multipart::Form& form) {
  for (const auto& part : form.parts) {
    touch(part.name);
    if (part.filename) touch(*part.filename);
    touch(part.content_type);
    touch(part.data);
    for (const auto& [name, value] : part.headers) {
      touch(name);
      touch(value);
    }
  }
  if (!form.parts.empty()) {
    const auto* field = form.Field(form.parts.back().name);
    const auto* file = form.File(form.parts.front().name);
    if (field == nullptr) __builtin_trap();  // a part's own name must find a part
    if (file != nullptr && !file->filename) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = input.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string_view head = input.substr(0, nl);
  // The body gets a buffer of its own and exact size, so a read past its end is caught.
  const std::string body(input.substr(nl + 1));

  // The first line is tried both as a Content-Type value and as a bare boundary.
  std::string boundary(head);
  if (auto fromHeader = platform::multipart::BoundaryOf(head); fromHeader.ok()) boundary = *fromHeader;

  platform::multipart::Limits limits;
  limits.max_parts = 64;
  limits.max_header_bytes = 512;
  auto form = platform::multipart::Parse(body, boundary, limits);
  if (form.ok()) {
    touchForm(*form);
    // A copy must stay valid after the original is gone.
    std::optional<platform::multipart::Form> copy(std::in_place, *form);
    form = platform::multipart::Form{};
    touchForm(*copy);
  } else {
    touch(form.error().Text());
  }
  return 0;
}
