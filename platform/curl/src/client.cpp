#include "platform/curl/client.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "platform/base/text.h"
#include "translate.h"

namespace platform::curl {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long one wait for socket activity may last before the loop looks again at the stop token; a stop
// also wakes the wait at once, so this only bounds a missed wake-up.
constexpr int kPollMs = 1000;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool validToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

bool validFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The URL as errors show it: without the query, which may carry signatures or tokens.
std::string shownUrl(std::string_view url) {
  size_t cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

// One handle and the multi handle it runs on. Connections live in the multi handle's cache, so a slot
// reused for the same peer reuses its connection.
struct Slot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  // The sockets of the connections this slot's handles opened and have not closed (one, mostly: a
  // slot talks to one peer at a time). Connections remember the close callback and this slot, so
  // the list stays true until the multi handle's clean-up has closed the last.
  std::vector<curl_socket_t> sockets;
  Slot() : easy(curl_easy_init()), multi(curl_multi_init()) {}
  ~Slot() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  bool ok() const { return easy != nullptr && multi != nullptr; }
};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

struct Transfer {
  Response res;
  size_t max_body = 0;
  bool body_too_large = false;
  // Sockets to acknowledge at once when an answer's head is in (none: the remedy is off).
  const std::vector<curl_socket_t>* quick_ack = nullptr;
  // Some attempt of the request was handed to a connection. libcurl sends a request again on a fresh
  // connection when a reused one dies before its answer; the first attempt may have reached the peer
  // even though the last one failed to connect.
  bool sent = false;
  bool send_once = false;       // Request::send_once
  bool resend_refused = false;  // libcurl's second send of a send_once request was stopped
};

int onPrereq(void* user, char* /*primary_ip*/, char* /*local_ip*/, int /*primary_port*/, int /*local_port*/) {
  auto* t = static_cast<Transfer*>(user);
  if (t->sent && t->send_once) {
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  t->sent = true;
  return CURL_PREREQFUNC_OK;
}

curl_socket_t onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* addr) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  const curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd != CURL_SOCKET_BAD) static_cast<Slot*>(user)->sockets.push_back(fd);
  return fd;
}

int onCloseSocket(void* user, curl_socket_t fd) {
  auto& sockets = static_cast<Slot*>(user)->sockets;
  sockets.erase(std::remove(sockets.begin(), sockets.end(), fd), sockets.end());
  return ::close(fd);
}

// A server that leaves Nagle's algorithm on sends an answer's head and body as two segments and holds
// the second until the first is acknowledged, while this side delays its ACK (up to 40 ms on Linux)
// for data of its own that never comes: a request's answer waits for that timer. Switching quick ACK
// on sends the pending ACK at once; the kernel drops the mode again by itself, hence every head.
void ackNow(const std::vector<curl_socket_t>& sockets) {
  const int one = 1;
  for (curl_socket_t fd : sockets) (void)::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->res.body.size() + len > t->max_body) {
    t->body_too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  t->res.body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 1xx): the fields read so far belonged to the interim response.
    t->res.headers = Headers();
    return len;
  }
  if (line.empty()) {
    if (t->quick_ack != nullptr) ackNow(*t->quick_ack);
    return len;
  }
  // libcurl itself refuses lines without a colon; folded continuation lines are dropped.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  t->res.headers.Add(std::string(line.substr(0, colon)), std::string(base::TrimOws(line.substr(colon + 1))));
  return len;
}

long clampMs(milliseconds d) { return static_cast<long>(std::clamp<int64_t>(d.count(), 1, INT32_MAX)); }

}  // namespace

struct Client::Impl {
  Options options;
  std::mutex mu;
  std::vector<std::unique_ptr<Slot>> idle;
  bool closed = false;

  // A handle, or none when the client is closed (`closed_now` says so) or out of memory.
  std::unique_ptr<Slot> take(bool& closed_now) {
    {
      std::lock_guard lock(mu);
      closed_now = closed;
      if (closed) return nullptr;
      if (!idle.empty()) {
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    auto s = std::make_unique<Slot>();
    if (!s->ok()) return nullptr;
    return s;
  }

  void give(std::unique_ptr<Slot> s) {
    std::lock_guard lock(mu);
    if (!closed && idle.size() < options.max_idle) idle.push_back(std::move(s));
  }
};

Client::Client() : Client(Options{}) {}
Client::Client(Options options) : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->options = options;
}
Client::~Client() = default;

std::size_t Client::Close() {
  std::vector<std::unique_ptr<Slot>> dead;
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
    dead.swap(impl_->idle);
  }
  return dead.size();
}

base::Result<Response> Client::Perform(const base::Context& ctx, const Request& req) {
  const std::string what = req.method + " " + shownUrl(req.url);
  if (!validToken(req.method)) return detail::InvalidRequest(what, "bad method");
  if (!req.url.starts_with("http://") && !req.url.starts_with("https://")) {
    return detail::InvalidRequest(what, "URL must be http:// or https://");
  }
  if (!validFieldValue(req.url) || req.url.find(' ') != std::string::npos) {
    return detail::InvalidRequest(what, "bad URL");
  }
  for (const auto& [name, value] : req.headers.Fields()) {
    if (!validToken(name) || !validFieldValue(value))
      return detail::InvalidRequest(what, "bad header \"" + name + "\"");
  }
  if (req.stop.stop_requested()) return detail::Canceled(what, false);

  // Time left: the request's own bound, cut by the context's deadline.
  const auto start = Clock::now();
  auto total = req.timeout.count() > 0 ? Clock::duration(req.timeout) : Clock::duration::max();
  bool deadlineBoundsTotal = false;
  if (auto deadline = ctx.Deadline()) {
    if (*deadline <= start) return detail::DeadlinePassed(what);
    deadlineBoundsTotal = *deadline - start <= total;
    total = std::min(total, *deadline - start);
  }
  auto connect = req.connect_timeout.count() > 0 ? std::min<Clock::duration>(req.connect_timeout, total) : total;
  const bool bounded = total != Clock::duration::max();
  const base::CallDeadline late = ctx.CallDeadlineFor(Clock::duration::zero());

  bool closed = false;
  auto slot = impl_->take(closed);
  if (closed) {
    return base::Error::New(what + ": the client is closed (the process is shutting down)")
        .With({.kind = base::ErrorKind::kUnavailable, .retryable = false, .outcome = base::Outcome::kNotDone});
  }
  if (slot == nullptr) return detail::OutOfMemory(what);
  CURL* easy = slot->easy;
  CURLM* multi = slot->multi;

  Slist headers;
  bool ok = true;
  for (const auto& [name, value] : req.headers.Fields()) {
    std::string line = name;
    line += ": ";
    line += value;
    ok = ok && append(headers, line);
  }
  // libcurl's own defaults that peers do not expect: a form content type on POST, and a wait for
  // 100-continue before large bodies.
  if (!req.headers.Has("Content-Type")) ok = ok && append(headers, "Content-Type:");
  if (!req.headers.Has("Expect")) ok = ok && append(headers, "Expect:");

  std::string url = req.url;
  std::string connectTo;
  Slist connectToList;
  if (!req.tls.server_name.empty()) {
    // Send the server name in the URL (SNI and the certificate check use it) but connect to the URL's
    // own host, and keep the Host header of the URL.
    CURLU* u = curl_url();
    char* host = nullptr;
    char* port = nullptr;
    char* rewritten = nullptr;
    bool parsed = u != nullptr && curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0) == CURLUE_OK &&
                  curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                  curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
    if (parsed && !req.headers.Has("Host")) {
      std::string authority = host;
      char* given = nullptr;
      if (curl_url_get(u, CURLUPART_PORT, &given, 0) == CURLUE_OK) {
        authority += ":";
        authority += given;
        curl_free(given);
      }
      ok = ok && append(headers, "Host: " + authority);
    }
    parsed = parsed && curl_url_set(u, CURLUPART_HOST, req.tls.server_name.c_str(), 0) == CURLUE_OK &&
             curl_url_get(u, CURLUPART_URL, &rewritten, 0) == CURLUE_OK;
    if (parsed) {
      url = rewritten;
      connectTo = req.tls.server_name + ":" + port + ":" + host + ":" + port;
      ok = ok && append(connectToList, connectTo);
    }
    curl_free(host);
    curl_free(port);
    curl_free(rewritten);
    if (u != nullptr) curl_url_cleanup(u);
    if (!parsed) return detail::InvalidRequest(what, "bad URL or server name");
  }
  if (!ok) return detail::OutOfMemory(what);

  Transfer t;
  t.max_body = req.max_response_bytes;
  t.send_once = req.send_once;
  if (impl_->options.quick_ack) t.quick_ack = &slot->sockets;
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';

  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_PROXY, "");  // peers are reached as configured, never through a proxy
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, req.fresh_connection ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  if (connectToList) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectToList.get());
  if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET" && req.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
  }
  if (bounded) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, clampMs(std::chrono::ceil<milliseconds>(total)));
  if (connect != Clock::duration::max()) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, clampMs(std::chrono::ceil<milliseconds>(connect)));
  }
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, req.tls.verify ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, req.tls.verify ? 2L : 0L);
  if (!req.tls.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, req.tls.ca_file.c_str());
  if (!req.tls.client_cert.empty()) curl_easy_setopt(easy, CURLOPT_SSLCERT, req.tls.client_cert.c_str());
  if (!req.tls.client_key.empty()) curl_easy_setopt(easy, CURLOPT_SSLKEY, req.tls.client_key.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onPrereq);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, slot.get());
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, slot.get());

  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return detail::OutOfMemory(what);
  // A stop wakes the poll below at once.
  std::stop_callback wake(req.stop, [multi] { curl_multi_wakeup(multi); });

  std::optional<CURLcode> done;
  std::optional<CURLMcode> multiFailed;
  bool stopped = false;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      multiFailed = mc;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) done = msg->data.result;
    }
    if (done) break;
    if (req.stop.stop_requested()) {
      stopped = true;
      break;
    }
    // A deadline set late (a shut-down cutting the work in flight) ends the transfer as its own would.
    if (late.CutOff()) {
      done = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    mc = curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
    if (mc != CURLM_OK) {
      multiFailed = mc;
      break;
    }
  }
  long status = 0;
  if (done && *done == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(multi, easy);
  // A handle that failed half-way may hold a connection in an unknown state; it is not reused.
  if (done && *done == CURLE_OK) impl_->give(std::move(slot));

  if (stopped) return detail::Canceled(what, t.sent);
  if (multiFailed) return detail::FromMulti(what, *multiFailed, t.sent);
  if (t.body_too_large) return detail::BodyTooLarge(what, req.max_response_bytes);
  if (t.resend_refused) return detail::ResendRefused(what);
  if (*done != CURLE_OK) {
    // curl keeps time in whole milliseconds and may end the transfer a little before the deadline by
    // our clock: a time-out on the bound the deadline set is the deadline's, unless the shorter connect
    // bound ended a transfer that never connected.
    bool deadlineCut = ctx.Deadline() && Clock::now() >= *ctx.Deadline();
    if (!deadlineCut && *done == CURLE_OPERATION_TIMEDOUT && deadlineBoundsTotal) {
      curl_off_t connected = 0;
      curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
      deadlineCut = connect >= total || connected > 0;
    }
    return detail::FromEasy(what, *done, errbuf, deadlineCut, t.sent);
  }
  t.res.status = static_cast<int>(status);
  return std::move(t.res);
}

base::Result<Response> Perform(const base::Context& ctx, const Request& req) {
  static Client* shared = new Client();  // never destroyed: calls may still run while the process exits
  return shared->Perform(ctx, req);
}

}  // namespace platform::curl
