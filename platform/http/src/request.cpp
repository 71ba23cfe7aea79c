/*
 * Gives handlers a parsed view of one HTTP request: headers, path, query, cookies, form and merged
 * parameters, and steps the request through its middleware chain. The constructor splits the
 * target at once, while query pairs and the multipart form are parsed on first use and cached in
 * the request. Params draws on those caches and lays body fields over query values. A body that
 * failed to arrive surfaces as BodyReadError when it is first asked for, not at construction.
 */
#include "platform/http/request.h"

#include <algorithm>
#include <cctype>

#include "internal.h"
#include "platform/base/text.h"
#include "platform/multipart/multipart.h"
#include "streamed_body.h"

namespace platform::http {

namespace {

using base::EqualsIgnoreCase;
using base::HexDigit;
using base::TrimOws;

const base::ContextKey kRequestKey{"http.request"};

// Deeper than any request record, far below what a worker's stack takes.
constexpr int kMaxJsonDepth = 128;

}  // namespace

namespace internal {

// Malformed escapes are kept literally instead of failing: "a%2" and "%zz" come out unchanged,
// while "%41" becomes "A" (4 * 16 + 1 = 65).
std::string PercentDecode(std::string_view in, bool plus_is_space) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%' && i + 2 < in.size()) {
      int hi = HexDigit(in[i + 1]);
      int lo = HexDigit(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}

// Keeps order and duplicates, and splits before decoding so that an escaped "&" or "=" stays data.
// For example "a=1&&b&c=x=y" gives (a, "1"), (b, ""), (c, "x=y").
std::vector<std::pair<std::string, std::string>> ParseUrlEncoded(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!s.empty()) {
    auto amp = s.find('&');
    std::string_view pair = s.substr(0, amp);
    s = amp == std::string_view::npos ? std::string_view() : s.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = PercentDecode(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1), true);
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

base::Context WithRequest(const base::Context& ctx, const std::shared_ptr<Request>& r) {
  // Weak because the request holds this context itself; a shared_ptr here would form a cycle and
  // keep the request alive.
  return ctx.With(kRequestKey, std::weak_ptr<Request>(r));
}

}  // namespace internal

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualsIgnoreCase(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// Replaces every field of that name, whatever its case, with one field at the end of the list.
void Headers::Set(std::string_view name, std::string_view value) {
  Remove(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualsIgnoreCase(f.first, name); });
}

// Drops parameters and case: "Text/HTML; charset=utf-8" gives "text/html". Empty when there is no
// Content-Type.
std::string Response::MediaType() const {
  auto ct = headers_.Get("Content-Type");
  if (!ct) return {};
  std::string_view v = TrimOws(ct->substr(0, ct->find(';')));
  return base::AsciiLower(v);
}

Request::Request(Init init)
    : method_(std::move(init.method)),
      target_(std::move(init.target)),
      remote_(std::move(init.remote_address)),
      version_(init.version),
      headers_(std::move(init.headers)),
      body_(init.body ? std::move(init.body) : std::make_shared<std::string>()),
      body_failed_(init.body_failed),
      streamed_(std::move(init.streamed)) {
  // Split before decoding, so an escaped "?" stays in the path. "/a%20b+c?x=%31" gives path "/a
  // b+c" and query "x=%31"; the query stays encoded until QueryPairs.
  auto q = target_.find('?');
  std::string_view rawPath = std::string_view(target_).substr(0, q);
  if (q != std::string::npos) query_ = target_.substr(q + 1);
  path_ = internal::PercentDecode(rawPath, false);
}

Request::~Request() = default;

// The view borrows from the body buffer; a caller that needs the bytes beyond the request's life
// takes BodyBuffer, which shares ownership.
std::string_view Request::Body() const {
  if (body_failed_) throw BodyReadError();
  return *body_;
}

std::shared_ptr<const std::string> Request::BodyBuffer() const {
  if (body_failed_) throw BodyReadError();
  return body_;
}

const std::vector<std::pair<std::string, std::string>>& Request::QueryPairs() const {
  // Fills a cache from a const method without a lock, so a request's first query lookup must not
  // run on two threads at once.
  if (!query_pairs_) query_pairs_ = internal::ParseUrlEncoded(query_);
  return *query_pairs_;
}

std::vector<std::string> Request::QueryValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : QueryPairs()) {
    if (k == name) out.push_back(v);
  }
  return out;
}

// The first value wins when a name repeats; QueryValues returns them all.
std::optional<std::string> Request::Query(std::string_view name) const {
  for (const auto& [k, v] : QueryPairs()) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// Searches all Cookie fields and returns the first match. The cookie's name is compared
// case-sensitively and undecoded; its value loses one pair of surrounding quotes and is then
// percent-decoded, with "+" kept: b="x%20y" gives x y.
std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const auto& [k, v] : headers_.All()) {
    if (!EqualsIgnoreCase(k, "Cookie")) continue;
    std::string_view s = v;
    while (!s.empty()) {
      auto semi = s.find(';');
      std::string_view item = TrimOws(s.substr(0, semi));
      s = semi == std::string_view::npos ? std::string_view() : s.substr(semi + 1);
      auto eq = item.find('=');
      if (eq == std::string_view::npos || TrimOws(item.substr(0, eq)) != name) continue;
      std::string_view value = TrimOws(item.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return internal::PercentDecode(value, false);
    }
  }
  return std::nullopt;
}

// Succeeds with a null pointer when there is no form: a streamed body, no Content-Type, or no
// usable boundary. Callers must check both the result and the pointer.
base::Result<const multipart::Form*> Request::MultipartForm() {
  if (streamed_) return static_cast<const multipart::Form*>(nullptr);
  if (!form_parsed_) {
    auto ct = headers_.Get("Content-Type");
    std::string_view body = Body();  // throws when the body failed
    // Set only after Body() returned, so a failed body throws on each call instead of passing for
    // a missing form later. Parse errors are cached too.
    form_parsed_ = true;
    if (ct) {
      auto boundary = multipart::BoundaryOf(*ct);
      if (boundary) {
        auto form = multipart::Parse(body, *boundary);
        if (form) {
          form_ = std::make_unique<multipart::Form>(std::move(*form));
        } else {
          form_error_ = form.error();
        }
      }
    }
  }
  if (form_error_) return form_error_;
  return static_cast<const multipart::Form*>(form_.get());
}

// Merges in order of precedence: the first query value of a name, then body fields over it. With
// "?id=1&id=2" and a form body "id=3&id=4" the result is 4; without the body it is 1.
base::Result<record::Json> Request::Params() {
  record::Json params = record::Json::object();
  auto put = [&](const std::string& k, std::string v) {
    if (!params.contains(k)) params[k] = std::move(v);
  };
  for (const auto& [k, v] : QueryPairs()) put(k, v);

  auto ct = headers_.Get("Content-Type");
  std::string media;
  if (ct) {
    std::string_view m = TrimOws(ct->substr(0, ct->find(';')));
    media = base::AsciiLower(m);
  }
  // Taken before any call to Body(): a streamed request contributes only the fields its stream has
  // gathered.
  if (streamed_) {
    for (const auto& [k, v] : streamed_->Fields()) params[k] = v;
    return params;
  }
  if (media == "multipart/form-data") {
    auto form = MultipartForm();
    if (!form) return form.error();
    if (*form != nullptr) {
      for (const auto& part : (*form)->parts) {
        // Parts with a non-empty filename are uploads and stay out of the parameters; handlers
        // reach them through MultipartForm.
        if (!part.filename || part.filename->empty()) params[std::string(part.name)] = std::string(part.data);
      }
    }
    return params;
  }
  std::string_view body = Body();
  if (body.empty()) return params;
  if (media == "application/x-www-form-urlencoded") {
    for (auto& [k, v] : internal::ParseUrlEncoded(body)) params[k] = std::move(v);
    return params;
  }
  std::string_view t = TrimOws(body);
  bool declaredJson = media == "application/json" || (media.size() > 5 && media.ends_with("+json"));
  // A body that merely starts with "{" is tried as JSON too, but then a failure is ignored and the
  // query parameters stand. Only a declared JSON type turns it into an error.
  if (declaredJson || (!t.empty() && t.front() == '{')) {
    // The code that walks JSON values (binding, copies, the tracing attribute) recurses, so a body
    // nested deeper than any request needs is refused before it is built.
    bool tooDeep = false;
    record::Json j = record::Json::parse(
        body,
        [&](int depth, record::Json::parse_event_t, record::Json&) {
          if (depth > kMaxJsonDepth) tooDeep = true;
          // Once the limit is passed, every later value is refused as well, so the rest of the
          // body builds no tree.
          return !tooDeep;
        },
        false);
    if (tooDeep) {
      if (declaredJson) return base::Error::New("request body nests too deeply");
    } else if (j.is_object()) {
      for (auto& [k, v] : j.items()) params[k] = std::move(v);
    } else if (declaredJson) {
      return base::Error::New("request body is not a JSON object");
    }
  }
  return params;
}

// Runs the next step of the chain; a middleware calls it to continue and stops the chain by
// returning without it. With two middlewares the index goes 0, 1, 2, and the handler runs at 2.
void Request::Next() {
  if (!chain_) return;
  ChainState& c = *chain_;
  if (c.next < c.steps.size()) {
    // Advanced before the call, because the middleware re-enters Next and must find the following
    // step.
    const Middleware* m = c.steps[c.next++];
    (*m)(*this);
    return;
  }
  if (c.next == c.steps.size()) {
    // Moves past the end so that a second call to Next cannot run the handler again.
    ++c.next;
    if (c.handler != nullptr) internal::RunHandler(*this, *c.handler);
  }
}

// Null when the context carries no request or the request is already destroyed; otherwise the
// returned pointer keeps it alive.
std::shared_ptr<Request> RequestFromContext(const base::Context& ctx) {
  const auto* w = ctx.GetAs<std::weak_ptr<Request>>(kRequestKey);
  return w != nullptr ? w->lock() : nullptr;
}

}  // namespace platform::http
