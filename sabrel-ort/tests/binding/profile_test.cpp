/*
 * Tests the pieces of the trace profiler: the Chrome trace JSON for one event, the rounding of
 * durations to whole microseconds, and spans that record nothing while tracing is off.
 */
#include "sabrel-ort/binding/profile.h"

#include <gtest/gtest.h>

#include "lib/json/writer.h"
#include "sabrel-runtime-config/runtime_config.h"

namespace sabrel::ort {
namespace {

// Serializes a JSON value so whole objects can be compared as strings.
std::string to_text(const json::JsonValue& v) {
  std::string out;
  json::Writer(out).value(v);
  return out;
}

TEST(Profile, EventObjectsHaveTheirKeysInOrder) {
  struct Case {
    const char* name;
    const char* cat;
  };
  // The category is the name's text before its first dot, or the whole name when it has none; ".x"
  // gives an empty category.
  const Case cases[] = {{"loop.step", "loop"}, {"prefill", "prefill"}, {"ort.write_step_inputs.device_sync", "ort"}, {".x", ""}};
  for (const Case& c : cases) {
    // Thread id 3, start 1500 and duration 42 appear as tid, ts and dur, and pid comes out as 1.
    const TraceEvent e{c.name, 3, 1500, 42};
    EXPECT_EQ(to_text(trace_detail::event_json(e)),
              std::string("{\"name\":\"") + c.name + "\",\"cat\":\"" + c.cat +
                  "\",\"ph\":\"X\",\"ts\":1500,\"dur\":42,\"pid\":1,\"tid\":3}");
  }
}

TEST(Profile, WholeMicrosecondsRoundDown) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(trace_detail::whole_micros(nanoseconds(999)), 0u);
  EXPECT_EQ(trace_detail::whole_micros(nanoseconds(1000)), 1u);
  EXPECT_EQ(trace_detail::whole_micros(nanoseconds(1'500'999)), 1500u);
  EXPECT_EQ(trace_detail::whole_micros(nanoseconds(3'000'000'001)), 3'000'000u);
  // A negative duration clamps to zero instead of wrapping around as unsigned.
  EXPECT_EQ(trace_detail::whole_micros(nanoseconds(-5)), 0u);
}

TEST(Profile, NothingIsRecordedWithTracingOff) {
  // Skipped when the process settings turn tracing on, since this test needs it off.
  if (runtime_config::runtime_config().trace) GTEST_SKIP() << "SABREL_TRACE is set for this process";
  EXPECT_FALSE(trace_enabled());
  {
    auto span = ProfileScope::begin("loop.step");
    EXPECT_STREQ(span.name(), "loop.step");
  }
  auto explicit_end = ProfileScope::begin("ort.session_run");
  // end() may be called twice; with tracing off neither call records anything.
  explicit_end.end();
  explicit_end.end();
  EXPECT_EQ(trace_event_count(), 0u);
  EXPECT_EQ(to_text(trace_document()), "{\"traceEvents\":[],\"displayTimeUnit\":\"ms\"}");
}

}  // namespace
}  // namespace sabrel::ort
