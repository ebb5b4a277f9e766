// The span recorder with SABREL_TRACE set for the whole process. The steps
// depend on each other (the epoch, thread numbers, the cap), so they run as
// one test, in order.
#include <gtest/gtest.h>

#include <thread>

#include "lib/json/reader.h"
#include "lib/json/writer.h"
#include "sabrel-ort/binding/profile.h"

namespace sabrel::ort {
namespace {

using Clock = ProfileScope::Clock;

const json::JsonValue& event(const json::JsonValue& doc, size_t i) {
  return doc.as_object().find("traceEvents")->as_array().at(i);
}
uint64_t field(const json::JsonValue& e, std::string_view key) { return e.as_object().find(key)->as_number().u64(); }

TEST(TraceRecording, SpansBecomeTraceEventsUpToTheCap) {
  ASSERT_TRUE(trace_enabled());
  ASSERT_EQ(trace_event_count(), 0u);
  {
    auto first = ProfileScope::begin("loop.step");
  }
  const Clock::time_point after_first = Clock::now();
  std::thread([] { auto other = ProfileScope::begin("ort.session_run"); }).join();
  // A span that began 1.5 ms after the epoch (which is at or before after_first).
  trace_detail::record_span("ort.extract_outputs", after_first + std::chrono::microseconds(1500),
                            after_first + std::chrono::microseconds(1500) + std::chrono::nanoseconds(999));
  ASSERT_EQ(trace_event_count(), 3u);

  // The document is valid JSON with the keys in order.
  std::string text;
  json::Writer(text).value(trace_document());
  auto doc = json::parse(text);
  ASSERT_TRUE(doc) << text;
  const auto& top = doc->as_object().entries();
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].first, "traceEvents");
  EXPECT_EQ(top[1].first, "displayTimeUnit");
  EXPECT_EQ(top[1].second.as_string(), "ms");
  const json::JsonValue& first = event(*doc, 0);
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "cat", "ph", "ts", "dur", "pid", "tid"}));
  EXPECT_EQ(first.as_object().find("cat")->as_string(), "loop");
  EXPECT_EQ(field(first, "ts"), 0u);  // the first traced span fixes the epoch
  EXPECT_EQ(field(first, "tid"), 0u);
  EXPECT_EQ(field(first, "pid"), 1u);
  EXPECT_EQ(field(event(*doc, 1), "tid"), 1u);  // another thread, another number
  const json::JsonValue& third = event(*doc, 2);
  EXPECT_EQ(field(third, "tid"), 0u);
  EXPECT_GE(field(third, "ts"), 1500u);
  EXPECT_LT(field(third, "ts"), 1500u + 1'000'000u);
  EXPECT_EQ(field(third, "dur"), 0u);  // 999 ns
  EXPECT_EQ(trace_event_count(), 3u);  // reading the document does not empty the list

  // The cap: further spans change neither the count nor the document.
  const Clock::time_point t = Clock::now();
  while (trace_event_count() < kMaxTraceEvents) trace_detail::record_span("fill", t, t);
  { auto dropped = ProfileScope::begin("dropped.span"); }
  trace_detail::record_span("dropped", t, t);
  EXPECT_EQ(trace_event_count(), kMaxTraceEvents);
  const json::JsonValue full = trace_document();
  EXPECT_EQ(full.as_object().find("traceEvents")->as_array().size(), kMaxTraceEvents);
  EXPECT_STREQ(full.as_object().find("traceEvents")->as_array().back().as_object().find("name")->as_string().c_str(), "fill");
}

TEST(TraceRecordingDeathTest, AnUnusableListRecordsNothing) {
  EXPECT_EXIT(
      {
        trace_detail::poison_event_list();
        { auto span = ProfileScope::begin("after.poison"); }
        std::string text;
        json::Writer(text).value(trace_document());
        std::_Exit(trace_event_count() == 0 && text == "{\"traceEvents\":[],\"displayTimeUnit\":\"ms\"}" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace sabrel::ort
