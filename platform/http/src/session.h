#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "server_impl.h"

namespace platform::http::internal {

// One connection: reads requests one after the other on its I/O thread, hands complete ones to the
// dispatcher (on the worker pool, or in place for routes that never block) and writes the responses.
// Every member is used on the connection's I/O thread only; CloseIfIdle and ForceClose post there.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(boost::asio::ip::tcp::socket socket, Server::Impl* impl);
  ~Session();

  void Start(std::list<std::weak_ptr<Session>>::iterator self_it);
  // Closes the connection if it waits for a request; a busy one closes after its response.
  void CloseIfIdle();
  // Closes the connection whatever it is doing (the shut-down's deadline has passed).
  void ForceClose();
  // Answers a request that never got a handler (the shut-down's deadline came first) and closes.
  void Reject(unsigned status, std::string_view text);

 private:
  using Clock = std::chrono::steady_clock;

  void readRequest();
  void onFirstBytes(boost::beast::error_code ec, std::size_t n);
  void readHead();
  void onHead(boost::beast::error_code ec);
  void readBody();
  void onBody(boost::beast::error_code ec);
  std::shared_ptr<Request> makeRequest(bool body_failed);
  void dispatch(bool body_failed);
  void write(Request& req);
  void answerAndClose(unsigned status, std::string_view text);
  void lingeringClose();
  void drain();
  void releaseBody();
  void close();

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::string head_;  // the response head being sent
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  Server::Impl* impl_;
  std::string remote_;
  std::list<std::weak_ptr<Session>>::iterator selfIt_;
  std::unique_ptr<std::array<char, 8192>> scratch_;
  Clock::time_point readDeadline_;  // of the request being read: its first byte + readTimeout
  std::int64_t reserved_ = 0;       // body bytes of this request counted against the server's budget
  std::size_t drained_ = 0;
  bool keepAlive_ = true;
  bool idle_ = false;
  bool closed_ = false;
};

}  // namespace platform::http::internal
