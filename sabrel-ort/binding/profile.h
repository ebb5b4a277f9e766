// Timing spans and the trace export.
//
// The generate loop and the decode sessions time their steps with named spans
// ("loop.step", "ort.session_run", ...). A `ProfileScope` opens a span when it
// is made and closes it when it ends (explicitly or when dropped). When the
// run-time setting SABREL_TRACE is present, a closed span appends one event to
// a process-wide list behind its own lock, capped at 1,000,000 events (later
// ones are dropped). `trace_document` turns the list into a Chrome Trace Event
// Format document ({"traceEvents": [...], "displayTimeUnit": "ms"}) for
// Perfetto or a Chrome trace viewer; asking for it does not empty the list.
// A full list makes a large document (about 0.5 GB as a JSON value tree).
//
// Span names must be string literals: the list keeps them without copying.
// With tracing off a span costs one settings read.
// Nothing here reports an error; a list whose holder failed while holding its
// lock becomes unusable (no more events, count 0, an empty document).
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "lib/json/value.h"

namespace sabrel::ort {

struct TraceEvent {
  const char* name;  // static text
  uint64_t tid;      // trace number of the thread that ended the span
  uint64_t ts_us;    // start, in whole microseconds since the trace epoch
  uint64_t dur_us;   // duration in whole microseconds
};

inline constexpr size_t kMaxTraceEvents = 1'000'000;

class ProfileScope {
 public:
  using Clock = std::chrono::steady_clock;

  template <size_t N>
  static ProfileScope begin(const char (&name)[N]) {
    return ProfileScope(name);
  }

  ProfileScope(ProfileScope&& o) noexcept : start_(o.start_), name_(o.name_), collect_trace_(o.collect_trace_) {
    o.collect_trace_ = false;
  }
  ProfileScope& operator=(ProfileScope&&) = delete;
  ProfileScope(const ProfileScope&) = delete;
  ProfileScope& operator=(const ProfileScope&) = delete;
  ~ProfileScope() { end(); }

  // Closes the span; later calls do nothing.
  void end();

  const char* name() const { return name_; }

 private:
  explicit ProfileScope(const char* name);

  Clock::time_point start_;
  const char* name_;
  bool collect_trace_;
};

// Whether SABREL_TRACE is present in the run-time settings.
bool trace_enabled();
// Events in the list (0 when the list is unusable).
size_t trace_event_count();
json::JsonValue trace_document();

// The pieces of the recorder, for tests.
namespace trace_detail {
// Appends the event of a span that began at `start` and ended at `end`
// (fixing the epoch and the thread's trace number on first use).
void record_span(const char* name, ProfileScope::Clock::time_point start, ProfileScope::Clock::time_point end);
// Whole microseconds, rounded down.
uint64_t whole_micros(std::chrono::nanoseconds d);
json::JsonValue event_json(const TraceEvent& e);
// Makes the event list unusable, as a holder failing under its lock would.
void poison_event_list();
}  // namespace trace_detail

}  // namespace sabrel::ort
