#include "common/http/http.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "common/jaeger/jaeger.h"
#include "platform/config/units.h"

namespace common::http {

namespace base = platform::base;
using platform::record::Json;

namespace {

std::unique_ptr<ph::Server> gServer;
std::thread gServerTask;
std::mutex gDoneMu;
std::condition_variable gDoneCv;
bool gDone = false;

const char* messageOf(int code) {
  switch (code) {
    case kCodeNotAuthorized: return "Not Authorized";
    case kCodeNotFound: return "Not Found";
    default: return "Unknown Error";
  }
}

}  // namespace

ph::ServerOptions ServerOptionsFrom(const platform::config::Value& section) {
  ph::ServerOptions o;
  auto get = [&](const char* key) { return section.Get(key); };
  if (!get("address").IsEmpty()) o.address = get("address").String();
  if (!get("name").IsNil()) o.name = get("name").String();
  o.client_max_body_size = platform::config::SizeOf(get("clientMaxBodySize"), o.client_max_body_size);
  o.max_header_size =
      static_cast<std::size_t>(platform::config::SizeOf(get("maxHeaderBytes"), static_cast<std::int64_t>(o.max_header_size)));
  o.read_timeout = platform::config::DurationOf(get("readTimeout"), o.read_timeout);
  o.write_timeout = platform::config::DurationOf(get("writeTimeout"), o.write_timeout);
  o.idle_timeout = platform::config::DurationOf(get("idleTimeout"), o.idle_timeout);
  if (!get("ioThreads").IsNil()) o.io_threads = static_cast<int>(get("ioThreads").Int());
  if (get("handlerThreads").Int() > 0) o.handler_threads = static_cast<int>(get("handlerThreads").Int());
  if (get("handlerQueue").Int() > 0) o.handler_queue = static_cast<std::size_t>(get("handlerQueue").Int());
  if (!get("openapiPath").IsNil()) o.openapi_path = get("openapiPath").String();
  if (!get("dumpRouterMap").IsNil()) o.dump_router_map = get("dumpRouterMap").Bool();
  if (!o.name.empty()) o.openapi_title = o.name;
  return o;
}

base::Error SetTimeZone(std::string_view zone) {
  // glibc falls back to UTC without a word when a zone file is missing, so look for the file first.
  const char* dir = std::getenv("TZDIR");
  std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo") + "/" + std::string(zone);
  std::ifstream f(path, std::ios::binary);
  char magic[4] = {};
  if (!f.read(magic, 4) || std::string_view(magic, 4) != "TZif") {
    return base::Error::New(fmt::format("time zone {} cannot be loaded from {}", zone, path));
  }
  if (::setenv("TZ", std::string(zone).c_str(), 1) != 0) return base::Error::New("setenv TZ failed");
  ::tzset();
  return {};
}

base::Error Init() {
  ph::ServerOptions o = ServerOptionsFrom(platform::config::Default().Get("server"));
  if (auto e = SetTimeZone("Asia/Shanghai")) return base::Error::Wrap(e, "设置时区失败");
  // Fixed for every service of the family, whatever the file says.
  o.openapi_path = "/api.json";
  o.dump_router_map = true;
  gServer = std::make_unique<ph::Server>(std::move(o));
  gServer->Use(MiddlewareHandlerResponse);
  return {};
}

ph::Server& Server() { return *gServer; }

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
  out += R"({"code":)";
  out += std::to_string(code);
  out += R"(,"message":)";
  out += Json(std::move(message)).dump(-1, ' ', false, Json::error_handler_t::replace);
  out += R"(,"data":)";
  out += r.HandlerResponse() ? r.HandlerResponse()->dump(-1, ' ', false, Json::error_handler_t::replace) : "null";
  out += '}';
  res.Header().Set("Content-Type", "application/json");
}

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
  if (prefix == "/") prefix.clear();
  return prefix;
}

namespace detail {

ph::RouteGroup& newGroup(std::string_view type_name) {
  ph::RouteGroup& g = gServer->Group(PrefixOf(type_name));
  g.Middleware(jaeger::NewTracer);
  return g;
}

void startServer() {
  gServerTask = std::thread([] {
    if (auto e = gServer->Start()) {
      platform::log::Fatal("{}", e);
      // Not std::exit: this is not the main thread, and static destruction under the feet of the
      // blocked entry point would hang. Log lines are already flushed.
      std::_Exit(1);
    }
    gServer->HandleSignals();
    gServer->Wait();
    std::lock_guard lock(gDoneMu);
    gDone = true;
    gDoneCv.notify_all();
  });
}

}  // namespace detail

void WaitServer() {
  std::unique_lock lock(gDoneMu);
  gDoneCv.wait(lock, [] { return gDone; });
  lock.unlock();
  if (gServerTask.joinable()) gServerTask.join();
}

}  // namespace common::http
