/*
 * Records timing spans in a process-wide, lock-guarded event list and exports that list as a trace
 * document. A ProfileScope reads the trace setting when it is made and again when it ends, and it
 * records only if both reads find tracing on. Timestamps are measured from an epoch fixed on the
 * first record. Events are dropped once the list is full or poisoned.
 */
#include "sabrel-ort/binding/profile.h"

#include <atomic>
#include <optional>
#include <vector>

#include "lib/base/poison_mutex.h"
#include "sabrel-runtime-config/runtime_config.h"

namespace sabrel::ort {
namespace {

using Clock = ProfileScope::Clock;

base::PoisonMutex<std::vector<TraceEvent>>& event_list() {
  // The list is never freed, so it stays valid for spans that end during static destruction.
  static auto* list = new base::PoisonMutex<std::vector<TraceEvent>>();  // lives for the process
  return *list;
}

Clock::time_point trace_epoch() {
  static const Clock::time_point epoch = Clock::now();  // fixed by the first traced span that ends
  return epoch;
}

uint64_t thread_trace_number() {
  static std::atomic<uint64_t> counter{0};
  // Each thread takes the next counter value on its first record and keeps it; relaxed order is
  // enough because only uniqueness matters.
  thread_local const uint64_t number = counter.fetch_add(1, std::memory_order_relaxed);
  return number;
}

}  // namespace

ProfileScope::ProfileScope(const char* name) : name_(name), collect_trace_(trace_enabled()) {
  // Untraced spans, on every step of every request, read no clock.
  if (collect_trace_) start_ = Clock::now();
}

void ProfileScope::end() {
  if (!collect_trace_) return;
  // The flag is cleared before recording, so an explicit end followed by the destructor records
  // once.
  collect_trace_ = false;
  const Clock::time_point now = Clock::now();
  // The setting is checked again, so a span begun with tracing on but ended after it was turned
  // off is not recorded.
  if (trace_enabled()) trace_detail::record_span(name_, start_, now);
}

bool trace_enabled() { return runtime_config::runtime_config().trace.has_value(); }

size_t trace_event_count() {
  auto list = event_list().lock();
  return list.poisoned() ? 0 : list->size();
}

json::JsonValue trace_document() {
  // A copy of the events is taken under the lock and converted after it, so
  // spans ending meanwhile wait for a memory copy, not for the conversion.
  std::vector<TraceEvent> snapshot;
  {
    auto list = event_list().lock();
    if (!list.poisoned()) snapshot = *list;
  }
  json::JsonValue::Array events;
  events.reserve(snapshot.size());
  for (const TraceEvent& e : snapshot) events.push_back(trace_detail::event_json(e));
  json::JsonObject doc;
  doc.push_back_new("traceEvents", json::JsonValue(std::move(events)));
  doc.push_back_new("displayTimeUnit", json::JsonValue("ms"));
  return json::JsonValue(std::move(doc));
}

namespace trace_detail {

uint64_t whole_micros(std::chrono::nanoseconds d) {
  // Negative or zero durations give 0; for example, 2,999 ns gives 2 µs.
  if (d.count() <= 0) return 0;
  return static_cast<uint64_t>(d.count()) / 1000;
}

void record_span(const char* name, Clock::time_point start, Clock::time_point end) {
  const uint64_t dur = whole_micros(end - start);
  // The epoch is fixed during the first record, after that span started, so the first span's start
  // difference is negative and its ts becomes 0.
  const uint64_t ts = whole_micros(start - trace_epoch());
  const TraceEvent event{name, thread_trace_number(), ts, dur};
  auto list = event_list().lock();
  // Beyond kMaxTraceEvents, events are dropped without notice, and a poisoned list takes none.
  if (list.poisoned() || list->size() >= kMaxTraceEvents) return;
  list->push_back(event);
}

json::JsonValue event_json(const TraceEvent& e) {
  const std::string_view name(e.name);
  json::JsonObject o;
  o.reserve(7);
  o.push_back_new("name", json::JsonValue(name));
  // The category is the name up to the first dot: "loop.step" gives "loop", and a name without a
  // dot gives the whole name.
  o.push_back_new("cat", json::JsonValue(name.substr(0, name.find('.'))));
  // "X" marks a complete event, which carries both ts and dur; pid is always 1.
  o.push_back_new("ph", json::JsonValue("X"));
  o.push_back_new("ts", json::JsonValue(e.ts_us));
  o.push_back_new("dur", json::JsonValue(e.dur_us));
  o.push_back_new("pid", json::JsonValue(uint64_t{1}));
  o.push_back_new("tid", json::JsonValue(e.tid));
  return json::JsonValue(std::move(o));
}

void poison_event_list() { event_list().poison(); }

}  // namespace trace_detail
}  // namespace sabrel::ort
