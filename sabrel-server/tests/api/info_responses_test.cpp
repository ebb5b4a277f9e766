/*
 * Tests the JSON bodies written for model lists, health, sessions, admin and status reports,
 * resource limits and debug views. The checks cover key order, fixed fields, null for absent
 * values and caps on numbers.
 */
#include "sabrel-server/api/info_responses.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace sabrel::server {
namespace {

TEST(InfoResponses, ModelListHealthAndSessions) {
  // Models are written in the order given, not sorted, and each gets a fixed owned_by.
  EXPECT_EQ((ModelList{{{"b", 5}, {"a", 6}}}.into_response().body),
            R"({"object":"list","data":[{"id":"b","object":"model","created":5,"owned_by":"sabrel"},)"
            R"({"id":"a","object":"model","created":6,"owned_by":"sabrel"}]})");
  EXPECT_EQ(ModelList{}.into_response().body, R"({"object":"list","data":[]})");
  EXPECT_EQ(HealthResponse{""}.into_response().body, R"({"status":"ok","model":""})");
  EXPECT_EQ(SessionCreated{"sess-1"}.into_response().body, R"({"id":"sess-1","object":"session"})");
  EXPECT_EQ(AdminLoadResponse{"m"}.into_response().body, R"({"id":"m","loaded":true})");
  // An absent last_request_at is written as null rather than left out.
  EXPECT_EQ((AdminModelList{{{"a", true, true, 17}, {"b", false, false, std::nullopt}}}.into_response().body),
            R"({"object":"list","data":[{"id":"a","loaded":true,"is_default":true,"last_request_at":17},)"
            R"({"id":"b","loaded":false,"is_default":false,"last_request_at":null}]})");
  EXPECT_EQ((DebugSessionsResponse{1, 64, {"sess-abcdefgh…"}}.into_response().body),
            R"({"active_sessions":1,"max_sessions":64,"sessions":["sess-abcdefgh…"]})");
}

TEST(InfoResponses, StatusFixedFieldsAndCaps) {
  // cap_u32 saturates, so 5000000000 becomes 4294967295 in queue_depth; the KV, throughput and
  // batch fields are fixed zeros and the lists are empty.
  StatusResponse empty{"node", true, cap_u32(5000000000ull), cap_u32(2), {}};
  EXPECT_EQ(std::move(empty).into_response().body,
            R"({"node_id":"node","healthy":true,"kv_usage":0.0,"kv_pages_used":0,"kv_pages_total":0,)"
            R"("kv_pages_shared":0,"queue_depth":4294967295,"active_sessions":2,"paused_sessions":0,)"
            R"("tokens_per_second":0.0,"batch_utilization":0.0,"prefix_hashes":[],"sessions":[]})");
  StatusResponse one{"n", false, 0, 1, {{"sess-1234…"}}};
  // A listed session gets a fixed placeholder priority, state and page count alongside its id.
  EXPECT_NE(std::move(one).into_response().body.find(
                R"("sessions":[{"id":"sess-1234…","priority":"unknown","kv_pages":0,"state":"unknown"}])"),
            std::string::npos);
  // A value already at the 32-bit maximum passes through unchanged.
  EXPECT_EQ(cap_u32(4294967295ull), 4294967295u);
}

TEST(InfoResponses, ResourcesWithAndWithoutDiskTier) {
  // Absent disk limits and disk tier usage are written as null, and the six groups appear in the
  // order they are declared.
  ResourcesResponse r{{"auto", "0.5", std::nullopt}, {10, 20, std::nullopt}, {1, 2, 3, 4}, {5, 6, 7}, {8, 9, 10},
                      std::nullopt};
  EXPECT_EQ(ResourcesResponse(r).into_response().body,
            R"({"configured_limits":{"vram":"auto","host_ram":"0.5","disk_spill":null},)"
            R"("resolved_limits":{"vram_bytes":10,"host_ram_bytes":20,"disk_spill_bytes":null},)"
            R"("derived_kv_budget":{"bytes":1,"total_pages":2,"max_total_tokens":3,"reserved_bytes":4},)"
            R"("vram":{"used":5,"limit":6,"headroom":7},"host_ram":{"used":8,"limit":9,"headroom":10},"disk_spill":null})");
  // Filling in all three disk fields turns each of those nulls into its value.
  r.configured_limits.disk_spill = "1024";
  r.resolved_limits.disk_spill_bytes = 1024;
  r.disk_spill = TierUsageView{0, 1024, 1024};
  auto body = std::move(r).into_response().body;
  EXPECT_NE(body.find(R"("disk_spill":"1024"})"), std::string::npos);
  EXPECT_NE(body.find(R"("disk_spill_bytes":1024})"), std::string::npos);
  EXPECT_NE(body.find(R"("disk_spill":{"used":0,"limit":1024,"headroom":1024}})"), std::string::npos);
}

TEST(InfoResponses, DebugReports) {
  EXPECT_EQ((DebugConfigResponse{"m", false, 4096, 64, 8, std::nullopt}.into_response().body),
            R"({"model_id":"m","pipeline":false,"max_output_tokens":4096,"max_sessions":64,"max_queue_depth":8,"model_max_context":null})");
  // hit_rate with zero lookups gives 0.0 rather than dividing by zero.
  DebugKvResponse kv{0, 0, DebugKvResponse::hit_rate(0, 0), 1, 2, 3, 4};
  EXPECT_EQ(std::move(kv).into_response().body,
            R"({"prefix_cache_hits":0,"prefix_cache_lookups":0,"prefix_cache_hit_rate":0.0,"active_batch_size":1,)"
            R"("pending_queue_depth":2,"available_admission_slots":3,"rejected_requests":4,)"
            R"("engine_kv_introspection":"unavailable: engine does not yet expose KV page statistics"})");
  // One hit in four lookups gives 0.25.
  EXPECT_EQ(DebugKvResponse::hit_rate(1, 4), 0.25);
  auto trace = (DebugTraceResponse{0, 12, true}.into_response().body);
  // rfind starting at position 0 can only match at the start, so this checks the body's prefix;
  // trace id 0 prints as sixteen zeros.
  EXPECT_EQ(trace.rfind(R"({"tracing_span":"http.request","latest_trace_id":"0000000000000000","perfetto_export":)"
                        R"({"endpoint":"/v1/debug/trace/perfetto","recorded_events":12,"collecting":true,"note":"GET the endpoint)",
                        0),
            0u);
  EXPECT_NE(trace.find(R"(). Run with SABREL_TRACE set to collect decode spans."},"otlp_export":"deferred: OTLP span)"),
            std::string::npos);
  // Trace ids print as sixteen lowercase hex digits, padded with zeros on the left.
  EXPECT_EQ(trace_id_text(0xabcdef), "0000000000abcdef");
}

TEST(ErrorResponseWrite, EscapesTheMessage) {
  // The quotes and the newline in the message are escaped inside the JSON string.
  EXPECT_EQ(error_response_json("a \"quoted\"\nline"),
            R"({"error":{"message":"a \"quoted\"\nline","type":"server_error"}})");
}

TEST(DriverStoppedError, ReleasesTheUndeliveredRequest) {
  auto permit = std::make_shared<int>(1);
  std::weak_ptr<int> watch = permit;
  // Building the error consumes the permit, so no reference to it remains and the weak pointer
  // expires.
  auto error = driver_stopped_error(std::move(permit));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(error.to_string(), "engine driver stopped");
}

}  // namespace
}  // namespace sabrel::server
