#include "common/jaeger/jaeger.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/base/redact.h"
#include "platform/base/text.h"
#include "platform/base/utf8.h"
#include "platform/config/config.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "platform/trace/batch_span_processor.h"
#include "platform/trace/otlp_http_exporter.h"
#include "platform/trace/resource.h"
#include "platform/trace/trace.h"

namespace common::jaeger {

namespace base = platform::base;
namespace log = platform::log;
namespace trace = platform::trace;
using Json = nlohmann::json;  // keys in ascending byte order, as getParams promises

std::function<void(const base::Context&)> Shutdown = [](const base::Context&) {};

namespace {

std::once_flag gInitOnce;

// Deeper than any request body needs; the walks below recurse.
constexpr int kMaxJsonDepth = 128;

bool isPrivate(std::uint32_t addr) {  // host byte order
  return (addr >> 24) == 10 || (addr >> 20) == ((172u << 4) | 1u) || (addr >> 16) == ((192u << 8) | 168u);
}

// Credentials in parameters must not reach the tracing backend: the members stay, their values go.
void redact(Json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (base::IsSecretName(it.key())) {
        *it = base::kRedacted;
      } else {
        redact(*it);
      }
    }
  } else if (j.is_array()) {
    for (auto& v : j) redact(v);
  }
}

// Numbers of a body pass through a double-precision value, and are written the shortest way that
// reads back the same: plain digits below 1e21, exponent form beyond (1.0 is written 1).
void writeNumber(double d, std::string& out) {
  char buf[64];
  double a = d < 0 ? -d : d;
  auto fmtKind = (a == 0 || (a >= 1e-6 && a < 1e21)) ? std::chars_format::fixed : std::chars_format::scientific;
  auto res = std::to_chars(buf, buf + sizeof buf, d, fmtKind);
  out.append(buf, res.ptr);
}

void writeCompact(const Json& j, std::string& out) {
  switch (j.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ',';
        first = false;
        out += Json(it.key()).dump(-1, ' ', false, Json::error_handler_t::replace);
        out += ':';
        writeCompact(*it, out);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      for (std::size_t i = 0; i < j.size(); ++i) {
        if (i > 0) out += ',';
        writeCompact(j[i], out);
      }
      out += ']';
      return;
    }
    case Json::value_t::number_float:
      if (std::isfinite(j.get<double>())) {
        writeNumber(j.get<double>(), out);
        return;
      }
      out += "null";
      return;
    default: out += j.dump(-1, ' ', false, Json::error_handler_t::replace); return;
  }
}

void toDoubles(Json& j) {
  if (j.is_number_integer()) {
    j = j.get<double>();
  } else if (j.is_structured()) {
    for (auto& v : j) toDoubles(v);
  }
}

// A decimal integer with an optional sign, within the 64-bit range.
bool parseInt64(std::string_view s, std::int64_t& out) {
  // from_chars takes a leading "-" but not "+"; "+-5" and "++5" stay text.
  if (s.size() > 1 && s.front() == '+' && s[1] != '-') s.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return !s.empty() && ec == std::errc() && ptr == s.data() + s.size();
}

void writeText(std::string_view s, std::string& out) {
  out += Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The query's parameters written straight as the text the attribute takes, as a JSON object of them
// would be written: keys in ascending byte order, the first value of a key, integers as numbers.
std::string queryParams(const std::vector<std::pair<std::string, std::string>>& pairs) {
  if (pairs.empty()) return "{}";
  std::vector<const std::pair<std::string, std::string>*> order;
  order.reserve(pairs.size());
  for (const auto& p : pairs) order.push_back(&p);
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out = "{";
  const std::string* last = nullptr;
  for (const auto* p : order) {
    if (last != nullptr && *last == p->first) continue;  // the first value wins
    last = &p->first;
    if (out.size() > 1) out += ',';
    writeText(p->first, out);
    out += ':';
    std::int64_t n = 0;
    if (base::IsSecretName(p->first)) {
      writeText(base::kRedacted, out);
    } else if (parseInt64(p->second, n)) {
      out += std::to_string(n);
    } else {
      writeText(p->second, out);
    }
  }
  out += '}';
  return out;
}

}  // namespace

base::Result<std::string> hostAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Error::New(fmt::format("list host addresses: {}", std::strerror(errno)));
  std::string first, privateAddr;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    if (first.empty()) first = text;
    if (privateAddr.empty() && isPrivate(ntohl(in->sin_addr.s_addr))) privateAddr = text;
  }
  ::freeifaddrs(list);
  if (!privateAddr.empty()) return privateAddr;
  if (!first.empty()) return first;
  return std::string("NoHostIpFound");
}

std::string cleanAndCut(std::string_view text, std::size_t max_bytes) {
  std::string out = base::CleanUtf8(text, "");
  if (out.size() > max_bytes) {
    out.resize(base::Utf8Boundary(out, max_bytes));
    out += "... (truncated)";
  }
  return out;
}

std::string getParams(platform::http::Request& r) {
  // A GET's parameters are written without an object of them, which is made only for the other methods.
  if (r.Method() == "GET") return queryParams(r.QueryPairs());
  Json params = Json::object();
  if (r.Method() == "POST") {
    // A body nested past kMaxJsonDepth leaves the map empty, like one that is not an object.
    bool tooDeep = false;
    Json body = Json::parse(
        r.Body(),
        [&](int depth, Json::parse_event_t, Json&) {
          if (depth > kMaxJsonDepth) tooDeep = true;
          return !tooDeep;
        },
        false);
    if (!tooDeep && body.is_object()) {
      toDoubles(body);
      params = std::move(body);
    }
  }
  redact(params);
  std::string out;
  writeCompact(params, out);
  return out;
}

void RecordError(const base::Context& ctx, const base::Error& err, std::string_view message) {
  if (!err) return;
  if (!message.empty()) {
    log::Error(ctx, "{}: {}", message, err.Detailed());
  } else {
    log::Error(ctx, "{}", err.Detailed());
  }
  auto span = trace::SpanFromContext(ctx);
  if (!span->IsRecording()) return;
  span->RecordException("error", err.Text(), err.HasStack() ? err.Detailed() : std::string());
  span->SetAttribute("error", true);
  span->SetAttribute("error.message", err.Text());
  if (!message.empty()) {
    span->SetAttribute("error.msg", std::string(message));
    span->SetStatus(trace::StatusCode::kError, std::string(message) + ": " + err.Text());
  } else {
    span->SetStatus(trace::StatusCode::kError, err.Text());
  }
}

void NewTracer(platform::http::Request& r) {
  const platform::http::Route* route = r.MatchedRoute();
  auto span = trace::GlobalTracer("")->StartSpan(r.Context(), route != nullptr ? route->meta.summary : "");
  r.SetContext(trace::ContextWithSpan(r.Context(), span));
  trace::SpanEndGuard guard(span);

  // The parameters and the response are written only for a span that keeps them. A body that could not
  // be read fails the request here either way.
  const bool recording = span->IsRecording();
  if (recording) {
    span->SetAttribute("request", getParams(r));
  } else if (r.Method() == "POST") {
    (void)r.Body();
  }
  r.Next();

  const platform::http::Response& res = r.GetResponse();
  int status = res.Status() == 0 ? 200 : res.Status();
  if (recording) {
    span->SetAttribute("response", cleanAndCut(res.Buffer(), 1000));
    span->SetAttribute("http.status_code", static_cast<std::int64_t>(status));
  }
  if (const base::Error& err = r.GetError()) {
    RecordError(r.Context(), err);
    return;
  }
  if (status >= 500 && recording) {
    span->SetAttribute("error", true);
    span->SetStatus(trace::StatusCode::kError, "http status " + std::to_string(status));
  }
}

Tracing::Tracing() {
  // Every line logged with a request context names the request's trace.
  log::SetContextTagger([](const base::Context& ctx) {
    auto sc = trace::SpanFromContext(ctx)->GetContext();
    return sc.IsValid() ? sc.TraceIdHex() : std::string();
  });
  auto& cfg = platform::config::Default();
  std::string addr = cfg.Get("jaeger.addr").String();
  std::string serviceName = cfg.Get("server.name").String();
  if (addr.empty()) {
    log::Warning("⚠️  Jaeger 配置未找到，跳过初始化");
    return;
  }
  auto fail = [](const base::Error& e) { log::Error("Jaeger 初始化失败: {}", e); };
  auto host = hostAddress();
  if (!host) {
    fail(host.error());
    return;
  }

  trace::OtlpHttpExporterOptions eo;
  eo.endpoint = addr;
  eo.path = "/v1/traces";
  eo.gzip = true;
  auto exporter = trace::OtlpHttpExporter::Create(eo);
  if (!exporter) {
    fail(exporter.error());
    return;
  }

  trace::TracerProviderOptions po;
  po.resource = trace::BuildResource({{"service.name", serviceName}, {"host.name", *host}, {"hostname", *host}});
  po.processor = std::make_shared<trace::BatchSpanProcessor>(std::move(*exporter), trace::BatchSpanProcessorOptions{});
  po.limits = trace::SpanLimitsFromEnvironment();
  provider_ = std::make_shared<trace::TracerProvider>(std::move(po));
  trace::SetGlobalProvider(provider_);
  log::Info("✅ Jaeger 初始化成功: {}", addr);
}

Tracing::~Tracing() {
  Shutdown(base::Context::Background());
  // Only this object's provider is taken back: one installed by someone else since stays.
  if (provider_ && trace::GetGlobalProvider() == provider_) trace::SetGlobalProvider(nullptr);
}

void Tracing::Shutdown(const base::Context&) {
  if (!provider_ || std::exchange(shut_, true)) return;
  if (auto e = provider_->Shutdown(std::chrono::seconds(1))) {
    log::Error("Shutdown tracerProvider failed err:{}", e.Detailed());
  } else {
    log::Debug("Shutdown tracerProvider success");
  }
}

void Init() {
  std::call_once(gInitOnce, [] {
    // Kept for the process: a tool's spans may end late in its exit.
    static Tracing* const tracing = new Tracing();
    Shutdown = [](const base::Context& ctx) { tracing->Shutdown(ctx); };
  });
}

}  // namespace common::jaeger
