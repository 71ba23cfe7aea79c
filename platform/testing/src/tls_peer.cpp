/*
 * Runs an openssl s_server child on loopback with a fresh self-signed certificate. The constructor
 * creates a directory, generates the key and certificate in it, reserves a port, spawns the server
 * and waits until it accepts; a failed step returns early, before up_ is assigned. The destructor
 * ends and reaps the child before deleting its files.
 */
#include "platform/testing/tls_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "platform/testing/eventually.h"
#include "platform/testing/ports.h"
#include "platform/testing/process.h"

extern char** environ;

namespace platform::testing {

namespace {

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

TlsPeer::TlsPeer(const std::string& common_name, const std::string& alt_name) {
  dir_ = TempDir("tls-peer");
  if (dir_.empty()) return;
  const std::string key = (dir_ / "key.pem").string();
  const std::string cert = Cert();
  // alt_name is the whole extension value, type prefix included, such as DNS:localhost.
  const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj '/CN=" + common_name +
                           "' -addext 'subjectAltName=" + alt_name + "' -keyout '" + key + "' -out '" + cert +
                           "' >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) return;  // NOLINT(concurrency-mt-unsafe): test set-up, one thread
  port_ = FreePort();
  const std::string accept = "127.0.0.1:" + std::to_string(port_);
  const char* argv[] = {"openssl",    "s_server", "-quiet",    "-accept", accept.c_str(), "-cert",
                        cert.c_str(), "-key",     key.c_str(), "-www",    nullptr};
  if (posix_spawnp(&pid_, "openssl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    // A failed spawn may leave pid_ unspecified; 0 tells the destructor there is no child to
    // signal or wait for.
    pid_ = 0;
    return;
  }
  // The spawn returns before the server listens, so connects are retried for up to five seconds.
  up_ = Eventually([this] { return accepts(port_); }, std::chrono::seconds(5));
}

TlsPeer::~TlsPeer() {
  if (pid_ != 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace platform::testing
