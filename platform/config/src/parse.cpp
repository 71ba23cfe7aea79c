// Format recognition and the formats simple enough to read by hand: JSON (through nlohmann), INI and
// properties.

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "formats.h"
#include "platform/base/text.h"
#include "platform/config/config.h"

namespace platform::config {

namespace internal {

namespace {

using nlohmann::json;

// "a.b.c" -> {"a", "b", "c"}; empty segments are kept ("a..b" has three).
std::vector<std::string_view> splitDots(std::string_view key) {
  std::vector<std::string_view> out;
  while (true) {
    size_t dot = key.find('.');
    out.push_back(key.substr(0, dot));
    if (dot == std::string_view::npos) break;
    key.remove_prefix(dot + 1);
  }
  return out;
}

// Bracket depth outside strings; nlohmann's parser is iterative, but the trees it builds are copied and
// printed recursively.
bool jsonTooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

// A logical line of a line-based format, with its 1-based number for messages.
struct Line {
  std::string_view text;
  int number;
};

std::vector<Line> splitLines(std::string_view text) {
  std::vector<Line> lines;
  int number = 1;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back({line, number++});
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The position of the first '=' or ':', the separators of both INI and properties lines.
size_t separatorOf(std::string_view line) { return line.find_first_of("=:"); }

std::string unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return std::string(v);
}

}  // namespace

Attempt ParseJson(std::string_view text) {
  std::string_view body = base::TrimSpace(text);
  bool plausible = !body.empty() && (body.front() == '{' || body.front() == '[');
  if (!plausible) return Attempt::Fail("not a JSON object", false);
  if (jsonTooDeep(body)) return Attempt::Refuse(fmt::format("nested deeper than {} levels", kMaxDepth));
  json tree;
  try {
    tree = json::parse(body);
  } catch (const json::exception& e) {
    std::string_view what = e.what();
    // "[json.exception.parse_error.101] parse error at ..." reads better without the tag.
    if (size_t tag = what.find("] "); what.starts_with("[json.") && tag != std::string_view::npos) {
      what.remove_prefix(tag + 2);
    }
    return Attempt::Fail(std::string(what), true);
  }
  if (!tree.is_object()) {
    return Attempt::Refuse(
        fmt::format("the top level is {} {}, not an object", tree.is_array() ? "an" : "a", tree.type_name()));
  }
  return Attempt::Ok(std::move(tree));
}

// [section] headers, key = value (or key: value) lines, ';' and '#' comments. Each section is a
// top-level member; keys before the first section are top-level members too. Values stay strings. At
// least one section is required, or the text is left to the properties reader.
Attempt ParseIni(std::string_view text) {
  json root = json::object();
  json* section = &root;
  bool sawSection = false;
  for (const Line& line : splitLines(text)) {
    std::string_view t = base::TrimSpace(line.text);
    if (t.empty() || t.front() == ';' || t.front() == '#') continue;
    if (t.front() == '[') {
      if (t.back() != ']') return Attempt::Fail(fmt::format("line {}: unterminated section header", line.number), true);
      std::string name(base::TrimSpace(t.substr(1, t.size() - 2)));
      if (name.empty()) return Attempt::Fail(fmt::format("line {}: empty section name", line.number), true);
      auto it = root.find(name);
      if (it != root.end() && !it->is_object()) {
        return Attempt::Fail(fmt::format("line {}: section [{}] clashes with the key {}", line.number, name, name),
                             true);
      }
      section = it != root.end() ? &*it : &(root[name] = json::object());
      sawSection = true;
      continue;
    }
    size_t sep = separatorOf(t);
    if (sep == std::string_view::npos) {
      return Attempt::Fail(fmt::format("line {}: expected [section] or key = value", line.number), sawSection);
    }
    std::string key(base::TrimSpace(t.substr(0, sep)));
    if (key.empty()) return Attempt::Fail(fmt::format("line {}: empty key", line.number), sawSection);
    if (section == &root && root.contains(key) && root[key].is_object()) {
      return Attempt::Fail(fmt::format("line {}: key {} clashes with the section [{}]", line.number, key, key), true);
    }
    (*section)[key] = unquote(base::TrimSpace(t.substr(sep + 1)));
  }
  if (!sawSection) return Attempt::Fail("no [section] header", false);
  return Attempt::Ok(std::move(root));
}

// key=value or key: value lines, '#' and '!' comments, a trailing backslash continues a line. Keys are
// dotted paths: "a.b=1" gives {"a":{"b":"1"}}. Values stay strings.
Attempt ParseProperties(std::string_view text) {
  json root = json::object();
  bool sawPair = false;
  std::vector<Line> lines = splitLines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    int number = lines[i].number;
    std::string_view first = base::TrimLeadingSpace(lines[i].text);
    if (first.empty() || first.front() == '#' || first.front() == '!') continue;
    // Broken JSON or XML must be reported as such, not read as odd keys.
    if (!sawPair && (first.front() == '{' || first.front() == '[' || first.front() == '<')) {
      return Attempt::Fail("not properties", false);
    }
    std::string logical(first);
    while (!logical.empty() && logical.back() == '\\' && i + 1 < lines.size()) {
      logical.pop_back();
      logical += base::TrimLeadingSpace(lines[++i].text);
    }
    std::string_view t = base::TrimSpace(logical);
    size_t sep = separatorOf(t);
    if (sep == std::string_view::npos) {
      return Attempt::Fail(fmt::format("line {}: expected key=value or key: value", number), sawPair);
    }
    sawPair = true;
    std::string_view key = base::TrimSpace(t.substr(0, sep));
    std::string value(base::TrimSpace(t.substr(sep + 1)));
    std::vector<std::string_view> segments = splitDots(key);
    if (static_cast<int>(segments.size()) > kMaxDepth) {
      return Attempt::Refuse(fmt::format("line {}: key nested deeper than {} levels", number, kMaxDepth));
    }
    json* node = &root;
    for (size_t s = 0; s < segments.size(); ++s) {
      if (segments[s].empty()) return Attempt::Fail(fmt::format("line {}: empty key segment", number), true);
      std::string name(segments[s]);
      auto it = node->find(name);
      bool last = s + 1 == segments.size();
      if (last) {
        if (it != node->end() && it->is_object()) {
          return Attempt::Fail(fmt::format("line {}: key {} is also a section", number, key), true);
        }
        (*node)[name] = value;
      } else if (it == node->end()) {
        node = &((*node)[name] = json::object());
      } else if (it->is_object()) {
        node = &*it;
      } else {
        std::string_view prefix =
            key.substr(0, static_cast<size_t>(segments[s].data() + segments[s].size() - key.data()));
        return Attempt::Fail(fmt::format("line {}: key {} extends the value of {}", number, key, prefix), true);
      }
    }
  }
  return Attempt::Ok(std::move(root));
}

// UTF-16 and UTF-32 text, which no format here reads. Without a byte-order mark it shows by its NULs:
// UTF-8 text has none, while the ASCII of a wide encoding has one or three beside each letter.
std::string WideEncoding(std::string_view text) {
  struct Mark {
    std::string_view bytes;
    const char* name;
  };
  // UTF-32LE's mark begins with UTF-16LE's, so it comes first.
  static constexpr Mark kMarks[] = {{{"\xFF\xFE\0\0", 4}, "UTF-32LE"},
                                    {{"\0\0\xFE\xFF", 4}, "UTF-32BE"},
                                    {"\xFF\xFE", "UTF-16LE"},
                                    {"\xFE\xFF", "UTF-16BE"}};
  for (const Mark& m : kMarks) {
    if (text.starts_with(m.bytes)) return fmt::format("{} (with a byte-order mark)", m.name);
  }
  // Units whose only non-NUL byte sits at one place, within the first 64 bytes; three quarters of them
  // must agree.
  auto pattern = [&](size_t unit, size_t place) {
    size_t units = std::min<size_t>(text.size(), 64) / unit;
    if (units < 2) return false;
    size_t matching = 0;
    for (size_t u = 0; u < units; ++u) {
      bool ok = true;
      for (size_t b = 0; b < unit; ++b) ok = ok && ((text[u * unit + b] != '\0') == (b == place));
      matching += ok ? 1 : 0;
    }
    return matching * 4 >= units * 3;
  };
  if (pattern(4, 0)) return "UTF-32LE (no byte-order mark)";
  if (pattern(4, 3)) return "UTF-32BE (no byte-order mark)";
  if (pattern(2, 0)) return "UTF-16LE (no byte-order mark)";
  if (pattern(2, 1)) return "UTF-16BE (no byte-order mark)";
  return {};
}

}  // namespace internal

base::Result<nlohmann::json> ParseContent(std::string_view text) {
  if (std::string wide = internal::WideEncoding(text); !wide.empty()) {
    return base::Error::Plain(fmt::format("configuration text is {}; only UTF-8 is read", wide));
  }
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (base::TrimSpace(text).empty()) return nlohmann::json::object();

  struct Format {
    const char* name;
    internal::Attempt (*parse)(std::string_view);
  };
  static constexpr Format kFormats[] = {
      {"JSON", internal::ParseJson}, {"XML", internal::ParseXml}, {"YAML", internal::ParseYaml},
      {"TOML", internal::ParseToml}, {"INI", internal::ParseIni}, {"properties", internal::ParseProperties},
  };
  std::string why;
  for (const Format& f : kFormats) {
    internal::Attempt a = f.parse(text);
    if (a.tree) return std::move(*a.tree);
    if (a.final) return base::Error::Plain(fmt::format("{} content refused: {}", f.name, a.error));
    if (a.plausible) why += fmt::format("; as {}: {}", f.name, a.error);
  }
  return base::Error::Plain("unrecognised configuration content (not JSON, XML, YAML, TOML, INI or properties)" + why);
}

}  // namespace platform::config
