#include "platform/trace/otlp_http_exporter.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <exception>
#include <random>

#include "platform/log/log.h"
#include "platform/trace/otlp_proto.h"
#include "version.h"

namespace platform::trace {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kMaxResponseBody = 1024;
constexpr milliseconds kPollInterval{100};

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool validHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {  // [v6-address]
    if (host.size() < 3 || host.back() != ']') return false;
    return std::all_of(host.begin() + 1, host.end() - 1,
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; });
  }
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
  });
}

base::Error validateEndpoint(std::string_view endpoint) {
  auto fail = [&](std::string_view why) {
    return base::Error::Plain("otlp exporter: endpoint \"" + std::string(endpoint) + "\": " + std::string(why));
  };
  if (endpoint.find("://") != std::string_view::npos) return fail("want host:port without a scheme");
  size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return fail("missing :port");
  std::string_view host = endpoint.substr(0, colon);
  std::string_view port = endpoint.substr(colon + 1);
  if (!validHost(host)) return fail("bad host");
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fail("bad port");
  }
  int p = std::stoi(std::string(port));
  if (p < 1 || p > 65535) return fail("port out of range");
  return {};
}

bool hasControlChars(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

struct Attempt {
  CURLcode curl = CURLE_OK;
  long status = 0;
  std::optional<long> retry_after_seconds;
  std::string body;
  std::string curl_error;
  bool aborted = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Attempt*>(user);
  size_t len = size * n;
  if (a->body.size() < kMaxResponseBody) a->body.append(data, std::min(len, kMaxResponseBody - a->body.size()));
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Attempt*>(user);
  std::string_view line(data, size * n);
  constexpr std::string_view kName = "retry-after:";
  if (line.size() > kName.size()) {
    bool match = true;
    for (size_t i = 0; i < kName.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(line[i])) != kName[i]) {
        match = false;
        break;
      }
    }
    if (match) {
      std::string_view v = line.substr(kName.size());
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
      // Only the delta-seconds form; an HTTP date falls back to the computed back-off.
      if (!v.empty() && v.size() <= 9 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        a->retry_after_seconds = std::stol(std::string(v));
      }
    }
  }
  return size * n;
}

bool retryableStatus(long status) { return status == 429 || status == 502 || status == 503 || status == 504; }

bool retryableCurl(CURLcode c) {
  switch (c) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return true;
    default: return false;
  }
}

}  // namespace

struct OtlpHttpExporter::Impl {
  std::mutex export_mu;  // one Export at a time; guards easy and headers
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char error_buf[CURL_ERROR_SIZE]{};

  std::atomic<bool> shutdown{false};
  std::mutex wait_mu;
  std::condition_variable wait_cv;

  mutable std::mutex stats_mu;
  Stats stats;
  std::mt19937_64 rng{std::random_device{}()};

  ~Impl() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (headers != nullptr) curl_slist_free_all(headers);
  }

  void count(uint64_t Stats::*field, uint64_t n = 1) {
    std::lock_guard lock(stats_mu);
    stats.*field += n;
  }

  // Waits `d` unless shut down first; false when shut down.
  bool sleepFor(Clock::duration d) {
    std::unique_lock lock(wait_mu);
    return !wait_cv.wait_for(lock, d, [&] { return shutdown.load(); });
  }

  Attempt perform(const std::string& url, const std::string& body, milliseconds timeout) {
    Attempt a;
    error_buf[0] = '\0';
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(easy, CURLOPT_PROXY, "");  // a collector address is used as given, never via a proxy
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(timeout.count(), 1)));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(timeout.count(), 1)));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &a);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &a);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buf);

    curl_multi_add_handle(multi, easy);
    int running = 1;
    bool finished = false;
    while (!finished) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) break;
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          a.curl = msg->data.result;
          finished = true;
        }
      }
      if (finished || running == 0) break;
      if (shutdown.load()) {
        a.aborted = true;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(kPollInterval.count()), nullptr);
    }
    if (!finished && !a.aborted) a.curl = CURLE_FAILED_INIT;
    if (finished && a.curl == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &a.status);
    a.curl_error = error_buf[0] != '\0' ? std::string(error_buf) : std::string(curl_easy_strerror(a.curl));
    curl_multi_remove_handle(multi, easy);
    return a;
  }
};

base::Result<std::shared_ptr<OtlpHttpExporter>> OtlpHttpExporter::Create(OtlpHttpExporterOptions options) {
  if (auto err = validateEndpoint(options.endpoint)) return err;
  if (options.path.empty() || options.path.front() != '/' || hasControlChars(options.path) ||
      options.path.find(' ') != std::string::npos) {
    return base::Error::Plain("otlp exporter: path \"" + options.path + "\" must start with '/' and have no blanks");
  }
  for (const auto& [name, value] : options.headers) {
    if (name.empty() || hasControlChars(name) || hasControlChars(value) || name.find(':') != std::string::npos) {
      return base::Error::Plain("otlp exporter: bad extra header \"" + name + "\"");
    }
  }
  if (options.timeout.count() <= 0) options.timeout = milliseconds(10000);
  if (options.initial_backoff.count() <= 0) options.initial_backoff = milliseconds(1);
  options.max_backoff = std::max(options.max_backoff, options.initial_backoff);

  globalInit();
  std::shared_ptr<OtlpHttpExporter> exporter(new OtlpHttpExporter(std::move(options)));
  auto& impl = *exporter->impl_;
  impl.multi = curl_multi_init();
  impl.easy = curl_easy_init();
  if (impl.multi == nullptr || impl.easy == nullptr) return base::Error::Plain("otlp exporter: libcurl init failed");
  auto add = [&](const std::string& h) {
    curl_slist* next = curl_slist_append(impl.headers, h.c_str());
    if (next != nullptr) impl.headers = next;
    return next != nullptr;
  };
  bool ok = add("Content-Type: application/x-protobuf") && add("Expect:") &&
            add("User-Agent: " + std::string(kSdkName) + "/" + std::string(kSdkVersion));
  if (exporter->options_.gzip) ok = ok && add("Content-Encoding: gzip");
  for (const auto& [name, value] : exporter->options_.headers) {
    std::string line = name;
    line += ": ";
    line += value;
    ok = ok && add(line);
  }
  if (!ok) return base::Error::Plain("otlp exporter: out of memory building headers");
  return exporter;
}

OtlpHttpExporter::OtlpHttpExporter(OtlpHttpExporterOptions options)
    : options_(std::move(options)),
      url_("http://" + options_.endpoint + options_.path),
      impl_(std::make_unique<Impl>()) {}

OtlpHttpExporter::~OtlpHttpExporter() {
  Shutdown();
  std::lock_guard lock(impl_->export_mu);  // an Export still running returns promptly after Shutdown
}

void OtlpHttpExporter::Shutdown() {
  {
    std::lock_guard lock(impl_->wait_mu);
    impl_->shutdown.store(true);
  }
  impl_->wait_cv.notify_all();
  if (impl_->multi != nullptr) curl_multi_wakeup(impl_->multi);
}

OtlpHttpExporter::Stats OtlpHttpExporter::GetStats() const {
  std::lock_guard lock(impl_->stats_mu);
  return impl_->stats;
}

base::Error OtlpHttpExporter::Export(const std::vector<std::unique_ptr<SpanData>>& batch, Clock::time_point deadline) {
  try {
    if (batch.empty()) return {};
    std::lock_guard lock(impl_->export_mu);
    auto& impl = *impl_;
    auto fail = [&](const std::string& why) {
      impl.count(&Stats::failed_exports);
      return base::Error::Plain("otlp export of " + std::to_string(batch.size()) + " spans to " + url_ + ": " + why);
    };
    if (impl.shutdown.load()) return fail("exporter is shut down");

    std::string body = EncodeExportTraceServiceRequest(batch);
    if (options_.gzip) {
      auto gz = GzipCompress(body);
      if (!gz.ok()) return fail(gz.error().Text());
      body = std::move(*gz);
    }

    milliseconds backoff = options_.initial_backoff;
    std::string lastProblem = "deadline passed before the first attempt";
    for (int attempt = 0;; ++attempt) {
      const auto now = Clock::now();
      if (now >= deadline) return fail("deadline exceeded; last: " + lastProblem);
      auto remaining = std::chrono::duration_cast<milliseconds>(deadline - now);
      Attempt a = impl.perform(url_, body, std::min(options_.timeout, std::max(remaining, milliseconds(1))));
      impl.count(&Stats::attempts);
      if (a.aborted) return fail("exporter is shut down");
      if (a.curl == CURLE_OK && a.status >= 200 && a.status < 300) {
        impl.count(&Stats::exported_spans, batch.size());
        return {};
      }
      bool retry;
      if (a.curl != CURLE_OK) {
        lastProblem = a.curl_error;
        retry = retryableCurl(a.curl);
      } else {
        lastProblem = "HTTP " + std::to_string(a.status);
        if (!a.body.empty() && std::none_of(a.body.begin(), a.body.end(), [](char c) { return c == '\0'; })) {
          lastProblem += ": " + a.body.substr(0, 200);
        }
        retry = retryableStatus(a.status);
      }
      if (!retry) return fail(lastProblem);

      Clock::duration wait;
      if (a.retry_after_seconds) {
        wait = std::chrono::seconds(*a.retry_after_seconds);
      } else {
        std::uniform_real_distribution<double> jitter(0.8, 1.2);
        wait = std::chrono::duration_cast<Clock::duration>(backoff * jitter(impl.rng));
        backoff = std::min(backoff * 2, options_.max_backoff);
      }
      if (Clock::now() + wait >= deadline) return fail(lastProblem + " (no time left to retry)");
      log::Debug("otlp export: {}; retry {} in {} ms", lastProblem, attempt + 1,
                 std::chrono::duration_cast<milliseconds>(wait).count());
      if (!impl.sleepFor(wait)) return fail("exporter is shut down");
      impl.count(&Stats::retries);
    }
  } catch (const std::exception& e) {
    return base::Error::Plain(std::string("otlp export: ") + e.what());
  } catch (...) {
    return base::Error::Plain("otlp export: unknown failure");
  }
}

}  // namespace platform::trace
