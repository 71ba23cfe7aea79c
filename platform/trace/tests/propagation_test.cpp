/*
 * Checks how trace context and baggage are read from headers, kept in a base::Context and written
 * out again. The first tests take the traceparent, tracestate and baggage formats one by one,
 * mostly with tables of accepted and refused input. The later ones run whole headers through
 * Extract and Inject, using the Headers class as the carrier on both sides. Bad input shows up as
 * an empty optional, a skipped entry or an invalid span context, not as an error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>

#include "platform/trace/trace.h"

namespace platform::trace {
namespace {

// Both ids serve to build headers and to check the parsed result, so they must stay lower case and
// non-zero.
constexpr std::string_view kTraceIdHex = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr std::string_view kSpanIdHex = "00f067aa0ba902b7";

struct TraceparentCase {
  const char* name;
  std::string header;
  bool valid;
  // Compared for accepted headers only; refused rows leave it at 0.
  uint8_t flags = 0;
};

TEST(Traceparent, ParsesOnlyWellFormedHeaders) {
  const std::string id = std::string(kTraceIdHex) + "-" + std::string(kSpanIdHex);
  // Version 00 must end right after the flags. A higher version may go on, but only after a dash:
  // "-01-what-the-future-brings" passes and "-01x" does not. Version ff is refused outright, and
  // so are upper-case digits in any field.
  const TraceparentCase cases[] = {
      {"sampled", "00-" + id + "-01", true, 0x01},
      {"not sampled", "00-" + id + "-00", true, 0x00},
      {"other flag bits kept", "00-" + id + "-09", true, 0x09},
      {"surrounding blanks", "  00-" + id + "-01\t", true, 0x01},
      {"future version, exact length", "01-" + id + "-01", true, 0x01},
      {"future version, extra fields", "cc-" + id + "-01-what-the-future-brings", true, 0x01},
      {"future version, extra without dash", "01-" + id + "-01x", false},
      {"version 00 with extra field", "00-" + id + "-01-extra", false},
      {"version ff", "ff-" + id + "-01", false},
      {"version not hex", "0g-" + id + "-01", false},
      {"upper-case version", "0A-" + id + "-01", false},
      {"all-zero trace id", "00-00000000000000000000000000000000-" + std::string(kSpanIdHex) + "-01", false},
      {"all-zero span id", "00-" + std::string(kTraceIdHex) + "-0000000000000000-01", false},
      {"upper-case trace id", "00-4BF92F3577B34DA6A3CE929D0E0E4736-" + std::string(kSpanIdHex) + "-01", false},
      {"upper-case span id", "00-" + std::string(kTraceIdHex) + "-00F067AA0BA902B7-01", false},
      {"upper-case flags", "00-" + id + "-0A", false},
      {"non-hex in trace id", "00-4bf92f3577b34da6a3ce929d0e0e473z-" + std::string(kSpanIdHex) + "-01", false},
      {"trace id one digit short", "00-4bf92f3577b34da6a3ce929d0e0e473-" + std::string(kSpanIdHex) + "-01", false},
      {"span id one digit long", "00-" + std::string(kTraceIdHex) + "-00f067aa0ba902b70-01", false},
      {"flags one digit", "00-" + id + "-1", false},
      {"wrong separator", "00_" + id + "-01", false},
      {"empty", "", false},
      {"garbage", "hello", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sc = ParseTraceparent(c.header);
    ASSERT_EQ(sc.has_value(), c.valid) << c.header;
    // A refused header has no value, so the checks below must not dereference it.
    if (!c.valid) continue;
    EXPECT_EQ(sc->TraceIdHex(), kTraceIdHex);
    EXPECT_EQ(sc->SpanIdHex(), kSpanIdHex);
    EXPECT_EQ(sc->flags, c.flags);
  }
}

// The text comes back unchanged for version 00. From a version 01 header the ids and flags are
// kept, while the version becomes 00 and the trailing field is dropped.
TEST(Traceparent, FormatsWhatItParses) {
  const std::string header = "00-" + std::string(kTraceIdHex) + "-" + std::string(kSpanIdHex) + "-01";
  auto sc = ParseTraceparent(header);
  ASSERT_TRUE(sc);
  EXPECT_EQ(FormatTraceparent(*sc), header);
  // A future version is answered in the version this side speaks.
  auto future = ParseTraceparent("01-" + std::string(kTraceIdHex) + "-" + std::string(kSpanIdHex) + "-00-x");
  ASSERT_TRUE(future);
  EXPECT_EQ(FormatTraceparent(*future), "00-" + std::string(kTraceIdHex) + "-" + std::string(kSpanIdHex) + "-00");
}

TEST(Tracestate, NormalisesValidListsAndRefusesMalformedOnes) {
  struct Case {
    std::string in;
    // Empty optional means the whole list is refused, which differs from an accepted empty list.
    std::optional<std::string> out;
  };
  std::string members32, members33;
  for (int i = 0; i < 33; ++i) {
    std::string m = "k" + std::to_string(i) + "=v";
    // Both lists grow together until the last round, which adds k32 to members33 alone. They thus
    // sit on either side of the limit of 32 members.
    if (i < 32) members32 += (i ? "," : "") + m;
    members33 += (i ? "," : "") + m;
  }
  // Blanks around members and empty members are dropped, while blanks inside a value stay. A key
  // may start with a digit only in the form with an @, so 0tenant@sys passes and 1abc does not.
  // One bad or repeated member refuses the whole list, as in the row where a=x is fine and b is
  // not.
  const Case cases[] = {
      {"congo=t61rcWkgMzE", "congo=t61rcWkgMzE"},
      {" rojo=00f067aa0ba902b7 ,\tcongo=t61rcWkgMzE ", "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE"},
      {"a=1,,b=2, ,", "a=1,b=2"},
      {"tenant@vendor=x,0tenant@sys=y", "tenant@vendor=x,0tenant@sys=y"},
      {"a-b_c*d/e=value with space", "a-b_c*d/e=value with space"},
      {"", ""},
      {members32, members32},
      {members33, std::nullopt},
      {"Upper=1", std::nullopt},
      {"1abc=1", std::nullopt},
      {"a=1,a=2", std::nullopt},
      {"a=", std::nullopt},
      {"a", std::nullopt},
      {"a=b=c", std::nullopt},
      {"a=x,b=\x01", std::nullopt},
      {"@vendor=x", std::nullopt},
      {"tenant@=x", std::nullopt},
      {"a=" + std::string(257, 'x'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeTracestate(c.in), c.out);
  }
}

TEST(Baggage, ParsesLenientlyAndRoundTrips) {
  Baggage b = Baggage::Parse(
      "userId=alice, serverNode = DF%2028 ;prop1;prop2=x,bad key=1,k3=%zz,=novalue,noequals,isProduction=false");
  // A bad entry is skipped by itself and its neighbours survive, leaving userId, serverNode and
  // isProduction. The assertion also guards the index used below.
  ASSERT_EQ(b.Entries().size(), 3u);
  EXPECT_EQ(b.Get("userId"), "alice");
  // %20 decodes to a blank and the digits 28 after it are plain text; the blanks around name and
  // value are trimmed.
  EXPECT_EQ(b.Get("serverNode"), "DF 28");
  // What follows the first semicolon is kept as one string, apart from the value.
  EXPECT_EQ(b.Entries()[1].metadata, "prop1;prop2=x");
  EXPECT_EQ(b.Get("isProduction"), "false");
  EXPECT_FALSE(b.Get("k3"));

  Baggage out;
  ASSERT_TRUE(out.Set("tenant", "a b,c;d%e\"=\xE4\xB8\xAD"));
  ASSERT_TRUE(out.Set("n", "1", "ttl=5"));
  EXPECT_FALSE(out.Set("bad key", "x"));
  const std::string encoded = out.Encode();
  // Blank, comma, semicolon, percent, quote and the non-ASCII bytes are escaped because they would
  // break or blur the list. The equals sign can stay, since the first one already ended the key.
  // Metadata is written as given.
  EXPECT_EQ(encoded, "tenant=a%20b%2Cc%3Bd%25e%22=%E4%B8%AD,n=1;ttl=5");
  EXPECT_EQ(Baggage::Parse(encoded), out);

  // Set keeps a key's position, Remove takes it out.
  ASSERT_TRUE(out.Set("tenant", "t2"));
  EXPECT_EQ(out.Entries()[0].value, "t2");
  // The result tells whether the key was there, so removing it a second time gives false.
  EXPECT_TRUE(out.Remove("tenant"));
  EXPECT_FALSE(out.Remove("tenant"));
  EXPECT_EQ(out.Encode(), "n=1;ttl=5");
}

TEST(Baggage, HostileHeadersStayBounded) {
  std::string many;
  for (int i = 0; i < 500; ++i) many += "k" + std::to_string(i) + "=v,";
  EXPECT_EQ(Baggage::Parse(many).Entries().size(), Baggage::kMaxEntries);

  // Entry a ends at byte 5002 and b would end at 10005, with the limit between them.
  std::string huge = "a=" + std::string(5000, 'x') + ",b=" + std::string(5000, 'y') + ",c=z";
  Baggage b = Baggage::Parse(huge);
  EXPECT_TRUE(b.Get("a"));
  EXPECT_FALSE(b.Get("b"));  // would end past the byte limit
  // The entry is tiny, yet nothing after the one that overflowed is picked up.
  EXPECT_FALSE(b.Get("c"));
}

TEST(Baggage, TravelsInTheContext) {
  base::Context ctx;
  EXPECT_FALSE(GetBaggage(ctx, "user"));
  // The outer call starts from the context the inner one returned, so it has to add to the
  // existing baggage and not replace it.
  base::Context with = SetBaggage(SetBaggage(ctx, "user", "alice"), "tenant", "7");
  EXPECT_EQ(GetBaggage(with, "user"), "alice");
  EXPECT_EQ(GetBaggage(with, "tenant"), "7");
  EXPECT_FALSE(GetBaggage(ctx, "user"));  // contexts are immutable values
  EXPECT_EQ(BaggageFromContext(with).Entries().size(), 2u);
}

// A carrier with case-insensitive names, as HTTP headers are.
class Headers {
 public:
  // Names are stored in lower case and a later value replaces an earlier one, so Map() must be
  // searched with lower-case names.
  void Put(std::string name, std::string value) { map_[lower(std::move(name))] = std::move(value); }
  const std::map<std::string, std::string>& Map() const { return map_; }
  // The returned function keeps a pointer to this object and hands out views into map_. They hold
  // while the object lives and the value is not replaced. An absent name gives nullopt, unlike a
  // header with an empty value.
  HeaderGetter Getter() const {
    return [this](std::string_view name) -> std::optional<std::string_view> {
      auto it = map_.find(lower(std::string(name)));
      if (it == map_.end()) return std::nullopt;
      return std::string_view(it->second);
    };
  }
  // Also bound to this object, which must outlive the function. The views are copied into strings,
  // so the caller's buffers need not last.
  HeaderSetter Setter() {
    return [this](std::string_view name, std::string_view value) { Put(std::string(name), std::string(value)); };
  }

 private:
  static std::string lower(std::string s) {
    // The unsigned char parameter matters: tolower is undefined for the negative values a plain
    // char may hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  }
  std::map<std::string, std::string> map_;
};

TEST(Propagation, ExtractThenInjectCarriesTraceAndBaggage) {
  Headers in;
  in.Put("TraceParent", "00-" + std::string(kTraceIdHex) + "-" + std::string(kSpanIdHex) + "-01");
  in.Put("TraceState", "rojo=00f067aa0ba902b7, congo=t61rcWkgMzE");
  in.Put("Baggage", "userId=alice,tenant=42");

  base::Context ctx = Extract(base::Context(), in.Getter());
  auto remote = SpanFromContext(ctx);
  // The extracted span stands for the caller's side. It records nothing and just carries the
  // remote context to its children and to Inject.
  EXPECT_FALSE(remote->IsRecording());
  EXPECT_TRUE(remote->GetContext().remote);
  EXPECT_EQ(remote->GetContext().TraceIdHex(), kTraceIdHex);
  EXPECT_EQ(remote->GetContext().trace_state, "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE");
  EXPECT_EQ(GetBaggage(ctx, "tenant"), "42");

  Headers out;
  Inject(ctx, out.Setter());
  EXPECT_EQ(out.Map().at("traceparent"), in.Map().at("traceparent"));
  // The blank after the comma is gone, because the normalised list is what travels on.
  EXPECT_EQ(out.Map().at("tracestate"), "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE");
  EXPECT_EQ(out.Map().at("baggage"), "userId=alice,tenant=42");
}

TEST(Propagation, MalformedHeadersAreIgnoredNotErrors) {
  Headers in;
  in.Put("traceparent", "00-" + std::string(kTraceIdHex) + "-" + std::string(kSpanIdHex) + "-01-extra");
  in.Put("tracestate", "a=1");
  base::Context ctx = Extract(base::Context(), in.Getter());
  // The extra field spoils a version 00 header, and the well-formed tracestate does not help
  // without a parent. SpanFromContext still returns a span, with an invalid context.
  EXPECT_FALSE(SpanFromContext(ctx)->GetContext().IsValid());

  // A span started under it begins a new trace.
  auto span = GetGlobalProvider()->GetTracer("")->StartSpan(ctx, "root");
  EXPECT_TRUE(span->GetContext().IsValid());
  // The new trace must not take over the id from the refused header.
  EXPECT_NE(span->GetContext().TraceIdHex(), kTraceIdHex);

  // A bad tracestate alone is dropped; the parent still counts.
  Headers in2;
  in2.Put("traceparent", "00-" + std::string(kTraceIdHex) + "-" + std::string(kSpanIdHex) + "-00");
  in2.Put("tracestate", "BAD=1");
  // auto copies the context, so sc stays usable after the temporary span and context are gone.
  auto sc = SpanFromContext(Extract(base::Context(), in2.Getter()))->GetContext();
  EXPECT_TRUE(sc.IsValid());
  EXPECT_EQ(sc.trace_state, "");

  // Nothing to inject for a context without span or baggage.
  Headers out;
  Inject(base::Context(), out.Setter());
  EXPECT_TRUE(out.Map().empty());
}

TEST(Ids, AreFreshAndValid) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    SpanContext sc;
    sc.trace_id = NewTraceId();
    sc.span_id = NewSpanId();
    ASSERT_TRUE(sc.IsValid());
    // insert reports false for an id already in the set, so one repeat among the 1000 trace ids
    // fails the test. Span ids are checked for validity alone.
    ASSERT_TRUE(seen.insert(sc.TraceIdHex()).second);
  }
  // The first two hex digits, 4b, become byte 0.
  EXPECT_EQ(ParseTraceId(std::string(kTraceIdHex))->at(0), 0x4b);
  EXPECT_FALSE(ParseSpanId("00F067AA0BA902B7"));
}

}  // namespace
}  // namespace platform::trace
