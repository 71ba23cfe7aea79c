#pragma once

// Zero-copy multipart/form-data parsing (RFC 7578 over the RFC 2046 framing).
//
// The request body is already in memory; Parse returns views into it. A Form therefore must not outlive
// the body buffer it was parsed from. The only bytes copied are parameter values that had to be decoded
// (a quoted-string with backslash escapes, a percent-encoded filename*); those live in a store owned by
// the Form and shared by its copies, so views stay valid as long as the body and any copy of the Form do.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.h"

namespace platform::multipart {

struct Part {
  // The Content-Disposition name parameter, unquoted.
  std::string_view name;
  // Present when the disposition carries filename= or filename*= (the latter wins). Exactly as the client
  // sent it: directory parts are not stripped, and an empty name (filename="") is still present.
  std::optional<std::string_view> filename;
  // The part's Content-Type header value, "" when the part has none.
  std::string_view content_type;
  // Every header of the part in order, names as sent, values with surrounding whitespace removed.
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  // The content: a view into the body, binary-safe.
  std::string_view data;
};

struct Limits {
  // A body with more parts than this is refused.
  std::size_t max_parts = 1000;
  // Per part: the bytes of its header lines, line ends included, before the empty line.
  std::size_t max_header_bytes = std::size_t{16} * 1024;
};

struct Form {
  std::vector<Part> parts;

  // The first part with that name and a filename, nullptr if none.
  const Part* File(std::string_view field) const;
  // The first part with that name, file or not; nullptr if none.
  const Part* Field(std::string_view field) const;

  // Keeps `s` for the life of this form and of its copies and returns a view of the kept bytes.
  std::string_view Own(std::string s);

 private:
  // A deque never moves its elements on push_back, so views into earlier strings survive later ones;
  // the shared_ptr keeps those strings alive for copies of the form as well.
  std::shared_ptr<std::deque<std::string>> owned_;
};

// The boundary parameter of a multipart/form-data Content-Type value. The media type and parameter names
// compare case-insensitively; the value may be a token or a quoted-string. Errors when the media type is
// not multipart/form-data, or the boundary is missing, repeated or not 1..70 boundary characters.
base::Result<std::string> BoundaryOf(std::string_view content_type);

// Parses a whole multipart/form-data body. The preamble before the first delimiter and the epilogue after
// the close delimiter are ignored. Errors for an invalid boundary, a body without an opening delimiter or
// without its close delimiter (a truncated body), bare-LF line ends, part headers that are malformed or
// larger than limits.max_header_bytes, a part without a form-data Content-Disposition naming it, and more
// than limits.max_parts parts.
base::Result<Form> Parse(std::string_view body, std::string_view boundary, const Limits& limits = {});
// The form views the body, so parsing a temporary string would leave every view dangling.
base::Result<Form> Parse(std::string&& body, std::string_view boundary, const Limits& limits = {}) = delete;

// Parses a multipart/form-data body that arrives in pieces, handing each part's content on as its
// bytes arrive, so a large file part never has to be held whole. It accepts and refuses exactly the
// bodies Parse does, however the body is split. Besides a part's header lines it holds only the few
// bytes that may begin a delimiter. Not thread-safe; one parser per body.
class StreamParser {
 public:
  class Handler {
   public:
    virtual ~Handler() = default;
    // A part's headers are in (`part.data` is empty). Its views, and those of `store`, which keeps
    // decoded parameter values, last only until the call returns: copy what is to be kept.
    virtual base::Error OnPart(const Part& part) = 0;
    // The next bytes of the current part's content; never empty.
    virtual base::Error OnData(std::string_view data) = 0;
    // The current part's content is complete.
    virtual base::Error OnPartEnd() = 0;
  };

  StreamParser(std::string_view boundary, const Limits& limits = {});

  // The next bytes of the body. An error (the parser's own or a handler's) ends the parse: later calls
  // return it again.
  base::Error Feed(std::string_view data, Handler& handler);
  // The body has ended: an error unless its close delimiter was seen.
  base::Error Finish(Handler& handler);
  // The close delimiter has been seen; what follows is epilogue and ignored.
  bool Done() const { return state_ == State::kEpilogue; }
  // Bytes held for lack of the ones that follow (part headers, a possible delimiter).
  std::size_t Buffered() const { return buf_.size() - start_; }

 private:
  enum class State { kStart, kPreamble, kAfterBoundary, kHeaders, kData, kEpilogue, kFailed };
  base::Error run(Handler& handler, bool complete);
  base::Error step(Handler& handler, bool complete, bool& progressed);

  std::string delimiter_;  // CRLF "--" boundary
  Limits limits_;
  State state_ = State::kStart;
  std::string buf_;        // bytes left over from earlier feeds
  std::string_view in_;    // what is being parsed: buf_, or a feed's own bytes while nothing is left over
  std::size_t start_ = 0;  // bytes of in_ already consumed
  std::size_t scan_ = 0;   // where the next delimiter search in buf_ begins (relative to start_)
  std::size_t parts_ = 0;
  base::Error error_;
};

}  // namespace platform::multipart
