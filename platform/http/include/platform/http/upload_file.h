#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/record/record.h"

namespace platform::http {

// An uploaded file of a multipart request. The content is a view into the request body buffer, which
// the handle keeps alive, so binding copies nothing.
class UploadFile {
 public:
  UploadFile() = default;
  UploadFile(std::string_view filename, std::string content_type, std::shared_ptr<const std::string> owner,
             std::string_view content);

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

 private:
  std::string filename_;
  std::string content_type_;
  std::shared_ptr<const std::string> owner_;
  std::string_view content_;
};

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
