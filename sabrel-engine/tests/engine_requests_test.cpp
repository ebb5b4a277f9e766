/*
 * Tests the engine's side entry points on fixture packages: pooled embeddings against a reference,
 * embedding errors, fill-in-the-middle sentinels and their stop tokens, runtime VRAM limit
 * changes, the continuous-batch preconditions and the gate that decides when speculation runs.
 * Embeddings are compared elementwise with a tolerance scaled to each expected value. The
 * speculation test also checks that a gated request yields the same tokens as one with speculation
 * disabled.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "sabrel-engine/engine.h"
#include "sabrel-engine/speculative/default_mode.h"
#include "sabrel-engine/tests/engine_packages.h"

namespace sabrel::engine {
namespace {

using testing::float_list;
using testing::load_package;
using testing::reference;
using testing::token_list;

// The tolerance is 1e-4 relative to the expected value, but never below 1e-4 absolute: an expected
// 250 allows 0.025, an expected 0.3 allows 1e-4.
void expect_close(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want[i], 1e-4f * std::max(1.0f, std::abs(want[i]))) << what << " [" << i << "]";
}

TEST(EngineEmbed, PooledHiddenStatesMatchTheNumpyReference) {
  Engine engine = load_package("engine_hidden");
  const json::JsonValue expected = reference("engine_hidden", "embeddings.json");
  for (const json::JsonValue& input : expected.as_object().find("inputs")->as_array()) {
    const auto& o = input.as_object();
    const std::vector<TokenId> ids = token_list(*o.find("ids"));
    // No name: "last_hidden_state" is chosen over "hidden_states.1".
    for (const char* output : {"last_hidden_state", "hidden_states.1"}) {
      const auto& want = o.find(output)->as_object();
      struct Variant {
        const char* key;
        EmbeddingPooling pooling;
        bool normalize;
      } variants[] = {{"mean", EmbeddingPooling::Mean, false},
                      {"last", EmbeddingPooling::LastToken, false},
                      {"mean_normalized", EmbeddingPooling::Mean, true},
                      {"last_normalized", EmbeddingPooling::LastToken, true}};
      for (const Variant& v : variants) {
        EmbeddingOptions options;
        // For last_hidden_state the output name is left unset, testing the default choice.
        if (std::string(output) != "last_hidden_state") options.hidden_state_output = output;
        options.pooling = v.pooling;
        options.normalize = v.normalize;
        auto got = engine.embed(ids, options);
        ASSERT_TRUE(got) << got.error().to_string();
        expect_close(*got, float_list(*want.find(v.key)), std::string(output) + " " + v.key);
      }
    }
  }
}

TEST(EngineEmbed, Errors) {
  Engine hidden = load_package("engine_hidden");
  std::vector<TokenId> none;
  EXPECT_EQ(hidden.embed(none, {}).error().to_string(), "embedding input must contain at least one token");
  EmbeddingOptions missing;
  missing.hidden_state_output = "hidden_states.7";
  // Only the message's start is compared, since the available-output list runs on.
  EXPECT_TRUE(hidden.embed(std::vector<TokenId>{1, 2}, missing)
                  .error()
                  .to_string()
                  .starts_with("model does not expose requested hidden-state output 'hidden_states.7'; available "
                               "outputs: [\"logits\", \"present.0.key\""));
  Engine plain = load_package("engine_yaml");
  auto no_hidden = plain.embed(std::vector<TokenId>{1, 2}, {});
  ASSERT_FALSE(no_hidden);
  // engine_yaml exposes no hidden-state output that qualifies, so embedding with default options
  // fails.
  EXPECT_TRUE(no_hidden.error().to_string().starts_with(
      "model does not expose a usable per-token hidden-state output; available outputs: [\"logits\", "));
  // Embedding runs no session: nothing is left behind.
  EXPECT_TRUE(plain.kv_cache().table().sequences().empty());
}

TEST(EngineFim, SentinelFamiliesAndTheirStopTokens) {
  struct Case {
    const char* package;
    FimTokens family;
    std::vector<const char*> stops;  // keys of expected.json, in order ("eos" first)
  } cases[] = {
      {"engine_yaml", {"<|fim_prefix|>", "<|fim_middle|>", "<|fim_suffix|>", false},
       {"eos", "<|fim_prefix|>", "<|fim_middle|>", "<|fim_suffix|>", "endoftext"}},
      {"engine_fim2", {"<PRE>", "<MID>", "<SUF>", false}, {"eos", "<PRE>", "<MID>", "<SUF>"}},
  };
  for (const Case& c : cases) {
    Engine engine = load_package(c.package);
    ASSERT_TRUE(engine.fim_tokens()) << c.package;
    EXPECT_EQ(*engine.fim_tokens(), c.family);
    const json::JsonValue package_reference = reference(c.package);
    const auto& expected = package_reference.as_object();
    auto id_of = [&](const char* key) -> TokenId {
      if (const json::JsonValue* v = expected.find(key)) return static_cast<TokenId>(v->as_number().u64());
      return static_cast<TokenId>(expected.find("fim")->as_object().find(key)->as_number().u64());
    };
    GenerateOptions options;
    options.stop.push_back(StopText{"\n\n"});
    // The caller's own stop conditions come first; then eos and each sentinel present in the
    // vocabulary become single-token stops, in the order the case lists.
    GenerateOptions fim = engine.add_fim_stop_tokens(*engine.fim_tokens(), options);
    std::vector<StopCondition> want = {StopText{"\n\n"}};
    for (const char* key : c.stops) want.push_back(StopTokens{{id_of(key)}});
    EXPECT_EQ(fim.stop, want) << c.package;
    // Adding FIM stops also sets eos_token_id to the package's end-of-sequence id.
    EXPECT_EQ(fim.eos_token_id, id_of("eos"));

    // A FIM prompt generates and stops like any other request.
    auto prompt = engine.fim_tokens()->format_prompt("Hello", " world");
    GenerateRequest request{PromptText{prompt}, fim};
    request.options.max_new_tokens = 6;
    auto out = engine.generate(std::move(request));
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_FALSE(out->tokens.empty());
  }
  // Sentinels the vocabulary lacks are skipped: only the end-of-sequence stop remains.
  Engine fim2 = load_package("engine_fim2");
  GenerateOptions options;
  options.eos_token_id = 3;
  // engine_fim2 has none of these sentinels, so only the eos stop is added, while the caller's
  // eos_token_id of 3 stays as given.
  GenerateOptions only_eos = fim2.add_fim_stop_tokens({"<|fim_prefix|>", "<|fim_middle|>", "<|fim_suffix|>", false}, options);
  EXPECT_EQ(only_eos.eos_token_id, 3u);
  const auto eos = static_cast<TokenId>(reference("engine_fim2").as_object().find("eos")->as_number().u64());
  EXPECT_EQ(only_eos.stop, (std::vector<StopCondition>{StopTokens{{eos}}}));
}

TEST(EngineLimits, VramOverrideAndSnapshot) {
  // allow_runtime_override is off by default, so the change is refused and the configured 0.9
  // fraction stays.
  Engine locked = load_package("engine_yaml");
  auto refused = locked.set_vram_limit(scheduler::ResourceLimit::of_fraction(0.5f));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), SetVramLimitError::Kind::OverrideDisabled);
  EXPECT_EQ(refused.error().to_string().size(), 190u);
  EXPECT_EQ(locked.resource_snapshot().configured_limits.vram_limit, scheduler::ResourceLimit::of_fraction(0.9f));

  EngineConfig config;
  config.allow_runtime_override = true;
  Engine open = load_package("engine_yaml", config);
  // 1 << 20 is 1048576 bytes, and both the reply and the resolved limits must show it.
  auto changed = open.set_vram_limit(scheduler::ResourceLimit::of_bytes(1 << 20));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->new_limits.vram_bytes, 1u << 20);
  EXPECT_EQ(open.resource_snapshot().resolved_limits.vram_bytes, 1u << 20);
  // A fraction of 2.0 passes the override switch but is rejected by the governor.
  auto invalid = open.set_vram_limit(scheduler::ResourceLimit::of_fraction(2.0f));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), SetVramLimitError::Kind::Governor);
}

TEST(EngineLimits, ContinuousBatchAndSpeculationGate) {
  Engine engine = load_package("engine_yaml");
  EXPECT_EQ(engine.continuous_batch(0).error().to_string(), "continuous batch max_batch must be greater than zero");
  // engine_yaml's model has neither a static cache nor shared past/present buffers, so a valid
  // batch size is still refused.
  EXPECT_EQ(engine.continuous_batch(4).error().to_string(),
            "continuous batching requires a STATIC-CACHE or shared-buffer past/present model");

  GenerateOptions greedy;
  greedy.speculation = speculation::PromptLookup{3, 10};
  // Speculation runs only for a greedy, unconstrained request with prompt lookup; sampling, a
  // constraint, a draft-model request or the default options each turn it off.
  EXPECT_TRUE(engine.speculation_enabled(greedy));
  GenerateOptions sampled = greedy;
  sampled.greedy = false;
  sampled.temperature = 0.7f;
  EXPECT_FALSE(engine.speculation_enabled(sampled));
  GenerateOptions constrained = greedy;
  constrained.constraint = ConstraintSpec::json();
  EXPECT_FALSE(engine.speculation_enabled(constrained));
  GenerateOptions draft;
  draft.speculation = speculation::DraftModel{};
  EXPECT_FALSE(engine.speculation_enabled(draft));
  EXPECT_FALSE(engine.speculation_enabled(GenerateOptions{}));
  // A request the gate sends to the speculative driver generates what the plain loop does.
  greedy.max_new_tokens = 12;
  GenerateOptions plain = greedy;
  plain.speculation = speculation::Disabled{};
  // The same prompt and options, differing only in speculation, must produce identical tokens.
  auto speculative = engine.generate(GenerateRequest{PromptTokens{{1, 2, 1, 2}}, greedy});
  auto reference = engine.generate(GenerateRequest{PromptTokens{{1, 2, 1, 2}}, plain});
  ASSERT_TRUE(speculative && reference);
  EXPECT_EQ(speculative->tokens, reference->tokens);
}

}  // namespace
}  // namespace sabrel::engine
