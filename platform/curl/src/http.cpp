/*
 * Stores header fields in the order they were added and turns a finished response into an error or
 * a retry delay. StatusError picks the error kind from the status and combines the caller's
 * permission to retry with RetryableStatus. RetryAfter looks its field up through Headers::Get, so
 * the letter case the server used does not matter.
 */
#include <algorithm>

#include "platform/base/text.h"
#include "platform/curl/client.h"

namespace platform::curl {

Headers::Headers(std::initializer_list<std::pair<std::string, std::string>> fields) : fields_(fields) {}

Headers& Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Headers& Headers::Set(std::string name, std::string value) {
  // The lambda reads name by reference, so the erase has to finish before name is moved into Add.
  std::erase_if(fields_, [&](const auto& f) { return base::EqualsIgnoreCase(f.first, name); });
  return Add(std::move(name), std::move(value));
}

// With duplicate fields the first one wins. The view points into the stored string, so a later Add
// or Set can leave it dangling.
std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (base::EqualsIgnoreCase(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

bool RetryableStatus(int status) { return status == 429 || status == 502 || status == 503 || status == 504; }

base::Error StatusError(const Response& res, std::string_view what, bool allow_retry) {
  if (res.status >= 200 && res.status < 300) return {};
  std::string text = std::string(what) + ": HTTP " + std::to_string(res.status);
  // A short text body usually says why; binary or long ones are left out of logs.
  constexpr size_t kExcerpt = 200;
  std::string_view body(res.body);
  // The cut comes before the test, so a 5000-byte text body is judged and quoted by its first 200
  // bytes.
  body = body.substr(0, kExcerpt);
  bool printable = !body.empty() && std::all_of(body.begin(), body.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the range test; the cast
    // lets UTF-8 text through. A line break (0x0A) still counts as unprintable.
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u != 0x7F;
  });
  if (printable) text += ": " + std::string(body);
  base::ErrorDetails d;
  d.http_status = res.status;
  d.retryable = allow_retry && RetryableStatus(res.status);
  if (res.status == 429) {
    d.kind = base::ErrorKind::kExhausted;
  } else if (res.status == 404) {
    d.kind = base::ErrorKind::kNotFound;
  } else if (res.status == 401 || res.status == 403) {
    d.kind = base::ErrorKind::kPermission;
  } else if (res.status == 409 || res.status == 412) {
    d.kind = base::ErrorKind::kConflict;
  } else if (res.status == 408 || res.status == 504) {
    d.kind = base::ErrorKind::kTimeout;
  } else if (res.status == 502 || res.status == 503) {
    d.kind = base::ErrorKind::kUnavailable;
  } else if (res.status >= 400 && res.status < 500) {
    // The ranges come after the single statuses, which would otherwise be swallowed here.
    d.kind = base::ErrorKind::kInvalid;
  } else if (res.status >= 500) {
    d.kind = base::ErrorKind::kInternal;
  } else {
    // Reached by statuses below 200 and by 3xx, for example 304.
    d.kind = base::ErrorKind::kProtocol;
  }
  return base::Error::Plain(std::move(text)).With(d);
}

std::optional<std::chrono::seconds> RetryAfter(const Response& res) {
  auto v = res.headers.Get("Retry-After");
  if (!v) return std::nullopt;
  std::string_view s = base::TrimOws(*v);
  // Nine digits give at most 999999999, which fits even a 32-bit long, so stol cannot throw. The
  // date form of the header ends here as nullopt.
  if (s.empty() || s.size() > 9 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::chrono::seconds(std::stol(std::string(s)));
}

}  // namespace platform::curl
