#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/record/record.h"

namespace platform::multipart {
struct Form;
}

namespace platform::http {

namespace internal {
class StreamedBody;
}

struct Route;
class Request;

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  std::optional<std::string_view> Get(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);  // replaces every field of that name
  void Add(std::string_view name, std::string_view value);
  void Remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Thrown by Request::Body() and the binders when the body could not be read (over the size limit,
// cut off, sent too slowly). The framework answers it with status 500 and the text as a plain body.
class BodyReadError : public std::runtime_error {
 public:
  BodyReadError() : std::runtime_error("Read from request Body failed") {}
};

// The response under construction. The body is a buffer that handlers and middleware write into;
// the framework sends it once the whole chain has returned.
class Response {
 public:
  // 0 until a handler sets one; sent as 200 then.
  int Status() const { return status_; }
  // A status outside 100-999 is a handler's mistake: it is sent as 500.
  void WriteStatus(int status) { status_ = status >= 100 && status <= 999 ? status : 500; }
  Headers& Header() { return headers_; }
  const Headers& Header() const { return headers_; }
  // The media type of Content-Type, lower case, without parameters.
  std::string MediaType() const;

  void Write(std::string_view data) { body_.append(data); }
  const std::string& Buffer() const { return body_; }
  std::string& MutableBuffer() { return body_; }
  bool HasBody() const { return !body_.empty(); }
  void ClearBuffer() { body_.clear(); }

 private:
  int status_ = 0;
  Headers headers_;
  std::string body_;
};

// A header field a route reads or answers with, for the API description.
struct HeaderDoc {
  std::string_view name;
  std::string_view description;
  std::size_t max_length = 0;  // 0: no bound documented
};

// Route metadata taken from a request record (kMeta) or given when a handler is bound by hand.
struct RouteMeta {
  std::string_view path;
  std::string_view method;  // "get", "post", ..., or "all"
  std::string_view tag = {};
  std::string_view summary = {};
  std::string_view description = {};
  // Optional request headers the route reads, and headers some of its answers carry.
  std::span<const HeaderDoc> request_headers = {};
  std::span<const HeaderDoc> response_headers = {};
};

// One request while it runs through the middleware chain. Owned by the framework; middleware and
// handlers get it by reference and must not keep it past the chain's return.
class Request : public std::enable_shared_from_this<Request> {
 public:
  struct Init {
    std::string method;
    std::string target;
    int version = 11;
    Headers headers;
    std::shared_ptr<std::string> body;
    bool body_failed = false;
    std::string remote_address;
    // Set for a route that streams its body: the body arrives while the handler runs.
    std::shared_ptr<internal::StreamedBody> streamed;
  };
  explicit Request(Init init);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  std::string_view Method() const { return method_; }
  std::string_view Target() const { return target_; }
  std::string_view Path() const { return path_; }       // percent-decoded, without the query
  std::string_view RawQuery() const { return query_; }  // after "?", not decoded
  const Headers& Header() const { return headers_; }
  std::string_view RemoteAddress() const { return remote_; }
  int Version() const { return version_; }

  // The whole body. Throws BodyReadError when it could not be read. Empty for a body that streams
  // (Streamed): that one is never held whole, and its handler reads it through its UploadFile.
  std::string_view Body() const;
  bool Streamed() const { return streamed_ != nullptr; }
  // The framework's own handle of a streamed body (null otherwise), for the binders.
  const std::shared_ptr<internal::StreamedBody>& StreamedBodyOf() const { return streamed_; }
  // The route's own time (server.handlerTimeout). A streamed body's chain has no deadline from it, as
  // the body may take longer; its handler bounds what it does after the body with this.
  std::chrono::milliseconds HandlerTimeout() const { return handler_timeout_; }
  // The buffer holding the body, shared with upload handles so files outlive no copy.
  std::shared_ptr<const std::string> BodyBuffer() const;
  bool BodyFailed() const { return body_failed_; }

  // Query parameters (decoded), every value of a name in order; empty when absent.
  std::vector<std::string> QueryValues(std::string_view name) const;
  std::optional<std::string> Query(std::string_view name) const;
  // All query parameters in order, decoded.
  const std::vector<std::pair<std::string, std::string>>& QueryPairs() const;
  // The cookie of that name.
  std::optional<std::string> Cookie(std::string_view name) const;
  // The multipart form of a multipart/form-data body, parsed on first use; nullptr for other
  // bodies and for a streamed one. A malformed body gives the parse error. Throws BodyReadError like
  // Body().
  base::Result<const multipart::Form*> MultipartForm();
  // Parameters of the query, an urlencoded or multipart form (its fields) and a JSON object body,
  // merged in that order (later sources win), for binding request records. For a streamed form: the
  // query and the form's fields read so far.
  base::Result<record::Json> Params();

  // The request context: carries the current span and values; middleware may replace it.
  const base::Context& Context() const { return ctx_; }
  void SetContext(base::Context ctx) { ctx_ = std::move(ctx); }

  Response& GetResponse() { return response_; }
  const Response& GetResponse() const { return response_; }

  // The request's error: set by binding, by the handler's result, or by the framework when the
  // handler failed.
  const base::Error& GetError() const { return error_; }
  void SetError(base::Error error) { error_ = std::move(error); }

  // The handler's response record as JSON (absent when the handler returned none).
  const std::optional<record::Json>& HandlerResponse() const { return handler_response_; }
  void SetHandlerResponse(record::Json json) { handler_response_ = std::move(json); }

  // The matched route, nullptr when none matched.
  const Route* MatchedRoute() const { return route_; }

  // Runs the rest of the middleware chain and the handler.
  void Next();

 private:
  friend class Dispatcher;
  struct ChainState;

  std::string method_, target_, path_, query_, remote_;
  int version_;
  Headers headers_;
  std::shared_ptr<std::string> body_;
  bool body_failed_;
  std::shared_ptr<internal::StreamedBody> streamed_;
  std::chrono::milliseconds handler_timeout_{0};
  base::Context ctx_;
  Response response_;
  base::Error error_;
  std::optional<record::Json> handler_response_;
  const Route* route_ = nullptr;
  std::unique_ptr<ChainState> chain_;
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> query_pairs_;
  std::unique_ptr<multipart::Form> form_;
  bool form_parsed_ = false;
  base::Error form_error_;
};

// The request of a context made by the framework, for code that needs headers deep down (caller
// identity). Empty outside a request.
std::shared_ptr<Request> RequestFromContext(const base::Context& ctx);

}  // namespace platform::http
