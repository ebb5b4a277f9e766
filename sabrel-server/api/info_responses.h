// The answers that are not generation results: model list, health, node
// status, resources, debug reports, admin answers, the created session, and
// the error body every route uses.
//
// Writing follows the rules of the generation answers (responses.h); no
// key here is ever omitted, absent optional values are written as `null`.
// Each `into_response` answers status 200 with the record as its JSON body.
// Fixed texts ("list", "model", "sabrel", "ok", "unknown", the debug notes) are
// written by the writers themselves; the records carry only what varies.
// Records are plain values built and written by one request task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "sabrel-server/api/record_response.h"

namespace sabrel::server {

struct ModelObject {
  std::string id;
  uint64_t created = 0;  // Unix seconds when the list was built
};

struct ModelList {
  std::vector<ModelObject> data;
  RecordResponse into_response() &&;
};

struct HealthResponse {
  std::string model;  // the default model's id, "" when unknown
  RecordResponse into_response() &&;
};

struct SessionStatus {
  std::string id;  // redacted
};

struct StatusResponse {
  std::string node_id;
  bool healthy = false;
  // Each capped at 4294967295 when built with `cap_u32`.
  uint32_t queue_depth = 0;
  uint32_t active_sessions = 0;
  std::vector<SessionStatus> sessions;
  RecordResponse into_response() &&;
};

// A gauge narrowed to the 32-bit fields of the status report.
inline uint32_t cap_u32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

struct ConfiguredLimitsView {
  std::string vram;
  std::string host_ram;
  std::optional<std::string> disk_spill;
};

struct ResolvedLimitsView {
  uint64_t vram_bytes = 0;
  uint64_t host_ram_bytes = 0;
  std::optional<uint64_t> disk_spill_bytes;
};

struct KvBudgetView {
  uint64_t bytes = 0;
  uint64_t total_pages = 0;
  uint64_t max_total_tokens = 0;
  uint64_t reserved_bytes = 0;
};

struct TierUsageView {
  uint64_t used = 0;
  uint64_t limit = 0;
  uint64_t headroom = 0;
};

struct ResourcesResponse {
  ConfiguredLimitsView configured_limits;
  ResolvedLimitsView resolved_limits;
  KvBudgetView derived_kv_budget;
  TierUsageView vram;
  TierUsageView host_ram;
  std::optional<TierUsageView> disk_spill;
  RecordResponse into_response() &&;
};

struct DebugConfigResponse {
  std::string model_id;
  bool pipeline = false;
  uint64_t max_output_tokens = 0;
  uint64_t max_sessions = 0;
  uint64_t max_queue_depth = 0;
  std::optional<uint64_t> model_max_context;
  RecordResponse into_response() &&;
};

struct DebugSessionsResponse {
  uint64_t active_sessions = 0;
  uint64_t max_sessions = 0;
  std::vector<std::string> sessions;
  RecordResponse into_response() &&;
};

struct DebugKvResponse {
  uint64_t prefix_cache_hits = 0;
  uint64_t prefix_cache_lookups = 0;
  // Hits divided by lookups, 0.0 when there were none (see `hit_rate`).
  double prefix_cache_hit_rate = 0.0;
  uint64_t active_batch_size = 0;
  uint64_t pending_queue_depth = 0;
  uint64_t available_admission_slots = 0;
  uint64_t rejected_requests = 0;
  RecordResponse into_response() &&;

  static double hit_rate(uint64_t hits, uint64_t lookups) {
    return lookups == 0 ? 0.0 : static_cast<double>(hits) / static_cast<double>(lookups);
  }
};

struct DebugTraceResponse {
  // The trace-id counter minus one (never below zero), written as 16
  // lower-case hexadecimal digits.
  uint64_t latest_trace_id = 0;
  uint64_t recorded_events = 0;
  bool collecting = false;
  RecordResponse into_response() &&;
};

// "0000000000000000"-style text of a trace id.
std::string trace_id_text(uint64_t id);

inline constexpr std::string_view kPerfettoEndpoint = "/v1/debug/trace/perfetto";

struct AdminModelEntry {
  std::string id;
  bool loaded = false;
  bool is_default = false;
  std::optional<uint64_t> last_request_at;  // Unix milliseconds
};

struct AdminModelList {
  std::vector<AdminModelEntry> data;
  RecordResponse into_response() &&;
};

struct AdminLoadResponse {
  std::string id;
  RecordResponse into_response() &&;
};

struct SessionCreated {
  std::string id;
  RecordResponse into_response() &&;
};

// {"error":{"message":...,"type":"server_error"}}, appended to `out`; the
// body of every error answer and the data of a failed stream's last event.
void write_error_response(std::string_view message, std::string& out);
std::string error_response_json(std::string_view message);

// The error every route reports when a model's driver thread is gone or
// dropped its reply. The undelivered request, with its reply channel and
// admission permit, is released before the error is returned.
inline constexpr std::string_view kDriverStoppedMessage = "engine driver stopped";
template <class Request>
base::Error driver_stopped_error(Request undelivered) {
  { [[maybe_unused]] Request dropped = std::move(undelivered); }
  return base::Error(std::string(kDriverStoppedMessage));
}

}  // namespace sabrel::server
