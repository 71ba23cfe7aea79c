/*
 * Exercises the configuration library from the outside in: text detection and parsing, conversion
 * of single values, dotted lookup in a store, and the choice and watching of files on disk.
 * ParseContent is given text without a format hint, so the parser tests also pin the order in
 * which formats are tried. The file tests share a fixture that builds a temporary tree and clears
 * APP_CONFIG, and they read back which file won through its own content. Watch tests capture log
 * lines, because a rejected edit shows only there while the store keeps its last good tree. The
 * last test races readers against writers to check that a value is a consistent snapshot.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/config/config.h"
#include "platform/log/log.h"
#include "platform/testing/eventually.h"
#include "platform/testing/process.h"

namespace platform::config {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// On a rejected text this records a failure and hands back a null json, so the caller's own
// comparison runs on to its end instead of reading a missing result.
json parsed(std::string_view text) {
  auto r = ParseContent(text);
  EXPECT_TRUE(r.ok()) << r.error().Text() << "\n--- for:\n" << text;
  return r.ok() ? *r : json();
}

// The reverse of parsed: an accepted text gives an empty string, so a caller that searches it for
// a message gets npos and fails as well, with the accepted tree in the output.
std::string parseError(std::string_view text) {
  auto r = ParseContent(text);
  EXPECT_FALSE(r.ok()) << "accepted as " << (r.ok() ? r->dump() : "") << ":\n" << text;
  return r.ok() ? std::string() : r.error().Text();
}

// JSON, YAML and TOML keep numbers typed, while XML, INI and properties yield text, which is why
// port is 8080 in some expected trees and "8080" in others. The format field only labels a
// failure; it is not passed to the parser.
TEST(ParseContent, EveryFormat) {
  struct Case {
    const char* format;
    const char* text;
    json want;
  };
  // In these initializers nlohmann makes an object only of a list whose elements are all pairs
  // starting with a string, so {1, 2} stays an array. In the XML case the id attribute turns
  // server into a section beside its child elements, " demo " is trimmed while parsing, the
  // repeated list element becomes ["1", "2"], and the element without attributes or children
  // becomes "".
  const Case cases[] = {
      {"JSON",
       R"({"server": {"name": "demo", "port": 8080}, "list": [1, 2], "ratio": 0.5})",
       {{"server", {{"name", "demo"}, {"port", 8080}}}, {"list", {1, 2}}, {"ratio", 0.5}}},
      {"XML",
       "<?xml version=\"1.0\"?>\n<config>\n  <server id=\"7\"><name> demo </name><port>8080</port></server>\n"
       "  <list>1</list><list>2</list>\n  <empty/>\n</config>\n",
       {{"server", {{"id", "7"}, {"name", "demo"}, {"port", "8080"}}}, {"list", {"1", "2"}}, {"empty", ""}}},
      {"YAML",
       "# comment\nserver:\n  name: demo\n  port: 8080\nlist: [1, 2]\nquoted: '8080'\nyes_is_text: yes\n"
       "nothing: ~\nhex: 0x10\nratio: 1.5\nflag: true\n",
       {{"server", {{"name", "demo"}, {"port", 8080}}},
        {"list", {1, 2}},
        {"quoted", "8080"},
        {"yes_is_text", "yes"},
        {"nothing", nullptr},
        {"hex", 16},
        {"ratio", 1.5},
        {"flag", true}}},
      {"TOML",
       "title = \"x\"\nlist = [1, 2]\n[server]\nname = \"demo\"\nport = 8080\nday = 2024-01-02\n",
       {{"title", "x"}, {"list", {1, 2}}, {"server", {{"name", "demo"}, {"port", 8080}, {"day", "2024-01-02"}}}}},
      {"INI",
       "; comment\ntop = 1\n[server]\nname = demo server\nport: 8080\nquoted = \"a b\"\n[database.default]\nhost=h\n",
       {{"top", "1"},
        {"server", {{"name", "demo server"}, {"port", "8080"}, {"quoted", "a b"}}},
        {"database.default", {{"host", "h"}}}}},
      {"properties",
       "# comment\n! also a comment\nserver.name=demo server\nserver.port: 8080\nlong = a \\\n  b\n",
       {{"server", {{"name", "demo server"}, {"port", "8080"}}}, {"long", "a b"}}},
      {"TOML, nested forms",
       "a.b = {c = [1, {d.e = 'x'}], f = {}}\n[[t.u]]\ns = \"\"\"\n[[[.\"\"\"  # ]]]\n[[t.u]]\nday = 1979-05-27 "
       "07:32:00Z\n",
       json::parse(R"({"a": {"b": {"c": [1, {"d": {"e": "x"}}], "f": {}}},
                       "t": {"u": [{"s": "[[[."}, {"day": "1979-05-27T07:32:00Z"}]}})")},
      {"TOML, non-ASCII text",
       "title = \"Caf\u00e9 \u3042 \u041f\u0440\u0438\"\n\"\u043a\u043b\u044e\u0447\" = '\u00fc'\nn = 1\n",
       {{"title", "Caf\u00e9 \u3042 \u041f\u0440\u0438"}, {"\u043a\u043b\u044e\u0447", "\u00fc"}, {"n", 1}}},
      {"empty", "", json::object()},
      {"blank", " \n\t\r\n", json::object()},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\": 1}", {{"a", 1}}},
      {"byte-order mark, YAML",
       "\xEF\xBB\xBF"
       "a: 1\n",
       {{"a", 1}}},
      {"comments only", "# nothing here\n", json::object()},
      {"YAML null document", "---\n", json::object()},
  };
  for (const Case& c : cases) {
    // The json comparison treats the number 8080 and the string "8080" as different, so this
    // checks the types of values along with the shape of the tree.
    EXPECT_EQ(parsed(c.text), c.want) << c.format;
  }
}

TEST(ParseContent, OverlappingFormatsResolveInOrder) {
  // Valid TOML is TOML (typed), what TOML rejects falls back to INI (text).
  EXPECT_EQ(parsed("[db]\nport = 5432\n"), json({{"db", {{"port", 5432}}}}));
  // One unquoted word, localhost, makes the whole text invalid TOML. The INI reading then covers
  // every line, so port turns from the number 5432 above into the text "5432".
  EXPECT_EQ(parsed("[db]\nhost = localhost\nport = 5432\n"), json({{"db", {{"host", "localhost"}, {"port", "5432"}}}}));
  // Non-ASCII outside TOML strings is no TOML (and must not upset its parser): it is a property.
  EXPECT_EQ(parsed("\u00e9 = 1\nk\u00fc = \uFEFE\n"), json({{"\u00e9", "1"}, {"k\u00fc", "\uFEFE"}}));
  // "key: value" is a YAML mapping before it could be a property.
  EXPECT_EQ(parsed("a: 1\n"), json({{"a", 1}}));
  // Properties keys nest; a clash between a value and a section is refused, not silently resolved.
  EXPECT_EQ(parsed("a.b=1\nc=hello world\n"), json({{"a", {{"b", "1"}}}, {"c", "hello world"}}));
  // The first line gives a the text "1 x", and a.b would need a to be a section as well. The error
  // has to name both keys rather than let one of them win.
  EXPECT_NE(parseError("a=1 x\na.b=2\n").find("a.b extends the value of a"), std::string::npos);
}

// Plain prose, bare scalars and YAML lists have no members at the top level, so they must not pass
// as configuration even where a lenient parser could read them.
TEST(ParseContent, RefusesUnknownText) {
  std::string dots;
  for (int i = 0; i < 300; ++i) dots += "It ends. ";
  std::string dottedWord = "x";
  for (int i = 0; i < 300; ++i) dottedWord += ".y";
  // The literal is split after \x7f because E is a hexadecimal digit and would otherwise be read
  // as part of the escape.
  std::string binary =
      "\x7f"
      "ELF\x02\x01\x01";
  // The explicit length of 6 is needed because the piece starts with a zero byte; built from the
  // pointer alone, the string would be empty.
  for (int i = 0; i < 400; ++i) binary += std::string("\x00.\x10.[\xe8", 6);
  // The text "a = 1" followed by the dotted word shows that one good line does not carry a bad
  // one: the content is refused as a whole.
  for (const std::string& text : {std::string("hello world"), std::string("42"),
                                  std::string("just some words\nand more"), std::string("- a\n- b\n"),
                                  std::string("---\n- a\n"), dots, dottedWord + "\n", "a = 1\n" + dottedWord, binary}) {
    EXPECT_NE(parseError(text).find("unrecognised configuration content"), std::string::npos) << text.substr(0, 80);
  }
  // The likely format's own complaint is part of the message.
  EXPECT_NE(parseError("{\"a\": [1, 2}").find("as JSON: parse error at line 1"), std::string::npos);
  // A leading '<' gets the text past ParseXml's first check, so the mismatched closing tag is
  // reported by pugixml itself, with its description and offset.
  EXPECT_NE(parseError("<a><b></a>").find("as XML:"), std::string::npos);
  // Valid JSON that is no section is refused as JSON, not read as an INI section "[1, 2]".
  EXPECT_EQ(parseError("[1, 2]"), "JSON content refused: the top level is an array, not an object");
}

TEST(ParseContent, RefusesWideEncodingsByName) {
  // Widens ASCII to units of the given size by padding with zero bytes. With unit 2 the letter 's'
  // becomes 73 00 in little-endian order and 00 73 in big-endian order.
  auto wide = [](std::string_view ascii, size_t unit, bool bigEndian) {
    std::string out;
    for (char c : ascii) {
      std::string u(unit, '\0');
      u[bigEndian ? unit - 1 : 0] = c;
      out += u;
    }
    return out;
  };
  const std::string yaml = "server:\n  name: x\n";
  struct Case {
    std::string text;
    const char* want;
  };
  // The UTF-32LE mark FF FE 00 00 begins with the UTF-16LE mark FF FE, so the longer one has to be
  // ruled out first. The cases without a mark can be told apart only by where the zero bytes fall.
  const Case cases[] = {
      {"\xFF\xFE" + wide(yaml, 2, false), "UTF-16LE (with a byte-order mark)"},
      {"\xFE\xFF" + wide(yaml, 2, true), "UTF-16BE (with a byte-order mark)"},
      {wide(yaml, 2, false), "UTF-16LE (no byte-order mark)"},
      {wide(yaml, 2, true), "UTF-16BE (no byte-order mark)"},
      {std::string("\xFF\xFE\0\0", 4) + wide(yaml, 4, false), "UTF-32LE (with a byte-order mark)"},
      {wide(yaml, 4, true), "UTF-32BE (no byte-order mark)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseError(c.text), std::string("configuration text is ") + c.want + "; only UTF-8 is read");
  }
}

TEST(ParseContent, RefusesDeepNestingWithoutCrashing) {
  auto repeat = [](std::string_view unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
  };
  // Each line from b to k holds ten aliases of the line before it. Expanded, a has 10 items, b has
  // 100 and k has 10^11, from a text of a few hundred bytes, so the work must be bounded while
  // aliases are followed, not after.
  std::string billion = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'k'; ++c) {
    billion += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) billion += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
    billion += "]\n";
  }
  // Every text must come back as an error, not exhaust the stack. The table header and key case
  // has 201 names in each part, 402 levels together, so the depth has to be counted across both.
  // For XML, convert starts at depth 1 and stops before it recurses further than kMaxDepth.
  const std::string texts[] = {
      repeat("[", 100000) + repeat("]", 100000),                         // JSON
      "a: " + repeat("[", 300) + repeat("]", 300) + "\n",                // YAML flow
      "a: " + repeat("[", 100000) + "\n",                                // YAML, past its parser's own limit
      "a: &a\n  b: *a\n",                                                // YAML alias of itself
      billion,                                                           // YAML aliases of aliases
      repeat("<e>", 300) + repeat("</e>", 300),                          // XML
      "a" + repeat(".a", 20000) + " = 1\n",                              // TOML dotted key
      "[a" + repeat(".a", 20000) + "]\nx = 1\n",                         // TOML table header
      "[a" + repeat(".a", 200) + "]\nb" + repeat(".b", 200) + " = 1\n",  // both together
      "a" + repeat(".a", 300) + "=1 x\n",                                // properties
  };
  for (const std::string& text : texts) {
    std::string err = parseError(text);
    // Either limit may stop a text, the depth or the node count, but an ordinary syntax error does
    // not pass. The output is cut to 300 characters because some of these inputs are very long.
    EXPECT_TRUE(err.find("refused: nested") != std::string::npos || err.find("too many nodes") != std::string::npos)
        << err.substr(0, 300);
  }
  // Nesting up to the limit is fine, and a value full of dots is no nesting.
  EXPECT_EQ(parsed("a = " + repeat("[", 200) + repeat("]", 200) + "\n")["a"].is_array(), true);
  EXPECT_EQ(parsed("[a]\nb = \"" + repeat(".", 1000) + "\"\nc = 1\n")["a"]["c"], 1);
  // The 1000 dots, the space and the x make 1002 characters, so the value arrives whole and its
  // dots are not split as those of a key are.
  EXPECT_EQ(parsed("msg=" + repeat(".", 1000) + " x\n")["msg"].get<std::string>().size(), 1002U);
}

// Pins the four conversions against one another for the same stored value, since callers may read
// any setting as text, number or flag whatever type the file gave it.
TEST(Value, ConversionRules) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    Value value;
    std::string text;
    int64_t integer;
    bool flag;
    bool empty;
  };
  // Int ignores surrounding blanks, reads 0x as hexadecimal, truncates towards zero (-3.99 gives
  // -3), gives 0 for text with a non-numeric tail and clamps to the largest int64_t. Bool is false
  // for "", "0", "f", "false", "no" and "off" in any case, and true for other text, even "0xZZ".
  // Emptiness follows the stored type: the number 0 is empty but the text "0" is not, and {} is
  // empty although its flag is true.
  const Case cases[] = {
      {Value(), "", 0, false, true},
      {Value(nullptr), "", 0, false, true},
      {Value(""), "", 0, false, true},
      {Value("42"), "42", 42, true, false},
      {Value(" -7 "), " -7 ", -7, true, false},
      {Value("0x1F"), "0x1F", 31, true, false},
      {Value("3.99"), "3.99", 3, true, false},
      {Value("-3.99"), "-3.99", -3, true, false},
      {Value("12abc"), "12abc", 0, true, false},
      {Value("0xZZ"), "0xZZ", 0, true, false},
      {Value("99999999999999999999"), "99999999999999999999", kMax, true, false},
      {Value("0"), "0", 0, false, false},
      {Value("f"), "f", 0, false, false},
      {Value("FALSE"), "FALSE", 0, false, false},
      {Value("No"), "No", 0, false, false},
      {Value("oFF"), "oFF", 0, false, false},
      {Value("yes"), "yes", 0, true, false},
      {Value("t"), "t", 0, true, false},
      {Value(0), "0", 0, false, true},
      {Value(7), "7", 7, true, false},
      {Value(-2.9), "-2.9", -2, true, false},
      {Value(2.5), "2.5", 2, true, false},
      {Value(1e300), "1e+300", kMax, true, false},
      {Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615", kMax, true, false},
      {Value(true), "true", 1, true, false},
      {Value(false), "false", 0, false, true},
      {Value(json::object()), "{}", 0, true, true},
      {Value(json::array()), "[]", 0, true, true},
      {Value(json{{"a", 1}}), R"({"a":1})", 0, true, false},
      {Value(json::array({1, "x"})), R"([1,"x"])", 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.Json().dump());
    EXPECT_EQ(c.value.String(), c.text);
    EXPECT_EQ(c.value.Int(), c.integer);
    EXPECT_EQ(c.value.Bool(), c.flag);
    EXPECT_EQ(c.value.IsEmpty(), c.empty);
  }
  // Text from formats that do not check UTF-8 still prints.
  EXPECT_EQ(Value(json{{"k", "\xff"}}).String(), "{\"k\":\"\xEF\xBF\xBD\"}");
}

TEST(Store, GetByDottedKey) {
  Store store;
  // SetContent returns an error object that tests true on failure, so ASSERT_FALSE means the
  // content was accepted.
  ASSERT_FALSE(store.SetContent(R"({"a": {"b": {"c": 5}}, "list": [{"x": "first"}, 2], "d.e": {"f": 1},
                                    "g": {"h": 1}, "g.i": 2, "nothing": null, "blank": ""})"));
  EXPECT_EQ(store.Get("a.b.c").Int(), 5);
  EXPECT_EQ(store.Get("list.0.x").String(), "first");
  EXPECT_EQ(store.Get("list.1").Int(), 2);
  // An index past the end, a step below a scalar and an unknown name all give a nil value rather
  // than an error, so lookups can be chained without checks.
  EXPECT_TRUE(store.Get("list.2").IsNil());
  EXPECT_TRUE(store.Get("a.b.c.d").IsNil());
  EXPECT_TRUE(store.Get("missing").IsNil());
  EXPECT_EQ(store.Get("d.e.f").Int(), 1);  // a member named with a dot
  EXPECT_EQ(store.Get("g.i").Int(), 2);    // "g" exists but has no "i": the dotted member is found
  EXPECT_EQ(store.Get("").Json(), *store.Tree());
  EXPECT_EQ(store.Get(".").Json(), *store.Tree());
  EXPECT_EQ(store.Get("a").Get("b.c").Int(), 5);

  EXPECT_EQ(store.Get("missing", 60).Int(), 60);
  // A member that is present but null takes the fallback just like a missing one.
  EXPECT_EQ(store.Get("nothing", "x").String(), "x");
  EXPECT_EQ(store.Get("blank", "x").String(), "");  // present, so no fallback
  EXPECT_EQ(store.Get("a.b.c", 1).Int(), 5);

  // A value keeps its snapshot: new content does not change what was already read.
  Value before = store.Get("a.b");
  ASSERT_FALSE(store.SetContent("a:\n  b: replaced\n"));
  EXPECT_EQ(before.Get("c").Int(), 5);
  EXPECT_EQ(store.Get("a.b").String(), "replaced");
  EXPECT_EQ(store.Source(), "content");

  // Refused content changes nothing.
  EXPECT_TRUE(store.SetContent("hello world"));
  EXPECT_EQ(store.Get("a.b").String(), "replaced");
}

// A throw-away directory tree; files are written as "from=<relative path>" so every read shows which
// file was chosen (the content decides the format, whatever the extension).
class TempTree : public ::testing::Test {
 protected:
  // APP_CONFIG is cleared before and after each test, because a value inherited from the shell or
  // left by an earlier test would take precedence over the directories a test asks to search.
  void SetUp() override {
    const std::string dir = platform::testing::TempDir("config-test");
    ASSERT_FALSE(dir.empty());
    root_ = dir;
    ::unsetenv("APP_CONFIG");
  }
  void TearDown() override {
    ::unsetenv("APP_CONFIG");
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }
  std::string path(const std::string& rel) const { return (root_ / rel).string(); }
  // Each edit lands whole (written aside, then renamed over the file): a watch that polls every few
  // milliseconds would otherwise now and then read a file just truncated, and take that empty version.
  void write(const std::string& rel, const std::string& text) const {
    const fs::path target = root_ / rel;
    fs::create_directories(target.parent_path());
    // The spare file lies in the target's own directory, so the rename stays within one file
    // system and replaces the target in a single step. Its name is not among those searched for.
    const fs::path aside = target.parent_path() / ".edit-in-progress";
    // The stream is a temporary that is destroyed at the end of this statement, so the text is
    // flushed and the file closed before the rename.
    std::ofstream(aside, std::ios::trunc) << text;
    fs::rename(aside, target);
  }
  void mark(const std::string& rel) const { write(rel, "from=" + rel + "\n"); }
  Options searching(const std::vector<std::string>& dirs) const {
    Options o;
    for (const std::string& d : dirs) o.search_dirs.push_back(path(d));
    return o;
  }
  fs::path root_;
};

// Within a directory the bare name comes first, then toml, yaml, yml, json, ini, xml and
// properties. Each search directory is tried itself, then its config and its manifest/config,
// before the next search directory gets a turn.
TEST_F(TempTree, SearchOrder) {
  struct Case {
    std::vector<std::string> files;
    std::string chosen;
  };
  const Case cases[] = {
      {{"cwd/config.yaml", "cwd/config.toml", "cwd/config.properties"}, "cwd/config.toml"},
      {{"cwd/config.json", "cwd/config"}, "cwd/config"},
      {{"cwd/config.properties", "cwd/config.xml", "cwd/config.ini"}, "cwd/config.ini"},
      {{"cwd/config.yml", "cwd/config.json"}, "cwd/config.yml"},
      // The directory "config" is not the bare file "config"; it is searched in turn.
      {{"cwd/config/config.json", "cwd/manifest/config/config"}, "cwd/config/config.json"},
      {{"cwd/manifest/config/config.ini", "exe/config.json"}, "cwd/manifest/config/config.ini"},
      {{"exe/config/config.xml", "exe/manifest/config/config"}, "exe/config/config.xml"},
      {{"exe/manifest/config/config.properties"}, "exe/manifest/config/config.properties"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen);
    std::error_code ec;
    // The cases share one root, so files of an earlier case must go first; a leftover
    // cwd/config.toml would win over the cwd/config.ini expected later.
    fs::remove_all(root_ / "cwd", ec);
    fs::remove_all(root_ / "exe", ec);
    for (const std::string& f : c.files) mark(f);
    auto store = Store::Open(searching({"cwd", "exe"}));
    ASSERT_TRUE(store.ok()) << store.error().Text();
    EXPECT_EQ((*store)->Source(), path(c.chosen));
    EXPECT_EQ((*store)->Get("from").String(), c.chosen);
  }
}

// An explicit path in the options wins over APP_CONFIG, which wins over the search directories.
// Either may name a file or a directory; the unrelated name other.conf works because a named file
// need not match the searched names.
TEST_F(TempTree, NamedFileOrDirectory) {
  mark("cwd/config.json");
  mark("env/config.yaml");
  mark("envdir/config/config.json");  // a directory named by APP_CONFIG is searched directly only
  mark("envdir/config.xml");
  mark("opt/other.conf");

  ::setenv("APP_CONFIG", path("env/config.yaml").c_str(), 1);
  EXPECT_EQ((*Store::Open(searching({"cwd"})))->Get("from").String(), "env/config.yaml");
  ::setenv("APP_CONFIG", path("envdir").c_str(), 1);
  EXPECT_EQ((*Store::Open(searching({"cwd"})))->Get("from").String(), "envdir/config.xml");

  Options o = searching({"cwd"});
  o.path = path("opt/other.conf");  // the options come before the environment
  EXPECT_EQ((*Store::Open(o))->Get("from").String(), "opt/other.conf");
  o.path = path("cwd");
  EXPECT_EQ((*Store::Open(o))->Get("from").String(), "cwd/config.json");
}

TEST_F(TempTree, StartUpErrorsNameTheFileAndTheDirectories) {
  fs::create_directories(root_ / "cwd" / "config");  // a directory, not a file
  auto missing = Store::Open(searching({"cwd", "exe"}));
  ASSERT_FALSE(missing.ok());
  std::string text = missing.error().Text();
  EXPECT_NE(text.find(R"("config", "config.toml", "config.yaml", "config.yml", "config.json", "config.ini", )"
                      R"("config.xml", "config.properties")"),
            std::string::npos)
      << text;
  std::string dirs;
  // Each search directory stands for three places, and the message must list all six in the order
  // in which they are tried.
  for (const char* d : {"cwd", "cwd/config", "cwd/manifest/config", "exe", "exe/config", "exe/manifest/config"}) {
    dirs += (dirs.empty() ? "\"" : ", \"") + path(d) + "\"";
  }
  EXPECT_NE(text.find(dirs), std::string::npos) << text;

  write("exe/config/config.yaml", "hello world\n");
  auto bad = Store::Open(searching({"cwd", "exe"}));
  ASSERT_FALSE(bad.ok());
  text = bad.error().Text();
  EXPECT_NE(text.find("cannot parse configuration file \"" + path("exe/config/config.yaml") + "\""), std::string::npos)
      << text;
  // The list closes right after exe/config, where the broken file was found. A file that does not
  // parse ends the search there, so exe/manifest/config is not reached and not listed.
  EXPECT_NE(text.find(R"(", ")" + path("exe/config") + "\"):"), std::string::npos) << text;
  EXPECT_NE(text.find("unrecognised configuration content"), std::string::npos) << text;

  ::setenv("APP_CONFIG", path("nowhere.toml").c_str(), 1);
  auto named = InitDefault(searching({"cwd"}));
  ASSERT_TRUE(named);
  EXPECT_NE(named.Text().find("\"" + path("nowhere.toml") + "\" (named by APP_CONFIG) does not exist"),
            std::string::npos)
      << named.Text();
}

TEST_F(TempTree, DefaultSearchUsesWorkingAndExecutableDirectories) {
  fs::path saved = fs::current_path();
  fs::create_directories(root_ / "work");
  fs::current_path(root_ / "work");
  auto missing = Store::Open({});
  std::string exeDir = fs::read_symlink("/proc/self/exe").parent_path().string();
  mark("work/manifest/config/config.json");
  auto found = Store::Open({});
  // The old working directory is restored before the first assertion, since a failing ASSERT
  // returns at once and would leave the process inside a directory that TearDown deletes.
  fs::current_path(saved);

  ASSERT_FALSE(missing.ok());
  // The last of the three places under the working directory is followed directly by the directory
  // of the test executable, which shows both the default roots and their order.
  EXPECT_NE(missing.error().Text().find("\"" + path("work/manifest/config") + "\", \"" + exeDir + "\""),
            std::string::npos)
      << missing.error().Text();
  ASSERT_TRUE(found.ok()) << found.error().Text();
  EXPECT_EQ((*found)->Get("from").String(), "work/manifest/config/config.json");
}

// Log lines of the store's watch thread, waited for with a generous hang guard.
class LogLines {
 public:
  LogLines() {
    // The sink may run on the watch thread while the test thread reads, so lines_ is touched only
    // under mu_. It captures this, which is why the class cannot be copied and the destructor
    // removes the sink. Declare a LogLines before the store it listens to, so that the store is
    // destroyed first.
    log::SetSinkForTesting([this](log::Level level, std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(level, line);
      cv_.notify_all();
    });
  }
  ~LogLines() { log::SetSinkForTesting(nullptr); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // The first line from `from` on of the level that holds `part`, or "" after the guard.
  std::string WaitFor(log::Level level, std::string_view part, size_t from = 0) {
    std::unique_lock lock(mu_);
    std::string found;
    // The condition is checked before waiting, so a line logged before the call is found at once.
    // After 20 seconds without a match, found is still empty and the caller's expectation fails
    // instead of hanging.
    cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i].first == level && lines_[i].second.find(part) != std::string::npos) {
          found = lines_[i].second;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  size_t Count(log::Level level) {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) { return l.first == level; }));
  }
  // Taken before an action and passed to WaitFor as its start, this count makes older lines be
  // skipped. It stays valid because lines are only appended.
  size_t Size() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<log::Level, std::string>> lines_;
};

// True once `key` of the store reads `want`.
bool reads(const Store& store, const char* key, int64_t want) {
  // A missing key reads as 0, so use a nonzero want; otherwise the check would pass before any
  // content is there.
  return platform::testing::Eventually([&] { return store.Get(key).Int() == want; });
}

TEST_F(TempTree, FileEditsAreSeenAndBadEditsAreWarnedWithoutAnyRead) {
  LogLines logs;
  write("cwd/config.yaml", "n: 1\n");
  Options o = searching({"cwd"});
  o.recheck_interval = std::chrono::milliseconds(5);
  auto opened = Store::Open(o);
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  Store& store = **opened;
  EXPECT_EQ(store.Get("n").Int(), 1);

  write("cwd/config.yaml", "n: 2\n");  // same size, likely the same modification time
  EXPECT_TRUE(reads(store, "n", 2));
  write("cwd/config.yaml", "n: 22\n");
  EXPECT_TRUE(reads(store, "n", 22));

  // Nothing reads: the watch itself finds the bad edit and says so, once.
  size_t before = logs.Size();
  write("cwd/config.yaml", "hello world\n");
  std::string warning = logs.WaitFor(log::Level::kWarning, "does not parse", before);
  EXPECT_NE(warning.find(path("cwd/config.yaml")), std::string::npos) << warning;
  // At a recheck interval of 5 ms this pause leaves room for about ten more looks at the same bad
  // file, enough for a repeated warning to show up in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(logs.Count(log::Level::kWarning), 1U);  // once per bad version, not once per look
  EXPECT_EQ(store.Get("n").Int(), 22);
  EXPECT_EQ(store.Tree()->at("n"), 22);

  write("cwd/config.yaml", "n: 333\n");
  EXPECT_TRUE(reads(store, "n", 333));
  fs::remove(path("cwd/config.yaml"));
  // Deleting the file is treated like a bad edit: it is logged, and the last good value 333 stays
  // readable.
  EXPECT_FALSE(logs.WaitFor(log::Level::kWarning, "cannot be checked").empty());
  EXPECT_EQ(store.Get("n").Int(), 333);

  // A file without settings is valid, and said to be empty.
  before = logs.Size();
  write("cwd/config.yaml", "# nothing yet\n");
  EXPECT_NE(logs.WaitFor(log::Level::kWarning, "holds no settings", before), "");
  EXPECT_TRUE(store.Tree()->empty());
}

TEST_F(TempTree, InstalledContentIsNeverOverwrittenByTheFile) {
  write("cwd/config.yaml", "n: 1\n");
  Options o = searching({"cwd"});
  o.recheck_interval = std::chrono::milliseconds(1);
  auto opened = Store::Open(o);
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  Store& store = **opened;
  // Edits and installs racing: once installed, the content stays whatever the watch had in flight.
  for (int round = 0; round < 20; ++round) {
    write("cwd/config.yaml", "n: " + std::to_string(100 + round) + "\n");
    // Ten edits come before the install and nine after it, the last writing 119. The final value
    // must still be 5, so neither a load already under way nor a later edit may replace installed
    // content.
    if (round == 10) {
      ASSERT_FALSE(store.SetContent(R"({"n": 5})"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // many intervals
  EXPECT_EQ(store.Get("n").Int(), 5);
  EXPECT_EQ(store.Source(), "content");
}

TEST_F(TempTree, EmptyFileIsAnEmptyTreeWithAWarning) {
  LogLines logs;
  write("cwd/config.toml", "");
  // The file loads without an error, so the warning is the only sign that it held nothing.
  auto store = Store::Open(searching({"cwd"}));
  ASSERT_TRUE(store.ok()) << store.error().Text();
  EXPECT_TRUE((*store)->Tree()->empty());
  std::string warning = logs.WaitFor(log::Level::kWarning, "holds no settings");
  EXPECT_NE(warning.find(path("cwd/config.toml")), std::string::npos) << warning;
}

TEST_F(TempTree, FileIsNotCheckedWithinTheInterval) {
  write("cwd/config.toml", "n = 1\n");
  Options o = searching({"cwd"});
  // With an hour between checks the second write must go unnoticed, which shows that Get serves
  // the tree in memory and does not look at the file itself.
  o.recheck_interval = std::chrono::hours(1);
  auto store = Store::Open(o);
  ASSERT_TRUE(store.ok());
  write("cwd/config.toml", "n = 22\n");
  EXPECT_EQ((*store)->Get("n").Int(), 1);
}

TEST_F(TempTree, InitDefault) {
  write("cwd/config.ini", "[server]\nname = demo\n");
  ASSERT_FALSE(InitDefault(searching({"cwd"})));
  EXPECT_EQ(Default().Get("server.name").String(), "demo");
  EXPECT_EQ(Default().Source(), path("cwd/config.ini"));
  // The default store belongs to the whole process, so its content is emptied here to keep these
  // settings from reaching later tests.
  Default().SetTree(json::object());
}

TEST(Store, ReadersNeverSeeAMixOfContents) {
  Store store;
  // In each content a and b are equal, and the three contents differ from one another, so unequal
  // values can only come from two contents mixed in one snapshot.
  const std::string contents[] = {"pair:\n  a: one\n  b: one\n", R"({"pair": {"a": "two", "b": "two"}})",
                                  "[pair]\na = three\nb = three\n"};
  ASSERT_FALSE(store.SetContent(contents[0]));
  std::atomic<bool> done{false};
  std::atomic<int> mixes{0};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> readers;
  readers.reserve(3);
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // Both members are read from this one value. Two separate calls on the store could rightly
        // straddle a write and would prove nothing.
        Value snapshot = store.Get("pair");
        if (snapshot.Get("a").String() != snapshot.Get("b").String()) mixes.fetch_add(1);
        reads.fetch_add(1);
      }
    });
  }
  // Writes go on until the readers have read while they went on (a reader thread that starts late on a
  // busy machine would otherwise see only the last content).
  for (int i = 0; i < 3000 || (reads.load() < 1000 && i < 3000000); ++i) {
    ASSERT_FALSE(store.SetContent(contents[i % 3]));
  }
  done = true;
  // The counters are final only once the readers have been joined, so the checks come after this.
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(mixes.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace platform::config
