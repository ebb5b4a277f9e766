// The engine driver over real engines of the fixture packages: generation,
// sessions, embeddings, fill-in-the-middle, the resource governor, and a
// client that stops reading.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "lib/base/log.h"
#include "lib/base/mmap_file.h"
#include "lib/json/reader.h"
#include "sabrel-server/drivers/engine.h"
#include "sabrel-server/tests/atomic_driver_metrics.h"
#include "sabrel-server/tests/event_collector.h"
#include "sabrel-server/tests/server_test_support.h"

namespace sabrel::server {
namespace {

using engine::TokenId;
using testing::fixture_package;

// Reads a file from the named fixture package and parses it as JSON, aborting the test binary if
// either step fails, so callers always get a parsed value.
json::JsonValue reference(const std::string& package, const std::string& file) {
  auto text = base::read_file((fixture_package(package) / file).string());
  if (!text) std::abort();
  auto value = json::parse(*text);
  if (!value) std::abort();
  return std::move(*value);
}

std::vector<TokenId> token_list(const json::JsonValue& array) {
  std::vector<TokenId> out;
  // Each array element is read as an unsigned 64-bit number and narrowed to TokenId.
  for (const json::JsonValue& v : array.as_array()) out.push_back(static_cast<TokenId>(v.as_number().u64()));
  return out;
}

// Loads the package's engine with the default session configuration and spawns the batch driver
// with a maximum batch of 4 and `capacity` permits; a load failure aborts, since no test can run
// without its engine.
struct ModelDriver {
  std::shared_ptr<testing::AtomicDriverMetrics> metrics = std::make_shared<testing::AtomicDriverMetrics>();
  std::optional<DriverHandle> handle;

  explicit ModelDriver(const std::string& package, size_t capacity = 4) {
    auto loaded = engine::Engine::load_with_session_config(fixture_package(package), {},
                                                           ort::SessionConfig::make_default());
    EXPECT_TRUE(loaded) << loaded.error().to_string();
    if (!loaded) std::abort();
    auto spawned = spawn_batch_driver(std::move(*loaded), 4, capacity, metrics);
    EXPECT_TRUE(spawned);
    handle.emplace(std::move(*spawned));
  }
};

// Greedy decoding with stop_on_eos off, so the driver produces exactly `n` tokens unless the
// request fails first; for example greedy({1, 2, 3}, 60) asks for 60.
engine::GenerateRequest greedy(std::vector<TokenId> prompt, size_t n) {
  engine::GenerateRequest r{engine::PromptTokens{std::move(prompt)}, {}};
  r.options.max_new_tokens = n;
  r.options.greedy = true;
  r.options.stop_on_eos = false;
  return r;
}

// The tokens streamed, and the final output (or the error text).
struct Stream {
  std::vector<TokenId> tokens;
  std::optional<engine::GenerationOutput> done;
  std::optional<std::string> error;
  size_t events = 0;
};

// Counts every event, appends each Token's id, keeps the Done output, and takes any other
// alternative as an Error whose message is kept.
Stream summarize(std::vector<GenerationEvent> events) {
  Stream s;
  for (GenerationEvent& e : events) {
    ++s.events;
    if (auto* t = std::get_if<event::Token>(&e)) s.tokens.push_back(t->chunk.token);
    else if (auto* d = std::get_if<event::Done>(&e)) s.done = std::move(d->output);
    else s.error = std::get<event::Error>(e).message;
  }
  return s;
}

// Reads while the model generates.
Stream read_stream(EventReceiver& events) { return summarize(testing::EventCollector(events).wait()); }

// Reads only after the generation has ended.
Stream read_later(EventReceiver& events) {
  // Collects until recv returns nullopt, which happens only once the channel is empty and its
  // sender is gone.
  std::vector<GenerationEvent> all;
  while (std::optional<GenerationEvent> e = events.recv()) all.push_back(std::move(*e));
  return summarize(std::move(all));
}

TEST(EngineDriverModel, GenerationsAndSessionsMatchTheReference) {
  base::log::CaptureLog log;
  ModelDriver d("engine_yaml");
  DriverHandle& h = *d.handle;
  const json::JsonValue expected = reference("engine_yaml", "expected.json");
  for (const json::JsonValue& c : expected.as_object().find("cases")->as_array()) {
    std::vector<TokenId> want = token_list(*c.as_object().find("greedy"));
    engine::GenerateRequest r = greedy(token_list(*c.as_object().find("prompt")), 12);
    // EOS stopping is turned back on so that reference sequences ending at EOS match in length.
    r.options.stop_on_eos = true;
    auto events = h.submit(std::nullopt, std::move(r));
    ASSERT_TRUE(events);
    Stream s = read_stream(*events);
    ASSERT_TRUE(s.done) << s.error.value_or("");
    EXPECT_EQ(s.tokens, want);
    EXPECT_EQ(s.done->tokens, want);
  }
  // This model has no batched decoder: the probe fails quietly.
  EXPECT_TRUE(log.contains(base::log::Level::Info, "continuous batch driver disabled; using per-request engine path"));

  auto session = h.create_session();
  ASSERT_TRUE(session) << session.error().to_string();
  // Running total of prompt plus generated tokens over the turns; for example a 4-token prompt and
  // 5 generated tokens give 9 after the first turn, which session_info must report.
  size_t history = 0;
  for (const json::JsonValue& turn : expected.as_object().find("session")->as_array()) {
    std::vector<TokenId> prompt = token_list(*turn.as_object().find("prompt"));
    history += prompt.size();
    auto events = h.submit(*session, greedy(std::move(prompt), 5));
    ASSERT_TRUE(events);
    Stream s = read_stream(*events);
    ASSERT_TRUE(s.done) << s.error.value_or("");
    EXPECT_EQ(s.tokens, token_list(*turn.as_object().find("greedy")));
    history += s.tokens.size();
    EXPECT_EQ(h.session_info(*session), history);
  }
  ASSERT_TRUE(h.close_session(*session));
  // A second close and a generation in the closed session both report this text; the submit itself
  // succeeds, because the error arrives on the stream.
  const std::string gone = "session " + std::to_string(*session) + " not found";
  EXPECT_EQ(h.close_session(*session).error().to_string(), gone);
  auto in_closed = h.submit(*session, greedy({1}, 1));
  ASSERT_TRUE(in_closed);
  EXPECT_EQ(read_stream(*in_closed).error, gone);
  // Both gauges back at zero show that the failed request was released.
  EXPECT_EQ(d.metrics->gauge(Gauge::RequestsWaiting), 0u);
  EXPECT_EQ(d.metrics->gauge(Gauge::BatchSizeCurrent), 0u);
}

TEST(EngineDriverModel, InfillStreamsNoTokens) {
  ModelDriver d("engine_yaml");
  engine::FimTokens fim{"<|fim_prefix|>", "<|fim_middle|>", "<|fim_suffix|>", false};
  engine::GenerateOptions options;
  options.max_new_tokens = 6;
  auto events = d.handle->submit_infill("Hello", " world", fim, options);
  ASSERT_TRUE(events);
  Stream s = read_stream(*events);
  ASSERT_TRUE(s.done) << s.error.value_or("");
  // An infill emits no Token events, only its single Done, whose output is capped by
  // max_new_tokens of 6.
  EXPECT_TRUE(s.tokens.empty());
  EXPECT_EQ(s.events, 1u);
  EXPECT_FALSE(s.done->tokens.empty());
  EXPECT_LE(s.done->tokens.size(), 6u);
}

TEST(EngineDriverModel, EmbeddingsAndResourceGovernor) {
  ModelDriver d("engine_hidden");
  const json::JsonValue expected = reference("engine_hidden", "embeddings.json");
  const json::JsonValue& first = expected.as_object().find("inputs")->as_array()[0];
  auto got = d.handle->embed(token_list(*first.as_object().find("ids")), {});
  ASSERT_TRUE(got) << got.error().to_string();
  const auto& want = first.as_object().find("last_hidden_state")->as_object().find("mean")->as_array();
  ASSERT_EQ(got->size(), want.size());
  // Element-wise comparison with the reference mean, within 1e-4, printing the index on a
  // mismatch.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR((*got)[i], want[i].as_number().as_f64(), 1e-4) << i;
  EXPECT_EQ(d.handle->embed({}, {}).error().to_string(), "embedding input must contain at least one token");

  auto snapshot = d.handle->resource_snapshot();
  ASSERT_TRUE(snapshot) << snapshot.error().to_string();
  // The outer result is the reply itself, and the inner one is the engine's answer, which refuses
  // the override.
  auto refused = d.handle->set_vram_limit(scheduler::ResourceLimit{});
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().kind(), engine::SetVramLimitError::Kind::OverrideDisabled);
}

TEST(EngineDriverModel, ClientThatStopsReadingEndsItsGeneration) {
  // Capacity 1: the single permit shows when the unread generation has been released.
  ModelDriver d("engine_yaml", 1);
  auto events = d.handle->submit(std::nullopt, greedy({1, 2, 3}, 60));
  ASSERT_TRUE(events);
  // The permit comes back once the generation has ended.
  for (int i = 0; i < 10000 && d.handle->available_permits() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The permit returned while nobody read the stream, so the driver ended the generation on its
  // own before all 60 tokens.
  ASSERT_EQ(d.handle->available_permits(), 1u);
  Stream s = read_later(*events);
  // Only as many Token events as the channel holds stayed queued, with no Done; the failed request
  // adds no completion tokens but still records one latency.
  EXPECT_EQ(s.tokens.size(), kEventChannelCapacity);
  EXPECT_FALSE(s.done);
  EXPECT_EQ(d.metrics->completion_tokens(), 0u);  // it failed: nothing completed
  EXPECT_EQ(d.metrics->request_latency_count(), 1u);

  // Media generations are refused by an engine.
  auto media = d.handle->submit_with_media(greedy({1}, 1), std::nullopt);
  // Submission succeeds; the engine's refusal arrives as the stream's only event.
  ASSERT_TRUE(media);
  Stream m = read_stream(*media);
  EXPECT_EQ(m.events, 1u);
  EXPECT_EQ(m.error, "invalid pipeline generation route for single model");
}

TEST(EngineDriverModel, AReaderThatIsBrieflyLateGetsTheWholeAnswer) {
  // A fast model fills the 16 places before a reader thread that was not
  // scheduled yet comes for them; the driver waits a little instead of
  // dropping a healthy request.
  ModelDriver d("engine_yaml", 1);
  auto events = d.handle->submit(std::nullopt, greedy({1, 2, 3}, 40));
  ASSERT_TRUE(events);
  // The reader starts late while 40 tokens exceed the channel's places, yet the whole answer with
  // its Done must arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Stream s = read_stream(*events);
  EXPECT_TRUE(s.done) << s.error.value_or("");
  EXPECT_EQ(s.tokens.size(), 40u);
}

TEST(EngineDriverModel, StaticCacheModelBatchesConcurrentGenerations) {
  namespace fs = std::filesystem;
  testing::TempDir t;
  // A static-cache decoder paired with the engine_yaml tokenizer files, so that the batch probe
  // succeeds.
  fs::copy_file(fs::path(SABREL_FIXTURE_DIR) / "decoder_small_static.onnx", t.path() / "decoder.onnx");
  for (const char* f : {"tokenizer.json", "tokenizer_config.json"}) {
    fs::copy_file(fixture_package("engine_yaml") / f, t.path() / f);
  }
  const std::vector<std::vector<TokenId>> prompts = {{1, 2, 3}, {4, 5}, {6}, {7, 8, 9, 10}, {11, 12}};
  auto load = [&] {
    auto engine = engine::Engine::load_with_session_config(t.path(), {}, ort::SessionConfig::make_default());
    EXPECT_TRUE(engine) << engine.error().to_string();
    if (!engine) std::abort();
    return std::move(*engine);
  };
  // The same requests, one at a time on an engine of their own.
  std::vector<std::vector<TokenId>> alone;
  {
    // Each prompt is generated alone on a separate engine, which is dropped at the end of this
    // scope before the driver's engine is loaded.
    engine::Engine reference = load();
    for (const auto& p : prompts) alone.push_back(reference.generate(greedy(p, 6)).value().tokens);
  }

  base::log::CaptureLog log;
  auto metrics = std::make_shared<testing::AtomicDriverMetrics>();
  // Maximum batch 4 and 8 permits, so all five submissions are admitted at once.
  auto handle = spawn_batch_driver(load(), 4, 8, metrics);
  ASSERT_TRUE(handle);
  std::vector<EventReceiver> receivers;
  // value() throws if a submission is refused.
  for (const auto& p : prompts) receivers.push_back(handle->submit(std::nullopt, greedy(p, 6)).value());
  for (size_t i = 0; i < prompts.size(); ++i) {
    Stream s = read_stream(receivers[i]);
    ASSERT_TRUE(s.done) << s.error.value_or("");
    // Batched generation must give each request the same greedy tokens it got alone, both in the
    // streamed tokens and in the final output.
    EXPECT_EQ(s.done->tokens, alone[i]) << i;
    EXPECT_EQ(s.tokens, alone[i]) << i;
  }
  auto enabled = log.matching("continuous batch driver enabled");
  ASSERT_EQ(enabled.size(), 1u);
  // The enabled log line records a maximum batch of 4.
  EXPECT_EQ(enabled[0].field("max_batch")->value, "4");
  // Five requests of 6 tokens each give 30 completion tokens.
  EXPECT_EQ(metrics->completion_tokens(), 6u * prompts.size());
  // Five requests on four rows: never more than four running; the fifth
  // waited as a waiting request.
  EXPECT_LE(metrics->peak(Gauge::BatchSizeCurrent), 4u);
  // Polls up to about five seconds for all 8 permits to come back before checking that the gauges
  // read zero.
  for (int i = 0; i < 5000 && handle->available_permits() != 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(metrics->gauge(Gauge::RequestsWaiting), 0u);
  EXPECT_EQ(metrics->gauge(Gauge::BatchSizeCurrent), 0u);
}

}  // namespace
}  // namespace sabrel::server
