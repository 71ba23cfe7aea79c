#include "streamed_body.h"

#include <algorithm>
#include <functional>

#include "platform/base/text.h"

namespace platform::http::internal {

namespace {
// The plain fields of a streamed form are held whole; together they stay within what a whole body
// was allowed by default.
constexpr std::size_t kMaxFieldBytes = 8388608;
}  // namespace

// What the multipart parser finds, kept for the handler's pulls: the fields, and the file's bytes of
// the piece fed last.
class StreamedBody::Parse : public multipart::StreamParser::Handler {
 public:
  enum class Mode { kNone, kField, kFile, kSkip };

  explicit Parse(StreamedBody& body) : body_(body) {}

  std::string field;  // the file's field name, once FindFile asked for it
  bool seeking = false;
  std::optional<FileHead> file;
  bool noFile = false;  // the file's part came with an empty filename
  bool fileStarted = false;
  bool fileEnded = false;
  // File bytes not yet handed out, in order: views of the piece fed last where they lie in it, copies
  // (in `copies`, whose elements stay where they are) of the few the parser held over from a piece
  // before.
  std::vector<std::string_view> pending;
  std::size_t pendingAt = 0;
  std::deque<std::string> copies;
  std::size_t fileBytesThisFeed = 0;
  std::size_t fieldBytes = 0;
  Mode mode = Mode::kNone;

  base::Error OnPart(const multipart::Part& p) override {
    const bool fileLike = p.filename.has_value() && !p.filename->empty();
    if (seeking && !fileStarted && !noFile && p.name == field && p.filename.has_value()) {
      if (p.filename->empty()) {
        noFile = true;
      } else {
        fileStarted = true;
        file = FileHead{std::string(*p.filename), std::string(p.content_type)};
        mode = Mode::kFile;
        return {};
      }
    }
    if (fileLike) {
      mode = Mode::kSkip;  // another file: not bound, not held
      return {};
    }
    mode = Mode::kField;
    body_.fields_.emplace_back(std::string(p.name), std::string());
    return {};
  }
  base::Error OnData(std::string_view d) override {
    switch (mode) {
      case Mode::kFile: {
        const std::string_view piece = body_.current_.View();
        const std::less_equal<const char*> le;
        const bool inPiece = le(piece.data(), d.data()) && le(d.data() + d.size(), piece.data() + piece.size());
        if (inPiece) {
          pending.push_back(d);
        } else {
          pending.emplace_back(copies.emplace_back(d));
        }
        fileBytesThisFeed += d.size();
        return {};
      }
      case Mode::kField:
        fieldBytes += d.size();
        if (fieldBytes > kMaxFieldBytes) return base::Error::Plain(std::string(kBodyReadFailed));
        body_.fields_.back().second.append(d);
        return {};
      default: return {};
    }
  }
  std::size_t pendingBytes() const {
    std::size_t n = 0;
    for (std::size_t i = pendingAt; i < pending.size(); ++i) n += pending[i].size();
    return n;
  }
  // Drops what was not handed out; the views of the piece fed last go with it.
  void dropPending() {
    pending.clear();
    pendingAt = 0;
    copies.clear();
  }

  base::Error OnPartEnd() override {
    if (mode == Mode::kFile) fileEnded = true;
    mode = Mode::kNone;
    return {};
  }

 private:
  StreamedBody& body_;
};

StreamedBody::StreamedBody(std::optional<std::uint64_t> content_length, std::string_view content_type,
                           std::int64_t body_limit, Budget budget)
    : contentLength_(content_length), bodyLimit_(body_limit), budget_(std::move(budget)) {
  if (auto boundary = multipart::BoundaryOf(content_type); boundary.ok()) {
    boundary_ = std::move(*boundary);
    parser_ = std::make_unique<multipart::StreamParser>(boundary_);
  }
  parse_ = std::make_unique<Parse>(*this);
}

StreamedBody::~StreamedBody() {
  if (held_ > 0 && budget_.release) budget_.release(held_);
}

bool StreamedBody::Push(Piece piece) {
  std::lock_guard lock(mu_);
  if (abandoned_ || piece.size == 0) return true;
  queued_ += piece.size;
  queue_.push_back(std::move(piece));
  cv_.notify_one();
  if (queued_ >= kMaxQueued) {
    paused_ = true;
    return false;
  }
  return true;
}

void StreamedBody::End() {
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_one();
}

void StreamedBody::Fail() {
  std::lock_guard lock(mu_);
  failed_ = true;
  cv_.notify_one();
}

void StreamedBody::SetResume(std::function<void()> resume) {
  std::lock_guard lock(mu_);
  resume_ = std::move(resume);
}

void StreamedBody::Abandon() {
  std::function<void()> resume;
  std::int64_t held = 0;
  {
    std::lock_guard lock(mu_);
    abandoned_ = true;
    queue_.clear();
    queued_ = 0;
    held = std::exchange(held_, 0);
    if (paused_) {
      paused_ = false;
      resume = resume_;
    }
  }
  if (held > 0 && budget_.release) budget_.release(held);
  if (resume) resume();
}

bool StreamedBody::Abandoned() const {
  std::lock_guard lock(mu_);
  return abandoned_;
}

base::Result<Piece> StreamedBody::take() {
  std::function<void()> resume;
  Piece piece;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty() || ended_ || failed_; });
    if (queue_.empty()) {
      if (failed_) return base::Error::Plain(std::string(kBodyReadFailed));
      return Piece();
    }
    piece = std::move(queue_.front());
    queue_.pop_front();
    queued_ -= piece.size;
    if (paused_ && queued_ <= kMaxQueued / 2) {
      paused_ = false;
      resume = resume_;
    }
  }
  if (resume) resume();
  return piece;
}

base::Error StreamedBody::feedOne() {
  if (error_) return error_;
  if (parser_ == nullptr) return error_ = base::Error::New("request body is not a multipart form");
  auto piece = take();
  if (!piece) return error_ = piece.error();
  if (piece->size == 0) {
    bodyDone_ = true;
    if (auto e = parser_->Finish(*parse_)) return error_ = e;
    return {};
  }
  fed_ += piece->size;
  // Kept while the handler takes the file's bytes of it, which are views of it.
  current_ = std::move(*piece);
  if (auto e = parser_->Feed(current_.View(), *parse_)) return error_ = e;
  return {};
}

base::Result<std::optional<StreamedBody::FileHead>> StreamedBody::FindFile(std::string_view field) {
  Parse& p = *parse_;
  p.field = std::string(field);
  p.seeking = true;
  while (!p.fileStarted && !p.noFile && !bodyDone_) {
    p.fileBytesThisFeed = 0;
    if (auto e = feedOne()) return e;
    if (p.fileStarted) {
      if (p.fileEnded) {
        maxFileSize_ = static_cast<std::int64_t>(p.pendingBytes());
      } else {
        // The bytes the parser has gone through before the content began; those it holds may be
        // content or the start of a delimiter.
        const std::uint64_t before = fed_ - p.fileBytesThisFeed - parser_->Buffered();
        const std::uint64_t close = boundary_.size() + 6;  // CRLF "--" boundary "--"
        if (contentLength_) {
          maxFileSize_ = static_cast<std::int64_t>(*contentLength_ > before + close ? *contentLength_ - before - close
                                                                                    : p.pendingBytes());
        } else {
          maxFileSize_ = bodyLimit_;
        }
        maxFileSize_ = std::max<std::int64_t>(maxFileSize_, static_cast<std::int64_t>(p.pendingBytes()));
      }
    }
  }
  if (!p.fileStarted) return std::optional<FileHead>();
  return p.file;
}

base::Result<std::string_view> StreamedBody::FileData(std::size_t max) {
  Parse& p = *parse_;
  if (!p.fileStarted) return std::string_view();
  while (p.pendingAt == p.pending.size()) {
    p.dropPending();
    if (p.fileEnded) return std::string_view();
    if (auto e = feedOne()) return e;
    if (bodyDone_ && p.pending.empty() && !p.fileEnded) return std::string_view();
  }
  std::string_view& next = p.pending[p.pendingAt];
  const std::size_t k = std::min(max, next.size());
  const std::string_view out = next.substr(0, k);
  next.remove_prefix(k);
  if (next.empty()) ++p.pendingAt;
  return out;
}

base::Error StreamedBody::ReadRest() {
  Parse& p = *parse_;
  while (!bodyDone_) {
    if (auto e = feedOne()) return e;
    // File bytes not read by the handler are dropped.
    p.dropPending();
  }
  return error_;
}

base::Error StreamedBody::Hold(std::int64_t n, const base::Context& ctx) {
  if (n <= 0) return {};
  if (budget_.reserve && !budget_.reserve(n, ctx)) {
    return base::Error::New("no room in server.maxInflightBodyBytes for the upload's bytes before its deadline");
  }
  std::lock_guard lock(mu_);
  held_ += n;
  return {};
}

void StreamedBody::Release(std::int64_t n) {
  {
    std::lock_guard lock(mu_);
    n = std::min(n, held_);
    held_ -= n;
  }
  if (n > 0 && budget_.release) budget_.release(n);
}

}  // namespace platform::http::internal
