// Input: a selector byte, then the method on the first line, the target on the second, header lines
// ("Name: value") up to an empty line, and the body after it. The selector picks the Content-Type
// (replacing any sent one unless it says to keep the header as given), the HTTP version and whether the
// body counts as failed. Beast has already framed the request by the time this code sees it, so only
// the framework's own reading of target, headers and body is exercised: query, cookies, forms, the
// parameter merge, record binding and the tracing middleware's parameter and response texts.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/jaeger/jaeger.h"
#include "platform/http/controller.h"
#include "platform/http/request.h"
#include "platform/http/upload_file.h"
#include "platform/multipart/multipart.h"

namespace {

namespace http = platform::http;
namespace record = platform::record;

constexpr std::string_view kBoundary = "fuzzb";
constexpr std::size_t kCut = 1000;
constexpr std::string_view kTruncated = "... (truncated)";

volatile std::uint64_t sink;

void touch(std::string_view v) {
  std::uint64_t acc = v.size();
  for (char c : v) acc = acc * 131 + static_cast<unsigned char>(c);
  sink = acc;
}

// A record with one field of each kind the binder decodes differently.
struct FuzzReq {
  http::UploadFile File;
  std::int64_t Count = 0;
  std::uint64_t Id = 0;
  bool Flag = false;
  std::string Note;
  std::vector<int> Nums;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v.Field(s.File, {.json = "file", .file = true});
    v.Field(s.Count, {.json = "count"});
    v.Field(s.Id, {.json = "id", .as_string = true});
    v.Field(s.Flag, {.json = "flag"});
    v.Field(s.Note, {.json = "note"});
    v.Field(s.Nums, {.json = "nums"});
  }
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Takes one line off the front of `in` (without its "\n" or "\r\n"); nullopt when no line end is left.
std::optional<std::string_view> takeLine(std::string_view& in) {
  std::size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view line = in.substr(0, nl);
  in.remove_prefix(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// RFC 3629: no overlong forms, no surrogates, nothing past U+10FFFF.
bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += len;
  }
  return true;
}

// The response text of a span: valid UTF-8, at most kCut bytes before the marker, and untouched when
// the body already was short valid UTF-8.
void checkCleanAndCut(std::string_view body) {
  std::string out = common::jaeger::cleanAndCut(body, kCut);
  if (!validUtf8(out)) __builtin_trap();
  std::string_view kept = out;
  if (kept.ends_with(kTruncated) && out.size() > kCut) kept.remove_suffix(kTruncated.size());
  if (kept.size() > kCut) __builtin_trap();
  if (body.size() <= kCut && validUtf8(body) && out != body) __builtin_trap();
}

bool redactedName(std::string_view key) {
  static constexpr std::string_view kNames[] = {"token", "password", "passwd", "secret", "authorization", "secretkey"};
  for (std::string_view n : kNames) {
    if (key.size() != n.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < n.size() && same; ++i) {
      char c = key[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == n[i];
    }
    if (same) return true;
  }
  return false;
}

// The request attribute must be a JSON object that any JSON reader takes, keys in ascending byte order
// at every level and credentials replaced. Walked without recursion: the input may nest deeply.
void checkParamsText(const std::string& text) {
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception&) {
    __builtin_trap();
  }
  if (!doc.is_object()) __builtin_trap();
  std::vector<const nlohmann::ordered_json*> todo{&doc};
  while (!todo.empty()) {
    const auto* j = todo.back();
    todo.pop_back();
    if (j->is_array()) {
      for (const auto& v : *j) todo.push_back(&v);
      continue;
    }
    if (!j->is_object()) continue;
    const std::string* prev = nullptr;
    for (auto it = j->begin(); it != j->end(); ++it) {
      // Keys that were not UTF-8 come out with U+FFFD in place of the bad bytes, which moves them.
      bool replaced = it.key().find("\xEF\xBF\xBD") != std::string::npos;
      if (prev != nullptr && !replaced && *prev >= it.key()) __builtin_trap();
      if (!replaced) prev = &it.key();
      if (redactedName(it.key()) && *it != "[REDACTED]") __builtin_trap();
      todo.push_back(&*it);
    }
  }
}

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
}

// What a decimal text of the binder's integer parsing would start with: stoll/stoull skip leading
// white space, then take a sign.
bool negativeText(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  return i < s.size() && s[i] == '-';
}

// A bound record must hold what was sent: an unsigned field never takes a negative text, and an int
// element takes only numbers that fit it.
void checkBound(const FuzzReq& req, const record::Json& params) {
  touch(req.File.Filename());
  touch(req.File.ContentType());
  touch(req.File.Content());
  if (req.File.Size() != static_cast<std::int64_t>(req.File.Content().size())) __builtin_trap();
  auto reader = req.File.Open();
  char buf[64];
  std::int64_t total = 0;
  for (std::size_t n; (n = reader.Read(buf, sizeof buf)) > 0;) total += static_cast<std::int64_t>(n);
  if (total != req.File.Size()) __builtin_trap();
  if (req.File.Filename().find_first_of("/\\") != std::string::npos) __builtin_trap();
  touch(req.Note);

  const record::Json* id = http::detail::findParam(params, "id");
  if (id != nullptr && id->is_string() && negativeText(id->get_ref<const std::string&>()) && req.Id != 0) {
    __builtin_trap();  // a negative text wrapped round into a huge unsigned value
  }
  const record::Json* nums = http::detail::findParam(params, "nums");
  if (nums != nullptr && nums->is_array() && nums->size() == req.Nums.size()) {
    for (std::size_t i = 0; i < req.Nums.size(); ++i) {
      const auto& v = (*nums)[i];
      if (!v.is_number_integer()) continue;
      bool fits = v.is_number_unsigned() ? v.get<std::uint64_t>() <= std::numeric_limits<int>::max()
                                         : v.get<std::int64_t>() >= std::numeric_limits<int>::min() &&
                                               v.get<std::int64_t>() <= std::numeric_limits<int>::max();
      if (!fits || req.Nums[i] != v.get<std::int64_t>()) __builtin_trap();  // cut down silently
    }
  }
}

template <class Fn>
bool throwsBodyError(Fn&& fn) {
  try {
    fn();
  } catch (const http::BodyReadError&) {
    return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t selector = data[0];
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto method = takeLine(in);
  if (!method) return 0;
  auto target = takeLine(in);
  if (!target) return 0;

  http::Request::Init init;
  init.method = std::string(*method);
  init.target = std::string(*target);
  init.version = (selector & 0x08) != 0 ? 10 : 11;
  init.body_failed = (selector & 0xF0) == 0xF0;  // rare: most inputs should reach the parsers
  while (auto line = takeLine(in)) {
    if (line->empty()) break;
    std::size_t colon = line->find(':');
    if (colon == std::string_view::npos) {
      init.headers.Add(*line, "");
    } else {
      init.headers.Add(trim(line->substr(0, colon)), trim(line->substr(colon + 1)));
    }
  }
  switch (selector & 0x07) {
    case 0: init.headers.Set("Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)); break;
    case 1: init.headers.Set("Content-Type", "application/x-www-form-urlencoded"); break;
    case 2: init.headers.Set("Content-Type", "application/json"); break;
    case 3: init.headers.Remove("Content-Type"); break;
    case 4: init.headers.Set("Content-Type", "application/problem+json; charset=utf-8"); break;
    case 5: init.headers.Set("Content-Type", "Multipart/Form-Data; boundary=\"" + std::string(kBoundary) + "\""); break;
    default: break;  // the Content-Type as sent, if any
  }
  // The body gets a buffer of its own and exact size, so a read past its end is caught.
  init.body = std::make_shared<std::string>(in);
  const std::string body(in);
  const bool failed = init.body_failed;

  http::Request req(std::move(init));
  touch(req.Path());
  touch(req.RawQuery());
  for (const auto& [k, v] : req.QueryPairs()) {
    touch(k);
    touch(v);
  }
  if (auto q = req.Query("token")) touch(*q);
  for (const auto& v : req.QueryValues("a")) touch(v);
  for (std::string_view name : {"token", "a", ""}) {
    if (auto c = req.Cookie(name)) touch(*c);
  }

  if (failed) {
    // Every reader of a failed body must say so the same way, whatever the Content-Type.
    if (!throwsBodyError([&] { (void)req.MultipartForm(); })) __builtin_trap();
    if (!throwsBodyError([&] { (void)req.Params(); })) __builtin_trap();
    FuzzReq bound;
    if (!throwsBodyError([&] { (void)http::BindRequest(req, bound); })) __builtin_trap();
    if (req.Method() == "POST" && !throwsBodyError([&] { (void)common::jaeger::getParams(req); })) __builtin_trap();
    checkCleanAndCut(body);
    return 0;
  }

  auto form = req.MultipartForm();
  if (form.ok()) {
    if (*form != nullptr) touchForm(**form);
  } else {
    touch(form.error().Text());
  }

  auto params = req.Params();
  if (params.ok()) {
    if (!params->is_object()) __builtin_trap();
  } else {
    touch(params.error().Text());
  }

  const std::string p1 = common::jaeger::getParams(req);
  checkParamsText(p1);
  // The body is kept after the first read, so a second look gives the same parameters.
  if (common::jaeger::getParams(req) != p1) __builtin_trap();

  FuzzReq bound;
  if (platform::base::Error e = http::BindRequest(req, bound)) {
    touch(e.Text());
  } else if (params.ok()) {
    checkBound(bound, *params);
  }

  checkCleanAndCut(body);
  return 0;
}
