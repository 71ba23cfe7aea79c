#pragma once

// A small blocking HTTP client for tests: raw bytes in, a parsed response out, so tests can send
// malformed or slow requests as easily as good ones.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http::testing {

struct Reply {
  int status = 0;                              // 0: no response (connection closed or timed out)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string error;  // why no response came
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Every read and write gives up after the connection's timeout (the connection stays open), so a
// server that never answers fails a test instead of hanging it.
class Connection {
 public:
  Connection(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Connected() const;
  bool Send(std::string_view bytes);
  // Reads one response (keeps the connection for the next).
  Reply Read();
  // True once the server closed the connection (read gives EOF within the timeout).
  bool ClosedByPeer();
  // One raw byte (buffered bytes first); false at EOF, error or timeout.
  bool ReadByte(char& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request on a fresh connection.
Reply Request(std::uint16_t port, std::string_view method, std::string_view target, std::string_view body = {},
              std::string_view content_type = {}, std::string_view extra_headers = {});

// A multipart/form-data body from parts; returns the body, boundary in *boundary.
struct FormPart {
  std::string name;
  std::string content;
  std::string filename;  // empty: a plain field
  std::string content_type;
};
std::string MultipartBody(const std::vector<FormPart>& parts, const std::string& boundary);

}  // namespace platform::http::testing
