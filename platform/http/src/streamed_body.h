#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/multipart/multipart.h"

namespace platform::http::internal {

// Bytes of a body as its connection read them. The room is left unset before the read fills it: a
// string would be zeroed first, one more pass over every byte of a large upload.
struct Piece {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
  static Piece Room(std::size_t n) { return Piece{std::make_unique_for_overwrite<char[]>(n), n}; }
  std::string_view View() const { return {bytes.get(), size}; }
};

// A request body that its handler reads while it arrives. The connection's I/O thread pushes the pieces
// it reads (Push, End, Fail); the handler's thread takes them and parses the multipart form over them.
// The queue between the two is bounded: once it holds kMaxQueued bytes the connection stops reading,
// so TCP's flow control holds the client, until the handler has taken some.
class StreamedBody {
 public:
  static constexpr std::size_t kMaxQueued = std::size_t{256} * 1024;
  // The server's body budget: reserve waits until the bytes fit or the deadline passes.
  struct Budget {
    std::function<bool(std::int64_t, const base::Context&)> reserve;
    std::function<void(std::int64_t)> release;
  };

  StreamedBody(std::optional<std::uint64_t> content_length, std::string_view content_type, std::int64_t body_limit,
               Budget budget);
  ~StreamedBody();
  StreamedBody(const StreamedBody&) = delete;
  StreamedBody& operator=(const StreamedBody&) = delete;

  // --- the connection's I/O thread ---
  // False when the queue is full: no more reads until the resume function runs.
  bool Push(Piece piece);
  void End();
  // The body could not be read (cut off, too slow, over the limit): the handler's next take fails.
  void Fail();
  // Runs on the handler's thread once the queue has room again after Push said it was full.
  void SetResume(std::function<void()> resume);
  // The handler has returned: what still arrives is dropped, and what it held goes back to the budget.
  void Abandon();
  bool Abandoned() const;

  // --- the handler's thread ---
  // Finds the part of the multipart form named `field` that carries a filename, collecting the plain
  // fields before it. nullopt when the body has no such part, or its first such part has an empty
  // filename (what a form sends when no file was chosen).
  struct FileHead {
    std::string filename;
    std::string content_type;
  };
  base::Result<std::optional<FileHead>> FindFile(std::string_view field);
  // Up to `max` more bytes of the file's content; "" once the part has ended. The view lasts until the
  // next call.
  base::Result<std::string_view> FileData(std::size_t max);
  // Reads the body to its end, collecting the fields after the file.
  base::Error ReadRest();
  // The most the file's content can be: the declared length less the bytes before the content and the
  // close delimiter, or the body limit when no length was declared.
  std::int64_t MaxFileSize() const { return maxFileSize_; }
  // The plain fields seen so far, in order.
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }
  // Counts n more bytes held for the body against the server's budget, waiting while it is spent.
  base::Error Hold(std::int64_t n, const base::Context& ctx);
  void Release(std::int64_t n);
  bool Multipart() const { return !boundary_.empty(); }

 private:
  class Parse;
  base::Result<Piece> take();
  base::Error feedOne();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Piece> queue_;
  std::size_t queued_ = 0;
  bool ended_ = false;
  bool failed_ = false;
  bool abandoned_ = false;
  bool paused_ = false;
  std::function<void()> resume_;

  // Handler's thread only.
  std::optional<std::uint64_t> contentLength_;
  std::int64_t bodyLimit_;
  Budget budget_;
  std::int64_t held_ = 0;  // guarded by mu_ (released from the sender threads too)
  std::string boundary_;
  std::unique_ptr<multipart::StreamParser> parser_;
  std::unique_ptr<Parse> parse_;
  Piece current_;  // the piece fed to the parser last
  std::uint64_t fed_ = 0;
  bool bodyDone_ = false;
  std::int64_t maxFileSize_ = 0;
  std::vector<std::pair<std::string, std::string>> fields_;
  base::Error error_;
};

// The text of a body that could not be read, as the framework answers it.
inline constexpr std::string_view kBodyReadFailed = "Read from request Body failed";

}  // namespace platform::http::internal
