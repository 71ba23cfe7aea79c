// toml++ is used header-only with exceptions off: a parse failure is a value, and nothing of the
// library leaks out of this file.
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include <fmt/format.h>
#include <cmath>
#include <sstream>
#include <vector>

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

bool isBareKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// What unquoted values (numbers, booleans, dates and times) are made of.
bool isBareValueChar(char c) { return isBareKeyChar(c) || c == '+' || c == '.' || c == ':'; }

// Whether the parser would build nesting of kMaxDepth or more from the text: toml++ recurses over it
// (while parsing, and again freeing the tree), so deep text must be refused before it gets there. The
// parser stops at the first syntax error, and so does this scan; text of no known format (a binary
// file, prose full of full stops, a dotted word with no "=") is therefore not taken for deep TOML.
// Depths count as the tree conversion does: the root table is 1, "[a.b]" is 3, "k = [[1]]" at the root
// puts the inner array at 3.
bool tooDeepForParser(std::string_view text) {
  enum class Where { kLineStart, kKey, kHeader, kAfterHeader, kValue } where = Where::kLineStart;
  struct Open {
    char bracket;
    int depth;  // of the array or inline table itself
  };
  std::vector<Open> open;
  int headerDepth = 1;  // of the table that the lines below the last header fill
  int keyBase = 1;      // of the table that the key being read is in
  int keyDots = 0;
  bool inSegment = false;  // a key segment was read and no dot followed yet
  bool needDot = false;    // space after a segment: only ".", "=" or "]" may follow
  bool arrayHeader = false;
  int valueDepth = 1;  // of the value about to be read
  const size_t n = text.size();
  auto at = [&](size_t i, std::string_view what) { return text.substr(i, what.size()) == what; };
  auto startKey = [&](int base) {
    keyBase = base;
    keyDots = 0;
    inSegment = false;
    needDot = false;
  };
  // Skips the string opening at text[i], leaving i on its last character; false when it is not closed
  // as TOML requires (the parse fails there).
  auto skipString = [&](size_t& i, bool multiLineAllowed) {
    char q = text[i];
    std::string_view triple = q == '"' ? "\"\"\"" : "'''";
    if (multiLineAllowed && at(i, triple)) {
      size_t end = i + 3;
      while (true) {
        end = text.find(triple, end);
        if (end == std::string_view::npos) return false;
        size_t slashes = 0;  // an escaped quote does not close, an escaped backslash does not escape
        while (q == '"' && text[end - 1 - slashes] == '\\') ++slashes;
        if (slashes % 2 == 0) break;
        ++end;
      }
      i = end + 2;
      while (i + 1 < n && text[i + 1] == q) ++i;  // up to two quotes of the content may end the string
      return true;
    }
    for (++i; i < n && text[i] != '\n'; ++i) {
      if (q == '"' && text[i] == '\\') {
        ++i;
      } else if (text[i] == q) {
        return true;
      }
    }
    return false;
  };
  auto skipComment = [&](size_t& i) {
    size_t end = text.find('\n', i);
    i = end == std::string_view::npos ? n : end - 1;
  };
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    bool space = c == ' ' || c == '\t' || c == '\r';
    if (c == '\n' && open.empty()) {
      if (where == Where::kKey || where == Where::kHeader) return false;  // a key with no "=" or "]"
      where = Where::kLineStart;
      continue;
    }
    switch (where) {
      case Where::kLineStart:
        if (space) continue;
        if (c == '#') {
          skipComment(i);
        } else if (c == '[') {
          arrayHeader = at(i, "[[");
          if (arrayHeader) ++i;
          where = Where::kHeader;
          startKey(1);
        } else if (isBareKeyChar(c) || c == '"' || c == '\'') {
          where = Where::kKey;
          startKey(headerDepth);
          --i;  // read again as the key's first character
        } else {
          return false;
        }
        continue;
      case Where::kAfterHeader:
        if (space) continue;
        if (c != '#') return false;
        skipComment(i);
        continue;
      case Where::kKey:
      case Where::kHeader:
        if (space || c == '\n') {
          needDot = inSegment;
        } else if (isBareKeyChar(c) || c == '"' || c == '\'') {
          if (needDot) return false;
          if (c == '"' || c == '\'') {
            if (!skipString(i, false)) return false;
            needDot = true;
          }
          inSegment = true;
        } else if (c == '.') {
          if (!inSegment) return false;
          ++keyDots;
          inSegment = false;
          needDot = false;
        } else if (where == Where::kKey && c == '=') {
          if (!inSegment) return false;
          valueDepth = keyBase + keyDots + 1;
          if (valueDepth >= kMaxDepth) return true;
          where = Where::kValue;
        } else if (where == Where::kHeader && c == ']') {
          if (!inSegment || (arrayHeader && !at(i, "]]"))) return false;
          if (arrayHeader) ++i;
          headerDepth = keyDots + 2;
          if (headerDepth >= kMaxDepth) return true;
          where = Where::kAfterHeader;
        } else if (where == Where::kKey && c == '}' && !open.empty() && open.back().bracket == '{' && keyDots == 0 &&
                   !inSegment && !needDot) {
          open.pop_back();  // "{}"
          where = Where::kValue;
        } else {
          return false;
        }
        continue;
      case Where::kValue:
        if (space || c == '\n' || isBareValueChar(c)) continue;
        if (c == '#') {
          skipComment(i);
        } else if (c == '"' || c == '\'') {
          if (!skipString(i, true)) return false;
        } else if (c == '[' || c == '{') {
          if (valueDepth + 1 >= kMaxDepth) return true;
          open.push_back({c, valueDepth});
          if (c == '[') {
            valueDepth = open.back().depth + 1;
          } else {
            where = Where::kKey;
            startKey(open.back().depth);
          }
        } else if (c == ',' && !open.empty()) {
          if (open.back().bracket == '[') {
            valueDepth = open.back().depth + 1;
          } else {
            where = Where::kKey;
            startKey(open.back().depth);
          }
        } else if ((c == ']' || c == '}') && !open.empty() && open.back().bracket == (c == ']' ? '[' : '{')) {
          open.pop_back();
        } else {
          return false;
        }
        continue;
    }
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
