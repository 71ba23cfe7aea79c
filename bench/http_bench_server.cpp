// A server for load benchmarks: the real service stack (common::http::Init, the envelope middleware,
// the tracing middleware on the route group, common::jaeger when an exporter address is given) with a
// tiny route answering {"code":0,"message":"OK","data":{"hello":"world"}}, twice:
//   GET /bench/hello   declared non-blocking, so it runs on the I/O thread that read the request;
//   GET /bench/pooled  the same handler on the handler pool, as every route that may block runs;
// and POST /bench/echo, which takes a JSON body {"data": "..."} (the tracing middleware records it as
// the "request" attribute) and answers with its length.
//
// Usage: http_bench_server [--port N] [--jaeger HOST:PORT] [--io-threads N] [--handler-threads N]
//                          [--max-inflight-body-mib N] [--log-level LEVEL]
// Each option falls back to an environment variable (BENCH_PORT, BENCH_JAEGER_ADDR, BENCH_IO_THREADS,
// BENCH_HANDLER_THREADS, BENCH_LOG_LEVEL). Port 0 (the default) takes a free port. Listens on
// 127.0.0.1 only. Once it accepts connections it prints one line "listening port=N pid=N" on standard
// output; it serves until SIGTERM or SIGINT.

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/http/http.h"
#include "common/jaeger/jaeger.h"
#include "platform/config/config.h"
#include "platform/log/log.h"

namespace bench {

namespace ph = platform::http;

struct HelloReq {
  static constexpr ph::RouteMeta kMeta{.path = "/hello", .method = "get", .summary = "hello"};
  static constexpr bool kNonBlocking = true;
  template <class S, class V>
  static void Fields(S&, V&) {}
};

struct PooledHelloReq {
  static constexpr ph::RouteMeta kMeta{.path = "/pooled", .method = "get", .summary = "hello on the pool"};
  template <class S, class V>
  static void Fields(S&, V&) {}
};

struct HelloRes {
  std::string Hello;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v.Field(s.Hello, {.json = "hello", .description = "a fixed greeting"});
  }
};

struct EchoReq {
  static constexpr ph::RouteMeta kMeta{.path = "/echo", .method = "post", .summary = "length of a JSON body"};
  std::string Data;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v.Field(s.Data, {.json = "data", .description = "any text"});
  }
};

struct EchoRes {
  int64_t Length = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v.Field(s.Length, {.json = "length", .description = "bytes of data"});
  }
};

// The controller's type name gives the group prefix "/bench".
struct bench {
  ph::Reply<HelloRes> Hello(const platform::base::Context&, const HelloReq&) { return HelloRes{"world"}; }
  ph::Reply<HelloRes> Pooled(const platform::base::Context&, const PooledHelloReq&) { return HelloRes{"world"}; }
  ph::Reply<EchoRes> Echo(const platform::base::Context&, const EchoReq& req) {
    return EchoRes{static_cast<int64_t>(req.Data.size())};
  }
  static constexpr auto kHandlers = std::tuple{&bench::Hello, &bench::Pooled, &bench::Echo};
};

struct Options {
  int port = 0;
  std::string jaeger;
  int io_threads = 1;
  int handler_threads = 4;
  int max_inflight_body_mib = 1024;  // server.maxInflightBodyBytes in MiB
  std::string log_level = "warning";
};

void usage() {
  std::fprintf(stderr,
               "usage: http_bench_server [--port N] [--jaeger HOST:PORT] [--io-threads N] [--handler-threads N] "
               "[--max-inflight-body-mib N] [--log-level LEVEL]\n");
}

std::optional<int> parseInt(std::string_view s, int min, int max) {
  int v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || v < min || v > max) return std::nullopt;
  return v;
}

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// Environment first, then the command line, so a flag overrides a variable.
std::optional<Options> parseOptions(int argc, char** argv) {
  Options o;
  struct Int {
    const char* flag;
    const char* var;
    int* out;
    int min, max;
  };
  const Int ints[] = {{"--port", "BENCH_PORT", &o.port, 0, 65535},
                      {"--io-threads", "BENCH_IO_THREADS", &o.io_threads, 1, 256},
                      {"--handler-threads", "BENCH_HANDLER_THREADS", &o.handler_threads, 1, 4096},
                      {"--max-inflight-body-mib", "BENCH_MAX_INFLIGHT_BODY_MIB", &o.max_inflight_body_mib, 1, 1 << 20}};
  for (const Int& i : ints) {
    if (const char* v = env(i.var)) {
      auto n = parseInt(v, i.min, i.max);
      if (!n) {
        std::fprintf(stderr, "%s: not a number in [%d, %d]: %s\n", i.var, i.min, i.max, v);
        return std::nullopt;
      }
      *i.out = *n;
    }
  }
  if (const char* v = env("BENCH_JAEGER_ADDR")) o.jaeger = v;
  if (const char* v = env("BENCH_LOG_LEVEL")) o.log_level = v;

  for (int a = 1; a < argc; ++a) {
    std::string_view flag = argv[a];
    if (flag == "-h" || flag == "--help") {
      usage();
      std::exit(0);
    }
    if (a + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n", argv[a]);
      return std::nullopt;
    }
    std::string_view value = argv[++a];
    bool known = false;
    for (const Int& i : ints) {
      if (flag != i.flag) continue;
      known = true;
      auto n = parseInt(value, i.min, i.max);
      if (!n) {
        std::fprintf(stderr, "%s: not a number in [%d, %d]: %s\n", i.flag, i.min, i.max, argv[a]);
        return std::nullopt;
      }
      *i.out = *n;
    }
    if (flag == "--jaeger") {
      known = true;
      o.jaeger = value;
    } else if (flag == "--log-level") {
      known = true;
      o.log_level = value;
    }
    if (!known) {
      std::fprintf(stderr, "unknown option %s\n", argv[a - 1]);
      return std::nullopt;
    }
  }
  return o;
}

}  // namespace bench

int main(int argc, char** argv) {
  common::http::PrepareSignals();
  auto opts = bench::parseOptions(argc, argv);
  if (!opts) {
    bench::usage();
    return 2;
  }
  auto level = platform::log::ParseLevel(opts->log_level);
  if (!level) {
    std::fprintf(stderr, "unknown log level %s\n", opts->log_level.c_str());
    return 2;
  }
  platform::log::SetLevel(*level);

  nlohmann::json server = {{"address", "127.0.0.1:" + std::to_string(opts->port)},
                           {"name", "http-bench"},
                           {"ioThreads", opts->io_threads},
                           {"handlerThreads", opts->handler_threads},
                           {"maxInflightBodyBytes", std::int64_t{opts->max_inflight_body_mib} << 20}};
  nlohmann::json tree = {{"server", server}};
  if (!opts->jaeger.empty()) tree["jaeger"] = {{"addr", opts->jaeger}};
  platform::config::Default().SetTree(std::move(tree));

  common::jaeger::Init();
  if (auto e = common::http::Init()) {
    std::fprintf(stderr, "http init: %s\n", e.Text().c_str());
    return 1;
  }
  static bench::bench controller;
  if (auto e = common::http::RouteRegister(&controller)) {
    std::fprintf(stderr, "server did not start: %s\n", e.Text().c_str());
    return 1;
  }
  common::http::WatchSignals();
  std::printf("listening port=%u pid=%d tracing=%s io_threads=%d handler_threads=%d\n",
              static_cast<unsigned>(common::http::Server().Port()), static_cast<int>(::getpid()),
              opts->jaeger.empty() ? "off" : opts->jaeger.c_str(), opts->io_threads, opts->handler_threads);
  std::fflush(stdout);

  common::http::WaitServer();
  common::jaeger::Shutdown(platform::base::Context::Background());
  return 0;
}
