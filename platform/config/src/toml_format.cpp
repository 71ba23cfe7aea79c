// toml++ is used header-only with exceptions off: a parse failure is a value, and nothing of the
// library leaks out of this file.
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include <fmt/format.h>
#include <cmath>
#include <sstream>

#include "formats.h"
#include "platform/base/utf8.h"

namespace platform::config::internal {

namespace {

using nlohmann::json;

// toml++ 3.3 reaches __builtin_unreachable() in is_non_ascii_horizontal_whitespace() for the code
// points below (undefined behaviour on text as plain as "é = 1"). None of them means anything to TOML
// outside strings and comments, so the parser is given stand-ins from the supplementary private-use
// plane instead, and the tree gets the originals back.
struct Range {
  char32_t first;
  char32_t last;
};
constexpr Range kUnsafe[] = {{0xA1, 0x499}, {0x2C5E, 0x2FFF}, {0x3001, 0x3057}, {0xFB26, 0xFEFE}};
constexpr char32_t kStandInBase = 0xF0000;

constexpr char32_t standInCount() {
  char32_t n = 0;
  for (const Range& r : kUnsafe) n += r.last - r.first + 1;
  return n;
}
constexpr char32_t kStandInEnd = kStandInBase + standInCount();

std::optional<char32_t> standInFor(char32_t cp) {
  char32_t offset = 0;
  for (const Range& r : kUnsafe) {
    if (cp >= r.first && cp <= r.last) return kStandInBase + offset + (cp - r.first);
    offset += r.last - r.first + 1;
  }
  return std::nullopt;
}

char32_t originalOf(char32_t standIn) {
  char32_t offset = standIn - kStandInBase;
  for (const Range& r : kUnsafe) {
    char32_t size = r.last - r.first + 1;
    if (offset < size) return r.first + offset;
    offset -= size;
  }
  return standIn;
}

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Malformed bytes pass through unchanged (the parser refuses them). Sets `clash` when the text holds a
// stand-in of its own, which could not be told apart on the way back.
std::string withStandIns(std::string_view text, bool& changed, bool& clash) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out += text[i++];
      continue;
    }
    auto [cp, len] = base::DecodeUtf8(text, i);
    if (len == 0) {
      out += text[i++];
      continue;
    }
    if (cp >= kStandInBase && cp < kStandInEnd) clash = true;
    if (auto standIn = standInFor(cp)) {
      encode(*standIn, out);
      changed = true;
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string withOriginals(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [cp, len] = base::DecodeUtf8(text, i);
    if (len == 0) {
      out += text[i++];
      continue;
    }
    if (cp >= kStandInBase && cp < kStandInEnd) {
      encode(originalOf(cp), out);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

template <class T>
std::string printed(const T& v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

struct Converter {
  bool restore;  // stand-ins were put in: strings and keys need their originals back
  std::string error;

  std::string text(std::string_view s) const { return restore ? withOriginals(s) : std::string(s); }

  bool convert(const toml::node& node, int depth, json& out) {
    if (depth > kMaxDepth) {
      error = fmt::format("nested deeper than {} levels", kMaxDepth);
      return false;
    }
    if (const toml::table* t = node.as_table()) {
      out = json::object();
      for (const auto& [key, value] : *t) {
        if (!convert(value, depth + 1, out[text(key.str())])) return false;
      }
    } else if (const toml::array* a = node.as_array()) {
      out = json::array();
      for (const toml::node& item : *a) {
        if (!convert(item, depth + 1, out.emplace_back())) return false;
      }
    } else if (const auto* s = node.as_string()) {
      out = text(s->get());
    } else if (const auto* i = node.as_integer()) {
      out = i->get();
    } else if (const auto* f = node.as_floating_point()) {
      // inf and nan have no JSON form; they keep their TOML spelling.
      out = std::isfinite(f->get()) ? json(f->get()) : json(printed(*f));
    } else if (const auto* b = node.as_boolean()) {
      out = b->get();
    } else if (const auto* d = node.as_date()) {
      out = printed(*d);
    } else if (const auto* tm = node.as_time()) {
      out = printed(*tm);
    } else if (const auto* dt = node.as_date_time()) {
      out = printed(*dt);
    }
    return true;
  }
};

// An upper bound of the nesting the parser would build: the dotted depth of the last table header, plus
// the dots of the current key, plus the open brackets. toml++ recurses over that nesting (while
// parsing, and again freeing the tree), so deep text must be refused before it gets there.
bool tooDeepForParser(std::string_view text) {
  enum class State { kNormal, kComment, kBasic, kLiteral, kMultiBasic, kMultiLiteral } state = State::kNormal;
  int headerDepth = 0;
  int lineDots = 0;
  int open = 0;
  bool lineStart = true;
  bool header = false;
  bool afterEquals = false;
  auto at = [&](size_t i, std::string_view what) { return text.substr(i, what.size()) == what; };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' && state != State::kMultiBasic && state != State::kMultiLiteral) {
      if (header) headerDepth = lineDots + 1;
      state = State::kNormal;
      lineDots = 0;
      lineStart = true;
      header = false;
      afterEquals = false;
      continue;
    }
    switch (state) {
      case State::kComment: continue;
      case State::kBasic:
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          state = State::kNormal;
        }
        continue;
      case State::kLiteral:
        if (c == '\'') state = State::kNormal;
        continue;
      case State::kMultiBasic:
        if (c == '\\') {
          ++i;
        } else if (at(i, "\"\"\"")) {
          state = State::kNormal;
          i += 2;
        }
        continue;
      case State::kMultiLiteral:
        if (at(i, "'''")) {
          state = State::kNormal;
          i += 2;
        }
        continue;
      case State::kNormal: break;
    }
    if (c == ' ' || c == '\t' || c == '\r') continue;
    bool first = lineStart;
    lineStart = false;
    if (c == '#') {
      state = State::kComment;
    } else if (c == '"') {
      state = at(i, "\"\"\"") ? State::kMultiBasic : State::kBasic;
      if (state == State::kMultiBasic) i += 2;
    } else if (c == '\'') {
      state = at(i, "'''") ? State::kMultiLiteral : State::kLiteral;
      if (state == State::kMultiLiteral) i += 2;
    } else if (c == '[' && first && open == 0) {
      header = true;
    } else if ((c == '[' || c == '{') && !header) {
      ++open;
    } else if ((c == ']' || c == '}') && !header) {
      open = open > 0 ? open - 1 : 0;
    } else if (c == '=') {
      afterEquals = true;
    } else if (c == '.' && (!afterEquals || open > 0)) {
      ++lineDots;
    }
    if (headerDepth + lineDots + open >= kMaxDepth) return true;
  }
  return false;
}

// A line that opens a table or assigns a key: worth showing TOML's complaint about the text.
bool looksLikeToml(std::string_view text) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    size_t first = line.find_first_not_of(" \t");
    if (first != std::string_view::npos && (line[first] == '[' || (line[first] != '{' && line[first] != '<' &&
                                                                   line.find('=') != std::string_view::npos))) {
      return true;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

Attempt ParseToml(std::string_view text) {
  if (tooDeepForParser(text)) return Attempt::Refuse(fmt::format("nested deeper than {} levels", kMaxDepth));
  bool changed = false;
  bool clash = false;
  std::string safe = withStandIns(text, changed, clash);
  if (clash && changed) return Attempt::Fail("private-use characters U+F0000 and above are not read as TOML", false);
  toml::parse_result result = toml::parse(safe);
  if (!result) {
    const toml::parse_error& e = result.error();
    std::string description(e.description());
    return Attempt::Fail(fmt::format("line {}, column {}: {}", e.source().begin.line, e.source().begin.column,
                                     changed ? withOriginals(description) : description),
                         looksLikeToml(text));
  }
  Converter c{changed, {}};
  json tree;
  if (!c.convert(result.table(), 1, tree)) return Attempt::Refuse(c.error);
  return Attempt::Ok(std::move(tree));
}

}  // namespace platform::config::internal
