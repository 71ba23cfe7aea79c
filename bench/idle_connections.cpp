// Opens many keep-alive HTTP connections to a server on 127.0.0.1 and holds them idle, to measure what
// an idle connection costs the server. Each connection sends one GET and reads its whole response first,
// so it is a real HTTP/1.1 keep-alive connection, not a bare TCP socket waiting for a request.
//
// Usage: idle_connections --port N [--count N] [--path P] [--hold SECONDS] [--batch N] [--body BYTES]
// With --body, each connection instead sends a POST whose body is one byte longer than BYTES, sends the
// BYTES and holds the request unfinished, to measure what bodies held in flight cost the server.
// "open" then counts the connections whose bytes all went out; the others were refused (503) or closed.
// Prints "ready open=N failed=M" once every connection has been tried, then holds them until SIGTERM or
// SIGINT, or until --hold seconds have passed (default 120), and exits. Connections are closed with a
// reset so that thousands of them leave no TIME_WAIT entries behind on the client's ports.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

volatile std::sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

struct Options {
  int port = 0;
  int count = 10000;
  std::string path = "/bench/hello";
  int hold_seconds = 120;
  int batch = 256;
  int body = 0;
};

bool parseInt(const char* s, int min, int max, int& out) {
  std::string_view v(s);
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && ptr == v.data() + v.size() && out >= min && out <= max;
}

bool parseOptions(int argc, char** argv, Options& o) {
  for (int a = 1; a + 1 < argc; a += 2) {
    std::string_view flag = argv[a];
    const char* v = argv[a + 1];
    bool ok = flag == "--port"    ? parseInt(v, 1, 65535, o.port)
              : flag == "--count" ? parseInt(v, 1, 1000000, o.count)
              : flag == "--hold"  ? parseInt(v, 0, 3600, o.hold_seconds)
              : flag == "--batch" ? parseInt(v, 1, 65536, o.batch)
              : flag == "--body"  ? parseInt(v, 0, 1 << 30, o.body)
              : flag == "--path"  ? (o.path = v, !o.path.empty() && o.path.front() == '/')
                                  : false;
    if (!ok) {
      std::fprintf(stderr, "bad option %s %s\n", argv[a], v);
      return false;
    }
  }
  if (argc % 2 == 0) {
    std::fprintf(stderr, "option %s needs a value\n", argv[argc - 1]);
    return false;
  }
  return o.port != 0;
}

// Each connection needs a descriptor: take the hard limit as the soft one.
void raiseFileLimit(int want) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  if (rl.rlim_cur < static_cast<rlim_t>(want) + 64 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

void resetClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one response with a Content-Length body; true for status 200 on a connection left open.
bool readResponse(int fd) {
  std::string buf;
  char chunk[4096];
  std::size_t header_end = std::string::npos;
  std::size_t need = 0;
  for (;;) {
    if (header_end != std::string::npos && buf.size() >= need) break;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    if (header_end == std::string::npos) {
      header_end = buf.find("\r\n\r\n");
      if (header_end == std::string::npos) continue;
      std::string head = buf.substr(0, header_end);
      std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
      if (head.find("\r\nconnection: close") != std::string::npos) return false;
      std::size_t length = 0;
      auto at = head.find("\r\ncontent-length:");
      if (at != std::string::npos) {
        const char* p = head.c_str() + at + 17;
        while (*p == ' ') ++p;
        length = std::strtoul(p, nullptr, 10);
      }
      need = header_end + 4 + length;
    }
  }
  return buf.compare(0, 12, "HTTP/1.1 200") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseOptions(argc, argv, o)) {
    std::fprintf(stderr, "usage: idle_connections --port N [--count N] [--path P] [--hold SECONDS] [--batch N]\n");
    return 2;
  }
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);
  std::signal(SIGPIPE, SIG_IGN);
  raiseFileLimit(o.count);

  if (o.body > 0) {
    const std::string head = "POST " + o.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n" +
                             "Content-Length: " + std::to_string(o.body + 1) + "\r\n\r\n";
    const std::string body(static_cast<std::size_t>(o.body), 'b');
    std::vector<int> held;
    int refused = 0;
    for (int i = 0; i < o.count && gStop == 0; ++i) {
      int fd = connectTo(o.port);
      if (fd >= 0 && sendAll(fd, head) && sendAll(fd, body)) {
        held.push_back(fd);
      } else {
        if (fd >= 0) resetClose(fd);
        ++refused;
      }
    }
    std::printf("ready open=%zu failed=%d\n", held.size(), refused);
    std::fflush(stdout);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.hold_seconds);
    while (gStop == 0 && std::chrono::steady_clock::now() < deadline) ::poll(nullptr, 0, 100);
    for (int fd : held) resetClose(fd);
    return 0;
  }

  const std::string request = "GET " + o.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: idle-connections\r\n\r\n";
  std::vector<int> open;
  open.reserve(static_cast<std::size_t>(o.count));
  int failed = 0;
  auto started = std::chrono::steady_clock::now();
  // Batches keep many requests in flight without holding every half-open connection at once.
  for (int done = 0; done < o.count && gStop == 0; done += o.batch) {
    std::vector<int> batch;
    int n = std::min(o.batch, o.count - done);
    for (int i = 0; i < n; ++i) {
      int fd = connectTo(o.port);
      if (fd < 0 || !sendAll(fd, request)) {
        if (fd >= 0) resetClose(fd);
        ++failed;
        continue;
      }
      batch.push_back(fd);
    }
    for (int fd : batch) {
      if (readResponse(fd)) {
        open.push_back(fd);
      } else {
        resetClose(fd);
        ++failed;
      }
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("ready open=%zu failed=%d seconds=%.2f\n", open.size(), failed, secs);
  std::fflush(stdout);

  // Hold until told to stop; a server that drops idle connections early shows up as closed sockets.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.hold_seconds);
  while (gStop == 0 && std::chrono::steady_clock::now() < deadline) ::poll(nullptr, 0, 100);

  std::size_t still_open = 0;
  for (int fd : open) {
    pollfd p{fd, POLLIN, 0};
    // Readable on an idle keep-alive connection means the server closed it (or sent something unasked).
    if (::poll(&p, 1, 0) == 0) ++still_open;
    resetClose(fd);
  }
  std::printf("closed held=%zu still_open=%zu\n", open.size(), still_open);
  return failed == 0 ? 0 : 1;
}
