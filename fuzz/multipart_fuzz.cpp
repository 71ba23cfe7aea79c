// Input: the boundary on the first line, the body after it. Every view the parser hands out is read in
// full, so AddressSanitizer sees any view that strays outside the body or the form's own store.
// The streaming parser is fed the same body cut at every byte offset (and byte by byte) and must accept
// and refuse it as the whole-body parser does, with the same parts and contents.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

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

using Parts = std::vector<std::tuple<std::string, std::optional<std::string>, std::string>>;

class Collect : public platform::multipart::StreamParser::Handler {
 public:
  Parts parts;
  platform::base::Error OnPart(const platform::multipart::Part& p) override {
    if (open_) __builtin_trap();
    open_ = true;
    std::optional<std::string> filename;
    if (p.filename) filename = std::string(*p.filename);
    parts.emplace_back(std::string(p.name), filename, "");
    return {};
  }
  platform::base::Error OnData(std::string_view d) override {
    if (!open_ || d.empty()) __builtin_trap();
    std::get<2>(parts.back()).append(d);
    return {};
  }
  platform::base::Error OnPartEnd() override {
    if (!open_) __builtin_trap();
    open_ = false;
    return {};
  }

 private:
  bool open_ = false;
};

// nullopt when the streamed parse failed.
std::optional<Parts> streamed(std::string_view body, const std::string& boundary,
                              const platform::multipart::Limits& limits, const std::vector<std::size_t>& cuts) {
  Collect c;
  platform::multipart::StreamParser parser(boundary, limits);
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    const std::string piece(body.substr(at, cut - at));
    if (parser.Feed(piece, c)) return std::nullopt;
    at = cut;
  }
  const std::string rest(body.substr(at));
  if (parser.Feed(rest, c) || parser.Finish(c)) return std::nullopt;
  return std::move(c.parts);
}

void compareStreamed(const std::string& body, const std::string& boundary, const platform::multipart::Limits& limits,
                     const platform::base::Result<platform::multipart::Form>& form) {
  std::optional<Parts> want;
  if (form.ok()) {
    want.emplace();
    for (const auto& p : form->parts) {
      std::optional<std::string> filename;
      if (p.filename) filename = std::string(*p.filename);
      want->emplace_back(std::string(p.name), filename, std::string(p.data));
    }
  }
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    if (streamed(body, boundary, limits, {cut}) != want) __builtin_trap();
  }
  std::vector<std::size_t> every;
  for (std::size_t i = 1; i < body.size(); ++i) every.push_back(i);
  if (streamed(body, boundary, limits, every) != want) __builtin_trap();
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
  // Every cut of a long body is quadratic: the streamed comparison looks at bodies of up to 2 KiB.
  if (body.size() <= 2048) compareStreamed(body, boundary, limits, form);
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
