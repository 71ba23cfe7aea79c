#include "platform/http/testing/client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>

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
};

Connection::Connection(std::uint16_t port, std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
  impl_->timeout = timeout;
  beast::error_code ec;
  impl_->stream.socket().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  impl_->connected = !ec;
}

Connection::~Connection() = default;

bool Connection::Connected() const { return impl_->connected; }

bool Connection::Send(std::string_view bytes) {
  beast::error_code ec;
  asio::write(impl_->stream.socket(), asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

Reply Connection::Read() {
  Reply out;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(1u << 30);
  impl_->stream.expires_after(impl_->timeout);
  beast::error_code ec;
  bhttp::read(impl_->stream, impl_->buffer, parser, ec);
  if (ec) {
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
  return out;
}

bool Connection::ReadByte(char& out) {
  if (impl_->buffer.size() > 0) {
    out = *static_cast<const char*>(impl_->buffer.data().data());
    impl_->buffer.consume(1);
    return true;
  }
  impl_->stream.expires_after(impl_->timeout);
  beast::error_code ec;
  impl_->stream.read_some(asio::buffer(&out, 1), ec);
  return !ec;
}

bool Connection::ClosedByPeer() {
  char c = 0;
  impl_->stream.expires_after(impl_->timeout);
  beast::error_code ec;
  // A read that ends in EOF or a reset means the server let the connection go.
  impl_->stream.read_some(asio::buffer(&c, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

Reply Request(std::uint16_t port, std::string_view method, std::string_view target, std::string_view body,
              std::string_view content_type, std::string_view extra_headers) {
  Connection c(port);
  if (!c.Connected()) return Reply{0, {}, {}, "connect failed"};
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!content_type.empty()) req += "Content-Type: " + std::string(content_type) + "\r\n";
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += std::string(extra_headers);
  req += "Connection: close\r\n\r\n";
  req += std::string(body);
  c.Send(req);
  return c.Read();
}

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
