// The model registry over engines of a fixture package: default selection,
// lazy loading, least-recently-used eviction, unloading, the administrative
// listing, and loads that fail, throw or race.
#include "sabrel-server/registry/registry.h"
#include "sabrel-server/tests/atomic_driver_metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "lib/base/log.h"
#include "sabrel-server/tests/event_collector.h"
#include "sabrel-server/tests/server_test_support.h"

namespace sabrel::server {
namespace {

namespace fs = std::filesystem;
using testing::fixture_package;

// Counts loads per id; ids listed in `failures` fail (or throw) their next load.
struct CountingLoader {
  // The same metrics object is handed to the registry in make and to every model the loader
  // builds, so registry and models report to one sink.
  std::shared_ptr<testing::AtomicDriverMetrics> metrics = std::make_shared<testing::AtomicDriverMetrics>();
  // Guards loads, failures and throws, because get_or_load may run the loader from several threads
  // at once, as the async calls in SimultaneousRequestsShareOneLoad do.
  std::mutex mu;
  std::map<std::string, int> loads;
  // Remaining failures per id: each failing load uses up one, so a value of 1 fails exactly the
  // next load and lets the one after it through.
  std::map<std::string, int> failures;
  std::set<std::string> throws;
  std::chrono::milliseconds delay{0};

  // The function captures this, so the loader must outlive any registry holding it; each test
  // declares the loader before the registry, so the registry is destroyed first.
  ModelLoadFn fn() {
    return [this](const ModelSpec& spec, const ServerConfig& config) -> base::Result<std::shared_ptr<LoadedModel>> {
      {
        std::lock_guard l(mu);
        // Counted before the failure checks, so failed and thrown attempts raise the count too.
        ++loads[spec.id];
        // erase makes a throw single-use: only the first load of a listed id throws, and later
        // loads go on to the failure check.
        if (throws.erase(spec.id)) throw std::runtime_error("loader blew up");
        // operator[] inserts a zero for ids never listed, and zero never fails.
        if (failures[spec.id] > 0) {
          --failures[spec.id];
          return base::fail("boom");
        }
      }
      // The delay runs after the lock is released, so count() and other loads are not held up
      // while a slow load sleeps.
      std::this_thread::sleep_for(delay);
      return LoadedModel::load(spec, config, metrics);
    };
  }
  // An id that was never loaded reads 0.
  int count(const std::string& id) {
    std::lock_guard l(mu);
    return loads[id];
  }
};

// Every spec points at the same fixture package, so models differ only in id and eager flag.
ModelSpec spec(const std::string& id, bool eager) { return ModelSpec{id, fixture_package("engine_yaml"), eager}; }

ServerConfig bounded(std::optional<size_t> max_loaded) {
  ServerConfig config;
  config.max_loaded_models = max_loaded;
  config.max_queue_depth = 2;
  return config;
}

// gtest's ASSERT cannot be used in a function that returns a value, so a failed create is reported
// with EXPECT and then aborts rather than dereferencing an error result.
ModelRegistry make(std::vector<ModelSpec> specs, std::optional<size_t> max_loaded, CountingLoader& loader) {
  auto registry = ModelRegistry::create(std::move(specs), bounded(max_loaded), loader.metrics, loader.fn());
  EXPECT_TRUE(registry) << registry.error().to_string();
  if (!registry) std::abort();
  return std::move(*registry);
}

// Recency by hand: larger is more recent.
void stamp(const ModelRegistry& r, const std::string& id, uint64_t at) {
  // ASSERT in this void helper returns from stamp only; the calling test goes on.
  ASSERT_TRUE(r.get_cached(id)) << id;
  // Overwrites the recency the registry sets on lookups, so each test can fix the eviction order
  // by hand.
  r.get_cached(id)->last_request_at.store(at);
}

std::vector<std::string> evicted(const base::log::CaptureLog& log) {
  std::vector<std::string> ids;
  // Ids are collected in log order, so the result records the order in which models were evicted.
  for (const auto& e : log.matching("evicting model (LRU)")) ids.push_back(e.field("id")->value);
  return ids;
}

TEST(ModelRegistry, LookupsLazyLoadsAndUnload) {
  CountingLoader loader;
  // A is eager and loads at creation; B is lazy and stays unloaded until requested.
  ModelRegistry r = make({spec("A", true), spec("B", false)}, std::nullopt, loader);
  EXPECT_EQ(r.default_model_id(), "A");
  EXPECT_EQ(r.model_ids(), std::vector<std::string>{"A"});
  std::shared_ptr<LoadedModel> a = r.get_cached("A");
  ASSERT_TRUE(a);
  a->last_request_at.store(1);
  // An empty or whitespace-only id selects the default model, and each such lookup stamps its
  // recency.
  for (const char* id : {"", "  ", "\t\n"}) EXPECT_EQ(r.get_loaded(id), a) << "'" << id << "'";
  EXPECT_GT(a->last_request_at.load(), 1u);  // stamped
  // Ids are not trimmed: " A " is neither blank nor a known id.
  EXPECT_EQ(r.get_loaded(" A "), nullptr);
  // get_loaded never loads: B is known but not loaded, so the lookup returns null.
  EXPECT_EQ(r.get_loaded("B"), nullptr);
  EXPECT_TRUE(r.contains("B"));
  EXPECT_FALSE(r.contains(" A"));

  std::vector<AdminModelEntry> entries = r.admin_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, "A");
  EXPECT_TRUE(entries[0].loaded && entries[0].is_default);
  EXPECT_EQ(entries[0].last_request_at, a->last_request_at.load());
  EXPECT_EQ(entries[1].id, "B");
  EXPECT_FALSE(entries[1].loaded || entries[1].is_default || entries[1].last_request_at);

  // A miss in get_or_load runs the loader and caches the result.
  auto b = r.get_or_load("B");
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ((*b)->id, "B");
  EXPECT_EQ(r.get_or_load("B").value(), *b);  // cached now
  EXPECT_EQ(loader.count("B"), 1);
  // model_ids lists only loaded models, in the order they were loaded.
  EXPECT_EQ(r.model_ids(), (std::vector<std::string>{"A", "B"}));

  EXPECT_EQ(r.get_or_load("C").error().to_string(), "unknown model id 'C'");
  // After the default is unloaded, a blank-id lookup finds nothing until it is loaded again.
  ASSERT_TRUE(r.unload("A"));  // the default too
  EXPECT_EQ(r.model_ids(), std::vector<std::string>{"B"});
  // An unknown id and a known but unloaded id get the same message.
  EXPECT_EQ(r.unload("A").error().to_string(), "model 'A' is not loaded");
  EXPECT_EQ(r.unload("C").error().to_string(), "model 'C' is not loaded");
  EXPECT_EQ(r.get_loaded(""), nullptr);
  // The default comes back at the end of the list when loaded again.
  ASSERT_TRUE(r.get_or_load("A"));
  EXPECT_EQ(r.model_ids(), (std::vector<std::string>{"B", "A"}));
  // A count of 2 shows the reload ran the loader again instead of reusing the unloaded instance.
  EXPECT_EQ(loader.count("A"), 2);
}

TEST(ModelRegistry, EvictionByLeastRecentUse) {
  struct Case {
    std::string name;
    std::vector<ModelSpec> specs;
    std::optional<size_t> bound;
    std::vector<std::pair<std::string, uint64_t>> stamps;
    std::string request;
    std::vector<std::string> evicted;
    std::vector<std::string> loaded;
  } cases[] = {
      {"the default is the only other model", {spec("A", true), spec("B", false)}, 1, {}, "B", {"A"}, {"B"}},
      {"older of the eager models first",
       {spec("A", true), spec("B", true), spec("C", true), spec("D", false)},
       2,
       {{"A", 1}, {"B", 200}, {"C", 100}},
       "D",
       {"C", "B"},
       {"A", "D"}},
      {"no bound, no eviction",
       {spec("A", true), spec("B", true), spec("C", true), spec("D", false)},
       std::nullopt,
       {},
       "D",
       {},
       {"A", "B", "C", "D"}},
      {"more eager models than the bound are all loaded; the first lazy load evicts down to it",
       {spec("A", true), spec("B", true), spec("C", true), spec("D", false)},
       1,
       {{"B", 20}, {"C", 10}},
       "D",
       {"C", "B", "A"},
       {"D"}},
  };
  // In case two, A (stamp 1) is older than C (100) and B (200), yet loading D under a bound of 2
  // evicts C and then B. The default is evicted only when no other model remains, as cases one and
  // four show.
  for (const Case& c : cases) {
    CountingLoader loader;
    ModelRegistry r = make(c.specs, c.bound, loader);
    for (const auto& [id, at] : c.stamps) stamp(r, id, at);
    // The capture starts after the eager loads and stamping, so only evictions caused by the
    // request are compared.
    base::log::CaptureLog log;
    ASSERT_TRUE(r.get_or_load(c.request)) << c.name;
    EXPECT_EQ(evicted(log), c.evicted) << c.name;
    EXPECT_EQ(r.model_ids(), c.loaded) << c.name;
  }
}

TEST(ModelRegistry, EvictedModelInUseKeepsServing) {
  CountingLoader loader;
  ModelRegistry r = make({spec("A", true), spec("B", false)}, 1, loader);
  // This shared pointer keeps A alive after the registry evicts it.
  std::shared_ptr<LoadedModel> a = r.get_loaded("A");
  ASSERT_TRUE(r.get_or_load("B"));
  EXPECT_EQ(r.get_cached("A"), nullptr);
  engine::GenerateRequest req{engine::PromptTokens{{1, 2}}, {}};
  req.options.max_new_tokens = 3;
  req.options.stop_on_eos = false;
  // The evicted model's driver still runs a request through to Done.
  auto events = DriverHandle(a->driver).submit(std::nullopt, std::move(req));
  ASSERT_TRUE(events);
  bool done = false;
  for (const auto& e : testing::EventCollector(*events).wait()) done |= std::holds_alternative<event::Done>(e);
  EXPECT_TRUE(done);
  // A new request loads a second instance beside the one still held.
  auto again = r.get_or_load("A");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, a);
}

TEST(ModelRegistry, SimultaneousRequestsShareOneLoad) {
  CountingLoader loader;
  // The delay keeps B's load in progress while all four calls arrive, so they overlap.
  loader.delay = std::chrono::milliseconds(100);
  ModelRegistry r = make({spec("A", false), spec("B", false)}, std::nullopt, loader);
  EXPECT_TRUE(r.model_ids().empty());
  std::vector<std::future<base::Result<std::shared_ptr<LoadedModel>>>> calls;
  // std::async futures block in their destructors, so every call finishes before r and loader go
  // out of scope.
  for (int i = 0; i < 4; ++i) calls.push_back(std::async(std::launch::async, [&] { return r.get_or_load("B"); }));
  // Another model's lookups do not wait for the load.
  EXPECT_EQ(r.get_loaded("A"), nullptr);
  std::vector<std::shared_ptr<LoadedModel>> got;
  for (auto& c : calls) {
    auto m = c.get();
    ASSERT_TRUE(m) << m.error().to_string();
    got.push_back(*m);
  }
  for (const auto& m : got) EXPECT_EQ(m, got[0]);
  // All four callers got the same instance and the loader ran once, so concurrent misses share a
  // single load.
  EXPECT_EQ(loader.count("B"), 1);
}

TEST(ModelRegistry, FailedLoadsAreRetried) {
  CountingLoader loader;
  ModelRegistry r = make({spec("A", false), spec("B", false)}, std::nullopt, loader);
  loader.failures["B"] = 1;
  loader.throws.insert("A");
  base::log::CaptureLog log;
  const std::string path = fixture_package("engine_yaml").string();
  // The loader's error is wrapped with the model id and its package path.
  EXPECT_EQ(r.get_or_load("B").error().to_string(), "failed to load model 'B' from '" + path + "': boom");
  // An exception from the loader comes back as an error result instead of escaping get_or_load.
  EXPECT_EQ(r.get_or_load("A").error().to_string(), "model load task panicked: loader blew up");
  EXPECT_TRUE(r.model_ids().empty());
  ASSERT_TRUE(r.get_or_load("B"));
  ASSERT_TRUE(r.get_or_load("A"));
  // Four lazy loads, two that failed and two retries, show that a failed load is not cached.
  EXPECT_EQ(log.matching("lazy-loading model").size(), 4u);
  EXPECT_EQ(r.model_ids(), (std::vector<std::string>{"B", "A"}));
}

TEST(ModelRegistry, Construction) {
  CountingLoader loader;
  auto none = ModelRegistry::create({}, ServerConfig{}, loader.metrics, loader.fn());
  EXPECT_EQ(none.error().to_string(), "at least one model spec is required");

  // No loader function is passed, so the registry's own loading is used; one eager spec that fails
  // makes the whole create fail.
  auto broken = ModelRegistry::create({spec("A", true), ModelSpec{"B", "/no/such/model", true}}, ServerConfig{},
                                      loader.metrics);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().to_string(),
            "failed to load model 'B' from '/no/such/model': Failed to discover pipeline directory: Invalid argument: "
            "model directory does not exist: /no/such/model");

  // A later spec replaces an earlier one of the same id; the first spec stays the default.
  base::log::CaptureLog log;
  // Both A specs are lazy, so neither the "/first" path nor the later one is loaded at creation,
  // and the later path replaces the earlier one.
  ModelRegistry r = make({ModelSpec{"A", "/first", false}, spec("B", true), spec("A", false)}, std::nullopt, loader);
  EXPECT_EQ(r.default_model_id(), "A");
  EXPECT_EQ(r.spec("A")->path, fixture_package("engine_yaml"));
  ASSERT_EQ(log.matching("loading model").size(), 1u);
  EXPECT_EQ(log.matching("loading model")[0].field("id")->value, "B");
}

}  // namespace
}  // namespace sabrel::server
