#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/record/record.h"

namespace platform::http {

namespace internal {
class StreamedBody;
}

// An uploaded file of a multipart request. The content is a view into the request body buffer, which
// the handle keeps alive, so binding copies nothing.
class UploadFile {
 public:
  UploadFile() = default;
  UploadFile(std::string_view filename, std::string content_type, std::shared_ptr<const std::string> owner,
             std::string_view content);
  // A file of a route that streams its body: its content is read as it arrives (below).
  UploadFile(std::string_view filename, std::string content_type, std::shared_ptr<internal::StreamedBody> body);

  // The file name as the client sent it, reduced to its last path element.
  const std::string& Filename() const { return filename_; }
  // The part's Content-Type header as sent, "" when none.
  const std::string& ContentType() const { return content_type_; }
  std::int64_t Size() const { return static_cast<std::int64_t>(content_.size()); }
  std::string_view Content() const { return content_; }

  // A readable, seekable stream over the content; each handle has its own position.
  class Reader {
   public:
    explicit Reader(std::string_view data) : data_(data) {}
    // Up to n bytes into out; 0 at the end.
    std::size_t Read(char* out, std::size_t n);
    enum class Whence { kSet, kCurrent, kEnd };
    // The new position, or -1 for a position before the start.
    std::int64_t Seek(std::int64_t offset, Whence whence);
    std::int64_t Position() const { return static_cast<std::int64_t>(pos_); }

   private:
    std::string_view data_;
    std::size_t pos_ = 0;
  };
  Reader Open() const { return Reader(content_); }

  // The content arrives with the body (a route that streams it): Size, Content and Open then stand
  // for nothing, and the content is read once, front to back, by Next. Not thread-safe: one reader,
  // the handler's thread; Hold and Release may be called from any thread.
  bool Streamed() const { return body_ != nullptr; }
  // Up to `max` more bytes of the content as they arrive; "" once it has ended. The view lasts until
  // the next call. An error when the body cannot be read (cut off, idle for server.bodyIdleTimeout,
  // past server.clientMaxBodySize: IsBodyReadFailure) or is not a well-formed form.
  base::Result<std::string_view> Next(std::size_t max) const;
  // The most the content can be, known once its part has begun: the declared Content-Length less the
  // bytes before the content and the close delimiter; server.clientMaxBodySize without a length.
  std::int64_t MaxSize() const;
  // Reads the rest of the body after the content, so that the fields after the file are seen by
  // Request::Params (a token sent after the file); the content not yet read is dropped.
  base::Error ReadRest() const;
  // Counts n more bytes held for this request against server.maxInflightBodyBytes, waiting while the
  // budget is spent (until the context's deadline); what is still held goes back when the handler
  // returns.
  base::Error Hold(std::int64_t n, const base::Context& ctx) const;
  void Release(std::int64_t n) const;

 private:
  std::string filename_;
  std::string content_type_;
  std::shared_ptr<const std::string> owner_;
  std::string_view content_;
  std::shared_ptr<internal::StreamedBody> body_;
};

// Whether an error is a body that could not be read ("Read from request Body failed"); the framework
// answers it with 500 when a handler throws BodyReadError.
bool IsBodyReadFailure(const base::Error& e);

}  // namespace platform::http

namespace platform::record {
template <>
struct Codec<http::UploadFile> {
  static Json Encode(const http::UploadFile& f) { return Json{{"filename", f.Filename()}, {"size", f.Size()}}; }
  static base::Error Decode(const Json&, http::UploadFile&, std::string_view path) {
    return base::Error::New(std::string(path) + ": a file can only come from a multipart upload");
  }
  static Json Schema() { return {{"type", "string"}, {"format", "binary"}}; }
};
}  // namespace platform::record
