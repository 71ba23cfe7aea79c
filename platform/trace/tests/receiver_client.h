/*
 * Sends one blocking HTTP request to the test receiver and returns its JSON answer. ReceiverJson
 * takes the address from the test environment, lets HttpCall open a connection, send and read to
 * the end, and then parses the body. Failures surface as exceptions, so callers need no checks of
 * their own.
 */
#pragma once

// A minimal HTTP/1.1 client for the test receiver's JSON endpoints (one request per connection).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "platform/testing/env.h"

namespace platform::trace::testing {

inline std::string ReceiverAddr() { return platform::testing::OtlpAddress(); }

struct HttpReply {
  int status = 0;
  std::string body;
};

inline HttpReply HttpCall(const std::string& addr, const std::string& method, const std::string& path,
                          const std::string& body = {}) {
  // The host must be a dotted IPv4 address, since inet_pton does not resolve names.
  auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  if (inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1)
    throw std::runtime_error("bad addr " + addr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect to the receiver at " + addr);
  }
  // "Connection: close" is essential: the reply is read until the peer closes, without looking at
  // its length.
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n" +
                    "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    body;
  // send may take only part of the data, so the loop goes on from the offset reached. MSG_NOSIGNAL
  // turns a closed connection into an error instead of a SIGPIPE that would end the process.
  for (size_t off = 0; off < req.size();) {
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("send");
    }
    off += static_cast<size_t>(n);
  }
  std::string resp;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) resp.append(buf, static_cast<size_t>(n));
  ::close(fd);
  auto headerEnd = resp.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 characters, with the status at positions 9 to 11.
  if (resp.size() < 12 || headerEnd == std::string::npos) throw std::runtime_error("bad reply: " + resp);
  return HttpReply{std::stoi(resp.substr(9, 3)), resp.substr(headerEnd + 4)};
}

inline nlohmann::json ReceiverJson(const std::string& method, const std::string& path, const std::string& body = {}) {
  HttpReply r = HttpCall(ReceiverAddr(), method, path, body);
  if (r.status != 200)
    throw std::runtime_error(method + " " + path + ": HTTP " + std::to_string(r.status) + " " + r.body);
  return nlohmann::json::parse(r.body);
}

}  // namespace platform::trace::testing
