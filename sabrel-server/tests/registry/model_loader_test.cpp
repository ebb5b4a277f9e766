// Loading model directories: engine packages with their tokenizer, chat
// template, context limit and FIM tokens; pipeline packages with their image
// and audio bindings; the failures of discovery, resolution and loading.
#include "sabrel-server/registry/model_loader.h"
#include "sabrel-server/tests/atomic_driver_metrics.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/base/mmap_file.h"
#include "sabrel-server/tests/event_collector.h"
#include "sabrel-server/tests/server_test_support.h"

namespace sabrel::server {
namespace {

namespace fs = std::filesystem;
using testing::fixture_package;
using testing::TempDir;

// A copy of a fixture package that a test may change.
fs::path copy_package(const TempDir& t, const std::string& name, const std::string& as) {
  // Copies the named fixture recursively under a new name, so a test can delete or overwrite files
  // without touching the shared fixture, and returns the copy's root.
  fs::copy(fixture_package(name), t.path() / as, fs::copy_options::recursive);
  return t.path() / as;
}

// Every load uses an eager spec, a queue depth of 3 and a fresh metrics sink. The depth is what
// the tests later read back as the driver's available permits.
base::Result<std::shared_ptr<LoadedModel>> load(const std::string& id, const fs::path& path) {
  ServerConfig config;
  config.max_queue_depth = 3;
  return LoadedModel::load(ModelSpec{id, path, true}, config, std::make_shared<testing::AtomicDriverMetrics>());
}

// Runs a real generation. The prompt is encoded, submitted through a DriverHandle, and the events
// are gathered until the stream ends. The streamed chunks must concatenate to exactly the final
// Done text.
TEST(LoadedModel, DemoModelAnswersThroughItsDriver) {
  auto model = load("demo", fixture_package("demo"));
  ASSERT_TRUE(model) << model.error().to_string();
  const LoadedModel& m = **model;
  EXPECT_EQ(m.id, "demo");
  EXPECT_FALSE(m.is_pipeline);
  EXPECT_EQ(m.context_limit, std::optional<size_t>(512));
  ASSERT_TRUE(m.chat_template);
  EXPECT_NE(m.chat_template->source().find("add_generation_prompt"), std::string::npos);
  // Nothing is in flight yet, so every permit from max_queue_depth is free.
  EXPECT_EQ(m.driver.available_permits(), 3u);
  EXPECT_FALSE(m.fim_tokens);

  auto ids = m.tokenizer->encode("Hello, who are you?");
  ASSERT_TRUE(ids);
  // PromptTokens carries ids that are already encoded; the options are default-constructed with
  // only max_new_tokens set.
  engine::GenerateRequest r{engine::PromptTokens{*ids}, {}};
  r.options.max_new_tokens = 40;
  auto events = DriverHandle(m.driver).submit(std::nullopt, std::move(r));
  ASSERT_TRUE(events);
  std::string streamed;
  std::optional<engine::GenerationOutput> done;
  std::string error;
  for (auto& e : testing::EventCollector(*events).wait()) {
    if (auto* t = std::get_if<event::Token>(&e)) streamed += t->chunk.text;
    if (auto* d = std::get_if<event::Done>(&e)) done = d->output;
    if (auto* x = std::get_if<event::Error>(&e)) error = x->message;
  }
  // done is checked before the text, so a failed run reports the Error event's message.
  ASSERT_TRUE(done) << error;
  const std::string answer = "Hello from sabrel! This tiny demo model runs on ONNX Runtime and always answers with these words.";
  EXPECT_EQ(done->text, answer);
  EXPECT_EQ(streamed, answer);
}

// For each package, the test checks which of the context limit, FIM tokens and chat template are
// found, and that loading stamps last_request_at.
TEST(LoadedModel, EnginePackages) {
  TempDir t;
  // A list of named templates is no chat template; the load goes on.
  fs::path listed = copy_package(t, "engine_yaml", "listed");
  // Rewriting this file also leaves the model without FIM tokens: the expected fim flag is false
  // for "listed" but true for the unmodified engine_yaml fixture.
  t.file("listed/tokenizer_config.json",
         R"({"eos_token": "<|eos|>", "chat_template": [{"name": "default", "template": "x"}]})");
  struct Case {
    std::string name;
    fs::path path;
    std::optional<size_t> context_limit;
    bool fim;
    bool chat_template;
  } cases[] = {
      // The metadata file wins: the genai_config.json beside it is not JSON.
      {"engine_yaml", fixture_package("engine_yaml"), 128, true, false},
      {"listed", listed, 128, false, false},
      // No metadata file: the length genai_config.json declares.
      {"genai_package", fixture_package("genai_package"), 256, false, false},
  };
  for (const Case& c : cases) {
    auto model = load(c.name, c.path);
    ASSERT_TRUE(model) << c.name << ": " << model.error().to_string();
    EXPECT_EQ((*model)->context_limit, c.context_limit) << c.name;
    EXPECT_EQ((*model)->fim_tokens.has_value(), c.fim) << c.name;
    EXPECT_EQ((*model)->chat_template != nullptr, c.chat_template) << c.name;
    // A freshly loaded model already carries a nonzero last_request_at stamp.
    EXPECT_GT((*model)->last_request_at.load(), 0u);
  }
}

TEST(LoadedModel, AFixedCapacityCacheIsTheContextLimit) {
  // Without a declared length the cache's positions are the limit; with one,
  // a smaller cache caps it (here SABREL_KV_MAX_LEN shrinks a shared buffer
  // whose metadata file declares 512).
  struct Case {
    std::string name;
    const char* kv_max_len;
    size_t context_limit;
  } cases[] = {
      {"serve_static", nullptr, 128},          // static cache, no metadata file
      {"batched_bench_static", nullptr, 512},  // the same, another length
      {"batched_bench_shared", "96", 96},      // shared buffer held to 96 positions
  };
  for (const Case& c : cases) {
    // The variable is saved before each load and restored right after it, so a value set outside
    // the test, or by an earlier case, cannot leak between cases. setenv's third argument of 1
    // overwrites any existing value.
    const char* old = std::getenv("SABREL_KV_MAX_LEN");
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    if (c.kv_max_len) ::setenv("SABREL_KV_MAX_LEN", c.kv_max_len, 1);
    else ::unsetenv("SABREL_KV_MAX_LEN");
    // The limit is fixed during this call, so the variable only needs to hold the case's value
    // until load returns.
    auto model = load(c.name, fixture_package(c.name));
    if (saved) ::setenv("SABREL_KV_MAX_LEN", saved->c_str(), 1);
    else ::unsetenv("SABREL_KV_MAX_LEN");
    ASSERT_TRUE(model) << c.name << ": " << model.error().to_string();
    EXPECT_EQ((*model)->context_limit, std::optional<size_t>(c.context_limit)) << c.name;
  }
}

// Only a prefix is compared, because the tails carry parser or tokenizer text. The prefixes show
// which stage failed: discovery, resolution or tokenizer loading.
TEST(LoadedModel, Failures) {
  TempDir t;
  fs::path no_tokenizer = copy_package(t, "engine_yaml", "no_tokenizer");
  fs::remove(no_tokenizer / "tokenizer.json");
  fs::path bad_metadata = copy_package(t, "engine_yaml", "bad_metadata");
  t.file("bad_metadata/inference_metadata.yaml", "model: [unclosed\n");
  fs::path bad_tokenizer = copy_package(t, "engine_yaml", "bad_tokenizer");
  t.file("bad_tokenizer/tokenizer.json", "{\"model\": 3}");
  // genai_config.json with vision and embedding sections describes a pipeline.
  fs::path pipeline = copy_package(t, "genai_package", "pipeline");
  std::string genai = *base::read_file((pipeline / "genai_config.json").string());
  // Exactly 10 characters are replaced, the text "model": { including its brace. The new keys go
  // right after the opening brace, and the rest of the model object stays intact.
  genai.replace(genai.find("\"model\": {"), 10, R"("model": {"vision": {}, "embedding": {}, )");
  t.file("pipeline/genai_config.json", genai);
  // Vision alone is still an engine model (it loads below).
  fs::path vision_only = copy_package(t, "genai_package", "vision_only");
  genai = *base::read_file((vision_only / "genai_config.json").string());
  // Only a vision key is inserted here.
  genai.replace(genai.find("\"model\": {"), 10, R"("model": {"vision": {}, )");
  t.file("vision_only/genai_config.json", genai);

  struct Case {
    fs::path path;
    std::string message;  // a prefix of the display text
  } cases[] = {
      {t.path() / "missing",
       "Failed to discover pipeline directory: Invalid argument: model directory does not exist: " +
           (t.path() / "missing").string()},
      {no_tokenizer, "Failed to resolve model directory: IO error: tokenizer.json not found in " + no_tokenizer.string()},
      {bad_metadata, "Failed to discover pipeline directory: Invalid argument: Parse error: "},
      {bad_tokenizer, "Failed to load tokenizer: Tokenizer error: "},
      // Classified as a pipeline, then resolved as one (and never as an engine).
      {pipeline, "Failed to discover pipeline directory: "},
  };
  for (const Case& c : cases) {
    auto model = load("m", c.path);
    ASSERT_FALSE(model) << c.path;
    EXPECT_TRUE(model.error().to_string().starts_with(c.message)) << model.error().to_string();
  }
  // The vision-only package must load successfully as an engine model.
  auto engine = load("v", vision_only);
  EXPECT_TRUE(engine) << engine.error().to_string();
}

// Three pipeline fixtures are checked. One binds a single image endpoint, one binds the audio
// feature input, and one has neither binding.
TEST(LoadedModel, PipelinePackagesWithTheirMediaBindings) {
  auto vlm = load("vlm", fixture_package("pipeline_vlm"));
  ASSERT_TRUE(vlm) << vlm.error().to_string();
  const LoadedModel& v = **vlm;
  EXPECT_TRUE(v.is_pipeline);
  EXPECT_EQ(v.context_limit, std::optional<size_t>(256));
  EXPECT_TRUE(v.chat_template);
  EXPECT_FALSE(v.fim_tokens);
  ASSERT_TRUE(v.image_binding);
  ASSERT_EQ(v.image_binding->endpoints().size(), 1u);
  EXPECT_EQ(v.image_binding->endpoints()[0].endpoint, "vision.pixel_values");
  EXPECT_FALSE(v.audio_input);
  EXPECT_EQ(v.driver.available_permits(), 3u);

  auto speech = load("speech", fixture_package("pipeline_speech"));
  ASSERT_TRUE(speech) << speech.error().to_string();
  const LoadedModel& s = **speech;
  EXPECT_FALSE(s.image_binding);
  ASSERT_TRUE(s.audio_input);
  EXPECT_EQ(s.audio_input->name, "encoder.input_features");
  EXPECT_EQ(s.audio_input->n_mels, 80u);
  EXPECT_EQ(s.audio_input->frames, 3000u);  // dynamic in the graph
  EXPECT_EQ(s.audio_input->token_limit, std::optional<uint64_t>(32));
  // The speech tokenizer must know this special token, which shows the pipeline tokenizer was the
  // one loaded.
  EXPECT_EQ(s.tokenizer->token_to_id("<|startoftranscript|>").has_value(), true);

  auto audio = load("audio", fixture_package("pipeline_audio"));
  ASSERT_TRUE(audio) << audio.error().to_string();
  EXPECT_TRUE((*audio)->is_pipeline);
  EXPECT_FALSE((*audio)->image_binding);
  EXPECT_FALSE((*audio)->audio_input);
  EXPECT_EQ((*audio)->context_limit, std::nullopt);  // the metadata declares no model section

  // A text-only generation is not a pipeline's route; a media generation is.
  engine::GenerateRequest r{engine::PromptText{"Describe the image"}, {}};
  r.options.max_new_tokens = 2;
  // The refusal arrives as a stream holding a single Error event, so the submit call itself still
  // succeeds.
  auto refused = DriverHandle(v.driver).submit(std::nullopt, r);
  ASSERT_TRUE(refused);
  auto events = testing::EventCollector(*refused).wait();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<event::Error>(events[0]).message, "invalid generation route for pipeline model");
  // The same request with std::nullopt as the media argument takes the pipeline route and its
  // stream ends in Done.
  auto ran = DriverHandle(v.driver).submit_with_media(r, std::nullopt);
  ASSERT_TRUE(ran);
  events = testing::EventCollector(*ran).wait();
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(std::holds_alternative<event::Done>(events.back()));
}

// Removing tokenizer.json leaves the pipeline with neither a decoder tokenizer nor a shared one,
// and that case has its own message without a "Failed to" prefix.
TEST(LoadedModel, PipelineFailures) {
  TempDir t;
  fs::path no_tokenizer = copy_package(t, "pipeline_speech", "no_tokenizer");
  fs::remove(no_tokenizer / "tokenizer.json");
  fs::path bad_tokenizer = copy_package(t, "pipeline_speech", "bad_tokenizer");
  t.file("bad_tokenizer/tokenizer.json", "{\"model\": 3}");
  struct Case {
    fs::path path;
    std::string message;  // a prefix of the display text
  } cases[] = {
      {no_tokenizer, "pipeline model has no decoder or shared tokenizer"},
      {bad_tokenizer, "Failed to load pipeline tokenizer: Tokenizer error: "},
      {fixture_package("pipeline_negative/path_missing"), "Failed to discover pipeline directory: "},
  };
  for (const Case& c : cases) {
    auto model = load("m", c.path);
    ASSERT_FALSE(model) << c.path;
    EXPECT_TRUE(model.error().to_string().starts_with(c.message)) << model.error().to_string();
  }
}

// Inputs are keyed by component name, with shapes exactly as the graph declares them. The dynamic
// frame axis stays -1 here, unlike the 3000 the audio binding reports.
TEST(InspectPipelineModels, ListsEveryComponentsInputs) {
  auto inputs = inspect_pipeline_models(fixture_package("pipeline_speech"));
  ASSERT_TRUE(inputs) << inputs.error().to_string();
  ASSERT_EQ(inputs->size(), 2u);
  const std::vector<ComponentInput>& encoder = inputs->at("encoder");
  ASSERT_EQ(encoder.size(), 1u);
  EXPECT_EQ(encoder[0].name, "input_features");
  EXPECT_EQ(encoder[0].shape, (std::vector<int64_t>{1, 80, -1}));
  EXPECT_EQ(encoder[0].element_type, ort::ElementType::Float32);
  EXPECT_FALSE(inputs->at("decoder").empty());
  // rfind at position 0 returning 0 is a prefix test on the error text.
  EXPECT_EQ(inspect_pipeline_models(fixture_package("nonexistent")).error().to_string().rfind("Invalid argument: ", 0),
            0u);
}

// A nullopt path and a metadata file without a model section both give an empty limit. A parse
// failure is wrapped under a "failed to load" message naming the file, with the parser error as
// the next link of the chain.
TEST(LoadContextLimit, FromTheMetadataFile) {
  TempDir t;
  // This TempDir's file writes the given text and returns the file's full path.
  fs::path without = t.file("a/inference_metadata.yaml", "schema_version: \"1.0\"\n");
  fs::path broken = t.file("b/inference_metadata.yaml", "model: [\n");
  EXPECT_EQ(*load_context_limit(std::nullopt), std::optional<size_t>());
  EXPECT_EQ(*load_context_limit(without), std::optional<size_t>());
  auto failed = load_context_limit(broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to load " + broken.string());
  EXPECT_TRUE(failed.error().chain()[1].starts_with("Parse error: ")) << failed.error().to_string();
}

}  // namespace
}  // namespace sabrel::server
