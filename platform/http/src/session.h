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
#include "streamed_body.h"

namespace platform::http::internal {

class StreamedBody;

// A request body held whole as it arrives. Unlike Beast's string body it does not reserve the declared
// length up front: a connection that declares a large body and sends little holds little.
struct HeldBody {
  using value_type = std::string;
  static std::uint64_t size(const value_type& body) { return body.size(); }
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      std::size_t n = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// A streamed request on its connection, from its head until its answer is written and its body has
// been read.
struct StreamedRequest {
  std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> parser;
  std::shared_ptr<StreamedBody> body;
  std::shared_ptr<Request> request;
  const Route* route = nullptr;
  Piece piece;  // being read into
  bool reading = false;
  bool paused = false;  // the handler's queue is full
  bool dispatched = false;
  bool done = false;      // the body has ended
  bool failed = false;    // past the body limit: the handler answers, then the connection closes
  bool answered = false;  // the answer has been written
};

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
  // A route that streams its body: the handler runs once the first bytes are in and reads the rest
  // as it arrives (StreamedBody); an answer before the body's end is followed by reading and dropping
  // the rest.
  void startStream(const Route* route);
  void readChunk();
  void onChunk(boost::beast::error_code ec);
  void resumeStream();
  bool dispatchStream();  // false: refused (queue full), answered and closing
  void endStream();
  std::shared_ptr<Request> makeRequest(bool body_failed, std::shared_ptr<StreamedBody> streamed = nullptr);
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
  std::optional<boost::beast::http::request_parser<HeldBody>> parser_;
  std::optional<StreamedRequest> stream_body_;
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
