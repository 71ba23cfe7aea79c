/*
 * Tests reading multipart/form-data three ways: Parse on a whole body, StreamParser on a body fed
 * in pieces, and BoundaryOf on a Content-Type value. Bodies come from body(), which frames the
 * parts made by field() and file(), or are written out by hand where the framing itself is under
 * test. Parse returns views into the body it was given, so the tests keep that string alive while
 * they inspect the form. The stream tests turn both parsers' results into the same owning struct
 * and use Parse as the reference for StreamParser.
 */
#include "platform/multipart/multipart.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace platform::multipart {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// The handwritten bodies below spell this boundary out, so changing it here alone would break
// them.
constexpr std::string_view kB = "XyZ-boundary";

// One part of a test body: its header lines and content, joined with CRLFs the way clients send them.
struct TestPart {
  // Whole lines without their CRLF, which body() adds. They go out unchecked, so a test can pass a
  // folded or malformed line.
  std::vector<std::string> headers;
  std::string content;
};

// The CRLF after the content belongs to the next delimiter, not to the content. A single field a=1
// becomes the delimiter line, the disposition line, an empty line, "1", CRLF and
// "--XyZ-boundary--" with a last CRLF. With no parts, only the closing line is left.
std::string body(const std::vector<TestPart>& parts, std::string_view boundary = kB) {
  std::string out;
  for (const TestPart& p : parts) {
    out += "--" + std::string(boundary) + "\r\n";
    for (const std::string& h : p.headers) out += h + "\r\n";
    out += "\r\n" + p.content + "\r\n";
  }
  out += "--" + std::string(boundary) + "--\r\n";
  return out;
}

// The name is put between the quotes as it stands, so a name that holds a quote or backslash has
// to be escaped by the caller.
TestPart field(const std::string& name, std::string value) {
  return {{"Content-Disposition: form-data; name=\"" + name + "\""}, std::move(value)};
}

TestPart file(const std::string& name, const std::string& filename, std::string content) {
  return {{"Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename + "\"",
           "Content-Type: application/octet-stream"},
          std::move(content)};
}

// Compares addresses, not characters: true only when the view's bytes lie within the buffer
// itself, which an equal copy elsewhere would not satisfy.
bool inside(std::string_view view, std::string_view buffer) {
  return view.data() >= buffer.data() && view.data() + view.size() <= buffer.data() + buffer.size();
}

TEST(MultipartParse, SingleFilePartIsViewedInPlace) {
  const std::string b = body({file("file", "report.pdf", "%PDF-1.7 content")});
  auto form = Parse(b, kB);
  ASSERT_TRUE(form.ok()) << form.error().Text();
  ASSERT_EQ(form->parts.size(), 1u);
  const Part* f = form->File("file");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->name, "file");
  EXPECT_EQ(f->filename, "report.pdf");
  EXPECT_EQ(f->content_type, "application/octet-stream");
  EXPECT_EQ(f->data, "%PDF-1.7 content");
  // The content and a file name without escapes need no decoding, so both must point into the body
  // and not at copies. That is also why the body has to outlive the form.
  EXPECT_TRUE(inside(f->data, b));
  EXPECT_TRUE(inside(*f->filename, b));
  ASSERT_EQ(f->headers.size(), 2u);
  EXPECT_EQ(f->headers[0].first, "Content-Disposition");
  EXPECT_EQ(f->headers[1], (std::pair<std::string_view, std::string_view>("Content-Type", "application/octet-stream")));
}

TEST(MultipartParse, FieldsAndFilesKeepOrderAndLookupRules) {
  // The name "a" is used twice, first by a file and then by a field, to pin down which one a
  // lookup finds. The content of "b" holds a CRLF that no boundary follows, so it must not end the
  // part.
  const std::string b = body({field("title", "Q3 numbers"), file("a", "one.txt", "first file"), field("tag", ""),
                              file("b", "two.bin", "second\r\nfile"), field("a", "field after file")});
  auto form = Parse(b, kB);
  ASSERT_TRUE(form.ok()) << form.error().Text();
  ASSERT_EQ(form->parts.size(), 5u);
  EXPECT_EQ(form->Field("title")->data, "Q3 numbers");
  EXPECT_FALSE(form->Field("title")->filename.has_value());
  EXPECT_EQ(form->Field("title")->content_type, "");
  EXPECT_EQ(form->Field("tag")->data, "");
  EXPECT_EQ(form->File("a")->data, "first file");
  EXPECT_EQ(form->File("b")->filename, "two.bin");
  EXPECT_EQ(form->File("b")->data, "second\r\nfile");
  // These are pointers, so equality means both lookups return the very same Part.
  EXPECT_EQ(form->Field("a"), form->File("a"));  // first part of that name, file or not
  EXPECT_EQ(form->File("title"), nullptr);       // a field is not a file
  EXPECT_EQ(form->Field("missing"), nullptr);
}

TEST(MultipartParse, FormWithoutFilePart) {
  // What makes a part a file is its filename parameter, not its name: a plain field called "file"
  // is found by Field but not by File.
  const std::string b = body({field("file", "not an upload"), field("x", "1")});
  auto form = Parse(b, kB);
  ASSERT_TRUE(form.ok()) << form.error().Text();
  EXPECT_EQ(form->File("file"), nullptr);
  EXPECT_NE(form->Field("file"), nullptr);
}

TEST(MultipartParse, EmptyFileAndEmptyForm) {
  // A file of zero bytes is still a part: the lookup must return it with empty data, not null.
  const std::string b = body({file("file", "empty.txt", "")});
  auto form = Parse(b, kB);
  ASSERT_TRUE(form.ok()) << form.error().Text();
  ASSERT_NE(form->File("file"), nullptr);
  EXPECT_TRUE(form->File("file")->data.empty());

  // A body that opens with the closing delimiter is a valid form with no parts. The sv literal has
  // static storage, so the form never views a dead temporary.
  auto none = Parse("--XyZ-boundary--\r\n"sv, kB);
  ASSERT_TRUE(none.ok()) << none.error().Text();
  EXPECT_TRUE(none->parts.empty());
}

TEST(MultipartParse, ContentIsBinarySafe) {
  // Everything here looks like framing but is not a full delimiter line, so it is content.
  const std::vector<std::string> contents = {
      "a\0b\0\0c"s,
      "line\r\nline\r\n\r\n",
      "\r\n--XyZ-boundar",                 // cut-short boundary
      "--XyZ-boundary\r\nnot after CRLF",  // boundary without the CRLF before it
      "x\r\n--XyZ-boundaryX\r\n",          // longer boundary
      "x\r\n--XyZ-boundary-\r\n",          // one dash is not the close
      "x\r\n--XyZ-boundary tail\r\n",      // padding must end the line
      "x\r\n--XyZ-boundary\n",             // delimiter lines end with CRLF
      "\r\r\r\n-\r\n--\r\n--X",
      std::string(1000, '\r'),
  };
  // Each content is followed by a second part, so a parser that took the near miss for a
  // delimiter, or lost its place after it, would get the part count or the "after" field wrong.
  // Contents that end in CRLF also check that just one CRLF is removed before the real delimiter.
  for (const std::string& c : contents) {
    const std::string b = body({file("file", "f.bin", c), field("after", "ok")});
    auto form = Parse(b, kB);
    ASSERT_TRUE(form.ok()) << testing::PrintToString(c) << ": " << form.error().Text();
    ASSERT_EQ(form->parts.size(), 2u) << testing::PrintToString(c);
    EXPECT_EQ(form->File("file")->data, c);
    EXPECT_EQ(form->Field("after")->data, "ok");
  }
}

TEST(MultipartParse, PreamblePaddingAndEpilogueAreIgnored) {
  // The preamble holds a line that starts like a delimiter but goes on with "-not", so it is
  // skipped. Spaces and tabs may pad a real delimiter line up to its CRLF. After the closing
  // delimiter even a complete delimiter line is epilogue, which leaves exactly the parts "a" and
  // "b".
  const std::string b =
      "This is a preamble.\r\n--XyZ-boundary-not\r\n"
      "\r\n--XyZ-boundary \t\r\n"
      "Content-Disposition: form-data; name=\"a\"\r\n\r\n"
      "A\r\n--XyZ-boundary\t\r\n"
      "Content-Disposition: form-data; name=\"b\"\r\n\r\n"
      "B\r\n--XyZ-boundary--  \r\nepilogue \r\n--XyZ-boundary\r\ngarbage";
  auto form = Parse(b, kB);
  ASSERT_TRUE(form.ok()) << form.error().Text();
  ASSERT_EQ(form->parts.size(), 2u);
  EXPECT_EQ(form->Field("a")->data, "A");
  EXPECT_EQ(form->Field("b")->data, "B");
}

TEST(MultipartParse, DispositionParameters) {
  struct Case {
    std::string disposition;
    std::string name;
    // An empty string and nullopt differ: filename="" still gives a file name, while nullopt means
    // no filename parameter was sent.
    std::optional<std::string> filename;
  };
  // Within quotes a backslash escapes only a quote or another backslash, so the Windows path keeps
  // its backslashes while \" becomes a plain quote. Parameter names match in any case, and unknown
  // ones are ignored. When both forms are present filename* wins in either order, and its result
  // is UTF-8: the ISO-8859-1 byte %E9 comes out as the two bytes C3 A9.
  const std::vector<Case> cases = {
      {R"(form-data; name="file"; filename="my report (final).pdf")", "file", "my report (final).pdf"},
      {"form-data; name=\"file\"; filename=\"\xe5\x9b\xbe\xe7\x89\x87 2024.png\"", "file",
       "\xe5\x9b\xbe\xe7\x89\x87 2024.png"},
      {R"(form-data; name="file"; filename="")", "file", ""},
      {R"(form-data; name="file"; filename="C:\Users\me\a.txt")", "file", R"(C:\Users\me\a.txt)"},
      {R"(form-data; name="file"; filename="say \"hi\" \\ bye.txt")", "file", R"(say "hi" \ bye.txt)"},
      {R"(form-data; name="fi\"le")", "fi\"le", std::nullopt},
      {R"(FORM-DATA ; NAME = "file" ; FileName=plain name.txt ;)", "file", "plain name.txt"},
      {R"(form-data; name=file; filename*=UTF-8''%E2%82%AC%20rates.txt)", "file", "\xe2\x82\xac rates.txt"},
      {R"(form-data; name="file"; filename="fallback.txt"; filename*=utf-8'en'%C3%A9t%C3%A9.txt)", "file",
       "\xc3\xa9t\xc3\xa9.txt"},
      {R"(form-data; name="file"; filename*=ISO-8859-1''%E9t%E9.txt; filename="fallback.txt")", "file",
       "\xc3\xa9t\xc3\xa9.txt"},
      {R"(form-data; name="file"; size=12; creation-date="x")", "file", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string b = body({{{"Content-Disposition: " + c.disposition}, "data"}});
    auto form = Parse(b, kB);
    ASSERT_TRUE(form.ok()) << c.disposition << ": " << form.error().Text();
    const Part& p = form->parts.at(0);
    EXPECT_EQ(p.name, c.name) << c.disposition;
    EXPECT_EQ(p.filename, c.filename) << c.disposition;
  }
}

TEST(MultipartParse, DecodedStringsOutliveTheParsedForm) {
  // The escaped quote and the percent codes mean that neither string appears in the body in its
  // decoded form, so the form has to store them itself. The body outlives the whole test, which
  // leaves that store as the only thing that could dangle.
  const std::string b = body({{{R"(Content-Disposition: form-data; name="a\"b"; filename*=UTF-8''%41%42)"}, "x"}});
  std::optional<Form> copy;
  {
    auto form = Parse(b, kB);
    ASSERT_TRUE(form.ok()) << form.error().Text();
    copy = *form;  // a copy, then the original is destroyed
  }
  copy->Own(std::string(100, 'z'));  // growing the store must not move earlier strings
  EXPECT_EQ(copy->parts[0].name, "a\"b");
  EXPECT_EQ(copy->parts[0].filename, "AB");
}

TEST(MultipartParse, MalformedBodiesGetClearErrors) {
  const std::string cd = "Content-Disposition: form-data; name=\"a\"";
  struct Case {
    std::string body;
    std::string error;
  };
  // Part numbers in the messages count from 1, so the last case fails in part 2 after a good first
  // part. A body ending right after "--XyZ-boundary" has no closing dashes and counts as unclosed.
  // A filename* with a bad percent code such as %G1 and one in an unsupported charset such as
  // KOI8-R give the same error.
  const std::vector<Case> cases = {
      {"", "multipart: no opening boundary"},
      {"no delimiter at all", "multipart: no opening boundary"},
      {"--XyZ-boundaryX\r\n\r\n", "multipart: no opening boundary"},
      {"--XyZ-boundary\n" + cd + "\n\nA\n--XyZ-boundary--\n", "bare LF"},
      {"--XyZ-boundary\r\n" + cd + "\r\n\r\nA", "multipart: missing closing boundary"},
      {"--XyZ-boundary\r\n" + cd + "\r\n\r\nA\r\n--XyZ-boundary", "multipart: missing closing boundary"},
      {"--XyZ-boundary\r\n" + cd + "\r\n\r\nA\r\n--XyZ-boundary\r\n", "do not end with an empty line"},
      {"--XyZ-boundary\r\n" + cd + "\r\n--XyZ-boundary--\r\n", "do not end with an empty line"},
      {"--XyZ-boundary\r\n\r\nA\r\n--XyZ-boundary--", "part 1 has no Content-Disposition header"},
      {"--XyZ-boundary\r\nContent-Type: text/plain\r\n\r\nA\r\n--XyZ-boundary--", "no Content-Disposition"},
      {body({{{"Content-Disposition: attachment; name=\"a\""}, "A"}}), "is not form-data"},
      {body({{{"Content-Disposition: form-data; filename=\"a\""}, "A"}}), "has no name"},
      {body({{{"Content-Disposition: form-data; name=\"a"}, "A"}}), "malformed Content-Disposition"},
      {body({{{"Content-Disposition: form-data; name"}, "A"}}), "malformed Content-Disposition"},
      {body({{{"Content-Disposition: form-data; name=\"a\"; name=\"b\""}, "A"}}), "repeated parameter"},
      {body({{{"Content-Disposition: form-data; name=a; filename*=UTF-8''%G1"}, "A"}}), "malformed filename*"},
      {body({{{"Content-Disposition: form-data; name=a; filename*=KOI8-R''abc"}, "A"}}), "malformed filename*"},
      {body({{{cd, cd}, "A"}}), "two Content-Disposition headers"},
      {body({{{cd, " folded"}, "A"}}), "folded header line in part 1"},
      {body({{{cd, "NoColon"}, "A"}}), "malformed header line"},
      {body({{{cd, "Bad Name: x"}, "A"}}), "malformed header line"},
      {body({{{cd, "X-Odd: a\nb"}, "A"}}), "bare CR or LF"},
      {body({field("ok", "1"), {{"Content-Type: text/plain"}, "x"}}), "part 2 has no Content-Disposition"},
  };
  for (const Case& c : cases) {
    auto form = Parse(c.body, kB);
    ASSERT_FALSE(form.ok()) << testing::PrintToString(c.body);
    // The expected text only has to occur somewhere in the message, so a case may give just the
    // part that tells its error from the others.
    EXPECT_NE(form.error().Text().find(c.error), std::string::npos)
        << testing::PrintToString(c.body) << " gave " << form.error().Text();
  }
}

TEST(MultipartParse, RefusesAnInvalidBoundary) {
  // One case for each rule: empty, one character over the maximum of 70, a forbidden character,
  // and a space at the end. The body uses the same boundary, so the refusal comes from the
  // boundary and not from a mismatch.
  for (const std::string& b : {""s, std::string(71, 'a'), "bad\r\nboundary"s, "trailing "s}) {
    const std::string text = "--" + b + "\r\n";
    auto form = Parse(text, b);
    ASSERT_FALSE(form.ok()) << b;
    EXPECT_EQ(form.error().Text(), "multipart: invalid boundary (1 to 70 boundary characters)");
  }
  // Exactly 70 characters are accepted. This body is also complete without a CRLF after the
  // closing dashes.
  const std::string longest = "--" + std::string(70, 'a') + "--";
  EXPECT_TRUE(Parse(longest, std::string(70, 'a')).ok());
}

// Cutting a valid body at any byte must give an error, except once the close delimiter is complete.
TEST(MultipartParse, EveryTruncationFailsCleanly) {
  const std::string full =
      "preamble\r\n" + body({field("title", "T"), file("file", "a.bin", "x\r\n--XyZ-boundar\0y"s), field("e", "")});
  // Offset just past the two closing dashes, which is two bytes before the end of the body. Cuts
  // there, after the CR and after the LF must therefore parse, and each shorter cut must fail.
  const std::size_t closeEnd = full.rfind("--\r\n") + 2;
  auto whole = Parse(full, kB);
  ASSERT_TRUE(whole.ok()) << whole.error().Text();
  for (std::size_t cut = 0; cut <= full.size(); ++cut) {
    // A copy of exactly `cut` bytes lets AddressSanitizer catch any read past the cut.
    const std::string prefix = full.substr(0, cut);
    auto form = Parse(prefix, kB);
    if (cut < closeEnd) {
      EXPECT_FALSE(form.ok()) << "cut at " << cut;
    } else {
      ASSERT_TRUE(form.ok()) << "cut at " << cut << ": " << form.error().Text();
      ASSERT_EQ(form->parts.size(), 3u);
      EXPECT_EQ(form->File("file")->data, whole->File("file")->data);
    }
  }
}

TEST(MultipartParse, PartLimit) {
  const std::string b = body({field("a", "1"), field("b", "2"), field("c", "3")});
  // The limit is inclusive: three parts pass with a limit of 3 and fail with a limit of 2.
  EXPECT_TRUE(Parse(b, kB, Limits{.max_parts = 3}).ok());
  auto form = Parse(b, kB, Limits{.max_parts = 2});
  ASSERT_FALSE(form.ok());
  EXPECT_EQ(form.error().Text(), "multipart: more than 2 parts");
}

TEST(MultipartParse, HeaderLimitCountsHeaderLines) {
  // Header lines: the disposition line and one padded header, each with its CRLF.
  const std::string cd = "Content-Disposition: form-data; name=\"a\"";
  const std::size_t limit = 200;
  const std::size_t fill = limit - (cd.size() + 2) - std::string_view("X-Fill: \r\n").size();
  const std::string atLimit = body({{{cd, "X-Fill: " + std::string(fill, 'f')}, "A"}});
  const std::string overLimit = body({{{cd, "X-Fill: " + std::string(fill + 1, 'f')}, "A"}});
  EXPECT_TRUE(Parse(atLimit, kB, Limits{.max_header_bytes = limit}).ok());
  auto form = Parse(overLimit, kB, Limits{.max_header_bytes = limit});
  ASSERT_FALSE(form.ok());
  EXPECT_EQ(form.error().Text(), "multipart: headers of part 1 exceed 200 bytes");
  // A body that ends inside a long header block is reported as too large, not read further.
  const std::string endlessBody = "--XyZ-boundary\r\n" + cd + std::string(100000, 'x');
  auto endless = Parse(endlessBody, kB);
  ASSERT_FALSE(endless.ok());
  // No limits were passed to this call, so the number in the message is the default.
  EXPECT_NE(endless.error().Text().find("exceed 16384 bytes"), std::string::npos);
}

// What a streamed parse saw: each part's name, file name and content, or the error.
struct Streamed {
  // Owning copies, because the views a handler receives need not last beyond the call. After an
  // error this may still hold the parts delivered before it.
  std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> parts;
  std::string error;
};

// Records the events and also enforces their order: OnPart, then any number of non-empty OnData
// calls, then OnPartEnd. A call out of order returns an error, which ends the parse and shows up
// as a mismatch with Parse.
class Collect : public StreamParser::Handler {
 public:
  explicit Collect(Streamed& out) : out_(out) {}
  base::Error OnPart(const Part& p) override {
    if (open_) return base::Error::Plain("OnPart inside a part");
    open_ = true;
    std::optional<std::string> filename;
    if (p.filename) filename = std::string(*p.filename);
    out_.parts.emplace_back(std::string(p.name), filename, "");
    return {};
  }
  base::Error OnData(std::string_view d) override {
    // An empty part must produce no OnData call at all, so an empty piece is refused just like
    // data outside a part.
    if (!open_ || d.empty()) return base::Error::Plain("OnData outside a part or empty");
    std::get<2>(out_.parts.back()).append(d);
    return {};
  }
  base::Error OnPartEnd() override {
    if (!open_) return base::Error::Plain("OnPartEnd outside a part");
    open_ = false;
    return {};
  }

 private:
  Streamed& out_;
  bool open_ = false;
};

// The body fed in pieces cut at `cuts` (ascending offsets), then finished.
Streamed streamed(std::string_view b, std::string_view boundary, const std::vector<std::size_t>& cuts,
                  const Limits& limits = {}) {
  Streamed out;
  Collect collect(out);
  StreamParser parser(boundary, limits);
  std::size_t at = 0;
  // An Error made this way converts to false, which means success; the handlers return {} for the
  // same reason.
  base::Error e;
  for (std::size_t cut : cuts) {
    // Each piece in a buffer of its own, so a view kept past its call is caught by AddressSanitizer.
    const std::string piece(b.substr(at, cut - at));
    e = parser.Feed(piece, collect);
    at = cut;
    if (e) break;
  }
  if (!e) {
    // Whatever follows the last cut, which is empty when that cut is at the end of the body.
    // Feeding an empty piece must do no harm.
    const std::string rest(b.substr(at));
    e = parser.Feed(rest, collect);
  }
  // Feed cannot know whether more bytes will come, so a body without its closing delimiter can
  // only be refused here.
  if (!e) e = parser.Finish(collect);
  if (e) out.error = e.Text();
  return out;
}

// Puts the result of Parse into the struct a streamed run fills, so the two can be compared
// directly. On an error the parts stay empty.
Streamed whole(std::string_view b, std::string_view boundary, const Limits& limits = {}) {
  Streamed out;
  auto form = Parse(b, boundary, limits);
  if (!form.ok()) {
    out.error = form.error().Text();
    return out;
  }
  for (const Part& p : form->parts) {
    std::optional<std::string> filename;
    if (p.filename) filename = std::string(*p.filename);
    out.parts.emplace_back(std::string(p.name), filename, std::string(p.data));
  }
  return out;
}

// Where the input is cut must not change the outcome. Both parsers have to agree on success or
// failure, but the error texts may differ, and parts are compared only on success because a stream
// may have delivered some before it failed. The body is parsed again for each cut position, so the
// work grows with the square of its length.
void expectSame(const std::string& b, const Limits& limits = {}) {
  const Streamed want = whole(b, kB, limits);
  auto check = [&](const Streamed& got, const std::string& how) {
    EXPECT_EQ(got.error.empty(), want.error.empty())
        << testing::PrintToString(b) << " " << how << ": " << got.error << " / " << want.error;
    if (want.error.empty()) {
      EXPECT_EQ(got.parts, want.parts) << testing::PrintToString(b) << " " << how;
    }
  };
  for (std::size_t cut = 0; cut <= b.size(); ++cut) check(streamed(b, kB, {cut}, limits), "cut " + std::to_string(cut));
  std::vector<std::size_t> every;
  // Cuts at 1 to size - 1 make each piece one byte long, the last one being the rest. A body of
  // zero or one byte gets no cuts and is fed whole.
  for (std::size_t i = 1; i < b.size(); ++i) every.push_back(i);
  check(streamed(b, kB, every, limits), "byte by byte");
}

TEST(MultipartStream, AcceptsAndRefusesWhatParseDoesWhereverTheBodyIsCut) {
  // Accepted and refused bodies are mixed on purpose, since expectSame takes the expected outcome
  // from Parse. One of them pads a delimiter line with 1100 spaces, so the stream has to cope with
  // a long line whose end is far from its start.
  std::vector<std::string> bodies = {
      body({file("file", "report.pdf", "%PDF-1.7 content"), field("token", "t")}),
      body({field("a", ""), file("file", "", ""), field("b", "B")}),
      "preamble\r\n" + body({field("title", "T"), file("file", "a.bin", "x\r\n--XyZ-boundar\0y"s), field("e", "")}),
      std::string("This is a preamble.\r\n--XyZ-boundary-not\r\n\r\n--XyZ-boundary \t\r\n") +
          "Content-Disposition: form-data; name=\"a\"\r\n\r\nA\r\n--XyZ-boundary\t\r\n"
          "Content-Disposition: form-data; name=\"b\"\r\n\r\nB\r\n--XyZ-boundary--  \r\nepilogue "
          "\r\n--XyZ-boundary\r\ngarbage",
      "--XyZ-boundary--",
      "--XyZ-boundary-",
      "--XyZ-boundary\r\nContent-Disposition: form-data; name=a\r\n\r\nA\r\n--XyZ-boundary" + std::string(1100, ' ') +
          "\r\n--XyZ-boundary--",
  };
  for (const std::string& c : {"a\0b\0\0c"s, "line\r\nline\r\n\r\n"s, "\r\n--XyZ-boundar"s, "x\r\n--XyZ-boundaryX\r\n"s,
                               "x\r\n--XyZ-boundary-\r\n"s, "x\r\n--XyZ-boundary tail\r\n"s, "x\r\n--XyZ-boundary\n"s,
                               "\r\r\r\n-\r\n--\r\n--X"s, std::string(300, '\r')}) {
    bodies.push_back(body({file("file", "f.bin", c), field("after", "ok")}));
  }
  const std::string cd = "Content-Disposition: form-data; name=\"a\"";
  for (const std::string& bad :
       {""s, "no delimiter at all"s, "--XyZ-boundaryX\r\n\r\n"s, "--XyZ-boundary\n" + cd + "\n\nA\n--XyZ-boundary--\n",
        "--XyZ-boundary\r\n" + cd + "\r\n\r\nA", "--XyZ-boundary\r\n" + cd + "\r\n\r\nA\r\n--XyZ-boundary\r\n",
        "--XyZ-boundary\r\n" + cd + "\r\n--XyZ-boundary--\r\n", "--XyZ-boundary\r\n\r\nA\r\n--XyZ-boundary--"s,
        body({{{"Content-Disposition: form-data; name=\"a"}, "A"}}), body({{{cd, " folded"}, "A"}}),
        body({field("ok", "1"), {{"Content-Type: text/plain"}, "x"}})}) {
    bodies.push_back(bad);
  }
  for (const std::string& b : bodies) expectSame(b);
  // The limits hold for a streamed body too.
  const std::string three = body({field("a", "1"), field("b", "2"), field("c", "3")});
  expectSame(three, Limits{.max_parts = 2});
  // With 42 bytes for the disposition line and 10 for the rest of the X-Fill line, these headers
  // come to 252 and 202 bytes, both over the limit of 200.
  expectSame(body({{{cd, "X-Fill: " + std::string(200, 'f')}, "A"}}), Limits{.max_header_bytes = 200});
  expectSame(body({{{cd, "X-Fill: " + std::string(150, 'f')}, "A"}}), Limits{.max_header_bytes = 200});
}

TEST(MultipartStream, HoldsOnlyWhatMayBeginADelimiterAndHandsTheContentOnAsItArrives) {
  Streamed out;
  Collect collect(out);
  StreamParser parser(kB);
  // Ends with the empty line after the headers, so OnPart is due before any content has arrived.
  const std::string head = "--XyZ-boundary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\n";
  ASSERT_FALSE(parser.Feed(head, collect));
  ASSERT_EQ(out.parts.size(), 1u);
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 8; ++i) {
    ASSERT_FALSE(parser.Feed(chunk, collect));
    // "\r\n--XyZ-boundary" is 16 bytes long, so at most 15 may be held back, however large the
    // chunk was.
    EXPECT_LT(parser.Buffered(), std::string_view("\r\n--XyZ-boundary").size());
  }
  // Allows for a few bytes still held back as a possible delimiter. The exact total of 8 MiB is
  // checked once the closing delimiter has settled what they are.
  EXPECT_GT(std::get<2>(out.parts[0]).size(), std::size_t{8 << 20} - 32);
  ASSERT_FALSE(parser.Feed("\r\n--XyZ-boundary--\r\n", collect));
  EXPECT_TRUE(parser.Done());
  EXPECT_FALSE(parser.Finish(collect));
  EXPECT_EQ(std::get<2>(out.parts[0]).size(), std::size_t{8 << 20});

  // A handler's error ends the parse with that error.
  struct Refuse : Collect {
    using Collect::Collect;
    base::Error OnData(std::string_view) override { return base::Error::Plain("enough"); }
  };
  Streamed ignored;
  Refuse refuse(ignored);
  StreamParser second(kB);
  // The head carries no content, so OnData is not called yet and this call succeeds.
  EXPECT_FALSE(second.Feed(head, refuse));
  EXPECT_EQ(second.Feed("data\r\n--XyZ-boundary--", refuse).Text(), "enough");
  // The error sticks: Finish reports the handler's error again, not a complaint about the body.
  EXPECT_EQ(second.Finish(refuse).Text(), "enough");
}

TEST(MultipartBoundaryOf, Table) {
  struct Case {
    std::string content_type;
    std::optional<std::string> boundary;  // nullopt: an error containing `error`
    std::string error;
  };
  // The media type and parameter names match in any case, but the boundary keeps its own. Quotes
  // are removed and allow inner spaces, though not one at the end. An empty quoted value is an
  // invalid boundary and not a missing one, and the length limit again falls between 70 and 71.
  const std::vector<Case> cases = {
      {"multipart/form-data; boundary=----WebKitFormBoundary7MA4", "----WebKitFormBoundary7MA4", ""},
      {"Multipart/Form-Data;BOUNDARY=abc", "abc", ""},
      {"multipart/form-data; charset=utf-8; boundary=\"a b:c=d?\"", "a b:c=d?", ""},
      {"multipart/form-data; boundary=\"quoted\" ; charset=utf-8", "quoted", ""},
      {" multipart/form-data ; boundary = xyz ", "xyz", ""},
      {"multipart/form-data; boundary=" + std::string(70, 'b'), std::string(70, 'b'), ""},
      {"multipart/mixed; boundary=abc", std::nullopt, "not multipart/form-data"},
      {"application/x-www-form-urlencoded", std::nullopt, "not multipart/form-data"},
      {"", std::nullopt, "not multipart/form-data"},
      {"multipart/form-data", std::nullopt, "missing boundary"},
      {"multipart/form-data; charset=utf-8", std::nullopt, "missing boundary"},
      {"multipart/form-data; boundary=\"\"", std::nullopt, "invalid boundary"},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), std::nullopt, "invalid boundary"},
      {"multipart/form-data; boundary=\"ends with space \"", std::nullopt, "invalid boundary"},
      {"multipart/form-data; boundary=a@b", std::nullopt, "invalid boundary"},
      {"multipart/form-data; boundary=\"abc", std::nullopt, "malformed"},
      {"multipart/form-data; boundary=a; boundary=b", std::nullopt, "repeated boundary"},
  };
  for (const Case& c : cases) {
    auto r = BoundaryOf(c.content_type);
    if (c.boundary) {
      ASSERT_TRUE(r.ok()) << c.content_type << ": " << r.error().Text();
      EXPECT_EQ(*r, *c.boundary) << c.content_type;
    } else {
      ASSERT_FALSE(r.ok()) << c.content_type;
      EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << c.content_type << " gave " << r.error().Text();
    }
  }
}

TEST(MultipartBoundaryOf, QuotedBoundaryParsesItsBody) {
  auto boundary = BoundaryOf("multipart/form-data; boundary=\"my boundary\"");
  ASSERT_TRUE(boundary.ok()) << boundary.error().Text();
  // The body is framed with the unquoted value, so the delimiter line reads "--my boundary". The
  // space inside it belongs to the boundary and must not be taken for padding.
  const std::string b = body({file("file", "a.txt", "hello")}, *boundary);
  auto form = Parse(b, *boundary);
  ASSERT_TRUE(form.ok()) << form.error().Text();
  EXPECT_EQ(form->File("file")->data, "hello");
}

}  // namespace
}  // namespace platform::multipart
