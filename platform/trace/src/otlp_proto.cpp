#include "platform/trace/otlp_proto.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>

#include "platform/base/utf8.h"

namespace platform::trace {

namespace {

// Field numbers of opentelemetry/proto/{collector/trace,trace,common,resource}/v1.
namespace f {
constexpr uint32_t kRequestResourceSpans = 1;
constexpr uint32_t kResourceSpansResource = 1;
constexpr uint32_t kResourceSpansScopeSpans = 2;
constexpr uint32_t kResourceAttributes = 1;
constexpr uint32_t kScopeSpansScope = 1;
constexpr uint32_t kScopeSpansSpans = 2;
constexpr uint32_t kScopeName = 1;
constexpr uint32_t kScopeVersion = 2;
constexpr uint32_t kSpanTraceId = 1;
constexpr uint32_t kSpanSpanId = 2;
constexpr uint32_t kSpanTraceState = 3;
constexpr uint32_t kSpanParentSpanId = 4;
constexpr uint32_t kSpanName = 5;
constexpr uint32_t kSpanKind = 6;
constexpr uint32_t kSpanStartTime = 7;
constexpr uint32_t kSpanEndTime = 8;
constexpr uint32_t kSpanAttributes = 9;
constexpr uint32_t kSpanDroppedAttributes = 10;
constexpr uint32_t kSpanEvents = 11;
constexpr uint32_t kSpanDroppedEvents = 12;
constexpr uint32_t kSpanStatus = 15;
constexpr uint32_t kSpanFlags = 16;
constexpr uint32_t kEventTime = 1;
constexpr uint32_t kEventName = 2;
constexpr uint32_t kEventAttributes = 3;
constexpr uint32_t kEventDroppedAttributes = 4;
constexpr uint32_t kStatusMessage = 2;
constexpr uint32_t kStatusCode = 3;
constexpr uint32_t kKeyValueKey = 1;
constexpr uint32_t kKeyValueValue = 2;
constexpr uint32_t kAnyString = 1;
constexpr uint32_t kAnyBool = 2;
constexpr uint32_t kAnyInt = 3;
constexpr uint32_t kAnyDouble = 4;
constexpr uint32_t kAnyArray = 5;
constexpr uint32_t kArrayValues = 1;
}  // namespace f

// Span.flags: the W3C trace flags in the low byte, then whether the parent's remoteness is known and
// whether it is remote.
constexpr uint32_t kFlagHasIsRemote = 0x100;
constexpr uint32_t kFlagIsRemote = 0x200;

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLen = 2, kFixed32 = 5 };

// True when `s` is valid UTF-8; plain ASCII, what nearly every attribute is, is checked eight bytes at
// a time.
bool validUtf8(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    if ((word & 0x8080808080808080ULL) != 0) return base::IsUtf8(s);
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return base::IsUtf8(s);
  }
  return true;
}

// Protobuf writer into the whole capacity of a reused buffer, cut to what was written by Finish. A
// nested message reserves one byte for its length and moves its body when the length turns out to need
// more, so no message is encoded twice.
class Writer {
 public:
  explicit Writer(std::string& out, size_t initial = 4096) : out_(out) {
    out_.resize(std::max(out_.capacity(), initial));
    buf_ = out_.data();
    cap_ = out_.size();
  }
  void Finish() { out_.resize(pos_); }

  void Raw(std::string_view bytes) {
    if (bytes.empty()) return;
    std::memcpy(room(bytes.size()), bytes.data(), bytes.size());
    pos_ += bytes.size();
  }

  void Varint(uint64_t v) {
    // Tags, kinds and the lengths of short texts: nearly every varint of a span fits one byte.
    if (v < 0x80) {
      *room(1) = static_cast<char>(v);
      ++pos_;
      return;
    }
    char* p = room(10);
    size_t n = 0;
    while (v >= 0x80) {
      p[n++] = static_cast<char>(v | 0x80);
      v >>= 7;
    }
    p[n++] = static_cast<char>(v);
    pos_ += n;
  }
  void Tag(uint32_t field, WireType type) { Varint(uint64_t{field} << 3 | type); }
  void VarintField(uint32_t field, uint64_t v) {
    Tag(field, kVarint);
    Varint(v);
  }
  void Fixed64Field(uint32_t field, uint64_t v) {
    Tag(field, kFixed64);
    char* p = room(8);
    for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
    pos_ += 8;
  }
  void Fixed32Field(uint32_t field, uint32_t v) {
    Tag(field, kFixed32);
    char* p = room(4);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
    pos_ += 4;
  }
  void BytesField(uint32_t field, const void* data, size_t size) {
    Tag(field, kLen);
    Varint(size);
    if (size == 0) return;
    std::memcpy(room(size), data, size);
    pos_ += size;
  }
  // Protobuf strings must be UTF-8, and a strict receiver refuses the whole request over one that is
  // not: client bytes (targets, headers, bodies) are cleaned here, whatever path brought them.
  void StringField(uint32_t field, std::string_view s) {
    if (validUtf8(s)) {
      BytesField(field, s.data(), s.size());
    } else {
      std::string clean = base::CleanUtf8(s);
      BytesField(field, clean.data(), clean.size());
    }
  }

  size_t Begin(uint32_t field) {
    Tag(field, kLen);
    *room(1) = '\0';
    return ++pos_;
  }
  void End(size_t bodyStart) {
    const size_t len = pos_ - bodyStart;
    if (len < 0x80) {
      buf_[bodyStart - 1] = static_cast<char>(len);
      return;
    }
    char buf[10];
    size_t n = 0;
    uint64_t v = len;
    while (v >= 0x80) {
      buf[n++] = static_cast<char>(v | 0x80);
      v >>= 7;
    }
    buf[n++] = static_cast<char>(v);
    room(n - 1);
    char* body = buf_ + bodyStart;
    std::memmove(body + n - 1, body, len);
    std::memcpy(body - 1, buf, n);
    pos_ += n - 1;
  }

 private:
  // At least `n` writable bytes at pos_.
  char* room(size_t n) {
    if (pos_ + n > cap_) grow(n);
    return buf_ + pos_;
  }
  // Out of line: the check above is all that is left in every write.
  [[gnu::noinline]] void grow(size_t n) {
    out_.resize(std::max(cap_ * 2, pos_ + n));
    buf_ = out_.data();
    cap_ = out_.size();
  }

  std::string& out_;
  // The buffer's start and size, kept here rather than read from the string after every byte written
  // (a char store may alias the string's own fields, so the compiler would reload them).
  char* buf_ = nullptr;
  size_t cap_ = 0;
  size_t pos_ = 0;
};

struct AnyValueWriter {
  Writer& w;
  // Oneof members are written even when they hold their type's default, or the kind would be lost.
  void operator()(const std::string& s) const { w.StringField(f::kAnyString, s); }
  void operator()(int64_t i) const { w.VarintField(f::kAnyInt, static_cast<uint64_t>(i)); }
  void operator()(bool b) const { w.VarintField(f::kAnyBool, b ? 1 : 0); }
  void operator()(double d) const {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    w.Fixed64Field(f::kAnyDouble, bits);
  }
  void operator()(const std::vector<std::string>& list) const {
    size_t array = w.Begin(f::kAnyArray);
    for (const auto& s : list) {
      size_t item = w.Begin(f::kArrayValues);
      w.StringField(f::kAnyString, s);
      w.End(item);
    }
    w.End(array);
  }
};

template <class Value>
void writeKeyValue(Writer& w, uint32_t field, std::string_view key, const Value& value) {
  size_t kv = w.Begin(field);
  w.StringField(f::kKeyValueKey, key);
  size_t any = w.Begin(f::kKeyValueValue);
  std::visit(AnyValueWriter{w}, value);
  w.End(any);
  w.End(kv);
}

uint64_t kindValue(SpanKind kind) {
  switch (kind) {
    case SpanKind::kInternal: return 1;
    case SpanKind::kServer: return 2;
    case SpanKind::kClient: return 3;
    case SpanKind::kProducer: return 4;
    case SpanKind::kConsumer: return 5;
  }
  return 0;
}

uint64_t statusValue(StatusCode code) {
  switch (code) {
    case StatusCode::kUnset: return 0;
    case StatusCode::kOk: return 1;
    case StatusCode::kError: return 2;
  }
  return 0;
}

void writeSpanFields(Writer& w, const SpanData& s) {
  size_t span = w.Begin(f::kScopeSpansSpans);
  w.BytesField(f::kSpanTraceId, s.context.trace_id.data(), s.context.trace_id.size());
  w.BytesField(f::kSpanSpanId, s.context.span_id.data(), s.context.span_id.size());
  if (!s.context.trace_state.empty()) w.StringField(f::kSpanTraceState, s.context.trace_state);
  if (s.HasParent()) w.BytesField(f::kSpanParentSpanId, s.parent_span_id.data(), s.parent_span_id.size());
  w.StringField(f::kSpanName, s.name);
  w.VarintField(f::kSpanKind, kindValue(s.kind));
  w.Fixed64Field(f::kSpanStartTime, s.start_time_unix_nano);
  w.Fixed64Field(f::kSpanEndTime, s.end_time_unix_nano);
  for (const auto& [k, v] : s.attributes) writeKeyValue(w, f::kSpanAttributes, k, v);
  if (s.dropped_attributes_count != 0) w.VarintField(f::kSpanDroppedAttributes, s.dropped_attributes_count);
  for (const auto& ev : s.events) {
    size_t event = w.Begin(f::kSpanEvents);
    w.Fixed64Field(f::kEventTime, ev.time_unix_nano);
    w.StringField(f::kEventName, ev.name);
    for (const auto& [k, v] : ev.attributes) writeKeyValue(w, f::kEventAttributes, k, v);
    if (ev.dropped_attributes_count != 0) w.VarintField(f::kEventDroppedAttributes, ev.dropped_attributes_count);
    w.End(event);
  }
  if (s.dropped_events_count != 0) w.VarintField(f::kSpanDroppedEvents, s.dropped_events_count);
  if (s.status != StatusCode::kUnset) {
    size_t status = w.Begin(f::kSpanStatus);
    if (!s.status_description.empty()) w.StringField(f::kStatusMessage, s.status_description);
    w.VarintField(f::kStatusCode, statusValue(s.status));
    w.End(status);
  }
  uint32_t flags = s.context.flags | kFlagHasIsRemote;
  if (s.HasParent() && s.parent_remote) flags |= kFlagIsRemote;
  w.Fixed32Field(f::kSpanFlags, flags);
  w.End(span);
}

void writeSpan(Writer& w, const SpanData& s) {
  if (s.encoded.empty()) {
    writeSpanFields(w, s);
  } else {
    w.Raw(s.encoded);
  }
}

}  // namespace

void EncodeSpan(const SpanData& span, std::string& out) {
  // A request span takes a few hundred bytes; the buffer is the span's own and is reused with it.
  Writer w(out, 512);
  writeSpanFields(w, span);  // from the fields, never from an earlier encoding (`out` may be span.encoded)
  w.Finish();
}

std::string EncodeExportTraceServiceRequest(std::span<const std::unique_ptr<SpanData>> spans) {
  std::string out;
  EncodeExportTraceServiceRequest(spans, out);
  return out;
}

namespace {

// The request's grouping over `n` spans: one ResourceSpans per distinct resource, one ScopeSpans per
// distinct scope inside it, in first-seen order; batches hold one or two of each, so the quadratic scan
// is cheaper than building maps. `at(i)` gives span i's resource, scope and a writer of its Span message
// (null resource and scope for a span that is left out).
template <class At>
void encodeRequest(size_t n, const At& at, std::string& out) {
  Writer w(out);
  std::vector<bool> done(n, false);
  for (size_t i = 0; i < n; ++i) {
    const auto [resource, firstScope, present] = at.key(i);
    if (done[i] || !present) continue;
    size_t rs = w.Begin(f::kRequestResourceSpans);
    {
      size_t res = w.Begin(f::kResourceSpansResource);
      if (resource != nullptr) {
        for (const auto& [k, v] : resource->Attributes()) writeKeyValue(w, f::kResourceAttributes, k, v);
      }
      w.End(res);
    }
    for (size_t j = i; j < n; ++j) {
      const auto [resJ, scope, presentJ] = at.key(j);
      if (done[j] || !presentJ || resJ != resource) continue;
      size_t ss = w.Begin(f::kResourceSpansScopeSpans);
      {
        size_t sc = w.Begin(f::kScopeSpansScope);
        if (scope != nullptr) {
          if (!scope->name.empty()) w.StringField(f::kScopeName, scope->name);
          if (!scope->version.empty()) w.StringField(f::kScopeVersion, scope->version);
        }
        w.End(sc);
      }
      for (size_t k = j; k < n; ++k) {
        const auto [resK, scopeK, presentK] = at.key(k);
        if (done[k] || !presentK || resK != resource || scopeK != scope) continue;
        at.write(w, k);
        done[k] = true;
      }
      w.End(ss);
    }
    w.End(rs);
  }
  w.Finish();
}

struct SpanKey {
  const Resource* resource;
  const InstrumentationScope* scope;
  bool present;
};

}  // namespace

void EncodeExportTraceServiceRequest(std::span<const std::unique_ptr<SpanData>> spans, std::string& out) {
  struct {
    std::span<const std::unique_ptr<SpanData>> spans;
    SpanKey key(size_t i) const {
      const auto& s = spans[i];
      return s ? SpanKey{s->resource.get(), s->scope.get(), true} : SpanKey{nullptr, nullptr, false};
    }
    void write(Writer& w, size_t i) const { writeSpan(w, *spans[i]); }
  } at{spans};
  encodeRequest(spans.size(), at, out);
}

void EncodeExportTraceServiceRequest(const PreparedSpans& batch, size_t begin, size_t end, std::string& out) {
  struct {
    const PreparedSpans& batch;
    size_t begin;
    SpanKey key(size_t i) const {
      const auto& g = batch.groups[batch.spans[begin + i].group];
      return {g.resource.get(), g.scope.get(), true};
    }
    void write(Writer& w, size_t i) const {
      const auto& s = batch.spans[begin + i];
      w.Raw(std::string_view(batch.bytes).substr(s.offset, s.length));
    }
  } at{batch, begin};
  encodeRequest(end - begin, at, out);
}

struct Gzipper::State {
  // libdeflate compresses a whole buffer at once, about twice as fast as zlib's fastest level on these
  // requests and a little smaller.
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(1);
};

Gzipper::Gzipper() : state_(std::make_unique<State>()) {}

Gzipper::~Gzipper() {
  if (state_->compressor != nullptr) libdeflate_free_compressor(state_->compressor);
}

base::Error Gzipper::Compress(std::string_view data, std::string& out) {
  if (state_->compressor == nullptr) return base::Error::Plain("gzip: no compressor (out of memory)");
  if (data.size() > 0xFFFFFFFFu) return base::Error::Plain("gzip: input too large");
  // resize, not assign: what the buffer held is overwritten, and its capacity stays for the next batch.
  out.resize(libdeflate_gzip_compress_bound(state_->compressor, data.size()));
  const size_t produced =
      libdeflate_gzip_compress(state_->compressor, data.data(), data.size(), out.data(), out.size());
  if (produced == 0) {
    out.clear();
    return base::Error::Plain("gzip: compression failed");
  }
  out.resize(produced);
  return {};
}

base::Result<std::string> GzipCompress(std::string_view data) {
  Gzipper gz;
  std::string out;
  if (auto err = gz.Compress(data, out)) return err;
  return out;
}

}  // namespace platform::trace
