#include "platform/multipart/multipart.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

#include "platform/base/text.h"

namespace platform::multipart {

namespace {

using base::Error;

constexpr std::size_t kMaxBoundary = 70;
constexpr std::string_view kCrlf = "\r\n";

Error fail(std::string message) { return Error::Plain("multipart: " + std::move(message)); }

// The ASCII helpers are the ones every parser of outside input shares.
constexpr auto lower = base::AsciiLowerChar;
constexpr auto iequals = base::EqualsIgnoreCase;
constexpr auto isOws = base::IsOws;
constexpr auto trimOws = base::TrimOws;

bool isTchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTchar(c)) return false;
  }
  return true;
}

bool isBchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

bool validBoundary(std::string_view b) {
  if (b.empty() || b.size() > kMaxBoundary || b.back() == ' ') return false;
  for (char c : b) {
    if (!isBchar(c)) return false;
  }
  return true;
}

// One `name=value` parameter of a header value. `raw` is the value as it stands between the quotes (or
// the bare token); `escaped` says whether it holds backslash escapes that unquote() must resolve.
struct Param {
  std::string_view name;
  std::string_view raw;
  bool escaped = false;
};

// Splits `*(OWS ";" OWS name OWS "=" OWS value)` and hands each parameter to `fn`; false when the text is
// malformed or `fn` refuses. Empty parameters (";;", a trailing ";") are skipped, as clients send them.
// A bare value runs to the next ";" so that unquoted file names with spaces survive.
template <class Fn>
bool forEachParam(std::string_view s, Fn&& fn) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (true) {
    while (i < n && isOws(s[i])) ++i;
    if (i == n) return true;
    if (s[i] != ';') return false;
    ++i;
    while (i < n && isOws(s[i])) ++i;
    if (i == n) return true;
    if (s[i] == ';') continue;
    const std::size_t nameStart = i;
    while (i < n && isTchar(s[i])) ++i;
    Param p;
    p.name = s.substr(nameStart, i - nameStart);
    if (p.name.empty()) return false;
    while (i < n && isOws(s[i])) ++i;
    if (i == n || s[i] != '=') return false;
    ++i;
    while (i < n && isOws(s[i])) ++i;
    if (i < n && s[i] == '"') {
      const std::size_t start = ++i;
      // Only \" and \\ are taken as escapes: clients put Windows paths into file names unescaped.
      while (i < n && s[i] != '"') {
        if (s[i] == '\\' && i + 1 < n && (s[i + 1] == '"' || s[i + 1] == '\\')) {
          p.escaped = true;
          ++i;
        }
        ++i;
      }
      if (i == n) return false;
      p.raw = s.substr(start, i - start);
      ++i;
    } else {
      const std::size_t start = i;
      while (i < n && s[i] != ';') ++i;
      p.raw = trimOws(s.substr(start, i - start));
      if (p.raw.empty()) return false;
    }
    if (!fn(p)) return false;
  }
}

std::string unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size() && (raw[i + 1] == '"' || raw[i + 1] == '\\')) ++i;
    out.push_back(raw[i]);
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// An RFC 5987 ext-value (charset'language'percent-encoded) as UTF-8; nullopt when malformed or in a
// charset other than UTF-8 and ISO-8859-1, the two every recipient must know.
std::optional<std::string> decodeExtValue(std::string_view v) {
  const std::size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  const std::string_view charset = v.substr(0, q1);
  const bool latin1 = iequals(charset, "ISO-8859-1");
  if (!latin1 && !iequals(charset, "UTF-8")) return std::nullopt;
  const std::string_view enc = v.substr(q2 + 1);
  std::string out;
  out.reserve(enc.size());
  for (std::size_t i = 0; i < enc.size(); ++i) {
    auto byte = static_cast<unsigned char>(enc[i]);
    if (byte == '%') {
      if (i + 2 >= enc.size()) return std::nullopt;
      const int hi = hexValue(enc[i + 1]);
      const int lo = hexValue(enc[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      byte = static_cast<unsigned char>(hi * 16 + lo);
      i += 2;
    }
    if (latin1 && byte >= 0x80) {
      out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    } else {
      out.push_back(static_cast<char>(byte));
    }
  }
  return out;
}

// The part's index in errors counts from 1. The disposition's parameters are views into `value`
// unless escapes had to be resolved; those are kept by `form`.
Error parseDisposition(std::string_view value, Part& part, std::size_t index, Form& form) {
  auto text = [&form](const Param& p) { return p.escaped ? form.Own(unescape(p.raw)) : p.raw; };
  const std::size_t semi = value.find(';');
  if (!iequals(trimOws(value.substr(0, semi)), "form-data")) {
    return fail(fmt::format("Content-Disposition of part {} is not form-data", index));
  }
  std::optional<Param> name;
  std::optional<Param> filename;
  std::optional<Param> filenameExt;
  bool duplicate = false;
  const bool ok = forEachParam(value.substr(semi == std::string_view::npos ? value.size() : semi), [&](const Param& p) {
    std::optional<Param>* slot = nullptr;
    if (iequals(p.name, "name")) {
      slot = &name;
    } else if (iequals(p.name, "filename")) {
      slot = &filename;
    } else if (iequals(p.name, "filename*")) {
      slot = &filenameExt;
    } else {
      return true;
    }
    duplicate = duplicate || slot->has_value();
    *slot = p;
    return !duplicate;
  });
  if (duplicate) return fail(fmt::format("repeated parameter in the Content-Disposition of part {}", index));
  if (!ok) return fail(fmt::format("malformed Content-Disposition in part {}", index));
  if (!name) return fail(fmt::format("Content-Disposition of part {} has no name", index));
  part.name = text(*name);
  if (filenameExt) {
    auto decoded = decodeExtValue(filenameExt->escaped ? unescape(filenameExt->raw) : filenameExt->raw);
    if (!decoded) return fail(fmt::format("malformed filename* in part {}", index));
    part.filename = form.Own(std::move(*decoded));
  } else if (filename) {
    part.filename = text(*filename);
  }
  return {};
}

// Where the header lines of a part starting at `at` end: the offset past the CRLF of the last line
// (0 for a part without headers; the empty line follows). Unless `complete` (the bytes given are all
// there are), headers that may still end in later bytes set *needMore instead of failing.
base::Result<std::size_t> headerBlockEnd(std::string_view at, std::size_t max, std::size_t index, bool complete,
                                         bool* needMore = nullptr) {
  if (needMore != nullptr) *needMore = false;
  if (at.size() >= 2 && at[0] == '\r' && at[1] == '\n') return std::size_t{0};
  if (!complete && at.size() < 2) {
    *needMore = true;
    return std::size_t{0};
  }
  // The empty line may end just past the limit: the limit counts header lines, not the terminator.
  const std::size_t window = std::min(at.size(), max > SIZE_MAX - 2 ? SIZE_MAX : max + 2);
  const void* found = memmem(at.data(), window, "\r\n\r\n", 4);
  if (found == nullptr) {
    if (window < at.size() || (!complete && window == max + 2)) {
      return fail(fmt::format("headers of part {} exceed {} bytes", index, max));
    }
    if (!complete) {
      *needMore = true;
      return std::size_t{0};
    }
    return fail(fmt::format("headers of part {} do not end with an empty line", index));
  }
  return static_cast<std::size_t>(static_cast<const char*>(found) - at.data()) + 2;
}

// The header lines of one part (each ending in CRLF) into `part`; the views point into `block` or
// into `form`'s store.
Error parseHeaderBlock(std::string_view block, std::size_t index, Part& part, Form& form) {
  std::string_view disposition;
  bool haveDisposition = false;
  std::size_t pos = 0;
  const std::size_t end = block.size();
  while (pos < end) {
    const std::size_t eol = block.find(kCrlf, pos);  // always < end: the block ends with CRLF
    const std::string_view line = block.substr(pos, eol - pos);
    pos = eol + 2;
    if (isOws(line.front())) return fail(fmt::format("folded header line in part {}", index));
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
      return fail(fmt::format("malformed header line in part {}", index));
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimOws(line.substr(colon + 1));
    if (value.find_first_of("\r\n") != std::string_view::npos) {
      return fail(fmt::format("bare CR or LF in a header of part {}", index));
    }
    part.headers.emplace_back(name, value);
    if (iequals(name, "Content-Disposition")) {
      if (haveDisposition) return fail(fmt::format("part {} has two Content-Disposition headers", index));
      haveDisposition = true;
      disposition = value;
    } else if (iequals(name, "Content-Type") && part.content_type.empty()) {
      part.content_type = value;
    }
  }
  if (!haveDisposition) return fail(fmt::format("part {} has no Content-Disposition header", index));
  return parseDisposition(disposition, part, index, form);
}

enum class Tail { kDelimiter, kIncomplete, kBareLf, kOther, kNeedMore };

// Padding after a boundary longer than this makes no delimiter line, so that a streamed body cannot
// make the parser hold more than a few bytes past a boundary.
constexpr std::size_t kMaxPadding = 1024;

std::size_t afterPadding(std::string_view s, std::size_t pos) {
  const std::size_t stop = std::min(s.size(), pos + kMaxPadding + 1);
  while (pos < stop && isOws(s[pos])) ++pos;
  return pos;
}

// What follows "--boundary" at `pos`: "--" or padding and CRLF make it a delimiter; a body that ends
// before the line does is truncated. Unless `complete`, kNeedMore when later bytes may change the answer.
Tail tailAt(std::string_view s, std::size_t pos, bool complete) {
  const std::size_t n = s.size();
  if (pos + 2 <= n && s[pos] == '-' && s[pos + 1] == '-') return Tail::kDelimiter;
  if (!complete && pos + 2 > n) return Tail::kNeedMore;
  const std::size_t p = afterPadding(s, pos);
  if (p - pos > kMaxPadding) return Tail::kOther;
  if (p == n || (p + 1 == n && s[p] == '\r')) return complete ? Tail::kIncomplete : Tail::kNeedMore;
  if (s[p] == '\r' && s[p + 1] == '\n') return Tail::kDelimiter;
  if (s[p] == '\n') return Tail::kBareLf;
  return Tail::kOther;
}

// The offset of the next "\r\n--boundary" of s at or after `from`, npos if none. memchr finds the CRs
// (vectorised in glibc); only those are compared against the whole delimiter.
std::size_t findDelimiter(std::string_view s, std::string_view delimiter, std::size_t from) {
  const std::size_t need = delimiter.size();
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  const char* p = begin + std::min(from, s.size());
  while (static_cast<std::size_t>(end - p) >= need) {
    const auto* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(end - p) - need + 1));
    if (cr == nullptr) return std::string_view::npos;
    if (cr[1] == '\n' && std::memcmp(cr, delimiter.data(), need) == 0) return static_cast<std::size_t>(cr - begin);
    p = cr + 1;
  }
  return std::string_view::npos;
}

// The length of the longest end of `s` that is a proper beginning of `delimiter` (0 when none).
std::size_t delimiterPrefixAtEnd(std::string_view s, std::string_view delimiter) {
  const std::size_t most = std::min(s.size(), delimiter.size() - 1);
  for (std::size_t from = s.size() - most; from < s.size(); ++from) {
    // A delimiter begins with CR: only a CR can start the end kept.
    if (s[from] != '\r') continue;
    if (delimiter.starts_with(s.substr(from))) return s.size() - from;
  }
  return 0;
}

class Parser {
 public:
  Parser(std::string_view body, std::string_view boundary, const Limits& limits)
      : body_(body), limits_(limits), delimiter_("\r\n--") {
    delimiter_.append(boundary);
  }

  base::Result<Form> Run() {
    std::size_t pos = 0;
    if (auto err = openingDelimiter(pos)) return err;
    while (true) {
      // `pos` is just past a delimiter's boundary: a close delimiter, or padding and CRLF before a part.
      if (body_.compare(pos, 2, "--") == 0) return std::move(form_);
      if (form_.parts.size() == limits_.max_parts) {
        return fail(fmt::format("more than {} parts", limits_.max_parts));
      }
      pos = afterPadding(body_, pos) + 2;
      Part& part = form_.parts.emplace_back();
      std::size_t contentStart = 0;
      if (auto err = headers(pos, part, contentStart)) return err;
      if (auto err = content(contentStart, part, pos)) return err;
    }
  }

 private:
  // Finds the first delimiter and leaves `pos` just past its boundary. It may open the body without the
  // leading CRLF; anything before it is preamble.
  Error openingDelimiter(std::size_t& pos) const {
    const std::string_view dashBoundary = std::string_view(delimiter_).substr(2);
    std::size_t at = std::string_view::npos;
    if (body_.compare(0, dashBoundary.size(), dashBoundary) == 0) {
      at = 0;
    } else {
      at = findDelimiter(body_, delimiter_, 0);
      if (at != std::string_view::npos) at += 2;
    }
    while (at != std::string_view::npos) {
      pos = at + dashBoundary.size();
      switch (tailAt(body_, pos, true)) {
        case Tail::kDelimiter: return {};
        case Tail::kIncomplete: return fail("missing closing boundary");
        case Tail::kBareLf: return fail("delimiter line ends with a bare LF; CRLF line endings are required");
        case Tail::kOther:
        case Tail::kNeedMore: break;
      }
      at = findDelimiter(body_, delimiter_, at);
      if (at != std::string_view::npos) at += 2;
    }
    return fail("no opening boundary");
  }

  // Reads the part's header lines from `pos` and sets `contentStart` past the empty line ending them.
  Error headers(std::size_t pos, Part& part, std::size_t& contentStart) {
    const std::size_t index = form_.parts.size();  // counted from 1 in errors
    auto end = headerBlockEnd(body_.substr(pos), limits_.max_header_bytes, index, true);
    if (!end) return end.error();
    contentStart = pos + *end + 2;
    return parseHeaderBlock(body_.substr(pos, *end), index, part, form_);
  }

  // Finds the delimiter closing the part whose content starts at `pos`; leaves `next` past its boundary.
  Error content(std::size_t pos, Part& part, std::size_t& next) const {
    std::size_t at = pos;
    while (true) {
      at = findDelimiter(body_, delimiter_, at);
      if (at == std::string_view::npos) return fail("missing closing boundary");
      const std::size_t tail = at + delimiter_.size();
      switch (tailAt(body_, tail, true)) {
        case Tail::kDelimiter:
          part.data = body_.substr(pos, at - pos);
          next = tail;
          return {};
        case Tail::kIncomplete: return fail("missing closing boundary");
        case Tail::kBareLf:
        case Tail::kOther:
        case Tail::kNeedMore:
          // Boundary-like bytes that do not make a delimiter line are content.
          ++at;
          break;
      }
    }
  }

  std::string_view body_;
  const Limits& limits_;
  std::string delimiter_;  // CRLF "--" boundary
  Form form_;
};

}  // namespace

const Part* Form::File(std::string_view field) const {
  for (const Part& p : parts) {
    if (p.filename && p.name == field) return &p;
  }
  return nullptr;
}

const Part* Form::Field(std::string_view field) const {
  for (const Part& p : parts) {
    if (p.name == field) return &p;
  }
  return nullptr;
}

std::string_view Form::Own(std::string s) {
  if (!owned_) owned_ = std::make_shared<std::deque<std::string>>();
  return owned_->emplace_back(std::move(s));
}

base::Result<std::string> BoundaryOf(std::string_view content_type) {
  const std::size_t semi = content_type.find(';');
  if (!iequals(trimOws(content_type.substr(0, semi)), "multipart/form-data")) {
    return fail("content type is not multipart/form-data");
  }
  if (semi == std::string_view::npos) return fail("missing boundary parameter");
  std::optional<std::string> boundary;
  bool duplicate = false;
  const bool ok = forEachParam(content_type.substr(semi), [&](const Param& p) {
    if (!iequals(p.name, "boundary")) return true;
    duplicate = boundary.has_value();
    boundary = p.escaped ? unescape(p.raw) : std::string(p.raw);
    return !duplicate;
  });
  if (duplicate) return fail("repeated boundary parameter");
  if (!ok) return fail("malformed Content-Type parameters");
  if (!boundary) return fail("missing boundary parameter");
  if (!validBoundary(*boundary)) return fail("invalid boundary (1 to 70 boundary characters)");
  return std::move(*boundary);
}

base::Result<Form> Parse(std::string_view body, std::string_view boundary, const Limits& limits) {
  if (!validBoundary(boundary)) return fail("invalid boundary (1 to 70 boundary characters)");
  return Parser(body, boundary, limits).Run();
}

StreamParser::StreamParser(std::string_view boundary, const Limits& limits) : delimiter_("\r\n--"), limits_(limits) {
  delimiter_.append(boundary);
  if (!validBoundary(boundary)) {
    error_ = fail("invalid boundary (1 to 70 boundary characters)");
    state_ = State::kFailed;
  }
}

base::Error StreamParser::Feed(std::string_view data, Handler& handler) {
  if (state_ == State::kFailed) return error_;
  if (state_ == State::kEpilogue) return {};
  // Consumed bytes are dropped before new ones are added, so the buffer holds only what is pending.
  if (start_ > 0) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  if (!buf_.empty()) {
    buf_.append(data);
    in_ = buf_;
    return run(handler, false);
  }
  // Nothing pending: the bytes are parsed where they lie (content goes to the handler as views of
  // them, not copied), and only what is left over is kept.
  in_ = data;
  base::Error e = run(handler, false);
  if (!e && state_ != State::kEpilogue) buf_.assign(data.substr(start_));
  start_ = 0;
  in_ = buf_;
  return e;
}

base::Error StreamParser::Finish(Handler& handler) {
  if (state_ == State::kFailed) return error_;
  in_ = buf_;
  if (base::Error e = run(handler, true)) return e;
  if (state_ == State::kEpilogue) return {};
  const bool opened = state_ != State::kStart && state_ != State::kPreamble;
  state_ = State::kFailed;
  error_ = fail(opened ? "missing closing boundary" : "no opening boundary");
  return error_;
}

base::Error StreamParser::run(Handler& handler, bool complete) {
  for (;;) {
    bool progressed = false;
    base::Error e = step(handler, complete, progressed);
    if (e) {
      state_ = State::kFailed;
      error_ = e;
      buf_.clear();
      start_ = 0;
      return e;
    }
    if (!progressed || state_ == State::kEpilogue) break;
  }
  if (state_ == State::kEpilogue) {
    buf_.clear();
    start_ = 0;
  }
  return {};
}

// One move of the state machine; `progressed` says whether it consumed bytes or changed state.
base::Error StreamParser::step(Handler& handler, bool complete, bool& progressed) {
  const std::string_view b = in_.substr(start_);
  const std::string_view dashBoundary = std::string_view(delimiter_).substr(2);
  auto consume = [&](std::size_t n) {
    start_ += n;
    scan_ = 0;
    progressed = true;
  };
  // A candidate delimiter whose boundary ends at `tail`: kNeedMore waits for bytes.
  switch (state_) {
    case State::kStart: {
      // The body may open with the dash-boundary itself, without the CRLF in front.
      if (b.size() < dashBoundary.size() && !complete && dashBoundary.substr(0, b.size()) == b) return {};
      if (b.compare(0, dashBoundary.size(), dashBoundary) == 0) {
        switch (tailAt(b, dashBoundary.size(), complete)) {
          case Tail::kNeedMore: return {};
          case Tail::kDelimiter:
            consume(dashBoundary.size());
            state_ = State::kAfterBoundary;
            return {};
          case Tail::kIncomplete: return fail("missing closing boundary");
          case Tail::kBareLf: return fail("delimiter line ends with a bare LF; CRLF line endings are required");
          case Tail::kOther: break;
        }
      }
      state_ = State::kPreamble;
      scan_ = 0;
      progressed = true;
      return {};
    }
    case State::kPreamble: {
      const std::size_t at = findDelimiter(b, delimiter_, scan_);
      if (at == std::string_view::npos) {
        // Only the bytes that may begin a delimiter are kept.
        const std::size_t keep = std::min(b.size(), delimiter_.size() - 1);
        if (b.size() > keep) consume(b.size() - keep);
        progressed = false;
        return complete ? fail("no opening boundary") : base::Error();
      }
      switch (tailAt(b, at + delimiter_.size(), complete)) {
        case Tail::kNeedMore:
          if (at > 0) consume(at);
          progressed = false;
          return {};
        case Tail::kDelimiter:
          consume(at + delimiter_.size());
          state_ = State::kAfterBoundary;
          return {};
        case Tail::kIncomplete: return fail("missing closing boundary");
        case Tail::kBareLf: return fail("delimiter line ends with a bare LF; CRLF line endings are required");
        case Tail::kOther:
          scan_ = at + 2;
          progressed = true;
          return {};
      }
      return {};
    }
    case State::kAfterBoundary: {
      // The tail was checked when the delimiter was found: "--", or padding and CRLF.
      if (b.compare(0, 2, "--") == 0) {
        consume(2);
        state_ = State::kEpilogue;
        return {};
      }
      if (parts_ == limits_.max_parts) return fail(fmt::format("more than {} parts", limits_.max_parts));
      consume(afterPadding(b, 0) + 2);
      state_ = State::kHeaders;
      return {};
    }
    case State::kHeaders: {
      bool needMore = false;
      auto end = headerBlockEnd(b, limits_.max_header_bytes, parts_ + 1, complete, &needMore);
      if (!end) return end.error();
      if (needMore) return {};
      Part part;
      Form store;
      if (base::Error e = parseHeaderBlock(b.substr(0, *end), parts_ + 1, part, store)) return e;
      ++parts_;
      if (base::Error e = handler.OnPart(part)) return e;
      consume(*end + 2);
      state_ = State::kData;
      return {};
    }
    case State::kData: {
      std::size_t at = findDelimiter(b, delimiter_, scan_);
      while (at != std::string_view::npos) {
        const Tail t = tailAt(b, at + delimiter_.size(), complete);
        if (t == Tail::kDelimiter) {
          if (at > 0) {
            if (base::Error e = handler.OnData(b.substr(0, at))) return e;
          }
          if (base::Error e = handler.OnPartEnd()) return e;
          consume(at + delimiter_.size());
          state_ = State::kAfterBoundary;
          return {};
        }
        if (t == Tail::kIncomplete) return fail("missing closing boundary");
        if (t == Tail::kNeedMore) {
          // What lies before the candidate is content whatever follows it.
          if (at > 0) {
            if (base::Error e = handler.OnData(b.substr(0, at))) return e;
            consume(at);
          }
          progressed = false;
          return {};
        }
        // Boundary-like bytes that do not make a delimiter line are content.
        at = findDelimiter(b, delimiter_, at + 1);
      }
      if (complete) return fail("missing closing boundary");
      // Only an end that may begin a delimiter waits for the bytes after it.
      const std::size_t keep = delimiterPrefixAtEnd(b, delimiter_);
      if (b.size() > keep) {
        if (base::Error e = handler.OnData(b.substr(0, b.size() - keep))) return e;
        consume(b.size() - keep);
      }
      progressed = false;
      return {};
    }
    case State::kEpilogue:
    case State::kFailed: return {};
  }
  return {};
}

}  // namespace platform::multipart
