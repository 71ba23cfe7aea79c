/*
 * Exercises the life of a span from StartSpan to the moment its data reaches a processor. Most
 * tests start spans on a TracerProvider whose processor keeps ended spans in memory, end them, and
 * then compare the stored SpanData with what was set. Others cover the limits on attributes and
 * events, the global provider, shutdown, and concurrent use. The last group hands span storage
 * back for reuse and checks that nothing of the old span shows up in the new one.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <thread>

#include "platform/trace/testing.h"
#include "platform/trace/trace.h"

namespace platform::trace {
namespace {

// gtest builds a new fixture for each test, so recorded spans do not carry over. The order of the
// members matters: they are initialized from top to bottom, provider_ needs spans_, and tracer_
// comes from provider_.
class SpanTest : public ::testing::Test {
 protected:
  std::shared_ptr<InMemorySpanProcessor> spans_ = std::make_shared<InMemorySpanProcessor>();
  std::shared_ptr<TracerProvider> provider_ = std::make_shared<TracerProvider>(
      TracerProviderOptions{.resource = Resource().Set("service.name", "test"), .processor = spans_});
  std::shared_ptr<Tracer> tracer_ = provider_->GetTracer("span_test", "1.2");
};

// Builds the context a server would have after reading W3C trace headers: version 00, trace id,
// parent span id, then the given two-digit flags. Extract asks the callback for each header by
// name, and nullopt means the header is absent. The views returned point into tp, which lives
// until Extract is done.
base::Context remoteParent(std::string_view flags) {
  std::string tp = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-" + std::string(flags);
  return Extract(base::Context(), [&](std::string_view name) -> std::optional<std::string_view> {
    if (name == kTraceparentHeader) return std::string_view(tp);
    if (name == kTracestateHeader) return std::string_view("congo=t61rcWkgMzE");
    return std::nullopt;
  });
}

TEST_F(SpanTest, ChildrenJoinTheirParentsTrace) {
  auto root = tracer_->StartSpan(base::Context(), "root", SpanKind::kServer);
  auto ctx = ContextWithSpan(base::Context(), root);
  auto child = tracer_->StartSpan(ctx, "child");
  // ContextWithSpan puts child in the place of root as the current span, so the grandchild's
  // parent is child although ctx was made for root.
  auto grandchild = tracer_->StartSpan(ContextWithSpan(ctx, child), "grandchild", SpanKind::kClient);
  // The processor receives a span when it ends, so all three must end before the lookups below.
  grandchild->End();
  child->End();
  root->End();

  auto r = spans_->Find("root");
  auto c = spans_->Find("child");
  auto g = spans_->Find("grandchild");
  ASSERT_TRUE(r && c && g);
  EXPECT_FALSE(r->HasParent());
  EXPECT_EQ(c->context.trace_id, r->context.trace_id);
  EXPECT_EQ(c->parent_span_id, r->context.span_id);
  EXPECT_FALSE(c->parent_remote);
  EXPECT_EQ(g->context.trace_id, r->context.trace_id);
  EXPECT_EQ(g->parent_span_id, c->context.span_id);
  EXPECT_NE(c->context.span_id, r->context.span_id);
  EXPECT_EQ(r->kind, SpanKind::kServer);
  EXPECT_EQ(g->kind, SpanKind::kClient);
  // StartSpan got no kind for this span, so this checks the default.
  EXPECT_EQ(c->kind, SpanKind::kInternal);
  EXPECT_EQ(c->scope->name, "span_test");
  EXPECT_EQ(c->scope->version, "1.2");
  EXPECT_EQ(c->resource->GetString("service.name"), "test");

  // Two roots are two traces.
  auto other = tracer_->StartSpan(base::Context(), "other");
  EXPECT_NE(other->GetContext().trace_id, root->GetContext().trace_id);
}

TEST_F(SpanTest, RemoteParentIsFollowedAndAlwaysSampled) {
  // Flags "00" say that the caller did not sample the trace. The span must be recorded and marked
  // as sampled all the same.
  for (std::string_view flags : {"00", "01"}) {
    SCOPED_TRACE(flags);
    // Both rounds use the name "server"; without this, Find could return the span of the first
    // round.
    spans_->Clear();
    auto span = tracer_->StartSpan(remoteParent(flags), "server", SpanKind::kServer);
    EXPECT_TRUE(span->IsRecording());
    EXPECT_TRUE(span->GetContext().IsSampled());
    // "remote" describes where a context came from. The new span was made here, so its own context
    // is local, and parent_remote below keeps the fact about its parent.
    EXPECT_FALSE(span->GetContext().remote);
    EXPECT_EQ(span->GetContext().TraceIdHex(), "4bf92f3577b34da6a3ce929d0e0e4736");
    EXPECT_EQ(span->GetContext().trace_state, "congo=t61rcWkgMzE");
    span->End();
    auto d = spans_->Find("server");
    ASSERT_TRUE(d);
    EXPECT_EQ(ToHex(d->parent_span_id), "00f067aa0ba902b7");
    EXPECT_TRUE(d->parent_remote);

    std::string traceparent;
    Inject(ContextWithSpan(base::Context(), span), [&](std::string_view name, std::string_view value) {
      if (name == kTraceparentHeader) traceparent = value;
    });
    // The outgoing header keeps the trace id but names the new span as parent, and ends in 01 even
    // when 00 came in.
    EXPECT_EQ(traceparent, "00-4bf92f3577b34da6a3ce929d0e0e4736-" + span->GetContext().SpanIdHex() + "-01");
  }
}

TEST_F(SpanTest, AttributesKeepTheirKind) {
  auto span = tracer_->StartSpan(base::Context(), "attrs");
  const char* cstr = "c-string";
  std::string str = "std-string";
  span->SetAttribute("literal", "text");
  span->SetAttribute("cstr", cstr);
  span->SetAttribute("string", str);
  span->SetAttribute("view", std::string_view("view"));
  span->SetAttribute("int", 7);
  // This is -1099511627776, which does not fit in 32 bits, so a narrowing on the way would show.
  span->SetAttribute("int64", int64_t{-1} << 40);
  // Integers are stored as int64_t, and this value is too large for it. It is expected to stop at
  // 9223372036854775807; a plain cast would give -1.
  span->SetAttribute("uint64", std::numeric_limits<uint64_t>::max());
  span->SetAttribute("bool", true);
  span->SetAttribute("double", 1.5);
  // 0.25 is exact in binary, so widening the float to double allows an exact comparison.
  span->SetAttribute("float", 0.25f);
  span->SetAttribute("variant", AttributeValue(false));
  span->SetAttribute("int", 8);  // replaces, keeps position
  span->End();

  auto d = spans_->Find("attrs");
  ASSERT_TRUE(d);
  auto at = [&](std::string_view k) { return *d->FindAttribute(k); };
  EXPECT_EQ(at("literal"), AttributeValue(std::string("text")));
  EXPECT_EQ(at("cstr"), AttributeValue(std::string("c-string")));
  EXPECT_EQ(at("string"), AttributeValue(std::string("std-string")));
  EXPECT_EQ(at("view"), AttributeValue(std::string("view")));
  EXPECT_EQ(at("int"), AttributeValue(int64_t{8}));
  EXPECT_EQ(at("int64"), AttributeValue(int64_t{-1} << 40));
  EXPECT_EQ(at("uint64"), AttributeValue(std::numeric_limits<int64_t>::max()));
  EXPECT_EQ(at("bool"), AttributeValue(true));
  EXPECT_EQ(at("double"), AttributeValue(1.5));
  EXPECT_EQ(at("float"), AttributeValue(0.25));
  EXPECT_EQ(at("variant"), AttributeValue(false));
  // Twelve calls set eleven distinct keys, as "int" is set twice. It stays at index 4, after
  // literal, cstr, string and view.
  EXPECT_EQ(d->attributes.size(), 11u);
  EXPECT_EQ(d->attributes[4].first, "int");
}

TEST_F(SpanTest, EventsStatusAndEndFollowTheRules) {
  auto span = tracer_->StartSpan(base::Context(), "work");
  span->AddEvent("cache miss", {{"key", "user:1"}, {"attempt", 2}, {"hit", false}, {"ratio", 0.5}});
  span->RecordException("std::runtime_error", "boom", "frame1\nframe2");
  span->RecordException("Error", "no stack");
  span->SetStatus(StatusCode::kError, "first");
  // Setting kUnset changes nothing, so the status is still kError with "first" until the next call
  // replaces the description with "second".
  span->SetStatus(StatusCode::kUnset, "ignored");
  span->SetStatus(StatusCode::kError, "second");
  span->SetName("renamed");
  span->End();
  span->End();
  // The span has already been handed over; changes made after End must neither reach the recorded
  // data nor fail.
  span->SetAttribute("late", 1);
  span->SetName("late");

  auto all = spans_->Spans();
  ASSERT_EQ(all.size(), 1u);  // End is idempotent
  const SpanData& d = all[0];
  EXPECT_EQ(d.name, "renamed");
  EXPECT_FALSE(span->IsRecording());
  EXPECT_EQ(d.FindAttribute("late"), nullptr);
  // One AddEvent and two RecordException calls: an exception is stored as an ordinary event named
  // "exception".
  ASSERT_EQ(d.events.size(), 3u);
  EXPECT_EQ(d.events[0].name, "cache miss");
  EXPECT_EQ(d.events[0].attributes[1].second, AttributeValue(int64_t{2}));
  EXPECT_EQ(d.events[0].attributes[2].second, AttributeValue(false));
  EXPECT_EQ(d.events[1].name, "exception");
  ASSERT_EQ(d.events[1].attributes.size(), 3u);
  EXPECT_EQ(d.events[1].attributes[0], Attribute("exception.type", "std::runtime_error"));
  EXPECT_EQ(d.events[1].attributes[1], Attribute("exception.message", "boom"));
  EXPECT_EQ(d.events[1].attributes[2], Attribute("exception.stacktrace", "frame1\nframe2"));
  EXPECT_EQ(d.events[2].attributes.size(), 2u);  // no empty stacktrace
  EXPECT_EQ(d.status, StatusCode::kError);
  EXPECT_EQ(d.status_description, "second");
  // Less-or-equal, because two clock readings taken close together can be the same.
  EXPECT_LE(d.start_time_unix_nano, d.events[0].time_unix_nano);
  EXPECT_LE(d.events[2].time_unix_nano, d.end_time_unix_nano);

  // Ok is final and carries no description.
  auto ok = tracer_->StartSpan(base::Context(), "ok");
  ok->SetStatus(StatusCode::kOk, "dropped");
  ok->SetStatus(StatusCode::kError, "too late");
  ok->End();
  EXPECT_EQ(spans_->Find("ok")->status, StatusCode::kOk);
  EXPECT_EQ(spans_->Find("ok")->status_description, "");
}

TEST(SpanLimitsTest, CapsAreCountedAsDropped) {
  auto spans = std::make_shared<InMemorySpanProcessor>();
  TracerProvider provider(TracerProviderOptions{
      .processor = spans, .limits = {.max_attributes = 3, .max_events = 2, .max_attributes_per_event = 1}});
  auto span = provider.GetTracer("t")->StartSpan(base::Context(), "capped");
  // k0, k1 and k2 fill the three places; k3 and k4 are refused and make the dropped count 2.
  for (int i = 0; i < 5; ++i) span->SetAttribute("k" + std::to_string(i), i);
  // The span is full at this point, but a new value for a known key takes no new place, so the
  // count stays at 2.
  span->SetAttribute("k0", "replacing an existing key is always allowed");
  // Two of the four events are kept and two counted as dropped. Each kept event has room for "a"
  // only, so "b" goes into that event's own dropped count, not the span's.
  for (int i = 0; i < 4; ++i) span->AddEvent("e", {{"a", 1}, {"b", 2}});
  span->End();
  auto d = spans->Find("capped");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->attributes.size(), 3u);
  EXPECT_EQ(d->dropped_attributes_count, 2u);
  EXPECT_EQ(*d->FindAttribute("k0"), AttributeValue(std::string("replacing an existing key is always allowed")));
  EXPECT_EQ(d->events.size(), 2u);
  EXPECT_EQ(d->dropped_events_count, 2u);
  EXPECT_EQ(d->events[0].attributes.size(), 1u);
  EXPECT_EQ(d->events[0].dropped_attributes_count, 1u);
}

TEST(SpanLimitsTest, LongTextValuesAreCutOnACharacterBoundary) {
  auto spans = std::make_shared<InMemorySpanProcessor>();
  // The limit counts bytes, not characters.
  TracerProvider provider(TracerProviderOptions{.processor = spans, .limits = {.max_attribute_value_length = 6}});
  auto span = provider.GetTracer("t")->StartSpan(base::Context(), "cut");
  span->SetAttribute("ascii", "abcdefghij");
  // "ab" and the first character take 5 bytes, and the second would need 8. Cutting at exactly 6
  // would leave a broken UTF-8 sequence, so 5 bytes are kept.
  span->SetAttribute("wide", "ab\xE4\xB8\xAD\xE6\x96\x87");  // "ab" and two 3-byte characters
  span->SetAttribute("short", "abc");
  // Thirteen digits, but the limit applies to text only, so numbers pass unchanged.
  span->SetAttribute("number", int64_t{1234567890123});
  span->SetAttribute("big", std::string(1 << 20, 'x'));
  // Values in events are cut too. Four 2-byte characters make 8 bytes, and here the limit of 6
  // falls on a boundary, so three characters stay.
  span->AddEvent("e", {{"message", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"}});
  span->End();
  auto d = spans->Find("cut");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d->FindAttribute("ascii"), AttributeValue(std::string("abcdef")));
  EXPECT_EQ(*d->FindAttribute("wide"), AttributeValue(std::string("ab\xE4\xB8\xAD")));
  EXPECT_EQ(*d->FindAttribute("short"), AttributeValue(std::string("abc")));
  EXPECT_EQ(*d->FindAttribute("number"), AttributeValue(int64_t{1234567890123}));
  // The cut gives the memory back too: the queue holds what is kept, not the original.
  EXPECT_LT(std::get<std::string>(*d->FindAttribute("big")).capacity(), 64u);
  EXPECT_EQ(d->events[0].attributes[0].second, AttributeValue(std::string("\xC3\xA9\xC3\xA9\xC3\xA9")));
}

TEST(SpanLimitsTest, ValueLengthComesFromTheEnvironmentTheSpanVariableFirst) {
  // nullptr stands for an unset variable. A span value wins over the general one when it is
  // usable: "7" beats "100", and "0" is taken as a real limit of 0. Values that are not a valid
  // length are passed over, so "-1" falls back to the general 100 and "lots" to the default of
  // 65536.
  struct Row {
    const char* general;
    const char* span;
    size_t want;
  } rows[] = {{nullptr, nullptr, 64 << 10}, {"100", nullptr, 100}, {"100", "7", 7}, {nullptr, "0", 0},
              {"lots", nullptr, 64 << 10},  {"100", "-1", 100}};
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << (row.general ? row.general : "-") << " " << (row.span ? row.span : "-"));
    // Unsetting matters as much as setting, or a value from the row before would still apply.
    auto set = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
    set("OTEL_ATTRIBUTE_VALUE_LENGTH_LIMIT", row.general);
    set("OTEL_SPAN_ATTRIBUTE_VALUE_LENGTH_LIMIT", row.span);
    // The rows work only because the environment is read afresh in each call; caching the limits
    // would break this test.
    EXPECT_EQ(SpanLimitsFromEnvironment().max_attribute_value_length, row.want);
  }
  // The last row leaves both variables set, and they would outlive this test in the same process.
  unsetenv("OTEL_ATTRIBUTE_VALUE_LENGTH_LIMIT");
  unsetenv("OTEL_SPAN_ATTRIBUTE_VALUE_LENGTH_LIMIT");
}

TEST(ContextTest, WithoutASpanTheCurrentSpanIsInvalidButUsable) {
  // A context without a span yields a placeholder object, not a null pointer, so calling code can
  // use the result without a check.
  auto span = SpanFromContext(base::Context());
  ASSERT_NE(span, nullptr);
  EXPECT_FALSE(span->GetContext().IsValid());
  EXPECT_FALSE(span->IsRecording());
  span->SetAttribute("x", 1);  // no effect, no crash
  span->End();
  // A null span stored on purpose reads the same as no span at all.
  EXPECT_FALSE(SpanFromContext(ContextWithSpan(base::Context(), nullptr))->GetContext().IsValid());
}

TEST(GlobalProviderTest, DefaultGivesIdsButRecordsNothing) {
  // Passing nullptr puts the default provider back, whatever an earlier test installed.
  SetGlobalProvider(nullptr);
  auto tracer = GetGlobalProvider()->GetTracer("");
  auto root = tracer->StartSpan(base::Context(), "root");
  EXPECT_TRUE(root->GetContext().IsValid());
  EXPECT_FALSE(root->IsRecording());
  // Ids follow the parent even when nothing is recorded: the child has the root's trace id and a
  // span id of its own.
  auto child = tracer->StartSpan(ContextWithSpan(base::Context(), root), "child");
  EXPECT_EQ(child->GetContext().trace_id, root->GetContext().trace_id);
  EXPECT_NE(child->GetContext().span_id, root->GetContext().span_id);
  // Under an incoming trace the default provider stays in it.
  auto server = tracer->StartSpan(remoteParent("01"), "server");
  EXPECT_EQ(server->GetContext().TraceIdHex(), "4bf92f3577b34da6a3ce929d0e0e4736");
  server->End();

  auto spans = std::make_shared<InMemorySpanProcessor>();
  auto sdk = std::make_shared<TracerProvider>(TracerProviderOptions{.processor = spans});
  SetGlobalProvider(sdk);
  EXPECT_EQ(GetGlobalProvider(), sdk);
  GetGlobalProvider()->GetTracer("")->StartSpan(base::Context(), "recorded")->End();
  EXPECT_TRUE(spans->Find("recorded"));
  // The global provider is shared by all tests in the process, so the recording one is taken out
  // again.
  SetGlobalProvider(nullptr);
  EXPECT_NE(GetGlobalProvider(), sdk);
}

TEST_F(SpanTest, AfterShutdownSpansStillGetIdsButDoNotRecord) {
  // Started before the shutdown and ended after it: the span must not reach the processor, which
  // the final check for an empty list covers.
  auto open = tracer_->StartSpan(base::Context(), "open across shutdown");
  // The result converts to true when there is an error, so EXPECT_FALSE means that the shutdown
  // succeeded.
  EXPECT_FALSE(provider_->Shutdown(std::chrono::milliseconds(100)));
  EXPECT_FALSE(provider_->Shutdown(std::chrono::milliseconds(100)));  // idempotent
  // Ids are still handed out after the shutdown, so trace ids stay available to code that passes
  // them on or logs them.
  auto late = tracer_->StartSpan(base::Context(), "late");
  EXPECT_TRUE(late->GetContext().IsValid());
  EXPECT_FALSE(late->IsRecording());
  open->End();
  EXPECT_TRUE(spans_->Spans().empty());
}

TEST_F(SpanTest, SameTracerForSameScope) {
  // The comparison is of pointers: the provider returns the same object for the same name and
  // version, and a different version gives another tracer.
  EXPECT_EQ(provider_->GetTracer("a"), provider_->GetTracer("a"));
  EXPECT_NE(provider_->GetTracer("a"), provider_->GetTracer("a", "2"));
}

TEST_F(SpanTest, ConcurrentWritersAndEndAreSafe) {
  auto span = tracer_->StartSpan(base::Context(), "shared");
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while threads run. The span is captured
    // by reference, which is valid since all threads are joined before the test returns.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        span->SetAttribute("t" + std::to_string(t), i);
        span->AddEvent("e");
        // Ends the span while the other threads may still be writing, so some writes come before
        // the end and some after it.
        if (t == 3 && i == 100) span->End();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Thread 3 has already ended the span, so this call must not deliver it a second time; the count
  // below must stay at 1.
  span->End();
  ASSERT_EQ(spans_->Spans().size(), 1u);
}

// Keeps a copy of every ended span, then hands its storage back at once, as the batching processor does
// after an export; the storage then goes to the next spans started.
class RecyclingProcessor : public SpanProcessor {
 public:
  void OnEnd(std::unique_ptr<SpanData> span) override {
    // The copy and the address have to be taken before the move below, since RecycleSpans may pass
    // the storage on to another span.
    ended.push_back(*span);
    addresses.push_back(span.get());
    std::vector<std::unique_ptr<SpanData>> done;
    done.push_back(std::move(span));
    // Takes the spans out of the vector and leaves it empty, which the next line checks.
    RecycleSpans(done);
    EXPECT_TRUE(done.empty());
  }
  base::Error ForceFlush(std::chrono::milliseconds) override { return {}; }
  base::Error Shutdown(std::chrono::milliseconds) override { return {}; }
  std::vector<SpanData> ended;
  // Kept for comparison only. By the time a test looks, the storage may belong to another span or
  // be gone, so these pointers must not be followed.
  std::vector<const SpanData*> addresses;
};

// A span on reused storage carries nothing of the span that had it before: not its parent, trace state,
// attributes, events, dropped counts, status or scope.
TEST(SpanStorageTest, ReusedStorageStartsClean) {
  auto processor = std::make_shared<RecyclingProcessor>();
  auto provider = std::make_shared<TracerProvider>(
      TracerProviderOptions{.resource = Resource().Set("service.name", "reuse"),
                            .processor = processor,
                            .limits = {.max_attributes = 2, .max_events = 1, .max_attributes_per_event = 1}});
  auto busy = provider->GetTracer("busy", "1");
  auto plain = provider->GetTracer("plain");
  const std::string longText(1000, 'x');  // past what the storage keeps
  // Each round ends a span with every field filled and then starts a bare one, which is likely to
  // get the storage just handed back.
  for (int i = 0; i < 100; ++i) {
    auto dirty = busy->StartSpan(remoteParent("01"), longText, SpanKind::kClient);
    dirty->SetAttribute("a", longText);
    dirty->SetAttribute("b", 1);
    dirty->SetAttribute("c", true);  // dropped
    // Takes the only event place, so the AddEvent that follows is dropped. Type and message make
    // two attributes, and the limit of one per event keeps just one.
    dirty->RecordException("boom", longText);
    dirty->AddEvent("dropped");
    dirty->SetStatus(StatusCode::kError, longText);
    dirty->End();
    auto clean = plain->StartSpan(base::Context(), "clean");
    clean->End();
  }
  ASSERT_EQ(processor->ended.size(), 200u);
  // All spans end on this one thread in turn, so even positions hold the filled spans and odd ones
  // the bare spans.
  for (size_t i = 0; i < processor->ended.size(); i += 2) {
    const SpanData& d = processor->ended[i];
    // Confirms that the first span really had these fields set; otherwise the checks on the second
    // would prove nothing.
    ASSERT_TRUE(d.parent_remote && d.HasParent() && !d.context.trace_state.empty()) << i;
    EXPECT_EQ(d.attributes.size(), 2u);
    EXPECT_EQ(d.dropped_attributes_count, 1u);
    EXPECT_EQ(d.events.size(), 1u);
    EXPECT_EQ(d.dropped_events_count, 1u);
    const SpanData& c = processor->ended[i + 1];
    EXPECT_EQ(c.name, "clean") << i;
    EXPECT_FALSE(c.HasParent()) << i;
    EXPECT_FALSE(c.parent_remote) << i;
    EXPECT_TRUE(c.context.trace_state.empty()) << i;
    EXPECT_FALSE(c.context.remote) << i;
    EXPECT_EQ(c.context.flags, kTraceFlagSampled) << i;
    EXPECT_EQ(c.kind, SpanKind::kInternal) << i;
    EXPECT_TRUE(c.attributes.empty()) << i;
    EXPECT_EQ(c.dropped_attributes_count, 0u) << i;
    EXPECT_TRUE(c.events.empty()) << i;
    EXPECT_EQ(c.dropped_events_count, 0u) << i;
    EXPECT_EQ(c.status, StatusCode::kUnset) << i;
    EXPECT_TRUE(c.status_description.empty()) << i;
    EXPECT_EQ(c.scope->name, "plain") << i;
    EXPECT_GE(c.end_time_unix_nano, c.start_time_unix_nano) << i;
  }
  // The loop did run on reused storage.
  std::set<const SpanData*> distinct(processor->addresses.begin(), processor->addresses.end());
  // Fewer addresses than spans means that some address was used more than once. Without this, the
  // test would also pass if storage were never reused.
  EXPECT_LT(distinct.size(), processor->addresses.size());
}

// New attributes are written into the buffers of the attributes of the span that had the storage
// before: whatever kinds and lengths those had, a span holds exactly the keys and values it was given.
TEST(SpanStorageTest, ReusedAttributeBuffersHoldOnlyTheNewValues) {
  auto processor = std::make_shared<RecyclingProcessor>();
  auto provider = std::make_shared<TracerProvider>(TracerProviderOptions{.processor = processor});
  auto tracer = provider->GetTracer("reuse");
  const std::string longText(100, 'l');
  // The rounds differ on purpose: they hold 4, 3, 1 and 5 attributes, "http.status_code" moves
  // from first to second place and from long to short text, and the same position changes between
  // text, number and bool.
  const std::vector<std::vector<Attribute>> rounds = {
      {{"http.status_code", longText}, {"k", int64_t{5}}, {"t", std::string("short")}, {"d", 1.5}},
      {{"x", int64_t{7}}, {"http.status_code", std::string("tiny")}, {"y", longText + longText}},
      {{"z", true}},
      {{"a key longer than the short-string limit", std::string("v")},
       {"b", std::string()},
       {"c", false},
       {"d", std::string(300, 'p')},
       {"e", longText}},
  };
  // Repeating the list also puts the first round after the last, so four attributes are written
  // where five may have been.
  for (int pass = 0; pass < 3; ++pass) {
    for (const auto& attrs : rounds) {
      auto span = tracer->StartSpan(base::Context(), "s");
      for (const auto& [k, v] : attrs) span->SetAttribute(k, v);
      span->End();
    }
  }
  ASSERT_EQ(processor->ended.size(), 3 * rounds.size());
  for (size_t i = 0; i < processor->ended.size(); ++i) {
    // Twelve spans come from four rounds, so span 5 must equal round 1. Comparing whole vectors
    // checks keys, values, types, order and count together, so a leftover attribute would show.
    EXPECT_EQ(processor->ended[i].attributes, rounds[i % rounds.size()]) << i;
  }
  std::set<const SpanData*> distinct(processor->addresses.begin(), processor->addresses.end());
  EXPECT_LT(distinct.size(), processor->addresses.size());
}

}  // namespace
}  // namespace platform::trace
