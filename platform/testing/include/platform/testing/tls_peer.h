#pragma once

// A TLS peer for the clients' certificate checks: `openssl s_server` on a free loopback port with a
// fresh self-signed certificate, answering GET with its status page (no reply of any protocol above
// HTTP, which tells a call that got through the handshake from one that did not).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace platform::testing {

class TlsPeer {
 public:
  // `common_name` and `alt_name` (an X.509 subjectAltName such as "IP:127.0.0.1" or "DNS:peer.test")
  // of the certificate. Up() is false when openssl cannot run; the test then skips.
  TlsPeer(const std::string& common_name, const std::string& alt_name);
  ~TlsPeer();
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  // Whether the server accepts connections.
  bool Up() const { return up_; }
  std::uint16_t Port() const { return port_; }
  // The certificate (PEM), for a client that is to trust it.
  std::string Cert() const { return (dir_ / "cert.pem").string(); }

 private:
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = 0;
  bool up_ = false;
};

}  // namespace platform::testing
