#include "platform/http/testing/client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace platform::http::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

struct Connection::Impl {
  asio::io_context io;
  beast::tcp_stream stream{io};
  beast::flat_buffer buffer;
  std::chrono::milliseconds timeout;
  bool connected = false;
  // The method and path of the request whose answer comes next, for the answer log.
  std::string method;
  std::string path;
  bool requestNoted = false;

  // Runs one asynchronous operation to its end or to the time-out. Blocking reads on a tcp_stream
  // ignore expires_after, so a server that never answered would hang the test; here the operation is
  // cancelled instead and the connection stays usable.
  template <class Start>
  beast::error_code run(Start start) {
    beast::error_code result;
    bool done = false;
    // The previous operation left the context stopped for want of work; without a restart run_for
    // would return at once.
    io.restart();
    start([&](beast::error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    io.run_for(timeout);
    if (!done) {
      beast::error_code ignored;
      stream.socket().cancel(ignored);
      io.restart();
      // The cancelled operation's handler still refers to result and done on this stack frame, so
      // it has to run before the return.
      io.run();
      return asio::error::timed_out;
    }
    return result;
  }
};

Connection::Connection(std::uint16_t port, std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
  impl_->timeout = timeout;
  beast::error_code ec;
  impl_->stream.socket().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  impl_->connected = !ec;
}

Connection::~Connection() = default;

bool Connection::Connected() const { return impl_->connected; }

namespace {

// With OSS_TEST_REPLY_LOG set, every answer a test reads is appended to that file as one JSON line
// (method, path, status, content type, body), so a later check can hold all of them to what the
// service documents. One write per line with O_APPEND: test processes running at once do not mix lines.
void logReply(const std::string& method, const std::string& path, const Reply& r) {
  const char* file = std::getenv("OSS_TEST_REPLY_LOG");
  if (file == nullptr || *file == '\0') return;
  // An interim answer (100 Continue before a request cut by a shut-down) is not the route's answer.
  if (r.status >= 100 && r.status < 200) return;
  // The service's answers are small; a large body is a file read back from the object store, which
  // the check has nothing to say about (and which would make the log as large as the files).
  if (r.body.size() > (std::size_t{1} << 20)) return;
  std::string line = nlohmann::json{
      {"method", method},
      {"path", path},
      {"status", r.status},
      {"contentType", r.Header("content-type")},
      {"body", r.body}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += '\n';
  int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

bool Connection::Send(std::string_view bytes) {
  if (!impl_->requestNoted) {
    // The first bytes of a request: its request line.
    auto sp1 = bytes.find(' ');
    auto sp2 = sp1 == std::string_view::npos ? sp1 : bytes.find(' ', sp1 + 1);
    if (sp2 != std::string_view::npos) {
      impl_->method = std::string(bytes.substr(0, sp1));
      std::string_view target = bytes.substr(sp1 + 1, sp2 - sp1 - 1);
      impl_->path = std::string(target.substr(0, target.find('?')));
      impl_->requestNoted = true;
    }
  }
  beast::error_code ec = impl_->run([&](auto handler) {
    asio::async_write(impl_->stream.socket(), asio::buffer(bytes.data(), bytes.size()), std::move(handler));
  });
  return !ec;
}

Reply Connection::Read() {
  Reply out;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(1u << 30);
  beast::error_code ec =
      impl_->run([&](auto handler) { bhttp::async_read(impl_->stream, impl_->buffer, parser, std::move(handler)); });
  if (ec) {
    impl_->requestNoted = false;
    out.error = ec.message();
    return out;
  }
  auto& msg = parser.get();
  out.status = static_cast<int>(msg.result_int());
  for (const auto& f : msg) {
    std::string name(f.name_string());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    out.headers[name] = std::string(f.value());
  }
  out.body = std::move(msg.body());
  // An interim answer (100 Continue) is not the request's answer, which is still to come.
  if (out.status >= 200) {
    if (impl_->requestNoted) logReply(impl_->method, impl_->path, out);
    impl_->requestNoted = false;
  }
  return out;
}

bool Connection::ReadByte(char& out) {
  if (impl_->buffer.size() > 0) {
    out = *static_cast<const char*>(impl_->buffer.data().data());
    impl_->buffer.consume(1);
    return true;
  }
  beast::error_code ec =
      impl_->run([&](auto handler) { impl_->stream.async_read_some(asio::buffer(&out, 1), std::move(handler)); });
  return !ec;
}

// Looks at the socket, not at bytes already buffered. A byte that arrives is consumed and gives
// false, as a time-out does, so call it once no more response data is expected.
bool Connection::ClosedByPeer() {
  char c = 0;
  // A read that ends in EOF or a reset means the server let the connection go.
  beast::error_code ec =
      impl_->run([&](auto handler) { impl_->stream.async_read_some(asio::buffer(&c, 1), std::move(handler)); });
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

Reply Request(std::uint16_t port, std::string_view method, std::string_view target, std::string_view body,
              std::string_view content_type, std::string_view extra_headers) {
  Connection c(port);
  if (!c.Connected()) return Reply{0, {}, {}, "connect failed"};
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!content_type.empty()) req += "Content-Type: " + std::string(content_type) + "\r\n";
  // A POST without a body still declares a length of 0; other methods with an empty body send no
  // length.
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Added as it stands, so each extra header must end with its own CRLF.
  req += std::string(extra_headers);
  req += "Connection: close\r\n\r\n";
  req += std::string(body);
  c.Send(req);
  return c.Read();
}

// Names and contents go in unescaped, so the boundary must not occur in a part. With boundary B, a
// field a holding 1 becomes the line --B, its Content-Disposition line, an empty line, 1, and the
// closing --B--.
std::string MultipartBody(const std::vector<FormPart>& parts, const std::string& boundary) {
  std::string out;
  for (const auto& p : parts) {
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) out += "; filename=\"" + p.filename + "\"";
    out += "\r\n";
    if (!p.content_type.empty()) out += "Content-Type: " + p.content_type + "\r\n";
    out += "\r\n" + p.content + "\r\n";
  }
  out += "--" + boundary + "--\r\n";
  return out;
}

}  // namespace platform::http::testing
