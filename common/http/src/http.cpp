#include "common/http/http.h"
#include "common/utils/caller_doc.h"

#include "platform/http/registry.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <signal.h>

#include "common/jaeger/jaeger.h"
#include "platform/base/utf8.h"
#include "platform/config/settings.h"

namespace common::http {

namespace base = platform::base;
using platform::record::Json;

namespace {}  // namespace

struct Front::State {
  std::unique_ptr<ph::Server> server;
  std::thread task;  // waits for the server's shut-down
  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;
};

namespace {

// Guards the installed front against its end while the signal watcher starts its shut-down.
std::mutex gInstallMu;
std::atomic<Front*> gInstalled{nullptr};

Front::State& front() {
  if (Front* f = gInstalled.load(std::memory_order_acquire)) return f->Get();
  // Never destroyed: without an application (tests, tools) the server lives as long as the process.
  static Front* const fallback = new Front();
  return fallback->Get();
}

const char* messageOf(int code) {
  switch (code) {
    case kCodeNotAuthorized: return "Not Authorized";
    case kCodeNotFound: return "Not Found";
    default: return "Unknown Error";
  }
}

}  // namespace

base::Result<ph::ServerOptions> ServerOptionsFrom(const platform::config::Value& section) {
  using std::chrono::milliseconds;
  using namespace std::chrono_literals;
  ph::ServerOptions o;
  auto get = [&](const char* key) { return section.Get(key); };
  if (!get("address").IsEmpty()) o.address = get("address").String();
  if (!get("name").IsNil()) o.name = get("name").String();
  // The name goes into JSON (the OpenAPI title, the registration) and headers: UTF-8 only. Refused
  // beside the other bad settings of the section, one a line.
  std::string nameRefused;
  if (!base::IsUtf8(o.name)) nameRefused = "server.name: not valid UTF-8 (save the file as UTF-8)";
  for (unsigned char c : o.name) {
    // The name goes into every Server header: a line break there would let the file inject fields.
    if (nameRefused.empty() && (c < 0x20 || c == 0x7f)) {
      nameRefused = "server.name: control characters (CR, LF, ...) are not allowed";
    }
  }
  constexpr std::int64_t kGiB = std::int64_t{1} << 30;
  platform::config::SettingsReader r(section, "server");
  r.Size("clientMaxBodySize", 0, 64 * kGiB, o.client_max_body_size);
  r.Size("maxHeaderBytes", 1024, std::int64_t{1} << 20, o.max_header_size);
  r.Duration("readTimeout", 10ms, 24h, o.read_timeout);
  r.Duration("writeTimeout", 10ms, 24h, o.write_timeout);
  r.Duration("idleTimeout", 10ms, 24h, o.idle_timeout);
  r.Duration("bodyIdleTimeout", 10ms, 24h, o.body_idle_timeout);
  r.Duration("handlerTimeout", 10ms, 24h, o.handler_timeout);
  r.Duration("shutdownTimeout", 10ms, 24h, o.shutdown_timeout);
  r.Integer("ioThreads", 1, 64, o.io_threads);
  r.Integer("handlerThreads", 1, 4096, o.handler_threads);
  r.Integer("handlerQueue", 0, 1000000, o.handler_queue);
  r.Size("maxInflightBodyBytes", std::int64_t{1} << 20, std::int64_t{1} << 40, o.max_inflight_body_bytes);
  r.Integer("maxConnections", 1, 1000000, o.max_connections);
  if (!nameRefused.empty()) return base::Error::New(r.Err() ? nameRefused + "\n" + r.Err().Text() : nameRefused);
  if (r.Err()) return r.Err();
  if (!get("openapiPath").IsNil()) o.openapi_path = get("openapiPath").String();
  if (!get("dumpRouterMap").IsNil()) o.dump_router_map = get("dumpRouterMap").Bool();
  if (!o.name.empty()) o.openapi.title = o.name;
  return o;
}

base::Error SetTimeZone(std::string_view zone) {
  // glibc falls back to UTC without a word when a zone file is missing, so look for the file first.
  const char* dir = std::getenv("TZDIR");
  std::string path =
      std::string(dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo") + "/" + std::string(zone);
  std::ifstream f(path, std::ios::binary);
  char magic[4] = {};
  // A file that is too short or lacks the mark is refused here, before TZ has been touched.
  if (!f.read(magic, 4) || std::string_view(magic, 4) != "TZif") {
    return base::Error::New(fmt::format("time zone {} cannot be loaded from {}", zone, path));
  }
  // The tzset call that follows is needed because localtime_r need not look at a changed TZ by
  // itself.
  if (::setenv("TZ", std::string(zone).c_str(), 1) != 0) return base::Error::New("setenv TZ failed");
  ::tzset();
  return {};
}

base::Error InitTimeZone() {
  if (auto e = SetTimeZone("Asia/Shanghai")) return base::Error::Wrap(e, "设置时区失败");
  return {};
}

base::Error Init() {
  auto opts = ServerOptionsFrom(platform::config::Default().Get("server"));
  if (!opts) return opts.error();
  ph::ServerOptions o = std::move(*opts);
  // Fixed for every service of the family, whatever the file says.
  o.openapi_path = "/api.json";
  o.dump_router_map = true;
  std::unique_ptr<ph::Server>& gServer = front().server;
  gServer = std::make_unique<ph::Server>(std::move(o));
  if (auto e = gServer->Use(MiddlewareHandlerResponse)) return e;
  gServer->DocumentAnswers("Envelope", "Every answer of the handler, success or refusal, in the envelope: see code.",
                           EnvelopeSchema);
  for (const auto& [name, scheme] : utils::DescribeCaller().schemes.items()) gServer->AddSecurityScheme(name, scheme);
  // A registry installed earlier in start-up (Consul's) announces the server while it runs.
  if (auto registry = ph::DefaultRegistry()) ph::AttachRegistry(*gServer, registry);
  return {};
}

ph::Server& Server() { return *front().server; }

Front::Front() : state_(std::make_unique<State>()) {}

// Uninstalled first: a signal from now on finds no server of this front. A server that runs is shut
// down (at once: the application has stopped everything that served) and its task joined.
Front::~Front() {
  {
    std::lock_guard lock(gInstallMu);
    Front* expected = this;
    gInstalled.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
  }
  if (state_->task.joinable()) {
    state_->server->Shutdown();
    state_->task.join();
  }
  state_->server.reset();
}

void Install(Front* front) {
  std::lock_guard lock(gInstallMu);
  gInstalled.store(front, std::memory_order_release);
}

platform::record::Json EnvelopeSchema(platform::record::Json data) {
  using Json = platform::record::Json;
  // A record, or null: every refusal carries null unless the handler returned its record beside the error.
  Json dataSchema{{"description",
                   "The handler's record on success (code 0); null on every refusal, unless the "
                   "handler returned its record beside the error."}};
  if (!data.is_null()) {
    dataSchema["type"] = "object";
    dataSchema["nullable"] = true;
    dataSchema["allOf"] = Json::array({std::move(data)});
  }
  return Json{
      {"type", "object"},
      {"description",
       "The envelope around every answer the handler gives; the HTTP status stays 200 when the "
       "handler returned an error."},
      {"required", Json::array({"code", "message", "data"})},
      {"properties",
       {{"code",
         {{"type", "integer"},
          {"description",
           "0: OK, the operation succeeded and data holds its record. 50: the service refused or failed the request; "
           "message says why (for example \"存储服务内存不足\" when the tenant's capacity is used up). 61: Not "
           "Authorized (HTTP status 403). 64: Unknown Error (another HTTP status than 200). 65: Not Found (HTTP status "
           "404, no route). A component of the platform may set a code of its own."}}},
        {"message",
         {{"type", "string"}, {"description", "\"OK\" on success, otherwise the error's text or the code's message."}}},
        {"data", std::move(dataSchema)}}},
  };
}

// Does its work after Next, once the handler has run. A body that is already written and the
// streaming media types are left alone, since an envelope would corrupt them.
void MiddlewareHandlerResponse(ph::Request& r) {
  r.Next();
  ph::Response& res = r.GetResponse();
  if (res.HasBody()) return;
  std::string media = res.MediaType();
  if (media == "text/event-stream" || media == "application/octet-stream" || media == "multipart/x-mixed-replace") {
    return;
  }
  int code = kCodeOK;
  std::string message;
  const base::Error& err = r.GetError();
  int status = res.Status();
  // An error outranks the status: its own code is used, or 50 when it has none. Without an error,
  // status 404 becomes code 65 with "Not Found".
  if (err) {
    code = err.Code().value_or(kCodeInternalError);
    message = err.Text();
  } else if (status == 0 || status == 200) {
    message = "OK";
  } else {
    code = status == 403 ? kCodeNotAuthorized : status == 404 ? kCodeNotFound : kCodeUnknown;
    message = messageOf(code);
    // Outer middleware sees the failure as the request's error.
    r.SetError(base::Error::Plain("", code));
  }
  // Written member by member in the envelope's fixed order: no JSON object is built for it and the
  // handler's record is not copied.
  std::string& out = res.MutableBuffer();
  // A success without a handler record comes out as {"code":0,"message":"OK","data":null}.
  out += R"({"code":)";
  out += std::to_string(code);
  out += R"(,"message":)";
  // dump adds the quotes and escapes. With replace, invalid UTF-8 becomes the replacement
  // character; the default mode would throw in the middle of the response.
  out += Json(std::move(message)).dump(-1, ' ', false, Json::error_handler_t::replace);
  out += R"(,"data":)";
  out += r.HandlerResponse() ? r.HandlerResponse()->dump(-1, ' ', false, Json::error_handler_t::replace) : "null";
  out += '}';
  res.Header().Set("Content-Type", "application/json");
}

// "UserFile" gives "/user/file" and "user" gives "/user". Each capital starts a segment, so
// "HTTPApi" gives "/h/t/t/p/api".
std::string PrefixOf(std::string_view type_name) {
  std::string prefix;
  for (char c : type_name) {
    if (c >= 'A' && c <= 'Z') {
      prefix += '/';
      prefix += static_cast<char>(c - 'A' + 'a');
    } else {
      prefix += c;
    }
  }
  if (prefix.empty() || prefix.front() != '/') prefix.insert(prefix.begin(), '/');
  // An empty name got a lone slash above; it goes back to an empty prefix.
  if (prefix == "/") prefix.clear();
  return prefix;
}

namespace detail {

ph::RouteGroup& newGroup(std::string_view type_name) {
  ph::RouteGroup& g = front().server->Group(PrefixOf(type_name));
  g.Middleware(jaeger::NewTracer);
  // Every operation of the family resolves its caller through GetUserInfo.
  const utils::CallerDoc& caller = utils::DescribeCaller();
  g.Security(caller.any_of).FormField(caller.form_field, caller.form_field_schema);
  return g;
}

base::Error startServer() {
  Front::State& f = front();
  if (auto e = f.server->Start()) return e;
  f.task = std::thread([&f] {
    f.server->Wait();
    std::lock_guard lock(f.doneMu);
    f.done = true;
    f.doneCv.notify_all();
  });
  return {};
}

}  // namespace detail

void WaitServer() {
  Front::State& f = front();
  std::unique_lock lock(f.doneMu);
  f.doneCv.wait(lock, [&f] { return f.done; });
  lock.unlock();
  if (f.task.joinable()) f.task.join();
}

std::optional<std::chrono::steady_clock::time_point> ShutdownDeadline() {
  const Front::State& f = front();
  return f.server ? f.server->ShutdownDeadline() : std::nullopt;
}

namespace {

// Shared by the blocking and the waiting side, so both keep to the same set.
sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGABRT, SIGHUP}) sigaddset(&set, sig);
  return set;
}

}  // namespace

void PrepareSignals() {
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t set = watchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WatchSignals() {
  std::thread([] {
    sigset_t set = watchedSignals();
    bool stopping = false;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGHUP) {
        platform::log::Info("signal SIGHUP received and ignored: the configuration follows its file");
        continue;
      }
      if (stopping) {
        platform::log::Warning("second termination signal {} ({}): exiting at once", sig, strsignal(sig));
        std::fflush(nullptr);
        std::_Exit(1);
      }
      stopping = true;
      platform::log::Info("signal {} ({}) received, shutting down the http server", sig, strsignal(sig));
      std::lock_guard lock(gInstallMu);
      if (const auto& server = front().server) server->BeginShutdown();
    }
  }).detach();
}

}  // namespace common::http
