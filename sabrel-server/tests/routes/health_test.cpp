/*
 * Exercises the server's information routes and the configuration checks behind them. The tests
 * drive a real loopback HTTP server, built by Live, over a state that build_server_state assembles
 * from FakeModels. Each FakeModels driver thread answers resource-snapshot requests with
 * sample_snapshot's fixed figures, so the JSON bodies and metrics lines can be compared exactly.
 * The FakeModels object is declared before the state in each test, so its destructor joins the
 * driver threads only after the state and the server are gone. The last test checks the text forms
 * of resource limits directly, without a server.
 */
#include <gtest/gtest.h>

#include <thread>

#include "lib/http/client.h"
#include "lib/http/server.h"
#include "lib/json/reader.h"
#include "lib/json/writer.h"
#include "sabrel-server/http/metrics.h"
#include "sabrel-server/http/router.h"
#include "sabrel-server/routes/health.h"

namespace sabrel::server {
namespace {

using namespace std::chrono_literals;

// Builds a fixed governor snapshot whose headroom equals limit minus used, for example 900 - 500 =
// 400 for VRAM and 8589934592 - 1 = 8589934591 for host RAM. With `disk` set, it adds an automatic
// disk-spill limit and usage {2, 77, 75}; without it, every disk field stays empty and shows as
// null.
scheduler::GovernorSnapshot sample_snapshot(bool disk) {
  scheduler::GovernorSnapshot s;
  s.configured_limits.vram_limit = scheduler::ResourceLimit::of_fraction(0.9f);
  // 8589934592 is 2^33 bytes, so the limit text and the resolved value both print as that integer.
  s.configured_limits.host_ram_limit = scheduler::ResourceLimit::of_bytes(8589934592);
  if (disk) s.configured_limits.disk_spill_limit = scheduler::ResourceLimit::automatic();
  s.resolved_limits.vram_bytes = 900;
  s.resolved_limits.host_ram_bytes = 8589934592;
  if (disk) s.resolved_limits.disk_spill_bytes = 77;
  // In the expected JSON these four values appear, in order, as bytes, total_pages,
  // max_total_tokens and reserved_bytes.
  s.derived_kv_budget = {600, 6, 96, 300};
  s.vram = {500, 900, 400};
  s.host_ram = {1, 8589934592, 8589934591};
  if (disk) s.disk_spill = scheduler::ResourceUsage{2, 77, 75};
  return s;
}

// A model whose driver thread answers resource-status requests with a fixed
// snapshot (or, for `stopped`, a model whose driver is already gone).
struct FakeModels {
  // One thread per loaded model that has a driver; each loop ends only once recv yields nothing.
  std::vector<std::thread> drivers;
  ~FakeModels() {
    for (auto& t : drivers) t.join();
  }
  // The returned loader captures `this`, so this object must outlive every state built with it.
  ModelLoadFn loader() {
    return [this](const ModelSpec& spec, const ServerConfig&) -> base::Result<std::shared_ptr<LoadedModel>> {
      auto channels = make_driver_channels(4, ServerMetrics::global_handle());
      // A spec with id "stopped" gets no driver thread. Its receiver is dropped when this lambda
      // returns, so snapshot requests on its handle fail with "engine driver stopped".
      if (spec.id != "stopped") {
        drivers.emplace_back([rx = std::move(channels.receiver)]() mutable {
          while (auto req = rx.recv()) {
            // Only ResourceSnapshot requests are answered, always with the diskless snapshot;
            // other request kinds are received and ignored.
            if (auto* snap = std::get_if<request::ResourceSnapshot>(&*req)) snap->reply.send(sample_snapshot(false));
          }
        });
      }
      return std::make_shared<LoadedModel>(spec.id, std::move(channels.handle), nullptr, nullptr, std::nullopt,
                                           std::nullopt, false, nullptr, std::nullopt);
    };
  }
};

class Live {
 public:
  explicit Live(const AppState& state) {
    // Port 0 lets the OS pick a free port; get() reads it back through server_->port().
    auto s = http::Server::bind("127.0.0.1", 0);
    EXPECT_TRUE(s);
    server_ = std::make_unique<http::Server>(std::move(*s));
    // The router is built from the state here, on the test thread, and moved into the serving
    // thread. server_ is set before the thread starts, so the thread never sees it empty.
    thread_ = std::thread([this, r = build_router(state)]() mutable { server_->serve(std::move(r), 2); });
  }
  ~Live() {
    // stop() must come before join(), since serve() returns only once the server is stopped.
    server_->stop();
    thread_.join();
  }
  http::ClientResponse get(const std::string& target) {
    auto r = http::fetch("127.0.0.1", server_->port(), {"GET", target, {}, {}}, 10s);
    // On failure, the error is recorded and an empty response is returned, so later expectations
    // fail instead of crashing.
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    return r ? std::move(*r) : http::ClientResponse{};
  }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

// Only node_id is set; every other field keeps its default, which the validation cases then break
// one at a time.
ServerConfig config(std::string node_id = "node-1") {
  ServerConfig c;
  c.node_id = std::move(node_id);
  return c;
}

TEST(BuildServerState, ChecksInOrderBeforeLoadingAnything) {
  int loads = 0;
  ModelLoadFn counting = [&loads](const ModelSpec&, const ServerConfig&) -> base::Result<std::shared_ptr<LoadedModel>> {
    ++loads;
    return base::fail("not reached");
  };
  std::vector<ModelSpec> one = {{"m", "/nowhere", true}};
  struct Case {
    std::vector<ModelSpec> specs;
    std::function<void(ServerConfig&)> change;
    const char* message;
  };
  // Several cases break two things at once to pin the order of checks. Empty specs are reported
  // before the blank node_id, and max_output_tokens before max_sessions. A node_id of whitespace
  // only counts as empty.
  const std::vector<Case> cases = {
      {{}, [](ServerConfig& c) { c.node_id = " "; }, "at least one model spec is required"},
      {one, [](ServerConfig& c) { c.node_id = " \t "; }, "node_id must not be empty"},
      {one, [](ServerConfig& c) { c.max_output_tokens = 0; c.max_sessions = 0; }, "max_output_tokens must be greater than zero"},
      {one, [](ServerConfig& c) { c.max_sessions = 0; }, "max_sessions must be greater than zero"},
      {one, [](ServerConfig& c) { c.max_queue_depth = 0; }, "max_queue_depth must be greater than zero"},
      {one, [](ServerConfig& c) { c.max_loaded_models = 0; }, "max_loaded_models must be greater than zero when set"},
  };
  for (const Case& c : cases) {
    ServerConfig cfg = config();
    c.change(cfg);
    auto state = build_server_state(c.specs, cfg, counting);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().to_string(), c.message);
  }
  // No case reached the loader, so the checks all run before any model is loaded.
  EXPECT_EQ(loads, 0);
  // A valid config with one eager spec calls the loader exactly once, and its error text is
  // carried into the result.
  auto failing = build_server_state(one, config(), counting);
  ASSERT_FALSE(failing);
  EXPECT_EQ(loads, 1);
  EXPECT_NE(failing.error().to_string().find("not reached"), std::string::npos);
}

TEST(InfoRoutes, HealthModelsStatusAndResources) {
  FakeModels fakes;
  // The third field marks a model as eager; "beta" is not loaded at start, yet it is still listed
  // and counted.
  std::vector<ModelSpec> specs = {{"alpha", "/a", true}, {"beta", "/b", false}};
  auto state = build_server_state(specs, config("  spaced node "), fakes.loader());
  ASSERT_TRUE(state) << state.error().to_string();
  Live live(*state);

  auto health = live.get("/health");
  EXPECT_EQ(health.status, 200);
  // The health body names the first declared model, "alpha".
  EXPECT_EQ(health.body, "{\"status\":\"ok\",\"model\":\"alpha\"}");
  EXPECT_EQ(*health.headers.find("content-type"), "application/json");

  auto models = json::parse(live.get("/v1/models").body);
  ASSERT_TRUE(models);
  const auto& data = models->as_object().find("data")->as_array();
  // Every model the server can serve, loaded or not, in the order declared.
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].as_object().find("id")->as_string(), "alpha");
  EXPECT_EQ(data[1].as_object().find("id")->as_string(), "beta");

  auto status = live.get("/v1/status");
  EXPECT_EQ(status.status, 200);
  auto st = json::parse(status.body);
  ASSERT_TRUE(st);
  // node_id is reported verbatim, with no trimming of its surrounding spaces.
  EXPECT_EQ(st->as_object().find("node_id")->as_string(), "  spaced node ");
  EXPECT_TRUE(st->as_object().find("healthy")->as_bool());

  auto res = live.get("/v1/resources");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body,
            "{\"configured_limits\":{\"vram\":\"0.9\",\"host_ram\":\"8589934592\",\"disk_spill\":null},"
            "\"resolved_limits\":{\"vram_bytes\":900,\"host_ram_bytes\":8589934592,\"disk_spill_bytes\":null},"
            "\"derived_kv_budget\":{\"bytes\":600,\"total_pages\":6,\"max_total_tokens\":96,\"reserved_bytes\":300},"
            "\"vram\":{\"used\":500,\"limit\":900,\"headroom\":400},"
            "\"host_ram\":{\"used\":1,\"limit\":8589934592,\"headroom\":8589934591},\"disk_spill\":null}");

  // The query string does not stop the /metrics route from matching.
  auto metrics = live.get("/metrics?x=1");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(*metrics.headers.find("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(metrics.body.find("sabrel_vram_used_bytes 500\n"), std::string::npos);
  EXPECT_NE(metrics.body.find("sabrel_kv_budget_bytes 600\n"), std::string::npos);
}

TEST(InfoRoutes, ResourcesWithoutALoadedDefaultOrWithAStoppedDriver) {
  FakeModels fakes;
  {
    // A model that is not eager has no driver to ask, so /v1/resources answers 500, while
    // /v1/models and /health still name it and /metrics omits the resource gauges.
    auto lazy = build_server_state({{"lazy", "/l", false}}, config(), fakes.loader());
    ASSERT_TRUE(lazy);
    Live live(*lazy);
    auto res = live.get("/v1/resources");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "{\"error\":{\"message\":\"no model loaded\",\"type\":\"server_error\"}}");
    auto models = json::parse(live.get("/v1/models").body);
    ASSERT_TRUE(models);
    const auto& data = models->as_object().find("data")->as_array();
    ASSERT_EQ(data.size(), 1u) << "a model loaded on first use is listed before it is loaded";
    EXPECT_EQ(data[0].as_object().find("id")->as_string(), "lazy");
    EXPECT_EQ(live.get("/health").body, "{\"status\":\"ok\",\"model\":\"lazy\"}");
    auto metrics = live.get("/metrics");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_EQ(metrics.body.find("sabrel_vram_used_bytes"), std::string::npos);
  }
  {
    // An eager model without a driver thread loads, but its snapshot fails. /metrics still answers
    // 200, only without those gauges.
    auto stopped = build_server_state({{"stopped", "/s", true}}, config(), fakes.loader());
    ASSERT_TRUE(stopped);
    Live live(*stopped);
    auto res = live.get("/v1/resources");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body,
              "{\"error\":{\"message\":\"resource snapshot failed: engine driver stopped\",\"type\":\"server_error\"}}");
    auto metrics = live.get("/metrics");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_EQ(metrics.body.find("sabrel_vram_used_bytes"), std::string::npos);
  }
}

TEST(InfoRoutes, GroupsAreMountedOnlyWhenEnabledAndUnbuiltRoutesSaySo) {
  FakeModels fakes;
  ServerConfig on = config();
  on.enable_debug_endpoints = true;
  auto state = build_server_state({{"m", "/m", false}}, on, fakes.loader());
  ASSERT_TRUE(state);
  Live live(*state);
  // Debug endpoints are enabled in this config, so that group is mounted; the admin group is not
  // enabled and stays 404.
  EXPECT_NE(live.get("/v1/debug/kv").status, 404);
  EXPECT_EQ(live.get("/v1/admin/models").status, 404);
}

TEST(ResourceLimitText, Forms) {
  using RL = scheduler::ResourceLimit;
  // Fractions print in their shortest form: 0.9f gives "0.9", 1.0f gives "1", and 0.00001f gives
  // "0.00001" with no exponent.
  EXPECT_EQ(resource_limit_text(RL::of_fraction(0.9f)), "0.9");
  EXPECT_EQ(resource_limit_text(RL::of_fraction(0.25f)), "0.25");
  EXPECT_EQ(resource_limit_text(RL::of_fraction(1.0f)), "1");
  EXPECT_EQ(resource_limit_text(RL::of_fraction(0.00001f)), "0.00001");
  EXPECT_EQ(resource_limit_text(RL::of_bytes(8589934592)), "8589934592");
  EXPECT_EQ(resource_limit_text(RL::automatic()), "auto");
  // With the disk fields present, the configured limit reads "auto" and the headroom is 77 - 2 =
  // 75.
  ResourcesResponse with_disk = resources_response(sample_snapshot(true));
  EXPECT_EQ(with_disk.configured_limits.disk_spill, "auto");
  ASSERT_TRUE(with_disk.disk_spill);
  EXPECT_EQ(with_disk.disk_spill->headroom, 75u);
}

}  // namespace
}  // namespace sabrel::server
