/*
 * Gives handlers one view of an uploaded file, whether its request body was held whole or is still
 * arriving. uploadedFile picks the form: a streamed file shares the StreamedBody and forwards to
 * it, so its calls may block on the network, while a held file shares the body buffer its content
 * points into. Reader is a seekable cursor over bytes already in memory.
 */
#include "platform/http/upload_file.h"

#include <strings.h>
#include <algorithm>
#include <cstring>

#include "platform/http/controller.h"
#include "platform/multipart/multipart.h"
#include "streamed_body.h"

namespace platform::http {

namespace {
// Browsers on some systems send the whole client-side path; only the last element names the file,
// and a path must never reach code that may build keys or paths from it.
std::string baseName(std::string_view name) {
  // With no separator the name is kept whole; "C:\docs\a.txt" becomes "a.txt", and a name ending
  // in a separator becomes empty.
  auto pos = name.find_last_of("/\\");
  return std::string(pos == std::string_view::npos ? name : name.substr(pos + 1));
}
}  // namespace

UploadFile::UploadFile(std::string_view filename, std::string content_type, std::shared_ptr<const std::string> owner,
                       std::string_view content)
    : filename_(baseName(filename)),
      content_type_(std::move(content_type)),
      owner_(std::move(owner)),
      content_(content) {}

UploadFile::UploadFile(std::string_view filename, std::string content_type,
                       std::shared_ptr<internal::StreamedBody> body)
    : filename_(baseName(filename)), content_type_(std::move(content_type)), body_(std::move(body)) {}

base::Result<std::string_view> UploadFile::Next(std::size_t max) const {
  if (!body_) return base::Error::New("the file is not streamed");
  // One call returns bytes from a single received stretch, so it may give fewer than max: 10
  // pending bytes read with max 4 come as 4, 4 and 2. Loop until the view is empty, with max above
  // 0.
  return body_->FileData(max);
}

std::int64_t UploadFile::MaxSize() const { return body_ ? body_->MaxFileSize() : Size(); }

// Drops file bytes not yet pulled through Next, so read the content first.
base::Error UploadFile::ReadRest() const { return body_ ? body_->ReadRest() : base::Error(); }

base::Error UploadFile::Hold(std::int64_t n, const base::Context& ctx) const {
  return body_ ? body_->Hold(n, ctx) : base::Error();
}

void UploadFile::Release(std::int64_t n) const {
  if (body_) body_->Release(n);
}

// Matches by text, so wrapping or rewording the error on its way here would stop it being
// recognised.
bool IsBodyReadFailure(const base::Error& e) { return e && e.Text() == internal::kBodyReadFailed; }

std::size_t UploadFile::Reader::Read(char* out, std::size_t n) {
  // Seek caps pos_ at the data's size, so this subtraction cannot wrap.
  std::size_t k = std::min(n, data_.size() - pos_);
  if (k > 0) std::memcpy(out, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

std::int64_t UploadFile::Reader::Seek(std::int64_t offset, Whence whence) {
  std::int64_t base = whence == Whence::kSet       ? 0
                      : whence == Whence::kCurrent ? static_cast<std::int64_t>(pos_)
                                                   : static_cast<std::int64_t>(data_.size());
  std::int64_t target = base + offset;
  // Rejected before pos_ changes, so a failed seek leaves the position alone.
  if (target < 0) return -1;
  // Past the end is allowed, as with files; reads there return nothing.
  pos_ = std::min(static_cast<std::size_t>(target), data_.size());
  return target;
}

namespace detail {

const record::Json* findParam(const record::Json& params, std::string_view name) {
  auto it = params.find(std::string(name));
  if (it != params.end()) return &*it;
  for (auto i = params.begin(); i != params.end(); ++i) {
    // The sizes must match first, since strncasecmp compares only name.size() characters and "id"
    // would otherwise match "idx".
    if (i.key().size() == name.size() && ::strncasecmp(i.key().data(), name.data(), name.size()) == 0) return &*i;
  }
  return nullptr;
}

base::Result<std::optional<UploadFile>> uploadedFile(Request& r, std::string_view field) {
  if (const auto& body = r.StreamedBodyOf()) {
    // Reads only as far as the file's start; fields sent after the file appear once ReadRest has
    // run.
    auto head = body->FindFile(field);
    if (!head) return head.error();
    if (!*head) return std::optional<UploadFile>();
    return std::optional<UploadFile>(UploadFile((*head)->filename, std::move((*head)->content_type), body));
  }
  auto form = r.MultipartForm();
  if (!form) return form.error();
  if (*form == nullptr) return std::optional<UploadFile>();
  const multipart::Part* part = (*form)->File(field);
  // An empty file name is what a form sends when no file was chosen: no upload.
  if (part == nullptr || part->filename->empty()) return std::optional<UploadFile>();
  return std::optional<UploadFile>(
      UploadFile(*part->filename, std::string(part->content_type), r.BodyBuffer(), part->data));
}

}  // namespace detail

}  // namespace platform::http
