#include "session.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <limits>

#include "internal.h"
#include "platform/base/text.h"
#include "platform/metrics/metrics.h"
#include "platform/multipart/multipart.h"
#include "response_head.h"
#include "streamed_body.h"

namespace platform::http::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string toStd(beast::string_view s) { return std::string(s.data(), s.size()); }

// A request's framing that the parser lets through but that must not be served (request smuggling,
// ambiguous hosts): true when the request is to be refused with 400 and the connection closed.
template <class Message>
bool badFraming(const Message& msg) {
  int hosts = 0;
  std::string codings;
  for (const auto& f : msg) {
    if (f.name() == bhttp::field::host) ++hosts;
    if (f.name() == bhttp::field::transfer_encoding) {
      if (!codings.empty()) codings += ',';
      codings.append(f.value().data(), f.value().size());
    }
  }
  if (hosts > 1 || (hosts == 0 && msg.version() >= 11)) return true;
  if (codings.empty()) return false;
  // A body framed by anything but chunked as the last coding has no knowable end.
  if (msg.version() < 11) return true;
  std::string_view last = codings;
  if (auto comma = last.rfind(','); comma != std::string_view::npos) last.remove_prefix(comma + 1);
  return !base::EqualsIgnoreCase(base::TrimOws(last), "chunked");
}

// The origin form of a target: "http://host:port/p?q" is routed as "/p?q".
std::string originForm(std::string target) {
  auto scheme = target.find("://");
  if (target.empty() || target.front() == '/' || scheme == std::string::npos ||
      !(base::EqualsIgnoreCase(target.substr(0, scheme), "http") ||
        base::EqualsIgnoreCase(target.substr(0, scheme), "https"))) {
    return target;
  }
  auto path = target.find_first_of("/?", scheme + 3);
  if (path == std::string::npos) return "/";
  std::string out = target.substr(path);
  if (out.front() == '?') out.insert(out.begin(), '/');
  return out;
}

}  // namespace

Session::Session(tcp::socket socket, Server::Impl* impl) : stream_(std::move(socket)), impl_(impl) {
  beast::error_code ec;
  auto ep = stream_.socket().remote_endpoint(ec);
  if (!ec) remote_ = ep.address().to_string();
}

Session::~Session() { releaseBody(); }

void Session::Start(std::list<std::weak_ptr<Session>>::iterator self_it) {
  selfIt_ = self_it;
  readRequest();
}

void Session::CloseIfIdle() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    // Bytes already waiting are a request the client sent before the drain began: not idle.
    beast::error_code ec;
    if (self->idle_ && self->stream_.socket().available(ec) == 0) self->close();
  });
}

void Session::ForceClose() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
}

void Session::Reject(unsigned status, std::string_view text) {
  asio::post(stream_.get_executor(), [self = shared_from_this(), status, text = std::string(text)] {
    if (!self->closed_) self->answerAndClose(status, text);
  });
}

// Between requests the connection is idle: bounded by idleTimeout until the next request's first byte,
// which starts that request's readTimeout.
void Session::readRequest() {
  if (impl_->stopping) return close();
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(impl_->opts.max_header_size));
  // Checked against the declared length once the header is in. (With this Beast version an empty
  // optional here did not lift the limit: every body was refused.)
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  if (buffer_.size() > 0) return readHead();  // a pipelined request is already here
  idle_ = true;
  if (buffer_.capacity() > 8192) buffer_.shrink_to_fit();  // idle connections hold little
  stream_.expires_after(impl_->opts.idle_timeout);
  stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    self->onFirstBytes(ec, n);
  });
}

void Session::onFirstBytes(beast::error_code ec, std::size_t n) {
  idle_ = false;
  if (ec) return close();
  buffer_.commit(n);
  readHead();
}

void Session::readHead() {
  idle_ = false;
  readDeadline_ = Clock::now() + impl_->opts.read_timeout;
  stream_.expires_at(readDeadline_);
  bhttp::async_read_header(stream_, buffer_, *parser_,
                           [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHead(ec); });
}

void Session::onHead(beast::error_code ec) {
  if (ec) {
    if (ec == bhttp::error::header_limit) return answerAndClose(431, "Request Header Fields Too Large");
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
        ec == bhttp::error::partial_message) {
      return close();
    }
    return answerAndClose(400, "Bad Request");
  }
  if (badFraming(parser_->get())) return answerAndClose(400, "Bad Request");
  auto limit = static_cast<std::uint64_t>(std::max<std::int64_t>(0, impl_->opts.client_max_body_size));
  // The body counts against the budget as it arrives (onBody), never by its declared length.
  if (auto len = parser_->content_length(); len && *len > limit) return dispatch(true);
  parser_->body_limit(limit);
  // Only a multipart form streams: any other body of such a route is held whole, as its parameters
  // (a JSON or urlencoded body) are read from it whole.
  if (!parser_->is_done() && impl_->dispatcher->HasStreamedRoutes() &&
      multipart::BoundaryOf(toStd(parser_->get()[bhttp::field::content_type])).ok()) {
    auto probe = makeRequest(false);
    const Route* route = impl_->dispatcher->Match(*probe);
    if (route != nullptr && route->stream_body) return startStream(route);
  }
  auto expect = parser_->get()[bhttp::field::expect];
  if (!parser_->is_done() && beast::iequals(expect, "100-continue")) {
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_after(impl_->opts.write_timeout);
    asio::async_write(stream_, asio::buffer(kContinue, sizeof(kContinue) - 1),
                      [self = shared_from_this()](beast::error_code wec, std::size_t) {
                        if (wec) return self->close();
                        self->stream_.expires_at(self->readDeadline_);
                        self->readBody();
                      });
    return;
  }
  readBody();
}

void Session::readBody() {
  if (parser_->is_done()) return dispatch(false);
  // Beast reads into what the buffer has room for: the few hundred bytes left after the head would
  // make a megabyte body two thousand reads. A body read takes up to 64 KiB (a no-op once reserved).
  constexpr std::size_t kBodyRead = 65536;
  const auto len = parser_->content_length();
  buffer_.reserve(len ? static_cast<std::size_t>(std::min<std::uint64_t>(*len, kBodyRead)) : kBodyRead);
  bhttp::async_read_some(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onBody(ec); });
}

void Session::onBody(beast::error_code ec) {
  if (!ec) {
    // Counted as it grows, whatever length was declared.
    auto size = static_cast<std::int64_t>(parser_->get().body().size());
    if (size > reserved_) {
      if (!impl_->ReserveBody(size - reserved_)) return answerAndClose(503, "Service Unavailable");
      reserved_ = size;
    }
    return readBody();
  }
  // Over the limit: the client is still there to be told.
  if (ec == bhttp::error::body_limit) return dispatch(true);
  if (ec == beast::error::timeout) {
    // The stream has closed the socket, so nobody can be told; the server span still records it.
    impl_->dispatcher->RecordReadTimeout(makeRequest(true));
    return close();
  }
  if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
      ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream) {
    return close();
  }
  answerAndClose(400, "Bad Request");  // a malformed chunk size or chunk framing
}

void Session::startStream(const Route* route) {
  StreamedRequest& st = stream_body_.emplace();
  auto& msg = parser_->get();
  const bool expectContinue = beast::iequals(msg[bhttp::field::expect], "100-continue");
  keepAlive_ = msg.keep_alive() && !impl_->stopping;
  std::optional<std::uint64_t> len;
  if (auto l = parser_->content_length()) len = *l;
  Server::Impl* impl = impl_;
  StreamedBody::Budget budget{
      [impl](std::int64_t n, const base::Context& ctx) { return impl->WaitReserveBody(n, ctx); },
      [impl](std::int64_t n) { impl->ReleaseBody(n); }};
  st.body = std::make_shared<StreamedBody>(len, toStd(msg[bhttp::field::content_type]),
                                           impl_->opts.client_max_body_size, std::move(budget));
  st.request = makeRequest(false, st.body);
  st.route = route;
  st.parser.emplace(std::move(*parser_));
  parser_.reset();
  st.parser->body_limit(static_cast<std::uint64_t>(std::max<std::int64_t>(0, impl_->opts.client_max_body_size)));
  // The handler takes bytes on its own thread; once it has made room, the reading goes on here.
  st.body->SetResume([weak = weak_from_this(), ex = stream_.get_executor()] {
    asio::post(ex, [weak] {
      if (auto self = weak.lock()) self->resumeStream();
    });
  });
  if (expectContinue) {
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_after(impl_->opts.write_timeout);
    asio::async_write(stream_, asio::buffer(kContinue, sizeof(kContinue) - 1),
                      [self = shared_from_this()](beast::error_code wec, std::size_t) {
                        if (wec) return self->close();
                        self->readChunk();
                      });
    return;
  }
  readChunk();
}

void Session::readChunk() {
  if (closed_ || !stream_body_) return;
  StreamedRequest& st = *stream_body_;
  constexpr std::size_t kPiece = 65536;
  // Beast reads into what the buffer has room for: the few bytes left after the head would make a
  // piece of a few KiB and a hand-off to the handler for each.
  buffer_.reserve(kPiece);
  if (!st.piece.bytes) st.piece = internal::Piece::Room(kPiece);
  st.piece.size = kPiece;
  auto& body = st.parser->get().body();
  body.data = st.piece.bytes.get();
  body.size = st.piece.size;
  body.more = true;
  st.reading = true;
  stream_.expires_after(impl_->opts.body_idle_timeout);
  bhttp::async_read_some(stream_, buffer_, *st.parser,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onChunk(ec); });
}

void Session::onChunk(beast::error_code ec) {
  if (closed_ || !stream_body_) return;
  StreamedRequest& st = *stream_body_;
  st.reading = false;
  if (ec == bhttp::error::need_buffer) ec = {};
  const std::size_t got = st.piece.size - st.parser->get().body().size;
  if (ec) {
    if (ec == bhttp::error::body_limit) {
      // Past the limit: the client is still there to be told (by the handler, once it sees the failure).
      st.failed = true;
      st.body->Fail();
      if (!st.dispatched) dispatchStream();
      return;
    }
    if (ec == beast::error::timeout && !st.dispatched) impl_->dispatcher->RecordReadTimeout(st.request);
    // Cut off, idle too long or malformed: nobody to answer; a handler reading the body fails.
    return close();
  }
  if (got > 0) {
    st.piece.size = got;
    if (!st.body->Push(std::move(st.piece))) st.paused = true;
    st.piece = internal::Piece();
  }
  if (st.parser->is_done()) {
    st.done = true;
    st.body->End();
    if (!st.dispatched && !dispatchStream()) return;
    if (st.answered) endStream();
    return;
  }
  if (got > 0 && !st.dispatched && !dispatchStream()) return;
  if (!st.paused) readChunk();
}

void Session::resumeStream() {
  if (closed_ || !stream_body_) return;
  StreamedRequest& st = *stream_body_;
  if (!st.paused || st.reading || st.done) return;
  st.paused = false;
  readChunk();
}

// The streamed request's handler starts: like dispatch, without waiting for the body.
bool Session::dispatchStream() {
  StreamedRequest& st = *stream_body_;
  st.dispatched = true;
  static const auto queued = metrics::GaugeOf("http_handler_queue_depth", "Requests waiting for a handler thread.");
  const bool observe = impl_->opts.observe;
  if (observe) queued.Inc();
  WorkerPool::Job job;
  job.run = [self = shared_from_this(), req = st.request, route = st.route, body = st.body, observe] {
    if (observe) queued.Dec();
    tServerThread = self->impl_;
    self->impl_->dispatcher->Run(req, route);
    // What the handler held goes back; bytes still arriving are dropped.
    body->Abandon();
    asio::post(self->stream_.get_executor(), [self, req] { self->write(*req); });
  };
  job.reject = [self = shared_from_this(), observe] {
    if (observe) queued.Dec();
    self->Reject(503, "Service Unavailable");
  };
  if (!impl_->pool->TryPost(std::move(job))) {
    if (observe) queued.Dec();
    answerAndClose(503, "Service Unavailable");
    return false;
  }
  return true;
}

// The streamed request is over (answered, body read): the connection goes on as after any request.
void Session::endStream() {
  stream_body_.reset();
  if (!keepAlive_) return lingeringClose();
  readRequest();
}

std::shared_ptr<Request> Session::makeRequest(bool body_failed, std::shared_ptr<StreamedBody> streamed) {
  auto& msg = parser_->get();
  Request::Init init;
  init.streamed = std::move(streamed);
  init.method = toStd(msg.method_string());
  init.target = originForm(toStd(msg.target()));
  init.version = static_cast<int>(msg.version());
  for (const auto& f : msg) init.headers.Add(toStd(f.name_string()), toStd(f.value()));
  if (!body_failed && !init.streamed) init.body = std::make_shared<std::string>(std::move(msg.body()));
  init.body_failed = body_failed;
  init.remote_address = remote_;
  return std::make_shared<Request>(std::move(init));
}

void Session::dispatch(bool body_failed) {
  keepAlive_ = !body_failed && parser_->get().keep_alive() && !impl_->stopping;
  auto req = makeRequest(body_failed);
  parser_.reset();
  stream_.expires_never();  // the handler's time is not the client's

  const Route* route = impl_->dispatcher->Match(*req);
  // Unmatched requests and routes that never block are answered here; global middleware must
  // therefore not block either.
  if (route == nullptr || route->non_blocking) {
    impl_->dispatcher->Run(req, route);
    return write(*req);
  }
  // Complete requests waiting for a handler thread; a job leaves the queue by running or by rejection.
  static const auto queued = metrics::GaugeOf("http_handler_queue_depth", "Requests waiting for a handler thread.");
  const bool observe = impl_->opts.observe;
  if (observe) queued.Inc();
  WorkerPool::Job job;
  job.run = [self = shared_from_this(), req, route, observe] {
    if (observe) queued.Dec();
    tServerThread = self->impl_;
    self->impl_->dispatcher->Run(req, route);
    asio::post(self->stream_.get_executor(), [self, req] { self->write(*req); });
  };
  job.reject = [self = shared_from_this(), observe] {
    if (observe) queued.Dec();
    self->Reject(503, "Service Unavailable");
  };
  if (!impl_->pool->TryPost(std::move(job))) {
    if (observe) {
      queued.Dec();
      static const auto refused = metrics::CounterOf("http_requests_refused_total",
                                                     "Requests answered 503 at once, the handler queue being full.");
      refused.Inc();
    }
    answerAndClose(503, "Service Unavailable");
  }
}

// The response head is written by hand into one buffer that the session keeps, and sent with the
// body in one gathered write: Beast's serializer and header container cost more per response than
// the whole route, and the body is not copied.
void Session::write(Request& req) {
  if (closed_) return;
  Response& r = req.GetResponse();
  if (impl_->stopping) keepAlive_ = false;
  // Answered before the body's end: the rest is read and dropped, and the connection closes then.
  if (stream_body_ && !stream_body_->done) keepAlive_ = false;
  HeadInput in;
  in.version = req.Version();
  in.status = r.Status() == 0 ? 200 : r.Status();
  in.head_request = req.Method() == "HEAD";
  in.keep_alive = keepAlive_;
  in.server_name = impl_->opts.name;
  in.headers = &r.Header();
  in.body_size = r.Buffer().size();
  const bool with_body = WriteResponseHead(head_, in);
  std::string_view sent = with_body ? std::string_view(r.Buffer()) : std::string_view();
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::buffer(sent.data(), sent.size())};
  stream_.expires_after(impl_->opts.write_timeout);
  asio::async_write(stream_, buffers,
                    [self = shared_from_this(), keep = req.shared_from_this()](beast::error_code ec, std::size_t) {
                      self->releaseBody();
                      // A large head (many cookies, say) is not kept for the connection's lifetime.
                      if (self->head_.capacity() > 4096) std::string().swap(self->head_);
                      if (ec) return self->close();
                      if (self->stream_body_) {
                        StreamedRequest& st = *self->stream_body_;
                        st.answered = true;
                        if (st.failed) {
                          self->stream_body_.reset();
                          return self->lingeringClose();
                        }
                        if (!st.done) {
                          // Read and drop the rest (the handler has let go of the body) so the client,
                          // still sending, sees the answer.
                          if (st.paused && !st.reading) {
                            st.paused = false;
                            self->readChunk();
                          }
                          return;
                        }
                        return self->endStream();
                      }
                      if (!self->keepAlive_) return self->lingeringClose();
                      self->readRequest();
                    });
}

void Session::answerAndClose(unsigned status, std::string_view text) {
  if (stream_body_) {
    stream_body_->body->Fail();
    // A read of the body in flight owns the parser until it completes: no answer beside it.
    if (stream_body_->reading) return close();
    stream_body_.reset();
  }
  auto res = std::make_shared<bhttp::response<bhttp::string_body>>(static_cast<bhttp::status>(status), 11);
  res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
  if (!impl_->opts.name.empty()) res->set(bhttp::field::server, impl_->opts.name);
  res->body() = std::string(text);
  keepAlive_ = false;
  res->keep_alive(false);
  res->prepare_payload();
  parser_.reset();
  stream_.expires_after(impl_->opts.write_timeout);
  bhttp::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
    self->releaseBody();
    if (ec) return self->close();
    self->lingeringClose();
  });
}

// A response sent before the request body was read in full: half-close and drain what the client
// still sends for a short while, so the client reads the response instead of a connection reset.
void Session::lingeringClose() {
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return close();
  drained_ = 0;
  stream_.expires_after(std::chrono::seconds(2));
  drain();
}

void Session::drain() {
  if (!scratch_) scratch_ = std::make_unique<std::array<char, 8192>>();
  stream_.async_read_some(asio::buffer(*scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    self->drained_ += n;
    if (ec || self->drained_ > (1u << 20)) return self->close();
    self->drain();
  });
}

void Session::releaseBody() {
  if (reserved_ > 0) impl_->ReleaseBody(reserved_);
  reserved_ = 0;
}

void Session::close() {
  if (closed_) return;
  closed_ = true;
  parser_.reset();
  // A handler waiting for bytes gets none. The stream itself stays until the session goes: a read in
  // flight still refers to its parser.
  if (stream_body_ && stream_body_->body) stream_body_->body->Fail();
  releaseBody();
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.close();
  std::lock_guard lock(impl_->sessionsMu);
  impl_->sessions.erase(selfIt_);
}

}  // namespace platform::http::internal
