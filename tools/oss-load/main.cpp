// oss-load --target URL [--target URL...] --tokens FILE --clients N --seconds S --out FILE
//          [--count N] [--min-size BYTES] [--max-size BYTES] [--pause-ms MS] [--timeout-ms MS] [--seed N]
//          [--retry-by-key SECONDS] [--max-attempts N]
//
// Uploads files through the service from N clients at once for S seconds (or until each client sent
// --count requests) and writes one line per request to the journal (tab-separated, the columns of
// kColumns; start_ms is the Unix time in ms). With L login tokens (FILE: "tenant<TAB>token" a line),
// client i sends as tenant i mod L to target (i / L) mod the number of targets, so the clients of one
// tenant are spread over the targets. Each
// upload of a size drawn log-uniformly from [min-size, max-size], with a traceparent of its own, so
// the service's log lines of a request can be found by the journal's trace id. A request that got no
// answer within --timeout-ms shows status 0. Prints a one-line summary on standard error; exits 0
// when every request got an answer, 1 otherwise (2 for bad arguments).
//
// --retry-by-key SECONDS: each file gets an Idempotency-Key of its own, and an attempt that was not
// answered with acceptance is sent again, the same file under the same key, after a pause growing from
// 0.2 s to 2 s, until it is accepted or answered with a refusal no retry can change (capacity, another
// file under the key, a 4xx), or SECONDS passed since its first attempt, or --max-attempts (default
// 1000) were sent. An answered error is retried as well: its text does not say whether the upload was
// done, and the key lets the service settle it. Every attempt is a journal line of its own, with the
// key and the attempt's number; the exit status counts the files whose last attempt had no answer.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/context.h"
#include "platform/curl/client.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: oss-load --target URL [--target URL...] --tokens FILE --clients N --seconds S --out FILE\n"
    "                [--count N] [--min-size BYTES] [--max-size BYTES] [--pause-ms MS] [--timeout-ms MS] [--seed N]\n"
    "                [--retry-by-key SECONDS] [--max-attempts N]\n";
constexpr const char* kColumns =
    "start_ms\tlatency_ms\ttarget\ttenant\tsize\tstatus\tcode\ttrace_id\tfile_url\tmessage\tidempotency_key\tattempt";
// The service's refusal when the tenant's capacity is used up: final, nothing was stored or charged.
constexpr std::string_view kCapacityRefusal = "存储服务内存不足";
constexpr std::string_view kOtherFile = "Idempotency-Key already used for another file";

struct Login {
  std::string tenant;
  std::string token;
};

struct Options {
  std::vector<std::string> targets;
  std::vector<Login> logins;
  int clients = 0;
  double seconds = 0;
  long count = 0;  // requests per client; 0: no bound
  std::string out;
  std::uint64_t minSize = 1024;
  std::uint64_t maxSize = 65536;
  int pauseMs = 0;
  int timeoutMs = 30000;
  std::uint64_t seed = 1;
  double retrySeconds = 0;  // > 0: a key per file, retried under it
  long maxAttempts = 1000;
};

template <class T>
bool parseNumber(std::string_view text, T& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && ptr == text.data() + text.size();
}

std::string hex(std::mt19937_64& rng, int bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < bytes; ++i) {
    const auto b = static_cast<unsigned>(rng() & 0xff);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Tabs and line breaks of a message would break the journal's columns.
std::string oneField(std::string_view s) {
  std::string out(s.substr(0, 200));
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
  return out.empty() ? "-" : out;
}

class Journal {
 public:
  explicit Journal(const std::string& path) : out_(path) { out_ << kColumns << '\n'; }
  bool ok() const { return out_.good(); }
  // One line of tab-separated fields.
  template <typename... Field>
  void Write(const Field&... fields) {
    std::lock_guard lock(mu_);
    const char* sep = "";
    ((out_ << sep << fields, sep = "\t"), ...);
    out_ << '\n';
  }

 private:
  std::mutex mu_;
  std::ofstream out_;
};

struct Totals {
  std::atomic<long> requests{0}, accepted{0}, unanswered{0}, retries{0};
  std::atomic<long> maxLatencyMs{0};
};

// What one attempt of an upload was told.
struct Answer {
  long long startMs = 0;
  long latencyMs = 0;
  int status = 0;  // 0: no answer (reset, time-out, refused)
  std::string code = "-", url = "-", message, traceId;

  bool accepted() const { return status == 200 && code == "0"; }
  // Worth sending again under its key: no answer, a "come back later" status, or an error whose
  // outcome the envelope does not tell (the key has the service settle it). A refusal that stays
  // one whatever the timing is final.
  bool retryable() const {
    if (accepted()) return false;
    if (status == 0 || platform::curl::RetryableStatus(status) || status >= 500) return true;
    if (status != 200) return false;
    return message.find(kCapacityRefusal) == std::string::npos && message != kOtherFile;
  }
};

Answer sendOnce(const Options& o, const std::string& target, const Login& login, const std::string& boundary,
                const std::string& body, const std::string& key, std::mt19937_64& rng, platform::curl::Client& http) {
  Answer a;
  a.traceId = hex(rng, 16);
  platform::curl::Request req;
  req.method = "POST";
  req.url = target;
  req.headers.Add("Authorization", "Bearer " + login.token);
  req.headers.Add("Content-Type", "multipart/form-data; boundary=" + boundary);
  req.headers.Add("traceparent", "00-" + a.traceId + "-" + hex(rng, 8) + "-01");
  if (key != "-") req.headers.Add("Idempotency-Key", key);
  req.body = body;
  req.connect_timeout = std::chrono::milliseconds(o.timeoutMs);
  req.timeout = std::chrono::milliseconds(o.timeoutMs);

  const auto sentWall = std::chrono::system_clock::now();
  const auto sent = Clock::now();
  auto res = http.Perform(platform::base::Context::Background(), req);
  a.latencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
  a.startMs = std::chrono::duration_cast<std::chrono::milliseconds>(sentWall.time_since_epoch()).count();
  if (!res) {
    a.message = res.error().Text();
    return a;
  }
  a.status = res->status;
  auto json = nlohmann::json::parse(res->body, nullptr, false);
  if (!json.is_object()) {
    a.message = res->body;
    return a;
  }
  if (json.contains("code") && json["code"].is_number_integer()) a.code = std::to_string(json["code"].get<int>());
  if (json.contains("message") && json["message"].is_string()) a.message = json["message"].get<std::string>();
  const auto& data = json.value("data", nlohmann::json());
  if (data.is_object() && data.contains("fileURL") && data["fileURL"].is_string()) {
    a.url = data["fileURL"].get<std::string>();
  }
  return a;
}

void runClient(int index, const Options& o, const std::string& payload, Clock::time_point until,
               platform::curl::Client& http, Journal& journal, Totals& totals) {
  std::mt19937_64 rng(o.seed * 1000003 + static_cast<std::uint64_t>(index));
  const auto i = static_cast<std::size_t>(index);
  const Login& login = o.logins[i % o.logins.size()];
  const std::string& target = o.targets[(i / o.logins.size()) % o.targets.size()];
  std::uniform_real_distribution<double> logSize(std::log(static_cast<double>(o.minSize)),
                                                 std::log(static_cast<double>(o.maxSize) + 1));
  const std::string boundary = "oss-load-" + hex(rng, 8);
  for (long n = 0; Clock::now() < until && (o.count == 0 || n < o.count); ++n) {
    const auto size = std::min<std::uint64_t>(o.maxSize, static_cast<std::uint64_t>(std::exp(logSize(rng))));
    const std::size_t offset = rng() % (payload.size() - size + 1);
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"c" +
                       std::to_string(index) + "-" + std::to_string(n) +
                       ".bin\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    body.append(payload, offset, size);
    body += "\r\n--" + boundary + "--\r\n";
    const bool keyed = o.retrySeconds > 0;
    const std::string key = keyed ? hex(rng, 16) : "-";
    const auto first = Clock::now();
    auto pause = std::chrono::milliseconds(200);
    for (long attempt = 1;; ++attempt) {
      const Answer answer = sendOnce(o, target, login, boundary, body, key, rng, http);
      ++totals.requests;
      if (answer.accepted()) ++totals.accepted;
      if (attempt > 1) ++totals.retries;
      long seen = totals.maxLatencyMs.load();
      while (answer.latencyMs > seen && !totals.maxLatencyMs.compare_exchange_weak(seen, answer.latencyMs)) {
      }
      journal.Write(answer.startMs, answer.latencyMs, target, login.tenant, size, answer.status, answer.code,
                    answer.traceId, answer.url, oneField(answer.message), key, attempt);
      const bool again = keyed && answer.retryable() && attempt < o.maxAttempts &&
                         Clock::now() + pause - first < std::chrono::duration<double>(o.retrySeconds);
      if (!again) {
        if (answer.status == 0) ++totals.unanswered;
        break;
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(2000));
    }
    if (o.pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.pauseMs));
  }
}

bool readLogins(const std::string& path, std::vector<Login>& out) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos || tab == 0 || tab + 1 == line.size()) continue;
    out.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  return !out.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string tokens;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (i + 1 >= argc) {
      std::cerr << kUsage;
      return 2;
    }
    const std::string value = argv[++i];
    bool ok = true;
    if (arg == "--target") {
      o.targets.push_back(value);
    } else if (arg == "--tokens") {
      tokens = value;
    } else if (arg == "--out") {
      o.out = value;
    } else if (arg == "--clients") {
      ok = parseNumber(value, o.clients) && o.clients > 0;
    } else if (arg == "--seconds") {
      ok = parseNumber(value, o.seconds) && o.seconds > 0;
    } else if (arg == "--count") {
      ok = parseNumber(value, o.count) && o.count >= 0;
    } else if (arg == "--min-size") {
      ok = parseNumber(value, o.minSize) && o.minSize > 0;
    } else if (arg == "--max-size") {
      ok = parseNumber(value, o.maxSize);
    } else if (arg == "--pause-ms") {
      ok = parseNumber(value, o.pauseMs) && o.pauseMs >= 0;
    } else if (arg == "--timeout-ms") {
      ok = parseNumber(value, o.timeoutMs) && o.timeoutMs > 0;
    } else if (arg == "--seed") {
      ok = parseNumber(value, o.seed);
    } else if (arg == "--retry-by-key") {
      ok = parseNumber(value, o.retrySeconds) && o.retrySeconds > 0;
    } else if (arg == "--max-attempts") {
      ok = parseNumber(value, o.maxAttempts) && o.maxAttempts > 0;
    } else {
      ok = false;
    }
    if (!ok) {
      std::cerr << "oss-load: bad " << arg << " \"" << value << "\"\n" << kUsage;
      return 2;
    }
  }
  if (o.targets.empty() || tokens.empty() || o.clients == 0 || o.seconds == 0 || o.out.empty() ||
      o.maxSize < o.minSize) {
    std::cerr << kUsage;
    return 2;
  }
  if (!readLogins(tokens, o.logins)) {
    std::cerr << "oss-load: no \"tenant<TAB>token\" lines in " << tokens << "\n";
    return 2;
  }
  Journal journal(o.out);
  if (!journal.ok()) {
    std::cerr << "oss-load: cannot write " << o.out << "\n";
    return 2;
  }

  // One buffer of random bytes; each upload is a slice of it (content that sniffs as binary).
  std::string payload(o.maxSize + 4096, '\0');
  std::mt19937_64 fill(o.seed);
  for (char& c : payload) c = static_cast<char>(fill() & 0xff);

  platform::curl::Client http({.max_idle = static_cast<std::size_t>(o.clients)});
  Totals totals;
  const auto until =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::vector<std::thread> clients;
  clients.reserve(static_cast<std::size_t>(o.clients));
  for (int i = 0; i < o.clients; ++i) {
    clients.emplace_back(runClient, i, std::cref(o), std::cref(payload), until, std::ref(http), std::ref(journal),
                         std::ref(totals));
  }
  for (auto& t : clients) t.join();
  std::fprintf(stderr, "oss-load: %ld requests (%ld retries), %ld accepted, %ld unanswered, max latency %ld ms\n",
               totals.requests.load(), totals.retries.load(), totals.accepted.load(), totals.unanswered.load(),
               totals.maxLatencyMs.load());
  return totals.unanswered.load() == 0 ? 0 : 1;
}
