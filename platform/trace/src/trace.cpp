#include "platform/trace/trace.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <deque>

#include "platform/base/utf8.h"
#include "platform/log/log.h"

namespace platform::trace {

namespace detail {

struct ProviderCore {
  std::shared_ptr<const Resource> resource;
  std::shared_ptr<SpanProcessor> processor;  // null: spans get ids but record nothing
  SpanLimits limits;
  std::atomic<bool> shut_down{false};

  bool Records() const { return processor != nullptr && !shut_down.load(std::memory_order_acquire); }
};

}  // namespace detail

namespace {

const base::ContextKey kSpanKey{"platform.trace.span"};

uint64_t unixNanosNow() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

const std::shared_ptr<Span>& invalidSpan() {
  static const auto* span = new std::shared_ptr<Span>(std::make_shared<Span>(SpanContext{}));
  return *span;
}

// The context's span without a reference-count round trip; never null.
const Span* currentSpan(const base::Context& ctx) {
  const auto* stored = ctx.GetAs<std::shared_ptr<Span>>(kSpanKey);
  if (stored != nullptr && *stored) return stored->get();
  return invalidSpan().get();
}

void cutText(AttributeValue& v, size_t max) {
  if (auto* text = std::get_if<std::string>(&v); text != nullptr && text->size() > max) {
    // A copy, not resize: the cut must give the long value's memory back, not only shorten it.
    *text = text->substr(0, base::Utf8Boundary(*text, max));
  }
}

size_t sizeOf(const Attribute& a) {
  constexpr size_t kOverhead = 16;  // tags, lengths and the value's kind
  const auto* text = std::get_if<std::string>(&a.second);
  // Capacity, not size: what the queue holds is the memory.
  return a.first.capacity() + (text != nullptr ? text->capacity() : 8) + kOverhead;
}

std::optional<size_t> lengthFromEnvironment(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  std::string_view s(v);
  size_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) {
    log::Warning("{}=\"{}\" is not a non-negative integer; ignored", name, s);
    return std::nullopt;
  }
  return n;
}

// Storage of ended spans for new ones (RecycleSpans). The export thread gives back a batch at a time
// under one lock; a request thread takes a handful at a time into a cache of its own, so a span's start
// takes no lock and allocates nothing in the steady state.
class SpanDataPool {
 public:
  static constexpr size_t kMaxShared = 4096;  // about 1 KiB each with its buffers, at most about 5 KiB
  static constexpr size_t kRefill = 32;
  // Anything past these capacities is given back rather than kept: one span with many or long
  // attributes must not pin its memory in the pool.
  static constexpr size_t kMaxKeptAttributes = 16;
  static constexpr size_t kMaxKeptText = 256;
  static constexpr size_t kMaxKeptEncoded = 2048;

  static SpanDataPool& Instance() {
    static auto* pool = new SpanDataPool();  // never destroyed: threads may recycle during exit
    return *pool;
  }

  // Spans a thread's own ends gave back (Keep) and refills from the shared store: this many at most.
  static constexpr size_t kMaxLocal = 64;

  std::unique_ptr<SpanData> Take() {
    auto& local = localSpans();
    if (local.empty()) {
      std::lock_guard lock(mu_);
      const size_t n = std::min(kRefill, shared_.size());
      for (size_t i = 0; i < n; ++i) {
        local.push_back(std::move(shared_.back()));
        shared_.pop_back();
      }
    }
    if (local.empty()) return std::make_unique<SpanData>();
    auto d = std::move(local.back());
    local.pop_back();
    return d;
  }

  void Keep(std::unique_ptr<SpanData> span) {
    reset(*span);
    auto& local = localSpans();
    if (local.size() < kMaxLocal) {
      local.push_back(std::move(span));
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (shared_.size() < kMaxShared) {
        shared_.push_back(std::move(span));
        return;
      }
    }
    // `span` is freed here, outside the lock
  }

  void Give(std::vector<std::unique_ptr<SpanData>>& spans) {
    for (auto& d : spans) {
      if (d) reset(*d);
    }
    {
      std::lock_guard lock(mu_);
      for (auto& d : spans) {
        if (shared_.size() >= kMaxShared) break;
        if (d) shared_.push_back(std::move(d));
      }
    }
    spans.clear();  // what did not fit is freed outside the lock
  }

 private:
  SpanDataPool() { shared_.reserve(kMaxShared); }

  static std::vector<std::unique_ptr<SpanData>>& localSpans() {
    thread_local std::vector<std::unique_ptr<SpanData>> local;
    return local;
  }

  static void clearText(std::string& s, size_t keep = kMaxKeptText) {
    if (s.capacity() > keep) {
      std::string().swap(s);
    } else {
      s.clear();
    }
  }
  template <class T>
  static void clearList(std::vector<T>& v, size_t keep) {
    if (v.capacity() > keep) {
      std::vector<T>().swap(v);
    } else {
      v.clear();
    }
  }
  static void reset(SpanData& d) {
    releaseContents(d);
    clearText(d.encoded, kMaxKeptEncoded);
    d.context.trace_id = {};
    d.context.span_id = {};
    d.context.flags = 0;
    clearText(d.context.trace_state);
    d.context.remote = false;
    d.parent_span_id = {};
    d.parent_remote = false;
    d.kind = SpanKind::kInternal;
    d.start_time_unix_nano = 0;
    d.end_time_unix_nano = 0;
    // resource and scope stay: the next span of the same tracer names them again (see StartSpan).
  }

 public:
  static void releaseContents(SpanData& d) {
    clearText(d.name);
    // The attributes are kept whole for the next span to write into, so their text is neither freed
    // on the export thread nor allocated again on a request thread.
    if (!d.attributes.empty() && d.spare_attributes.capacity() < kMaxKeptAttributes) {
      d.spare_attributes.reserve(kMaxKeptAttributes);
    }
    for (auto& a : d.attributes) {
      if (d.spare_attributes.size() >= kMaxKeptAttributes) break;
      const auto* text = std::get_if<std::string>(&a.second);
      if (a.first.capacity() > kMaxKeptText || (text != nullptr && text->capacity() > kMaxKeptText)) continue;
      d.spare_attributes.push_back(std::move(a));
    }
    clearList(d.attributes, kMaxKeptAttributes);
    d.dropped_attributes_count = 0;
    clearList(d.events, 0);
    d.dropped_events_count = 0;
    d.status = StatusCode::kUnset;
    clearText(d.status_description);
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<SpanData>> shared_;
};

std::unique_ptr<SpanData> takeSpanData() { return SpanDataPool::Instance().Take(); }

}  // namespace

void RecycleSpans(std::vector<std::unique_ptr<SpanData>>& spans) { SpanDataPool::Instance().Give(spans); }

void KeepSpan(std::unique_ptr<SpanData> span) {
  if (span) SpanDataPool::Instance().Keep(std::move(span));
}

void ReleaseSpanContents(SpanData& span) { SpanDataPool::releaseContents(span); }

SpanLimits SpanLimitsFromEnvironment() {
  SpanLimits limits;
  if (auto n = lengthFromEnvironment("OTEL_SPAN_ATTRIBUTE_VALUE_LENGTH_LIMIT")) {
    limits.max_attribute_value_length = *n;
  } else if (auto m = lengthFromEnvironment("OTEL_ATTRIBUTE_VALUE_LENGTH_LIMIT")) {
    limits.max_attribute_value_length = *m;
  }
  return limits;
}

size_t SpanData::ApproximateSize() const {
  constexpr size_t kFixed = 96;  // ids, times, kind, flags and framing
  size_t n = sizeof(SpanData) + kFixed + name.size() + context.trace_state.size() + status_description.size() +
             encoded.capacity();
  for (const auto& a : attributes) n += sizeOf(a);
  for (const auto& ev : events) {
    n += sizeof(SpanEvent) + ev.name.size();
    for (const auto& a : ev.attributes) n += sizeOf(a);
  }
  return n;
}

bool SpanData::HasParent() const {
  return std::any_of(parent_span_id.begin(), parent_span_id.end(), [](uint8_t b) { return b != 0; });
}

const AttributeValue* SpanData::FindAttribute(std::string_view key) const {
  for (const auto& [k, v] : attributes) {
    if (k == key) return &v;
  }
  return nullptr;
}

// ---- Span

Span::Span(SpanContext context) : context_(std::move(context)) {}

Span::Span(Key, SpanContext context, std::unique_ptr<SpanData> data, std::shared_ptr<detail::ProviderCore> core)
    : context_(std::move(context)),
      recording_(true),
      data_(std::move(data)),
      core_(std::move(core)),
      start_steady_(std::chrono::steady_clock::now()) {}

Span::~Span() = default;

void Span::SetName(std::string_view name) {
  if (!IsRecording()) return;
  std::lock_guard lock(mu_);
  if (data_) data_->name.assign(name);  // into the reused storage's buffer (see RecycleSpans)
}

void Span::SetAttribute(std::string_view key, AttributeValue value) {
  if (!IsRecording()) return;
  cutText(value, core_->limits.max_attribute_value_length);
  std::lock_guard lock(mu_);
  if (!data_) return;
  for (auto& [k, v] : data_->attributes) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  if (data_->attributes.size() >= core_->limits.max_attributes) {
    ++data_->dropped_attributes_count;
    return;
  }
  // Request spans carry a handful of attributes: one allocation instead of three growth steps.
  if (data_->attributes.empty()) data_->attributes.reserve(std::min<size_t>(8, core_->limits.max_attributes));
  auto& spare = data_->spare_attributes;
  if (spare.empty()) {
    data_->attributes.emplace_back(std::string(key), std::move(value));
    return;
  }
  // Into the buffers of an earlier span's attribute: a text that fits is copied, so what the caller
  // allocated is freed on its own thread and the stored buffer never changes hands.
  Attribute& a = data_->attributes.emplace_back(std::move(spare.back()));
  spare.pop_back();
  a.first.assign(key);
  auto* into = std::get_if<std::string>(&a.second);
  const auto* text = std::get_if<std::string>(&value);
  if (into != nullptr && text != nullptr && text->size() <= into->capacity()) {
    into->assign(*text);
  } else {
    a.second = std::move(value);
  }
}

void Span::AddEvent(std::string name, std::vector<Attribute> attributes) {
  if (!IsRecording()) return;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  if (!data_) return;
  if (data_->events.size() >= core_->limits.max_events) {
    ++data_->dropped_events_count;
    return;
  }
  SpanEvent ev;
  ev.name = std::move(name);
  ev.time_unix_nano =
      data_->start_time_unix_nano + static_cast<uint64_t>(std::chrono::nanoseconds(now - start_steady_).count());
  const size_t cap = core_->limits.max_attributes_per_event;
  if (attributes.size() > cap) {
    ev.dropped_attributes_count = static_cast<uint32_t>(attributes.size() - cap);
    attributes.resize(cap);
  }
  for (auto& a : attributes) cutText(a.second, core_->limits.max_attribute_value_length);
  ev.attributes = std::move(attributes);
  data_->events.push_back(std::move(ev));
}

void Span::RecordException(std::string_view type, std::string_view message, std::string_view stacktrace) {
  if (!IsRecording()) return;
  std::vector<Attribute> attrs;
  attrs.reserve(3);
  attrs.emplace_back("exception.type", std::string(type));
  attrs.emplace_back("exception.message", std::string(message));
  if (!stacktrace.empty()) attrs.emplace_back("exception.stacktrace", std::string(stacktrace));
  AddEvent("exception", std::move(attrs));
}

void Span::SetStatus(StatusCode code, std::string description) {
  if (!IsRecording() || code == StatusCode::kUnset) return;
  std::lock_guard lock(mu_);
  if (!data_ || data_->status == StatusCode::kOk) return;
  data_->status = code;
  data_->status_description = code == StatusCode::kError ? std::move(description) : std::string();
}

void Span::End() {
  if (!recording_.exchange(false, std::memory_order_acq_rel)) return;
  const auto now = std::chrono::steady_clock::now();
  std::unique_ptr<SpanData> data;
  {
    std::lock_guard lock(mu_);
    data = std::move(data_);
  }
  if (!data) return;
  // Start in wall time plus a monotonic duration: clock steps never give negative durations.
  data->end_time_unix_nano =
      data->start_time_unix_nano + static_cast<uint64_t>(std::chrono::nanoseconds(now - start_steady_).count());
  if (core_->Records()) core_->processor->OnEnd(std::move(data));
}

std::shared_ptr<Span> SpanFromContext(const base::Context& ctx) {
  const auto* stored = ctx.GetAs<std::shared_ptr<Span>>(kSpanKey);
  if (stored != nullptr && *stored) return *stored;
  return invalidSpan();
}

base::Context ContextWithSpan(const base::Context& ctx, std::shared_ptr<Span> span) {
  return ctx.With(kSpanKey, std::move(span));
}

// ---- Tracer

Tracer::Tracer(std::shared_ptr<detail::ProviderCore> core, std::shared_ptr<const InstrumentationScope> scope)
    : core_(std::move(core)), scope_(std::move(scope)) {}

std::shared_ptr<Span> Tracer::StartSpan(const base::Context& parent, std::string_view name, SpanKind kind) {
  const SpanContext& p = currentSpan(parent)->GetContext();
  const bool hasParent = p.IsValid();
  SpanContext sc;
  sc.trace_id = hasParent ? p.trace_id : NewTraceId();
  sc.span_id = NewSpanId();
  if (hasParent) sc.trace_state = p.trace_state;

  if (!core_->Records()) {
    // Ids only: the trace stays joinable downstream, and keeps the parent's sampling decision.
    sc.flags = hasParent ? p.flags : 0;
    return std::make_shared<Span>(std::move(sc));
  }
  // Always on: every span is sampled, whatever the parent decided.
  sc.flags = kTraceFlagSampled;
  auto data = takeSpanData();
  data->context.trace_id = sc.trace_id;
  data->context.span_id = sc.span_id;
  data->context.flags = sc.flags;
  data->context.trace_state.assign(sc.trace_state);
  if (hasParent) {
    data->parent_span_id = p.span_id;
    data->parent_remote = p.remote;
  }
  data->name.assign(name);  // into the reused storage's buffer (see RecycleSpans)
  data->kind = kind;
  data->start_time_unix_nano = unixNanosNow();
  // Reused storage usually names the same resource and scope already: no reference count traffic then,
  // which every request thread would otherwise make on the same two counters.
  if (data->resource != core_->resource) data->resource = core_->resource;
  if (data->scope != scope_) data->scope = scope_;
  return std::make_shared<Span>(Span::Key(), std::move(sc), std::move(data), core_);
}

// ---- TracerProvider

TracerProvider::TracerProvider() : TracerProvider(TracerProviderOptions{}) {}

TracerProvider::TracerProvider(TracerProviderOptions options) : core_(std::make_shared<detail::ProviderCore>()) {
  core_->resource = std::make_shared<const Resource>(std::move(options.resource));
  core_->processor = std::move(options.processor);
  core_->limits = options.limits;
}

TracerProvider::~TracerProvider() = default;

std::shared_ptr<Tracer> TracerProvider::GetTracer(std::string_view instrumentation_name, std::string_view version) {
  std::lock_guard lock(mu_);
  auto key = std::make_pair(std::string(instrumentation_name), std::string(version));
  auto it = tracers_.find(key);
  if (it != tracers_.end()) return it->second;
  auto scope = std::make_shared<const InstrumentationScope>(InstrumentationScope{key.first, key.second});
  auto tracer = std::shared_ptr<Tracer>(new Tracer(core_, std::move(scope)));
  tracers_.emplace(std::move(key), tracer);
  return tracer;
}

base::Error TracerProvider::ForceFlush(std::chrono::milliseconds timeout) {
  if (!core_->Records()) return {};
  return core_->processor->ForceFlush(timeout);
}

base::Error TracerProvider::Shutdown(std::chrono::milliseconds timeout) {
  if (core_->shut_down.exchange(true, std::memory_order_acq_rel)) return {};
  if (!core_->processor) return {};
  return core_->processor->Shutdown(timeout);
}

const Resource& TracerProvider::GetResource() const { return *core_->resource; }

// ---- process-wide provider

namespace {
std::mutex& globalMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::shared_ptr<TracerProvider>& globalProvider() {
  static auto* p = new std::shared_ptr<TracerProvider>();
  return *p;
}
const std::shared_ptr<TracerProvider>& defaultProvider() {
  static const auto* p = new std::shared_ptr<TracerProvider>(std::make_shared<TracerProvider>());
  return *p;
}
}  // namespace

namespace {
// Bumped by every SetGlobalProvider, so per-thread caches know when to look again.
std::atomic<std::uint64_t> gProviderGeneration{1};
}  // namespace

const std::shared_ptr<Tracer>& GlobalTracer(std::string_view instrumentation_name) {
  struct Cached {
    std::string name;
    std::uint64_t generation = 0;
    std::shared_ptr<TracerProvider> provider;  // keeps the tracer's provider alive
    std::shared_ptr<Tracer> tracer;
  };
  thread_local std::deque<Cached> cache;  // a deque: handed-out references survive later names
  std::uint64_t gen = gProviderGeneration.load(std::memory_order_acquire);
  for (auto& c : cache) {
    if (c.name != instrumentation_name) continue;
    if (c.generation != gen) {
      c.provider = GetGlobalProvider();
      c.tracer = c.provider->GetTracer(instrumentation_name);
      c.generation = gen;
    }
    return c.tracer;
  }
  Cached& c = cache.emplace_back(Cached{std::string(instrumentation_name), gen, GetGlobalProvider(), nullptr});
  c.tracer = c.provider->GetTracer(instrumentation_name);
  return c.tracer;
}

std::shared_ptr<TracerProvider> GetGlobalProvider() {
  std::lock_guard lock(globalMutex());
  const auto& p = globalProvider();
  return p ? p : defaultProvider();
}

void SetGlobalProvider(std::shared_ptr<TracerProvider> provider) {
  std::shared_ptr<TracerProvider> old;
  {
    std::lock_guard lock(globalMutex());
    old = std::exchange(globalProvider(), std::move(provider));
  }
  gProviderGeneration.fetch_add(1, std::memory_order_acq_rel);
  // `old` is released outside the lock: its destructor may join a processor thread.
}

}  // namespace platform::trace
