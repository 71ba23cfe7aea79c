/*
 * Checks the bytes of the OTLP trace encoder and the gzip helpers by decoding them again with a
 * small reader defined here and with zlib. The reader works one level at a time: parse splits a
 * message into fields and leaves nested messages as bytes, which sub, all and attrs parse on the
 * way down. Malformed input or an unexpected field count throws, which gtest reports as a failure
 * of the running test. The tests build SpanData batches, encode them and walk from resource groups
 * through scope groups to spans.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <map>

#include "platform/trace/otlp_proto.h"

namespace platform::trace {
namespace {

// A generic protobuf reader: each field number maps to its values in order, as raw varints, fixed
// words or length-delimited bytes. Enough to check field numbers and wire types by hand.
struct Field {
  // Tells which member below holds the value: wire type 2 fills bytes, while 0, 1 and 5 fill num.
  int wire = -1;
  uint64_t num = 0;   // varint, fixed32, fixed64
  std::string bytes;  // length-delimited
};
using Message = std::multimap<uint32_t, Field>;

// Consumes the varint from the front of in, seven bits per byte with the lowest group first; a set
// top bit means another byte follows. AC 02 gives 0x2C + (2 << 7) = 300. At most ten bytes are
// read before it throws.
uint64_t readVarint(std::string_view& in) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) throw std::runtime_error("truncated varint");
    auto b = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    // The widening to 64 bits comes before the shift, since shifting a 32-bit value by 35 or more
    // would be undefined.
    v |= uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) return v;
  }
  throw std::runtime_error("varint too long");
}

// Splits one message level into fields until the input is used up. A tag holds the wire type in
// its low three bits and the field number above them: 0x0A is field 1 with wire type 2.
Message parse(std::string_view in) {
  Message m;
  while (!in.empty()) {
    uint64_t tag = readVarint(in);
    Field f;
    f.wire = static_cast<int>(tag & 7);
    // Reads n little-endian bytes, so 01 03 00 00 becomes 0x301.
    auto fixed = [&](size_t n) {
      if (in.size() < n) throw std::runtime_error("truncated fixed");
      uint64_t v = 0;
      for (size_t i = 0; i < n; ++i) v |= uint64_t{static_cast<uint8_t>(in[i])} << (8 * i);
      in.remove_prefix(n);
      return v;
    };
    switch (f.wire) {
      case 0: f.num = readVarint(in); break;
      case 1: f.num = fixed(8); break;
      case 5: f.num = fixed(4); break;
      case 2: {
        uint64_t len = readVarint(in);
        // Must come before the two calls below: substr would silently shorten the value, and
        // remove_prefix past the end is undefined.
        if (in.size() < len) throw std::runtime_error("truncated bytes");
        f.bytes = std::string(in.substr(0, len));
        in.remove_prefix(len);
        break;
      }
      default: throw std::runtime_error("bad wire type");
    }
    // A multimap keeps equal keys in insertion order, so repeated fields stay in the order they
    // were encoded.
    m.emplace(static_cast<uint32_t>(tag >> 3), std::move(f));
  }
  return m;
}

// Returns the single occurrence of a field and throws if it is absent, repeated or of another wire
// type. The reference points into m, so it must not be kept after m is gone.
const Field& one(const Message& m, uint32_t field, int wire) {
  auto [a, b] = m.equal_range(field);
  // The empty range is tested first because std::next must not be applied to the end iterator.
  if (a == b || std::next(a) != b) throw std::runtime_error("field " + std::to_string(field) + " not exactly once");
  if (a->second.wire != wire) throw std::runtime_error("field " + std::to_string(field) + " has the wrong wire type");
  return a->second;
}
// Parses each occurrence of a repeated message field, in encoded order; an absent field gives an
// empty vector. The results own their bytes and do not depend on m.
std::vector<Message> all(const Message& m, uint32_t field) {
  std::vector<Message> out;
  auto [a, b] = m.equal_range(field);
  for (auto it = a; it != b; ++it) out.push_back(parse(it->second.bytes));
  return out;
}
Message sub(const Message& m, uint32_t field) { return parse(one(m, field, 2).bytes); }

// KeyValue list -> key -> AnyValue message.
std::map<std::string, Message> attrs(const Message& m, uint32_t field) {
  std::map<std::string, Message> out;
  // A repeated key would overwrite the earlier one, so the size of the result counts distinct
  // keys. Looking up a missing key with [] later yields an empty message, on which one() throws.
  for (const auto& kv : all(m, field)) out[one(kv, 1, 2).bytes] = sub(kv, 2);
  return out;
}

// Builds a span with fixed ids, times and values, so two calls with the same resource and scope
// can be compared byte for byte.
std::unique_ptr<SpanData> sampleSpan(std::shared_ptr<const Resource> resource,
                                     std::shared_ptr<const InstrumentationScope> scope) {
  auto s = std::make_unique<SpanData>();
  s->context.trace_id = *ParseTraceId("4bf92f3577b34da6a3ce929d0e0e4736");
  s->context.span_id = *ParseSpanId("00f067aa0ba902b7");
  s->context.flags = 1;
  s->context.trace_state = "congo=t61rcWkgMzE";
  s->parent_span_id = *ParseSpanId("1111111111111111");
  s->parent_remote = true;
  s->name = "GET /file";
  s->kind = SpanKind::kServer;
  s->start_time_unix_nano = 1700000000123456789ULL;
  s->end_time_unix_nano = 1700000000223456789ULL;
  // Covers text, integer, boolean and double values, with an empty string, a zero and a false that
  // an encoder could wrongly leave out as defaults.
  s->attributes = {{"s", "text"}, {"empty", ""}, {"i", int64_t{-5}}, {"zero", int64_t{0}},
                   {"t", true},   {"f", false},  {"d", 2.5},         {"long", std::string(300, 'x')}};
  s->dropped_attributes_count = 3;
  s->events.push_back(SpanEvent{"exception", 1700000000200000000ULL, {{"exception.message", "boom"}}, 0});
  s->status = StatusCode::kError;
  s->status_description = "http status 503";
  s->resource = std::move(resource);
  s->scope = std::move(scope);
  return s;
}

TEST(OtlpProto, SpanFieldsUseTheSchemaNumbers) {
  auto resource =
      std::make_shared<const Resource>(Resource()
                                           .Set("service.name", "oss")
                                           .Set("process.pid", 42)
                                           .Set("process.command_args", std::vector<std::string>{"oss", "-c"}));
  auto scope = std::make_shared<const InstrumentationScope>(InstrumentationScope{"request-tracing", "1.0"});
  std::vector<std::unique_ptr<SpanData>> batch;
  batch.push_back(sampleSpan(resource, scope));

  Message req = parse(EncodeExportTraceServiceRequest(batch));
  auto rs = all(req, 1);
  ASSERT_EQ(rs.size(), 1u);
  auto res = attrs(sub(rs[0], 1), 1);
  EXPECT_EQ(one(res["service.name"], 1, 2).bytes, "oss");
  EXPECT_EQ(one(res["process.pid"], 3, 0).num, 42u);
  // An array value sits in field 5 of the AnyValue and holds its elements as repeated field 1,
  // each again an AnyValue.
  auto args = all(sub(res["process.command_args"], 5), 1);
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(one(args[1], 1, 2).bytes, "-c");

  auto ss = all(rs[0], 2);
  ASSERT_EQ(ss.size(), 1u);
  Message sc = sub(ss[0], 1);
  EXPECT_EQ(one(sc, 1, 2).bytes, "request-tracing");
  EXPECT_EQ(one(sc, 2, 2).bytes, "1.0");
  auto spans = all(ss[0], 2);
  ASSERT_EQ(spans.size(), 1u);
  const Message& sp = spans[0];
  // Ids travel as raw bytes, 16 for the trace and 8 for a span, and are turned into hex here just
  // for the comparison.
  EXPECT_EQ(ToHex(reinterpret_cast<const uint8_t*>(one(sp, 1, 2).bytes.data()), 16),
            "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(ToHex(reinterpret_cast<const uint8_t*>(one(sp, 2, 2).bytes.data()), 8), "00f067aa0ba902b7");
  EXPECT_EQ(one(sp, 3, 2).bytes, "congo=t61rcWkgMzE");
  EXPECT_EQ(one(sp, 4, 2).bytes.size(), 8u);
  EXPECT_EQ(one(sp, 5, 2).bytes, "GET /file");
  EXPECT_EQ(one(sp, 6, 0).num, 2u);  // SPAN_KIND_SERVER
  EXPECT_EQ(one(sp, 7, 1).num, 1700000000123456789ULL);
  EXPECT_EQ(one(sp, 8, 1).num, 1700000000223456789ULL);
  EXPECT_EQ(one(sp, 10, 0).num, 3u);
  // 0x301 is 0x001 from context.flags plus 0x100 for known and 0x200 for remote.
  EXPECT_EQ(one(sp, 16, 5).num, 0x301u);  // sampled, parent remoteness known, parent remote

  auto a = attrs(sp, 9);
  ASSERT_EQ(a.size(), 8u);
  EXPECT_EQ(one(a["s"], 1, 2).bytes, "text");
  EXPECT_EQ(one(a["empty"], 1, 2).bytes, "");      // oneof members are present even when empty
  // As an unsigned number this is 2^64 - 5, which fills all ten bytes a varint may have.
  EXPECT_EQ(one(a["i"], 3, 0).num, uint64_t(-5));  // int64: two's complement varint
  EXPECT_EQ(one(a["zero"], 3, 0).num, 0u);
  EXPECT_EQ(one(a["t"], 2, 0).num, 1u);
  EXPECT_EQ(one(a["f"], 2, 0).num, 0u);
  double d;
  uint64_t bits = one(a["d"], 4, 1).num;
  // Field 4 carries the bit pattern of the double, so the bits are copied and not converted as a
  // number.
  std::memcpy(&d, &bits, 8);
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(one(a["long"], 1, 2).bytes.size(), 300u);  // two-byte length prefix

  auto events = all(sp, 11);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(one(events[0], 1, 1).num, 1700000000200000000ULL);
  EXPECT_EQ(one(events[0], 2, 2).bytes, "exception");
  EXPECT_EQ(one(attrs(events[0], 3)["exception.message"], 1, 2).bytes, "boom");

  Message status = sub(sp, 15);
  EXPECT_EQ(one(status, 2, 2).bytes, "http status 503");
  EXPECT_EQ(one(status, 3, 0).num, 2u);  // STATUS_CODE_ERROR
}

TEST(OtlpProto, RootSpanAndUnsetStatusOmitOptionalFields) {
  auto s = std::make_unique<SpanData>();
  s->context.trace_id = NewTraceId();
  s->context.span_id = NewSpanId();
  s->context.flags = 1;
  s->kind = SpanKind::kConsumer;
  std::vector<std::unique_ptr<SpanData>> batch;
  batch.push_back(std::move(s));
  // Takes the first resource group, its first scope group and the first span in it. The span has
  // neither resource nor scope set, yet both levels are still written.
  Message sp = all(all(all(parse(EncodeExportTraceServiceRequest(batch)), 1)[0], 2)[0], 2)[0];
  EXPECT_EQ(sp.count(4), 0u);   // no parent
  EXPECT_EQ(sp.count(15), 0u);  // no status
  EXPECT_EQ(sp.count(3), 0u);   // no tracestate
  EXPECT_EQ(one(sp, 6, 0).num, 5u);
  // The 0x100 bit is set without 0x200, and 0x001 comes from context.flags.
  EXPECT_EQ(one(sp, 16, 5).num, 0x101u);  // a root: remoteness known, not remote
}

TEST(OtlpProto, GroupsByResourceThenScopeInFirstSeenOrder) {
  auto r1 = std::make_shared<const Resource>(Resource().Set("service.name", "a"));
  auto r2 = std::make_shared<const Resource>(Resource().Set("service.name", "b"));
  auto s1 = std::make_shared<const InstrumentationScope>(InstrumentationScope{"one", ""});
  auto s2 = std::make_shared<const InstrumentationScope>(InstrumentationScope{"two", ""});
  std::vector<std::unique_ptr<SpanData>> batch;
  // The four spans must come out as r1 with s1 (a1, a1bis) and s2 (a2), then r2 with s1 (b1). The
  // last one has to rejoin a group opened before the two in between, and s1 must not be shared
  // across resources.
  for (auto [r, s, name] : {std::tuple{r1, s1, "a1"}, {r2, s1, "b1"}, {r1, s2, "a2"}, {r1, s1, "a1bis"}}) {
    auto d = std::make_unique<SpanData>();
    d->name = name;
    d->resource = r;
    d->scope = s;
    batch.push_back(std::move(d));
  }
  auto rs = all(parse(EncodeExportTraceServiceRequest(batch)), 1);
  ASSERT_EQ(rs.size(), 2u);
  auto ss = all(rs[0], 2);
  ASSERT_EQ(ss.size(), 2u);
  auto first = all(ss[0], 2);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(one(first[0], 5, 2).bytes, "a1");
  EXPECT_EQ(one(first[1], 5, 2).bytes, "a1bis");
  EXPECT_EQ(one(all(ss[1], 2)[0], 5, 2).bytes, "a2");
  EXPECT_EQ(one(all(all(rs[1], 2)[0], 2)[0], 5, 2).bytes, "b1");
}

TEST(OtlpProto, LargeMessagesKeepTheirLengthsRight) {
  auto d = std::make_unique<SpanData>();
  d->attributes.emplace_back("big", std::string(70000, 'z'));  // three-byte lengths at every level
  // Follows the big value on purpose: a wrong length before it would shift the reader and this
  // attribute would not decode.
  d->attributes.emplace_back("after", int64_t{1});
  std::vector<std::unique_ptr<SpanData>> batch;
  batch.push_back(std::move(d));
  std::string encoded = EncodeExportTraceServiceRequest(batch);
  auto a = attrs(all(all(all(parse(encoded), 1)[0], 2)[0], 2)[0], 9);
  EXPECT_EQ(one(a["big"], 1, 2).bytes.size(), 70000u);
  EXPECT_EQ(one(a["after"], 3, 0).num, 1u);
}

// A span encoded on the thread that ended it, its contents then released, is written into the request
// byte for byte as the whole span would be, whatever its neighbours and groups; encoding again from a
// released span's buffer does not read the old bytes.
TEST(OtlpProto, SpansEncodedAtTheirEndGoInUnchanged) {
  auto r1 = std::make_shared<const Resource>(Resource().Set("service.name", "a"));
  auto r2 = std::make_shared<const Resource>(Resource().Set("service.name", "b"));
  auto s1 = std::make_shared<const InstrumentationScope>(InstrumentationScope{"one", "1"});
  auto s2 = std::make_shared<const InstrumentationScope>(InstrumentationScope{"", ""});
  std::vector<std::unique_ptr<SpanData>> whole;
  std::vector<std::unique_ptr<SpanData>> mixed;
  int i = 0;
  for (auto [r, s] : {std::pair{r1, s1}, {r2, s1}, {r1, s2}, {r1, s1}, {r2, s2}, {r1, s2}}) {
    auto d = sampleSpan(r, s);
    d->name += std::to_string(i);
    if (i == 2) d->attributes.emplace_back("big", std::string(70000, 'z'));  // multi-byte span length
    if (i == 4) d->parent_span_id = {};
    // Copied after the changes above, so both batches describe the same span and differ just in
    // who encodes it.
    auto copy = std::make_unique<SpanData>(*d);
    // Spans 0, 2 and 4 are encoded early and released, the others stay whole. That puts the big
    // span and the parentless one among the early ones, and the r1/s1 group (0 and 3) holds one of
    // each sort. The increment waits until here because the lines above use i.
    if (i++ % 2 == 0) {
      EncodeSpan(*copy, copy->encoded);
      ReleaseSpanContents(*copy);
      EXPECT_TRUE(copy->attributes.empty() && copy->events.empty() && copy->name.empty());
      // The resource has to survive the release, since the request is still grouped by it.
      ASSERT_EQ(copy->resource, r);
    }
    whole.push_back(std::move(d));
    mixed.push_back(std::move(copy));
  }
  const std::string want = EncodeExportTraceServiceRequest(whole);
  EXPECT_EQ(EncodeExportTraceServiceRequest(mixed), want);

  auto again = sampleSpan(r1, s1);
  again->encoded = std::string(1000, '\xff');  // a stale encoding in the reused buffer
  // The output is the span's own member. Old bytes kept in front, or taken for a finished
  // encoding, would make the result differ from fresh.
  EncodeSpan(*again, again->encoded);
  std::string fresh;
  EncodeSpan(*sampleSpan(r1, s1), fresh);
  EXPECT_EQ(again->encoded, fresh);
  // The buffer holds the span as a complete field 2, tag and length included, which is how a scope
  // group stores its spans.
  auto parsed = parse(fresh);
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(one(parse(one(parsed, 2, 2).bytes), 5, 2).bytes, "GET /file");
}

// Inflates a whole gzip stream in one call; max is the size the caller expects.
std::string gunzip(const std::string& gz, size_t max) {
  z_stream zs{};
  // 15 is the largest window, and adding 16 makes zlib expect a gzip wrapper.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  // The spare 16 bytes leave room even when max is 0, and let slightly overlong output show up as
  // a mismatch.
  std::string out(max + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // With Z_FINISH, Z_STREAM_END is returned only if the stream is complete and its output fitted.
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

TEST(OtlpProto, GzipRoundTrips) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data += "span-" + std::to_string(i);
  auto gz = GzipCompress(data);
  ASSERT_TRUE(gz.ok());
  ASSERT_GE(gz->size(), 2u);
  // 1f 8b are the two bytes that open every gzip stream.
  EXPECT_EQ(static_cast<uint8_t>((*gz)[0]), 0x1f);
  EXPECT_EQ(static_cast<uint8_t>((*gz)[1]), 0x8b);
  EXPECT_EQ(gunzip(*gz, data.size()), data);
  EXPECT_TRUE(GzipCompress("").ok());
}

// One compressor over many batches: each output stands alone, whatever the one before it held (a
// shorter input after a longer one, an empty one, the same one twice).
TEST(OtlpProto, GzipperReusedAcrossBatches) {
  std::string longer;
  for (int i = 0; i < 5000; ++i) longer += "attribute-" + std::to_string(i * 7919);
  const std::string inputs[] = {longer, "short", "", longer.substr(0, 1000), longer};
  Gzipper gz;
  // Filled beforehand so that output appended to old contents would fail to decompress.
  std::string out = "left over from before";
  for (const std::string& in : inputs) {
    ASSERT_FALSE(gz.Compress(in, out)) << in.size();
    EXPECT_EQ(gunzip(out, in.size()), in) << in.size();
  }
}

}  // namespace
}  // namespace platform::trace
