// The embeddings, session, debug and admin routes on fixture packages.
#include "sabrel-server/routes/admin.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "lib/base/base64.h"
#include "sabrel-server/http/metrics.h"
#include "sabrel-server/http/tracing.h"
#include "sabrel-server/routes/chat.h"
#include "sabrel-server/routes/debug.h"
#include "sabrel-server/routes/embeddings.h"
#include "sabrel-server/routes/sessions.h"
#include "sabrel-server/tests/routes/test_support.h"

namespace sabrel::server {
namespace {

using testing::Answer;
using testing::call;
using testing::json_request;
using RouteFn = void (*)(const AppState&, http::Request, http::Responder);

// A missing key or a non-object yields a static null, so chained lookups on a malformed answer
// read as null instead of failing.
const json::JsonValue& at(const json::JsonValue& v, std::string_view key) {
  static const json::JsonValue null;
  const json::JsonValue* f = v.is_object() ? v.as_object().find(key) : nullptr;
  return f ? *f : null;
}
// The same for arrays: a non-array or an index out of range yields the static null.
const json::JsonValue& at(const json::JsonValue& v, size_t i) {
  static const json::JsonValue null;
  return v.is_array() && i < v.as_array().size() ? v.as_array()[i] : null;
}
// A non-string turns into a marker that matches no expected text, so the comparison fails visibly.
std::string text_of(const json::JsonValue& v) { return v.is_string() ? v.as_string() : "<not a string>"; }
std::string error_of(const Answer& a) { return text_of(at(at(a.json(), "error"), "message")); }

// Adapts a route handler that takes the app state to the two-argument form call expects.
Answer route(const AppState& state, RouteFn fn, http::Request request) {
  return call([&state, fn](http::Request q, http::Responder p) { fn(state, std::move(q), std::move(p)); },
              std::move(request));
}
// A GET carries no body; path parameters go in params, as the router would fill them.
Answer get(const AppState& state, RouteFn fn, std::string path, std::vector<std::pair<std::string, std::string>> params = {}) {
  http::Request r;
  r.method = "GET";
  r.target = std::move(path);
  r.params = std::move(params);
  return route(state, fn, std::move(r));
}
Answer post(const AppState& state, RouteFn fn, std::string path, std::string body) {
  return route(state, fn, json_request("POST", std::move(path), std::move(body)));
}

// --- embeddings --------------------------------------------------------------

class EmbeddingsRouteTest : public ::testing::Test {
 protected:
  // The state and the expected embeddings are built once for the whole suite; TearDownTestSuite
  // frees the two raw pointers.
  static void SetUpTestSuite() {
    state_ = new AppState(testing::make_state({testing::fixture_spec("hidden", "engine_hidden")}));
    // The fixture package's embeddings.json supplies each input's token ids and the expected mean
    // of its last hidden state.
    std::ifstream in(testing::fixture_package("engine_hidden") / "embeddings.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    expected_ = new json::JsonValue(*json::parse(text));
  }
  static void TearDownTestSuite() {
    delete state_;
    delete expected_;
  }
  static Answer embed(std::string body) { return post(*state_, embeddings, "/v1/embeddings", std::move(body)); }
  static AppState* state_;
  static json::JsonValue* expected_;
};
AppState* EmbeddingsRouteTest::state_ = nullptr;
json::JsonValue* EmbeddingsRouteTest::expected_ = nullptr;

// Serializes an id array as JSON text; for ids 1, 2, 3 it gives "[1,2,3]". A comma goes before
// every element except the first, because out.size() exceeds 1 only after something follows "[".
std::string ids_json(const json::JsonValue& ids) {
  std::string out = "[";
  for (const json::JsonValue& id : ids.as_array()) out += (out.size() > 1 ? "," : "") + std::to_string(id.as_number().u64());
  return out + "]";
}

TEST_F(EmbeddingsRouteTest, TokenListsGiveTheMeanOfTheLastHiddenState) {
  const json::JsonValue& inputs = at(*expected_, "inputs");
  ASSERT_GE(inputs.as_array().size(), 2u);
  // An empty model selects the default, and the two inputs are nested token lists.
  std::string body = R"({"model":"","dimensions":8,"input":[)" + ids_json(at(at(inputs, 0), "ids")) + "," +
                     ids_json(at(at(inputs, 1), "ids")) + "]}";
  Answer a = embed(body);
  ASSERT_EQ(a.status, 200) << a.body;
  json::JsonValue v = a.json();
  // The answer echoes the model field as sent, empty here, not the resolved id.
  EXPECT_EQ(text_of(at(v, "model")), "");
  // Usage counts the tokens of both inputs together.
  uint64_t tokens = at(at(inputs, 0), "ids").as_array().size() + at(at(inputs, 1), "ids").as_array().size();
  EXPECT_EQ(at(at(v, "usage"), "prompt_tokens").as_number().u64(), tokens);
  EXPECT_EQ(at(at(v, "usage"), "total_tokens").as_number().u64(), tokens);
  for (size_t i = 0; i < 2; ++i) {
    const json::JsonValue& data = at(at(v, "data"), i);
    EXPECT_EQ(at(data, "index").as_number().u64(), i);
    const auto& got = at(data, "embedding").as_array();
    const auto& want = at(at(at(inputs, i), "last_hidden_state"), "mean").as_array();
    ASSERT_EQ(got.size(), want.size());  // the model's width, whatever `dimensions` says
    for (size_t k = 0; k < got.size(); ++k) {
      double w = want[k].as_number().as_f64();
      // The tolerance is relative above magnitude 1 and absolute 1e-3 below it: a value of 250 may
      // differ by 0.25, a value of 0.2 by 0.001.
      EXPECT_NEAR(got[k].as_number().as_f64(), w, 1e-3 * std::max(1.0, std::fabs(w))) << i << "," << k;
    }
  }
}

TEST_F(EmbeddingsRouteTest, Base64CarriesLittleEndianFloats) {
  const json::JsonValue& first = at(at(*expected_, "inputs"), 0);
  Answer a = embed(R"({"model":"hidden","encoding_format":"base64","input":[)" + ids_json(at(first, "ids")) + "]}");
  ASSERT_EQ(a.status, 200) << a.body;
  json::JsonValue v = a.json();
  auto bytes = base::base64_decode(text_of(at(at(at(v, "data"), 0), "embedding")));
  ASSERT_TRUE(bytes);
  const auto& want = at(at(first, "last_hidden_state"), "mean").as_array();
  ASSERT_EQ(bytes->size(), 4 * want.size());
  for (size_t k = 0; k < want.size(); ++k) {
    // The float is rebuilt byte by byte from little-endian order, so the check does not depend on
    // the host's byte order.
    uint32_t bits = uint32_t((*bytes)[4 * k]) | uint32_t((*bytes)[4 * k + 1]) << 8 | uint32_t((*bytes)[4 * k + 2]) << 16 |
                    uint32_t((*bytes)[4 * k + 3]) << 24;
    float f;
    // memcpy reinterprets the 32 bits as a float without breaking aliasing rules.
    std::memcpy(&f, &bits, 4);
    double w = want[k].as_number().as_f64();
    EXPECT_NEAR(f, w, 1e-3 * std::max(1.0, std::fabs(w)));
  }
}

TEST_F(EmbeddingsRouteTest, StringInputAndRefusals) {
  Answer one = embed(R"({"model":"hidden","input":"a"})");
  ASSERT_EQ(one.status, 200) << one.body;
  json::JsonValue v = one.json();
  EXPECT_EQ(at(at(v, "data"), 0).is_object(), true);
  // A single string input gives exactly one data entry.
  EXPECT_TRUE(at(at(v, "data"), 1).is_null());

  struct Case {
    std::string body;
    uint16_t status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"model":"hidden","dimensions":0,"input":[]})", 400, "dimensions must be greater than zero"},
      {R"({"model":"hidden","input":[]})", 400, "embedding input array must not be empty"},
      {R"({"model":"hidden","input":[[]]})", 400, "embedding input must contain at least one token"},
      {R"({"model":"hidden","input":""})", 400, "embedding input must contain at least one token"},
      {R"({"model":"hidden","input":["a",""]})", 400, "embedding input must contain at least one token"},
      {R"({"model":"other","input":"a"})", 404, "model 'other' not found"},
      // An id past the vocabulary is the client's mistake, named.
      {R"({"model":"hidden","input":[[1],[4000000000],[2]]})", 400,
       "token id 4000000000 is not in the tokenizer vocabulary"},
  };
  for (const Case& c : cases) {
    Answer a = embed(c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " -> " << a.body;
    // rfind with position 0 tests for a prefix, so each case pins only the start of the message.
    EXPECT_EQ(error_of(a).rfind(c.message, 0), 0u) << error_of(a);
    // A refused request carries no embedding at all.
    EXPECT_EQ(a.body.find("\"embedding\":"), std::string::npos);
  }
  EXPECT_EQ(embed(R"({"model":"hidden","input":[1,2]})").status, 422);  // a flat list matches no form
}

// --- sessions, debug and admin ------------------------------------------------

class OperatorRoutesTest : public ::testing::Test {
 protected:
  // The queue depth of 3 is what the debug kv route reports as admission slots; demo is the eager
  // default, while b and a are lazy.
  static AppState state(size_t max_sessions = 2) {
    ServerConfig config;
    config.max_sessions = max_sessions;
    config.max_queue_depth = 3;
    config.engine_config.allow_runtime_override = true;
    return testing::make_state({testing::fixture_spec("demo", "demo"), testing::fixture_spec("b", "engine_yaml", false),
                                testing::fixture_spec("a", "engine_hidden", false)},
                               config);
  }
};

// The session id comes from params, not from the path; the tests pass "/v1/sessions/x" and still
// delete the named id.
Answer del(const AppState& s, RouteFn fn, std::string path, std::string id) {
  http::Request r;
  r.method = "DELETE";
  r.target = std::move(path);
  r.params = {{"id", std::move(id)}};
  return route(s, fn, std::move(r));
}

TEST_F(OperatorRoutesTest, SessionsAreCreatedDisplacedAndDeleted) {
  AppState s = state(2);
  // The gauge is process-wide and shared with other tests, so the check compares a difference
  // rather than an absolute value.
  const uint64_t active_before = ServerMetrics::global().gauge(Gauge::SessionsActive);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    Answer a = post(s, create_session, "/v1/sessions", "ignored");
    ASSERT_EQ(a.status, 200) << a.body;
    json::JsonValue v = a.json();
    EXPECT_EQ(text_of(at(v, "object")), "session");
    ids.push_back(text_of(at(v, "id")));
    // 5 characters for "sess-" plus 32 hexadecimal digits.
    EXPECT_EQ(ids.back().size(), 5u + 32u);
  }
  // Three sessions are created but only two are active: with a bound of 2 the third displaces the
  // first.
  EXPECT_EQ(ServerMetrics::global().gauge(Gauge::SessionsActive), active_before + 2);

  Answer listed = get(s, debug_sessions, "/v1/debug/sessions");
  json::JsonValue lv = listed.json();
  EXPECT_EQ(at(lv, "max_sessions").as_number().u64(), 2u);
  ASSERT_EQ(at(lv, "sessions").as_array().size(), 2u);
  EXPECT_EQ(text_of(at(at(lv, "sessions"), 0)).rfind("sess-", 0), 0u);

  // The first session was displaced, so deleting it answers 404.
  Answer gone = del(s, delete_session, "/v1/sessions/" + ids[0], ids[0]);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(error_of(gone), "session " + ids[0] + " not found");
  EXPECT_EQ(del(s, delete_session, "/v1/sessions/x", ids[2]).status, 204);
  // Deleting the same id a second time answers "not found".
  EXPECT_TRUE(del(s, delete_session, "/v1/sessions/x", ids[2]).body.find("not found") != std::string::npos);

  // A stored session carries a chat conversation.
  http::Request chat = json_request("POST", "/v1/chat/completions",
                                    R"({"model":"","max_tokens":3,"messages":[{"role":"user","content":"Hi"}]})");
  // The header attaches the chat to the stored session, and the answer echoes its id.
  chat.headers.set("X-Session-Id", ids[1]);
  Answer c = route(s, chat_completions, std::move(chat));
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(text_of(at(c.json(), "session_id")), ids[1]);
  EXPECT_EQ(del(s, delete_session, "/v1/sessions/x", ids[1]).status, 204);
}

// Engine session ids are only unique within one engine: every model numbers
// its sessions alike, so a session must stay on the model that made it.
TEST_F(OperatorRoutesTest, SessionsStayWithTheModelThatMadeThem) {
  AppState s = state(2);
  auto chat = [&](const std::string& model, const std::string& session) {
    http::Request r = json_request("POST", "/v1/chat/completions",
                                   R"({"model":")" + model +
                                       R"(","max_tokens":2,"messages":[{"role":"user","content":"Hi"}]})");
    r.headers.set("X-Session-Id", session);
    return route(s, chat_completions, std::move(r));
  };
  // A missing or non-numeric field reads as 0.
  auto number = [](const json::JsonValue& v) -> uint64_t { return v.is_number() ? v.as_number().u64() : 0; };
  // The session's token count after a turn, failing the test on an error.
  auto count = [&](const Answer& a) {
    EXPECT_EQ(a.status, 200) << a.body;
    return number(at(a.json(), "session_token_count"));
  };
  auto turn = [&](const Answer& a) { return number(at(at(a.json(), "usage"), "total_tokens")); };

  // alice is on the default model demo and bob on model b, each after one turn.
  const uint64_t alice = count(chat("demo", "alice"));
  const uint64_t bob = count(chat("b", "bob"));

  Answer elsewhere = chat("b", "alice");
  EXPECT_EQ(elsewhere.status, 409);
  EXPECT_EQ(error_of(elsewhere), "session alice belongs to model 'demo'");

  // "carol" displaces "bob" (the least recently used), which is closed on
  // model b's driver and leaves every session of the default model alone.
  count(chat("demo", "carol"));
  Answer again = chat("demo", "alice");
  EXPECT_EQ(count(again), alice + turn(again));

  // Deleting a session of model b closes it there: "alice" goes on.
  const uint64_t dave = count(chat("b", "dave"));
  // dave's first turn sends the same prompt as bob's, so an equal count shows it did not inherit
  // bob's closed engine session.
  EXPECT_EQ(dave, bob);  // a fresh session, not one that another client left
  EXPECT_EQ(del(s, delete_session, "/v1/sessions/x", "dave").status, 204);
  Answer third = chat("demo", "alice");
  // alice's count keeps growing with each turn, so deleting dave on model b did not touch demo's
  // sessions.
  EXPECT_EQ(count(third), alice + turn(again) + turn(third));

  // A model loaded anew has none of the old engine's sessions: the id starts over there.
  ASSERT_TRUE(s.registry.unload("demo"));
  ASSERT_TRUE(s.registry.get_or_load("demo"));
  // After the reload, alice's count equals a first turn again.
  EXPECT_EQ(count(chat("demo", "alice")), alice);
}

TEST_F(OperatorRoutesTest, DebugRoutesDescribeTheDefaultModel) {
  AppState s = state();
  Answer config = get(s, debug_config, "/v1/debug/config");
  ASSERT_EQ(config.status, 200) << config.body;
  json::JsonValue c = config.json();
  EXPECT_EQ(text_of(at(c, "model_id")), "demo");
  EXPECT_EQ(at(c, "pipeline").as_bool(), false);
  EXPECT_EQ(at(c, "max_queue_depth").as_number().u64(), 3u);
  EXPECT_EQ(at(c, "model_max_context").as_number().u64(), 512u);

  Answer kv = get(s, debug_kv, "/v1/debug/kv");
  json::JsonValue k = kv.json();
  // Free slots start at the queue depth of 3; holding one acquired slot brings the next answer
  // down to 2.
  EXPECT_EQ(at(k, "available_admission_slots").as_number().u64(), 3u);
  auto model = s.registry.get_loaded("");
  auto held = model->driver.admission().try_acquire();
  ASSERT_TRUE(held);
  json::JsonValue k2 = get(s, debug_kv, "/v1/debug/kv").json();
  EXPECT_EQ(at(k2, "available_admission_slots").as_number().u64(), 2u);
  // This field is read from the first kv answer, taken before the slot was acquired.
  EXPECT_EQ(text_of(at(k, "engine_kv_introspection")), "unavailable: engine does not yet expose KV page statistics");

  next_trace_id().fetch_add(1);  // the middleware numbers each request before its handler runs
  json::JsonValue t = get(s, debug_trace, "/v1/debug/trace").json();
  EXPECT_EQ(text_of(at(t, "tracing_span")), "http.request");
  EXPECT_EQ(text_of(at(at(t, "perfetto_export"), "endpoint")), "/v1/debug/trace/perfetto");

  Answer export_ = get(s, debug_trace_perfetto, "/v1/debug/trace/perfetto");
  ASSERT_EQ(export_.status, 200);
  // The Perfetto export comes back as a downloadable attachment with a fixed filename.
  EXPECT_EQ(*export_.headers.find("content-disposition"), "attachment; filename=\"sabrel-trace.json\"");
  json::JsonValue doc = export_.json();
  EXPECT_TRUE(at(doc, "traceEvents").is_array());
  EXPECT_EQ(text_of(at(doc, "displayTimeUnit")), "ms");

  ASSERT_TRUE(s.registry.unload("demo"));
  // Once the default model is unloaded, every route that needs it answers "no model loaded".
  EXPECT_EQ(error_of(get(s, debug_config, "/v1/debug/config")), "no model loaded");
  EXPECT_EQ(error_of(get(s, debug_kv, "/v1/debug/kv")), "no model loaded");
  EXPECT_EQ(error_of(post(s, create_session, "/v1/sessions", "")), "no model loaded");
}

TEST_F(OperatorRoutesTest, AdminListsLoadsAndUnloadsModels) {
  AppState s = state();
  json::JsonValue list = get(s, admin_list_models, "/v1/admin/models").json();
  const auto& data = at(list, "data").as_array();
  // The list shows all three specs, loaded or not, ordered by id (a, b, demo) even though the
  // specs were given as demo, b, a.
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(text_of(at(data[0], "id")), "a");
  EXPECT_TRUE(at(data[0], "last_request_at").is_null());
  EXPECT_EQ(text_of(at(data[2], "id")), "demo");
  EXPECT_TRUE(at(data[2], "loaded").as_bool());
  EXPECT_TRUE(at(data[2], "is_default").as_bool());

  auto load = [&](std::string id) {
    http::Request r = json_request("POST", "/v1/admin/models/" + id + "/load", "");
    r.params = {{"id", id}};
    return route(s, admin_load_model, std::move(r));
  };
  Answer loaded = load("b");
  ASSERT_EQ(loaded.status, 200) << loaded.body;
  EXPECT_EQ(loaded.body, R"({"id":"b","loaded":true})");
  // Loading a model that is already loaded still answers 200.
  EXPECT_EQ(load("b").status, 200);
  Answer unknown = load("zzz");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(error_of(unknown), "model 'zzz' not found");

  EXPECT_EQ(del(s, admin_unload_model, "/v1/admin/models/b", "b").status, 204);
  Answer twice = del(s, admin_unload_model, "/v1/admin/models/b", "b");
  // A second unload finds nothing loaded and answers 404 with the registry's message.
  EXPECT_EQ(twice.status, 404);
  EXPECT_EQ(error_of(twice), "model 'b' is not loaded");
  EXPECT_EQ(load("b").status, 200);
}

TEST_F(OperatorRoutesTest, ALazyLoadFailureAnswersItsReason) {
  AppState s = testing::make_state({testing::fixture_spec("demo", "demo"), ModelSpec{"broken", "/no/such/model", false}});
  const std::string expected =
      "failed to load model 'broken': Failed to discover pipeline directory: Invalid argument: model directory does "
      "not exist: /no/such/model";
  http::Request load = json_request("POST", "/v1/admin/models/broken/load", "");
  load.params = {{"id", "broken"}};
  Answer admin = route(s, admin_load_model, std::move(load));
  // A failed lazy load answers 500 with the loader's reason, from the admin route and the chat
  // route alike.
  EXPECT_EQ(admin.status, 500);
  EXPECT_EQ(error_of(admin), expected);
  Answer chat = post(s, chat_completions, "/v1/chat/completions",
                     R"({"model":"broken","max_tokens":3,"messages":[{"role":"user","content":"Hi"}]})");
  EXPECT_EQ(chat.status, 500);
  EXPECT_EQ(error_of(chat), expected);
}

TEST_F(OperatorRoutesTest, VramLimitChangesTheDefaultModelsGovernor) {
  AppState s = state();
  struct Case {
    std::string limit;
    uint16_t status;
    std::string vram;  // configured_limits.vram of the answer, or the error's start
  };
  // Byte counts and byte strings are reported as bytes (8GiB is 8 × 2^30 = 8589934592), fractions
  // in shortest form ("0.90" gives "0.9"), and "AUTO" as lowercase "auto"; a decimal above 1 or an
  // unknown unit is refused.
  const std::vector<Case> cases = {
      {"8GiB", 200, "8589934592"}, {"8589934592", 200, "8589934592"}, {"0.90", 200, "0.9"},
      {"1.0", 200, "1"},           {"AUTO", 200, "auto"},             {"1.5", 400, "invalid resource limit "},
      {"8XB", 400, "invalid resource limit "},
  };
  // A refusal names the remedy.
  Answer fraction = post(s, admin_set_vram_limit, "/v1/admin/resources/vram-limit", R"({"limit":"1.5"})");
  EXPECT_EQ(error_of(fraction),
            "invalid resource limit \"1.5\": a unitless decimal is a fraction, but this value is outside [0, 1]; use a "
            "byte count (for example 8589934592), a binary/decimal byte string (for example 8GiB or 8GB), a fraction "
            "in [0, 1] (for example 0.9), or \"auto\"");
  for (const Case& c : cases) {
    Answer a = post(s, admin_set_vram_limit, "/v1/admin/resources/vram-limit", R"({"limit":")" + c.limit + R"("})");
    EXPECT_EQ(a.status, c.status) << c.limit << " -> " << a.body;
    json::JsonValue v = a.json();
    if (c.status == 200) {
      EXPECT_EQ(text_of(at(at(v, "configured_limits"), "vram")), c.vram) << a.body;
      EXPECT_TRUE(at(at(v, "configured_limits"), "disk_spill").is_null());
    } else {
      EXPECT_EQ(error_of(a).rfind(c.vram, 0), 0u) << error_of(a);
    }
  }
  // A body without the expected limit field matches no form and answers 422.
  EXPECT_EQ(post(s, admin_set_vram_limit, "/v1/admin/resources/vram-limit", R"({"limits":"1"})").status, 422);

  // A config that sets node_id and leaves runtime override off refuses the change with 403.
  ServerConfig locked;
  locked.node_id = "n";
  AppState fixed = testing::make_state({testing::fixture_spec("demo", "demo")}, locked);
  Answer refused = post(fixed, admin_set_vram_limit, "/v1/admin/resources/vram-limit", R"({"limit":"auto"})");
  EXPECT_EQ(refused.status, 403) << refused.body;

  ASSERT_TRUE(s.registry.unload("demo"));
  // With the default model unloaded, there is no governor to change, and the route answers 500.
  Answer none = post(s, admin_set_vram_limit, "/v1/admin/resources/vram-limit", R"({"limit":"auto"})");
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(error_of(none), "no model loaded");
}

}  // namespace
}  // namespace sabrel::server
