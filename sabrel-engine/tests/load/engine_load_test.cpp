/*
 * Tests loading an engine from a package directory through a `load` helper that always passes the
 * default ORT session config, so only the package contents and the `EngineConfig` vary. The tests
 * cover which metadata source each fixture package uses and what it logs, whether configured sizes
 * reach the KV cache and scheduler, the error each load step reports, an ORT environment failure
 * run in a child process, backend choice through SABREL_BACKEND, and proposer target checks. They
 * also call the free helpers for KV capacity, element type hints and capabilities directly. Broken
 * packages are fixture copies in a temporary directory with one file overwritten, and `ScopedEnv`
 * undoes each environment change when its case ends.
 */
#include "sabrel-engine/load/engine_load.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "inference-metadata/tests/temp_dir.h"
#include "lib/base/log.h"
#include "sabrel-engine/engine.h"
#include "sabrel-engine/speculative/default_mode.h"
#include "sabrel-engine/tests/engine_packages.h"

namespace sabrel::engine {
namespace {

namespace fs = std::filesystem;
using testing::fixture_package;

// Sets an environment variable for the scope (unset when `value` is none).
class ScopedEnv {
 public:
  // Saves the current value before changing it so the destructor can put it back; `setenv` is
  // called with overwrite set to 1, so an existing value is replaced.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a `std::string` now, because the pointer `getenv` returns is not guaranteed to
    // stay valid after the `setenv` or `unsetenv` below.
    if (const char* old = getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  // Restores the saved value, or unsets the variable if it had none, so one loop iteration's
  // setting cannot leak into the next case or into later tests.
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Held only as a pointer, so the name passed in must outlive this object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

base::Result<Engine> load(const fs::path& dir, EngineConfig config = {}) {
  return Engine::load_with_session_config(dir, std::move(config), ort::SessionConfig::make_default());
}

// A copy of a fixture package in a temporary directory, to break one file of.
struct PackageCopy {
  // Declared before `path` on purpose: members are initialised in declaration order, and `path` is
  // built from `dir`.
  sabrel::testing::TempDir dir;
  fs::path path;
  explicit PackageCopy(const std::string& package) : path(dir / package) {
    // Copies the whole fixture tree into a path that does not exist yet under the fresh temporary
    // directory.
    fs::copy(fixture_package(package), path, fs::copy_options::recursive);
  }
  // Truncates and writes in binary mode, so the file holds exactly `content` and nothing from the
  // fixture's version.
  void write(const std::string& file, const std::string& content) const {
    std::ofstream(path / file, std::ios::binary | std::ios::trunc) << content;
  }
};

TEST(EngineLoad, PackagesAndTheirMetadataSources) {
  struct Case {
    const char* package;
    // A null `info` or `warn` means no event of that level is expected.
    const char* info;  // the one metadata event expected, if any
    const char* warn;
  } cases[] = {
      {"engine_yaml", nullptr, nullptr},  // its genai_config.json is not JSON and never read
      {"genai_package", "No inference_metadata.yaml found; derived inference metadata from genai_config.json "
                        "(onnxruntime-genai compatibility)",
       nullptr},
      {"engine_fim2", nullptr, "No inference metadata found, using defaults"},
  };
  // Each case gets its own log capture, so events from one package's load are never counted for
  // another.
  for (const Case& c : cases) {
    base::log::CaptureLog log;
    auto engine = load(fixture_package(c.package));
    ASSERT_TRUE(engine) << c.package << ": " << engine.error().to_string();
    EXPECT_EQ(engine->backend(), EngineDecodeBackend::Ort);
    // Counts every event that mentions either spelling. The count must equal the number of
    // expected events, so `engine_yaml` must log nothing about metadata and `genai_package`
    // exactly one line.
    size_t about_metadata = 0;
    for (const auto& e : log.events())
      if (e.message.find("inference metadata") != std::string::npos ||
          e.message.find("inference_metadata") != std::string::npos)
        ++about_metadata;
    EXPECT_EQ(about_metadata, (c.info ? 1u : 0u) + (c.warn ? 1u : 0u)) << c.package;
    if (c.info) {
      EXPECT_TRUE(log.contains(base::log::Level::Info, c.info)) << c.package;
    }
    if (c.warn) {
      EXPECT_TRUE(log.contains(base::log::Level::Warn, c.warn)) << c.package;
    }
  }
  // A second load of `engine_yaml` checks the facts its YAML supplies: a 128-token sequence limit,
  // a past/present decode plan, a 2-layer present KV layout and no speculation.
  auto yaml = load(fixture_package("engine_yaml"));
  ASSERT_TRUE(yaml);
  EXPECT_EQ(yaml->metadata().model->max_sequence_length, 128u);
  EXPECT_TRUE(std::holds_alternative<PastPresentPlan>(yaml->decode_plan()));
  ASSERT_TRUE(yaml->present_kv_layout());
  EXPECT_EQ(yaml->present_kv_layout()->num_layers, 2u);
  EXPECT_TRUE(std::holds_alternative<speculation::Disabled>(yaml->default_speculation()));
  // `engine_fim2` has no metadata at all, so there is no model section and the engine reports no
  // context limit.
  auto defaults = load(fixture_package("engine_fim2"));
  ASSERT_TRUE(defaults);
  EXPECT_FALSE(defaults->metadata().model);
  EXPECT_EQ(defaults->model_context_limit(), std::nullopt);
}

TEST(EngineLoad, ConfigurationReachesTheComponents) {
  EngineConfig config;
  config.kv_page_size = 8;
  config.kv_page_count = 64;
  config.max_running = 3;
  // A configured 0 comes back as 1 from `draft_speculative_tokens()` in the check below.
  config.draft_speculative_tokens = 0;
  config.kv_cache_dtype = kv::KvCacheDtype::Int8;
  auto engine = load(fixture_package("engine_yaml"), config);
  ASSERT_TRUE(engine) << engine.error().to_string();
  EXPECT_EQ(engine->draft_speculative_tokens(), 1u);
  EXPECT_EQ(engine->kv_cache().page_size(), 8u);
  EXPECT_EQ(engine->kv_cache().table().page_count(), 64u);
  EXPECT_EQ(engine->scheduler().settings().max_running, 3u);
  // 2 layers x (2 x 8 x 2 x 8 one-byte values + 4 x 2 x 8 x 2 scale bytes) per 8-token page.
  EXPECT_EQ(*engine->scheduler().settings().bytes_per_token, (2 * (256 + 128)) / 8);
  // The Int8 dtype is recorded in the present KV layout as well as used for the scheduler's byte
  // count.
  EXPECT_EQ(engine->present_kv_layout()->kv_dtype, kv::KvCacheDtype::Int8);
}

// Each case breaks exactly one thing, so that a different step of the load fails. The outermost
// message is compared by prefix, and `detail`, when it is non-empty, is compared by prefix against
// the second link of the error chain.
TEST(EngineLoad, ErrorsOfTheLoadSequence) {
  sabrel::testing::TempDir scratch;
  // An empty directory: it exists, so resolution gets as far as looking for the tokenizer.
  const fs::path no_tokenizer = scratch.mkdir("no_tokenizer");
  PackageCopy broken_model("engine_yaml");
  broken_model.write("decoder.onnx", "not an onnx model");
  PackageCopy broken_yaml("engine_yaml");
  broken_yaml.write("inference_metadata.yaml", "model: [unclosed\n");
  PackageCopy unsupported("engine_yaml");
  unsupported.write("inference_metadata.yaml", "required_capabilities: [kv_cache, tensor_parallel, \"x y\"]\n");
  PackageCopy window("engine_yaml");
  window.write("inference_metadata.yaml", "model:\n  attention: {type: gqa, sliding_window: 0}\n");
  PackageCopy bad_tokenizer("engine_yaml");
  bad_tokenizer.write("tokenizer.json", "{\"model\": 3}");
  PackageCopy bad_genai("genai_package");
  bad_genai.write("genai_config.json", "{\"model\": ");
  // A past/present decoder with one more input that no metadata declares.
  PackageCopy unfed("engine_yaml");
  // Swaps in a decoder with an extra input and removes both metadata sources, so nothing declares
  // `state_in`.
  fs::copy_file(fs::path(SABREL_FIXTURE_DIR) / "decoder_extra_input.onnx", unfed.path / "decoder.onnx",
                fs::copy_options::overwrite_existing);
  fs::remove(unfed.path / "inference_metadata.yaml");
  fs::remove(unfed.path / "genai_config.json");

  EngineConfig native;
  native.decode_backend = EngineDecodeBackend::Native;
  EngineConfig governor;
  // A fraction of 1.5 is out of range, so initialising the governor fails.
  governor.vram_limit = scheduler::ResourceLimit::of_fraction(1.5f);
  EngineConfig lookup;
  // An ngram of 0 with 8 max tokens must be rejected before anything runs.
  lookup.speculation = speculation::PromptLookup{0, 8};

  struct Case {
    const char* what;
    fs::path dir;
    EngineConfig config;
    std::string message;   // the outermost message
    std::string detail;    // the start of the next link, when there is one
  } cases[] = {
      {"no directory", scratch / "missing", {},
       "Failed to resolve model directory: Invalid argument: model directory does not exist: " +
           (scratch / "missing").string(),
       "Invalid argument: model directory does not exist"},
      {"no tokenizer", no_tokenizer, {},
       "Failed to resolve model directory: IO error: tokenizer.json not found in " + no_tokenizer.string(),
       "IO error: tokenizer.json not found"},
      {"native backend", fixture_package("engine_yaml"), native, std::string(kNativeBackendLoadMessage), ""},
      {"model ORT refuses", broken_model.path, {},
       "ONNX Runtime could not load this model; if it requires native execution, set decode_backend = "
       "EngineDecodeBackend::Native (or SABREL_BACKEND=native)",
       "Failed to load ORT session: "},
      {"metadata not YAML", broken_yaml.path, {}, "Failed to load metadata: Parse error: ", "Parse error: "},
      {"genai_config.json not JSON", bad_genai.path, {}, "Failed to convert genai_config.json: ", ""},
      {"unsupported capabilities", unsupported.path, {}, "Unsupported capabilities: [\"tensor_parallel\", \"x y\"]",
       ""},
      {"window of zero", window.path, {}, "model.attention.sliding_window must be greater than zero", ""},
      {"tokenizer", bad_tokenizer.path, {}, "Failed to load tokenizer: Tokenizer error: ", "Tokenizer error: "},
      {"an input nothing feeds", unfed.path, {},
       "the decoder has inputs that nothing feeds: [\"state_in\"]; declare them in the inference metadata's "
       "model.io (loop state, for a recurrent input) or export the decoder without them",
       ""},
      {"governor", fixture_package("engine_yaml"), governor, "Failed to initialize Resource Governor: ", ""},
      {"draft directory", fixture_package("engine_yaml"), [&] {
         // Built in a lambda so that only `draft_model_dir` differs from the default
         // configuration.
         EngineConfig c;
         c.draft_model_dir = scratch / "no_draft";
         return c;
       }(),
       "Failed to resolve draft model directory: Invalid argument: model directory does not exist: " +
           (scratch / "no_draft").string(),
       ""},
      {"draft session", fixture_package("engine_yaml"), [&] {
         EngineConfig c;
         // Reuses the copy whose decoder.onnx is not a model, so the draft directory resolves but
         // its ORT session fails.
         c.draft_model_dir = broken_model.path;
         return c;
       }(),
       "Failed to load draft ORT session: ", ""},
      {"prompt lookup of zero", fixture_package("engine_yaml"), lookup,
       "prompt-lookup ngram and max_tokens must be greater than zero", ""},
  };
  // Each config is moved out of its case; the cases are not read again after this loop.
  for (Case& c : cases) {
    auto engine = load(c.dir, std::move(c.config));
    ASSERT_FALSE(engine) << c.what;
    const base::Error& e = engine.error();
    // Compared by prefix because the text after it comes from the parser or runtime.
    EXPECT_EQ(e.message().substr(0, c.message.size()), c.message) << c.what << ": " << e.to_string();
    if (!c.detail.empty()) {
      // Asserted before indexing `chain()[1]`, so a short chain fails the test instead of reading
      // out of range.
      ASSERT_GE(e.chain().size(), 2u) << c.what;
      EXPECT_EQ(e.chain()[1].substr(0, c.detail.size()), c.detail) << c.what << ": " << e.to_string();
    }
  }
}

TEST(EngineLoad, OrtEnvironmentFailure) {
  // The runtime's threads make a plain fork unsafe: the child re-runs the binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in a child process, so poisoning the ORT environment lifecycle cannot affect the other
  // tests. The child exits with 0 only if the load failed at environment creation.
  EXPECT_EXIT(
      {
        ort::env_locks::poison_lifecycle();
        auto engine = load(fixture_package("engine_yaml"));
        const bool right = !engine && engine.error().message().starts_with("Failed to create ORT environment: ");
        std::exit(right ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// With `Auto` configured the variable is read after trimming whitespace, and its case does not
// matter. With `Ort` configured, even a garbage value is ignored. A variable that is set but empty
// is an error, unlike one that is unset.
TEST(EngineLoad, BackendFromTheEnvironment) {
  struct Case {
    std::optional<std::string> env;
    EngineDecodeBackend configured;
    std::string error;  // empty: loads
  } cases[] = {
      {std::nullopt, EngineDecodeBackend::Auto, ""},
      {" ORT ", EngineDecodeBackend::Auto, ""},
      {"garbage", EngineDecodeBackend::Ort, ""},
      {"  NATIVE\t", EngineDecodeBackend::Auto, std::string(kNativeBackendLoadMessage)},
      {"", EngineDecodeBackend::Auto, "invalid SABREL_BACKEND=\"\"; expected one of: auto, ort, native"},
      {"cuda", EngineDecodeBackend::Auto, "invalid SABREL_BACKEND=\"cuda\"; expected one of: auto, ort, native"},
  };
  for (const Case& c : cases) {
    // Restored at the end of each iteration, so every case starts from the value it sets.
    ScopedEnv env("SABREL_BACKEND", c.env);
    EngineConfig config;
    config.decode_backend = c.configured;
    auto engine = load(fixture_package("engine_yaml"), config);
    if (c.error.empty()) {
      ASSERT_TRUE(engine) << engine.error().to_string();
      EXPECT_EQ(engine->backend(), EngineDecodeBackend::Ort);
    } else {
      ASSERT_FALSE(engine);
      EXPECT_EQ(engine.error().to_string(), c.error);
    }
  }
}

// Checks each speculation mode's named hidden-state outputs against the real outputs of the
// `engine_hidden` decoder. Each broken mode differs from a working one by a single field: a
// missing output name, or a width other than the output's last dimension of 16.
TEST(EngineLoad, ProposerTargetChecks) {
  MtpSpeculation mtp{"head.onnx", "last_hidden_state", "e.bin", "l.bin", 300, 16, 2, false};
  MtpSpeculation mtp_missing = mtp;
  mtp_missing.target_hidden_output = "nope";
  MtpSpeculation mtp_width = mtp;
  mtp_width.hidden_size = 99;
  Eagle3ProposerSpec eagle{"head.onnx", {"hidden_states.1", "missing_mid", "last_hidden_state"}, "e.bin", 300, 16, 2, false};
  metadata::SharedKvGroup group;
  group.name = "full";
  group.target_layers = {0, 1};
  SharedKvProposerSpec shared{"proposer.onnx", "logits", "e.bin", {group}, 16, 300, 2};
  struct Case {
    SpeculationMode mode;
    std::string error;
  } cases[] = {
      {mtp_missing, "MTP target model must expose hidden-state output 'nope'"},
      {mtp_width, "MTP target hidden-state output 'last_hidden_state' shape [-1, -1, 16] does not match configured Bsh "
                  "with hc_mult 1 and hidden size 99"},
      {eagle, "EAGLE-3 target model must expose hidden-state output 'missing_mid'"},
      {shared, "shared-KV proposer target hidden-state output 'logits' shape [-1, -1, 305] does not end in configured "
               "backbone hidden size 16"},
  };
  // `EXPECT_TRUE` is used because gtest's `ASSERT_*` macros need a function that returns void, and
  // this lambda returns the output list.
  auto hidden_outputs = [] {
    auto engine = load(fixture_package("engine_hidden"));
    EXPECT_TRUE(engine);
    return engine->decoder_session()->outputs();
  }();
  for (const Case& c : cases) {
    auto r = check_proposer_targets(c.mode, hidden_outputs);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // The unmodified `mtp` passes, so 'last_hidden_state' exists and its width matches the
  // configured hidden size of 16.
  EXPECT_TRUE(check_proposer_targets(mtp, hidden_outputs));

  // A proposer whose targets fit still needs its head: the head model opens
  // (or fails to) and must follow the head's graph contract.
  EngineConfig config;
  // With the targets valid, loading then fails at the head model, because the relative `head.onnx`
  // does not open.
  config.speculation = mtp;
  auto missing_head = load(fixture_package("engine_hidden"), config);
  ASSERT_FALSE(missing_head);
  EXPECT_TRUE(missing_head.error().message().starts_with("Failed to load MTP head: ")) << missing_head.error().to_string();
  // A plain decoder opens as a file but fails the head's input and output contract.
  mtp.head_model = (fixture_package("engine_fim2") / "decoder.onnx").string();
  config.speculation = mtp;
  auto not_a_head = load(fixture_package("engine_hidden"), config);
  ASSERT_FALSE(not_a_head);
  EXPECT_EQ(not_a_head.error().message(),
            "Failed to inspect MTP head: Invalid argument: model is not an MTP head (needs inputs_embeds + "
            "hidden_states inputs and an MTP hidden output)");
}

// Leading and trailing whitespace and a leading `+` are accepted, and so is the u64 maximum. Zero,
// a minus sign, a lone `+`, trailing junk, an empty string, an inner space, a non-ASCII byte and
// any value one past the u64 maximum all give no cap.
TEST(KvCapacity, MaxLenCapFromTheEnvironment) {
  struct Case {
    std::optional<std::string> raw;
    std::optional<uint64_t> cap;
  } cases[] = {
      {std::nullopt, std::nullopt}, {"512", 512},       {" +512 \n", 512},   {"0", std::nullopt},
      {"-5", std::nullopt},         {"+", std::nullopt}, {"12ab", std::nullopt}, {"", std::nullopt},
      {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", std::nullopt},
      {"5\xff", std::nullopt},      {"1 2", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_kv_max_len(c.raw), c.cap) << (c.raw ? *c.raw : "<unset>");

  metadata::InferenceMetadata md;
  md.model.emplace();
  md.model->max_sequence_length = 4096;
  md.model->attention = metadata::AttentionConfig{};
  md.model->attention->type = "Grouped-Query Attention";
  md.kv_cache.emplace();
  md.kv_cache->native_dtype = "BFloat16";
  // The cap can only lower the limit: 512 against 4096 gives 512, while 8192 still gives 4096.
  // `shared_kv_capacity` follows `max_len` in these cases.
  auto capped = kv_capacity_facts(md, 512);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->max_len, 512u);
  EXPECT_EQ(capped->shared_kv_capacity, 512u);
  EXPECT_EQ(capped->sliding_window, std::nullopt);
  auto raised = kv_capacity_facts(md, 8192);
  EXPECT_EQ(raised->max_len, 4096u);
  EXPECT_EQ(kv_capacity_facts(md, std::nullopt)->shared_kv_capacity, 4096u);
  md.model->attention->sliding_window = 64;
  md.model->attention->sink_tokens = 4;
  auto windowed = kv_capacity_facts(md, std::nullopt);
  EXPECT_EQ(windowed->sliding_window, 64u);
  EXPECT_EQ(windowed->sink_tokens, 4u);
  // A zero window is rejected here with the same message the package load reports.
  md.model->attention->sliding_window = 0;
  EXPECT_EQ(kv_capacity_facts(md, std::nullopt).error().to_string(),
            "model.attention.sliding_window must be greater than zero");
  // Without a model section there is no `max_len`, even when a cap of 5 is given.
  EXPECT_EQ(kv_capacity_facts(metadata::InferenceMetadata{}, 5)->max_len, std::nullopt);
}

// The hint comes from the first input whose name marks it as past KV, and `Past.0.Value` counts
// despite its capitals. `input_ids` is skipped, and in the third case float32 wins because it
// comes first. An Int8 cache or a `cache.` name gives no hint.
TEST(KvCapacity, ElementTypeHintAndCapabilities) {
  using ort::ElementType;
  auto in = [](std::string name, ElementType t) { return ort::IoTensorInfo{std::move(name), t, {1}}; };
  struct Case {
    std::vector<ort::IoTensorInfo> inputs;
    std::optional<std::string> hint;
  } cases[] = {
      {{in("input_ids", ElementType::Int64), in("past_key_values.0.key", ElementType::Float16)}, "float16"},
      {{in("Past.0.Value", ElementType::BFloat16)}, "bfloat16"},
      {{in("past_key_values.0.key", ElementType::Float32), in("past.1.key", ElementType::Float16)}, "float32"},
      {{in("past_key_values.0.key", ElementType::Int8)}, std::nullopt},
      {{in("cache.0.key", ElementType::Float16)}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(kv_element_type_hint(c.inputs), c.hint);

  metadata::InferenceMetadata md;
  // Known capabilities pass. Unknown ones are listed in the order given, with duplicates kept and
  // the known `kv_cache` dropped.
  md.required_capabilities = {"kv_cache", "prefix_cache", "continuous_batching"};
  EXPECT_TRUE(check_capabilities(md));
  md.required_capabilities = {"kv_cache", "b", "a", "b"};
  EXPECT_EQ(check_capabilities(md).error().to_string(), "Unsupported capabilities: [\"b\", \"a\", \"b\"]");
}

}  // namespace
}  // namespace sabrel::engine
