/*
 * Writes the non-generation answers and the shared error body as JSON. Every `into_response` hands
 * a lambda to `write_record`, which owns the buffer and the outer object, so each lambda writes
 * only its own keys into that object. Fixed texts and constant notes come from this file rather
 * than from the records. Absent optional values are written as `null`, so each key is always
 * present. `write_error_response` appends to a caller's buffer so a stream can reuse its own,
 * while `error_response_json` returns a fresh string.
 */
#include "sabrel-server/api/info_responses.h"

#include <fmt/format.h>

#include "lib/json/writer.h"

namespace sabrel::server {

namespace {

// Constant notes written verbatim into the KV and trace debug reports.
constexpr std::string_view kKvIntrospection = "unavailable: engine does not yet expose KV page statistics";
constexpr std::string_view kOtlpExport =
    "deferred: OTLP span export is not implemented (Perfetto export is available at /v1/debug/trace/perfetto)";
constexpr std::string_view kPerfettoNote =
    "GET the endpoint for a Chrome Trace Event Format document (open in https://ui.perfetto.dev). "
    "Run with SABREL_TRACE set to collect decode spans.";

// The callback runs between begin_object and end_object and must not open or close the outer
// object itself. The buffer starts with kRecordBufferStart bytes reserved, and the finished text
// is wrapped by `json_record_response`.
template <class F>
RecordResponse write_record(F&& body) {
  std::string out;
  out.reserve(kRecordBufferStart);
  json::Writer w(out);
  w.begin_object();
  body(w);
  w.end_object();
  return json_record_response(std::move(out));
}

// Writes one tier's three counters as an object; used for vram, host_ram and, when present,
// disk_spill.
void write_tier(json::Writer& w, const TierUsageView& t) {
  w.begin_object();
  w.field("used", t.used);
  w.field("limit", t.limit);
  w.field("headroom", t.headroom);
  w.end_object();
}

}  // namespace

// Zero-padded to 16 lower-case hex digits: 255 gives "00000000000000ff".
std::string trace_id_text(uint64_t id) { return fmt::format("{:016x}", id); }

// The lambda captures by reference; it runs inside write_record before the call returns, so the
// members it reads are still alive.
RecordResponse ModelList::into_response() && {
  return write_record([&](json::Writer& w) {
    w.field("object", "list");
    w.key("data");
    w.begin_array();
    for (const auto& m : data) {
      w.begin_object();
      w.field("id", m.id);
      w.field("object", "model");
      w.field("created", m.created);
      // Every model is reported with the same fixed owner.
      w.field("owned_by", "sabrel");
      w.end_object();
    }
    w.end_array();
  });
}

RecordResponse HealthResponse::into_response() && {
  return write_record([&](json::Writer& w) {
    w.field("status", "ok");
    w.field("model", model);
  });
}

// Only node_id, healthy, queue_depth, active_sessions and the session ids come from the record;
// every other key is written with a constant value.
RecordResponse StatusResponse::into_response() && {
  return write_record([&](json::Writer& w) {
    w.field("node_id", node_id);
    w.field("healthy", healthy);
    w.field("kv_usage", 0.0f);
    w.field("kv_pages_used", uint32_t{0});
    w.field("kv_pages_total", uint32_t{0});
    w.field("kv_pages_shared", uint32_t{0});
    w.field("queue_depth", queue_depth);
    w.field("active_sessions", active_sessions);
    w.field("paused_sessions", uint32_t{0});
    w.field("tokens_per_second", 0.0);
    w.field("batch_utilization", 0.0f);
    w.key("prefix_hashes");
    w.begin_array();
    w.end_array();
    w.key("sessions");
    w.begin_array();
    for (const auto& s : sessions) {
      w.begin_object();
      w.field("id", s.id);
      w.field("priority", "unknown");
      w.field("kv_pages", uint32_t{0});
      w.field("state", "unknown");
      w.end_object();
    }
    w.end_array();
  });
}

// Nested objects keep the report's three groups apart; the disk spill fields are `null` when
// absent.
RecordResponse ResourcesResponse::into_response() && {
  return write_record([&](json::Writer& w) {
    w.key("configured_limits");
    w.begin_object();
    w.field("vram", configured_limits.vram);
    w.field("host_ram", configured_limits.host_ram);
    w.optional_field("disk_spill", configured_limits.disk_spill, json::Absent::Null);
    w.end_object();
    w.key("resolved_limits");
    w.begin_object();
    w.field("vram_bytes", resolved_limits.vram_bytes);
    w.field("host_ram_bytes", resolved_limits.host_ram_bytes);
    w.optional_field("disk_spill_bytes", resolved_limits.disk_spill_bytes, json::Absent::Null);
    w.end_object();
    w.key("derived_kv_budget");
    w.begin_object();
    w.field("bytes", derived_kv_budget.bytes);
    w.field("total_pages", derived_kv_budget.total_pages);
    w.field("max_total_tokens", derived_kv_budget.max_total_tokens);
    w.field("reserved_bytes", derived_kv_budget.reserved_bytes);
    w.end_object();
    w.key("vram");
    write_tier(w, vram);
    w.key("host_ram");
    write_tier(w, host_ram);
    w.key("disk_spill");
    // With no disk_spill tier the key is still written, as `null`.
    if (disk_spill) write_tier(w, *disk_spill);
    else w.null();
  });
}

RecordResponse DebugConfigResponse::into_response() && {
  return write_record([&](json::Writer& w) {
    w.field("model_id", model_id);
    w.field("pipeline", pipeline);
    w.field("max_output_tokens", max_output_tokens);
    w.field("max_sessions", max_sessions);
    w.field("max_queue_depth", max_queue_depth);
    w.optional_field("model_max_context", model_max_context, json::Absent::Null);
  });
}

RecordResponse DebugSessionsResponse::into_response() && {
  return write_record([&](json::Writer& w) {
    w.field("active_sessions", active_sessions);
    w.field("max_sessions", max_sessions);
    w.field("sessions", sessions);
  });
}

RecordResponse DebugKvResponse::into_response() && {
  return write_record([&](json::Writer& w) {
    w.field("prefix_cache_hits", prefix_cache_hits);
    w.field("prefix_cache_lookups", prefix_cache_lookups);
    w.field("prefix_cache_hit_rate", prefix_cache_hit_rate);
    w.field("active_batch_size", active_batch_size);
    w.field("pending_queue_depth", pending_queue_depth);
    w.field("available_admission_slots", available_admission_slots);
    w.field("rejected_requests", rejected_requests);
    w.field("engine_kv_introspection", kKvIntrospection);
  });
}

// The trace id is written as hex text, not as a number.
RecordResponse DebugTraceResponse::into_response() && {
  return write_record([&](json::Writer& w) {
    w.field("tracing_span", "http.request");
    w.field("latest_trace_id", trace_id_text(latest_trace_id));
    w.key("perfetto_export");
    w.begin_object();
    w.field("endpoint", kPerfettoEndpoint);
    w.field("recorded_events", recorded_events);
    w.field("collecting", collecting);
    w.field("note", kPerfettoNote);
    w.end_object();
    w.field("otlp_export", kOtlpExport);
  });
}

RecordResponse AdminModelList::into_response() && {
  return write_record([&](json::Writer& w) {
    w.field("object", "list");
    w.key("data");
    w.begin_array();
    for (const auto& e : data) {
      w.begin_object();
      w.field("id", e.id);
      w.field("loaded", e.loaded);
      w.field("is_default", e.is_default);
      w.optional_field("last_request_at", e.last_request_at, json::Absent::Null);
      w.end_object();
    }
    w.end_array();
  });
}

RecordResponse AdminLoadResponse::into_response() && {
  return write_record([&](json::Writer& w) {
    w.field("id", id);
    // loaded is written as a constant true; the record carries only the id.
    w.field("loaded", true);
  });
}

RecordResponse SessionCreated::into_response() && {
  return write_record([&](json::Writer& w) {
    w.field("id", id);
    w.field("object", "session");
  });
}

// Appends to `out` without clearing it; the type is "server_error" whatever status the caller
// uses.
void write_error_response(std::string_view message, std::string& out) {
  json::Writer w(out);
  w.begin_object();
  w.key("error");
  w.begin_object();
  w.field("message", message);
  w.field("type", "server_error");
  w.end_object();
  w.end_object();
}

// A fresh string for callers with no buffer of their own, such as ApiError::body.
std::string error_response_json(std::string_view message) {
  std::string out;
  write_error_response(message, out);
  return out;
}

}  // namespace sabrel::server
