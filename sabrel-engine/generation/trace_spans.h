// The token loop's spans as trace events.
//
// `TraceSpans` records each span the loop opens and closes into the
// process-wide trace list (sabrel-ort/binding/profile.h). Callers hand it to
// the loop only while tracing is on (`ort::trace_enabled()`). One instance
// per generating thread; spans are strictly nested.
#pragma once

#include <vector>

#include "sabrel-engine/engine_context.h"
#include "sabrel-ort/binding/profile.h"

namespace sabrel::engine {

class TraceSpans final : public SpanRecorder {
 public:
  TraceSpans() { open_.reserve(8); }
  void begin(const char* name) override { open_.push_back({name, ort::ProfileScope::Clock::now()}); }
  void end() override {
    if (open_.empty()) return;
    const Open span = open_.back();
    open_.pop_back();
    ort::trace_detail::record_span(span.name, span.start, ort::ProfileScope::Clock::now());
  }

 private:
  struct Open {
    const char* name;
    ort::ProfileScope::Clock::time_point start;
  };
  std::vector<Open> open_;
};

}  // namespace sabrel::engine
