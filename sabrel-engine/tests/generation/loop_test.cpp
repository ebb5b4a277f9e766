/*
 * Runs the generation loops against FakeEngine and FakePipeline. Both are driven by scripted or
 * mixing toy models over an eleven-piece vocabulary. The generate helper wires a run the way the
 * engine core does: it builds the processor chain from the options, seeds a GenerationState,
 * optionally records every streamed chunk, then runs run_generation_loop and reads the tokenizer's
 * decode count. The tests check finish reasons and where they appear in chunks, context limits,
 * JSON mode, and error propagation. They also check which of three paths each step takes: the
 * engine's greedy argmax, device sampling, or host logits. Further tests cover seeded
 * reproducibility, the contexts processors see and the order of tracing spans.
 */
#include "sabrel-engine/generation/loop.h"

#include <gtest/gtest.h>

#include "sabrel-engine/logits/chain.h"
#include "sabrel-engine/tests/fake_engine.h"
#include "sabrel-engine/tests/fake_tokenizer.h"

namespace sabrel::engine {
namespace {

using testing::FakeEngine;
using testing::FakeTokenizer;
using testing::scripted_model;

// id:                                   0        1    2    3      4    5    6    7     8    9    10
const std::vector<std::string> kPieces = {"<eos>", "{", "}", "\"a\"", ":", "x", "y", "ab", " ", "z", "\n"};
// Id 0 is the "<eos>" piece. generate supplies it whenever the options name no end-of-sequence
// token.
constexpr TokenId kEos = 0;
// The ids spell "x", "y", "z". Their count, 3, is the prompt length given to scripted_model, and
// context limits are measured against it.
const std::vector<TokenId> kPrompt = {5, 6, 9};

// output holds a failure until generate assigns it. decodes is the tokenizer's decode_calls, read
// after the run.
struct Outcome {
  base::Result<GenerationOutput> output = base::fail("not run");
  std::vector<TokenChunk> chunks;
  size_t decodes = 0;
};

// Builds the chain, the state and the callback the way the engine core does,
// and runs the loop.
Outcome generate(FakeEngine& engine, GenerateOptions options, std::optional<size_t> limit = std::nullopt,
             bool stream = true, std::function<base::Result<void>(const TokenChunk&)> on_chunk = nullptr,
             const FakeTokenizer& tok = FakeTokenizer(kPieces, {kEos})) {
  Outcome run;
  if (!options.eos_token_id) options.eos_token_id = kEos;
  // A chain that fails to build is returned as the output, and the loop never runs.
  auto chain = build_logits_processors(options, &tok);
  if (!chain) {
    run.output = std::unexpected(chain.error());
    return run;
  }
  // The RNG seed falls back to 1. Logprobs are collected whenever the options hold any count, zero
  // included, because only has_value is checked.
  GenerationState state(base::ChaCha12Rng::seed_from_u64(options.seed.value_or(1)), 0, options.logprobs.has_value());
  TokenCallback callback;
  // Without streaming no callback is passed. The default-options test shows that the loop then
  // decodes text only once, at the end.
  if (stream) {
    callback = [&](TokenChunk chunk) -> base::Result<void> {
      // The chunk is stored before on_chunk sees it, so a chunk whose callback fails is still
      // counted. CallbackErrorsEndTheGeneration relies on this.
      run.chunks.push_back(chunk);
      return on_chunk ? on_chunk(run.chunks.back()) : base::Result<void>();
    };
  }
  run.output = run_generation_loop(engine, state, options, *chain, tok, limit, callback);
  run.decodes = tok.decode_calls;
  return run;
}

// Default options with a greedy-capable engine: each step calls the engine's argmax and no logits
// are read. Tokens 5, 7, 6 join to "x" + "ab" + "y" = "xaby". Every new token is recorded on the
// engine after the prompt.
TEST(GenerationLoop, DefaultOptionsTakeTheGreedyFastPathAndDecodeOnce) {
  FakeEngine engine(scripted_model(11, 3, {5, 7, 6}), kPrompt);
  GenerateOptions o;
  o.max_new_tokens = 3;
  Outcome run = generate(engine, o, std::nullopt, /*stream=*/false);
  ASSERT_TRUE(run.output.has_value()) << run.output.error().to_string();
  EXPECT_EQ(run.output->tokens, (std::vector<TokenId>{5, 7, 6}));
  EXPECT_EQ(run.output->text, "xaby");
  EXPECT_EQ(run.output->finish_reason, FinishReason::max_new_tokens());
  EXPECT_FALSE(run.output->logprobs.has_value());
  EXPECT_EQ(engine.argmax_calls, 3u);
  EXPECT_EQ(engine.logits_calls, 0u);
  EXPECT_EQ(engine.recorded, 3u);
  EXPECT_EQ(run.decodes, 1u);  // only the final text
  EXPECT_EQ(engine.token_history(), (std::vector<TokenId>{5, 6, 9, 5, 7, 6}));
}

// Each case has a budget of 4. A chunk's text is its token's piece, except the end token, which
// has empty text. Only the last chunk may carry a finish reason, and a run that ends on its budget
// leaves it empty.
TEST(GenerationLoop, FinishReasonsAndChunks) {
  struct Case {
    const char* what;
    std::vector<TokenId> script;
    std::function<void(GenerateOptions&)> set;
    FinishReason finish;
    std::vector<TokenId> tokens;
    std::string text;
    std::optional<FinishReason> last_chunk_finish;
  } cases[] = {
      {"end-of-sequence", {5, kEos, 6}, [](auto&) {}, FinishReason::eos_token(), {5, kEos}, "x",
       FinishReason::eos_token()},
      {"end-of-sequence ignored when stop_on_eos is clear", {5, kEos, 6}, [](auto& o) { o.stop_on_eos = false; },
       FinishReason::max_new_tokens(), {5, kEos, 6, 6}, "xyy", std::nullopt},
      {"second of two stop conditions", {5, 7, 6}, [](auto& o) { o.stop = {StopText{"zz"}, StopText{"ab"}}; },
       FinishReason::stop_condition(1), {5, 7}, "xab", FinishReason::stop_condition(1)},
      {"token stop condition", {5, 9, 6}, [](auto& o) { o.stop = {StopTokens{{5, 9}}}; },
       FinishReason::stop_condition(0), {5, 9}, "xz", FinishReason::stop_condition(0)},
      {"stop text inside a piece does not match", {7, 5, 6}, [](auto& o) { o.stop = {StopText{"a"}}; },
       FinishReason::max_new_tokens(), {7, 5, 6, 6}, "abxyy", std::nullopt},
      {"end-of-sequence wins over a matching stop", {5, kEos}, [](auto& o) { o.stop = {StopTokens{{kEos}}}; },
       FinishReason::eos_token(), {5, kEos}, "x", FinishReason::eos_token()},
      {"budget: the last chunk carries nothing", {5, 5, 5, 5}, [](auto&) {}, FinishReason::max_new_tokens(),
       {5, 5, 5, 5}, "xxxx", std::nullopt},
  };
  for (const auto& c : cases) {
    // The fourth scripted_model argument is the token the model keeps preferring once the script
    // runs out. That is why the stop_on_eos case ends 6, 6.
    FakeEngine engine(scripted_model(11, 3, c.script, 6), kPrompt);
    GenerateOptions o;
    o.max_new_tokens = 4;
    c.set(o);
    Outcome run = generate(engine, o);
    ASSERT_TRUE(run.output.has_value()) << c.what << ": " << run.output.error().to_string();
    EXPECT_EQ(run.output->finish_reason, c.finish) << c.what;
    EXPECT_EQ(run.output->tokens, c.tokens) << c.what;
    EXPECT_EQ(run.output->text, c.text) << c.what;
    ASSERT_EQ(run.chunks.size(), c.tokens.size()) << c.what;
    for (size_t i = 0; i < c.tokens.size(); ++i) {
      EXPECT_EQ(run.chunks[i].token, c.tokens[i]) << c.what;
      EXPECT_EQ(run.chunks[i].text, c.tokens[i] == kEos ? "" : kPieces[c.tokens[i]]) << c.what;
      if (i + 1 < c.tokens.size()) {
        EXPECT_FALSE(run.chunks[i].finish.has_value()) << c.what;
      }
    }
    EXPECT_EQ(run.chunks.back().finish, c.last_chunk_finish) << c.what;
  }
}

// The limit counts the prompt too. With a 3-token prompt, limits of 3 or 1 allow no new token, and
// 5 allows two. In every case the run finishes with context_limit rather than an error. Requested
// logprobs are present but empty when nothing is generated.
TEST(GenerationLoop, ContextLimit) {
  struct Case {
    const char* what;
    size_t limit;
    bool json;
    bool logprobs;
    const char* error;  // "" = finishes
    size_t tokens;
  } cases[] = {
      {"limit at the prompt length", 3, false, true, "", 0},
      {"limit below the prompt length", 1, false, false, "", 0},
      {"JSON mode at the limit with nothing written", 3, true, false, "", 0},
      {"two tokens of room", 5, false, false, "", 2},
  };
  for (const auto& c : cases) {
    FakeEngine engine(scripted_model(11, 3, {5, 6}), kPrompt);
    GenerateOptions o;
    if (c.json) o.constraint = ConstraintSpec::json();
    if (c.logprobs) o.logprobs = 2;
    Outcome run = generate(engine, o, c.limit);
    // An empty error string means the case expects a finish, so only a non-empty one takes the
    // failure branch.
    if (*c.error) {
      ASSERT_FALSE(run.output.has_value()) << c.what;
      EXPECT_EQ(run.output.error().to_string(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(run.output.has_value()) << c.what << ": " << run.output.error().to_string();
    EXPECT_EQ(run.output->finish_reason, FinishReason::context_limit()) << c.what;
    EXPECT_EQ(run.output->tokens.size(), c.tokens) << c.what;
    EXPECT_EQ(run.output->logprobs.has_value(), c.logprobs) << c.what;
    if (c.logprobs) {
      EXPECT_TRUE(run.output->logprobs->empty()) << c.what;
    }
  }
}

// The script spells {, "a", :, {, }, }, then x. The stop text "}" ends the run at the outer brace,
// so the full object is the output and is reported as condition 0.
TEST(GenerationLoop, JsonModeEndsWithTheObject) {
  // The model wants {"a":{}} and then more text; a "}" stop condition must
  // not fire on the inner brace.
  FakeEngine engine(scripted_model(11, 3, {1, 3, 4, 1, 2, 2, 5}, 5), kPrompt);
  GenerateOptions o;
  o.constraint = ConstraintSpec::json();
  o.stop = {StopText{"}"}};
  Outcome run = generate(engine, o);
  ASSERT_TRUE(run.output.has_value()) << run.output.error().to_string();
  EXPECT_EQ(run.output->text, "{\"a\":{}}");
  EXPECT_EQ(run.output->finish_reason, FinishReason::stop_condition(0));
  // Any processor chain sends steps down the host path, so the greedy argmax is never used.
  EXPECT_EQ(engine.argmax_calls, 0u);  // a chain means the host path

  struct Case {
    const char* what;
    std::vector<TokenId> wanted;  // the model's preferred tokens, in order
    size_t budget;
    std::string text;
    FinishReason finish;
  };
  const Case cases[] = {
      // Without a stop string the object's last brace ends the generation:
      // the model never gets to add whitespace or anything else.
      {"ends with the object", {1, 3, 4, 1, 2, 2, 8, 10, 8}, 20, "{\"a\":{}}", FinishReason::value_complete()},
      {"whitespace inside is JSON's own", {8, 1, 10, 3, 4, 8, 1, 2, 2}, 20, " {\n\"a\": {}}",
       FinishReason::value_complete()},
      // Out of budget before the object closes: the partial text, ended by
      // the budget, never an invented answer.
      {"out of budget", {1, 3, 4, 1, 2, 2}, 4, "{\"a\":{", FinishReason::max_new_tokens()},
      // The model wants "x" forever, which JSON mode never allows; among the
      // equal others the lowest allowed id wins, which opens and closes an
      // object, and that ends it.
      {"constraint forces an object", {}, 5, "{}", FinishReason::value_complete()},
  };
  // Without the stop text, completing the value is what ends these runs. The same options are
  // reused, with only the budget changed per case.
  o.stop.clear();
  for (const Case& c : cases) {
    FakeEngine e(scripted_model(11, 3, c.wanted, 5), kPrompt);
    o.max_new_tokens = c.budget;
    Outcome r = generate(e, o);
    ASSERT_TRUE(r.output.has_value()) << c.what << ": " << r.output.error().to_string();
    EXPECT_EQ(r.output->text, c.text) << c.what;
    EXPECT_EQ(r.output->finish_reason, c.finish) << c.what;
    ASSERT_FALSE(r.chunks.empty()) << c.what;
    EXPECT_EQ(r.chunks.back().finish, c.finish == FinishReason::max_new_tokens() ? std::nullopt
                                                                                   : std::optional<FinishReason>(c.finish))
        << c.what;
  }
}

// The callback's error is returned unchanged and no further chunk is produced. In the second case
// the failure on token 7's chunk wins over the "ab" stop that token also completes.
TEST(GenerationLoop, CallbackErrorsEndTheGeneration) {
  struct Case {
    const char* what;
    size_t fail_at;  // chunk index
    std::vector<StopCondition> stop;
  } cases[] = {
      {"third chunk", 2, {}},
      {"on a token that also matched a stop", 1, {StopText{"ab"}}},
  };
  for (const auto& c : cases) {
    FakeEngine engine(scripted_model(11, 3, {5, 7, 6, 6}), kPrompt);
    GenerateOptions o;
    o.stop = c.stop;
    size_t seen = 0;
    Outcome run = generate(engine, o, std::nullopt, true, [&](const TokenChunk&) -> base::Result<void> {
      // Chunk indexes start at 0, so fail_at 2 fails on the third chunk.
      if (seen++ == c.fail_at) return base::fail("stream receiver closed");
      return {};
    });
    ASSERT_FALSE(run.output.has_value()) << c.what;
    EXPECT_EQ(run.output.error().to_string(), "stream receiver closed") << c.what;
    EXPECT_EQ(run.chunks.size(), c.fail_at + 1) << c.what;
  }
}

TEST(GenerationLoop, DecodingAndStepErrors) {
  {
    // The third argument lists ids the tokenizer refuses to decode.
    FakeTokenizer failing(kPieces, {kEos}, {7});
    FakeEngine engine(scripted_model(11, 3, {5, 7}), kPrompt);
    Outcome run = generate(engine, GenerateOptions{}, std::nullopt, true, nullptr, failing);
    ASSERT_FALSE(run.output.has_value());
    // With streaming, each token is decoded as it arrives, so the error names the token.
    EXPECT_EQ(run.output.error().to_string(), "Failed to detokenize token 7: Tokenizer error: cannot decode id 7");
  }
  {
    // Without a callback or processors only the final decode sees the id.
    FakeTokenizer failing(kPieces, {kEos}, {7});
    FakeEngine engine(scripted_model(11, 3, {5, 7}), kPrompt);
    GenerateOptions o;
    o.max_new_tokens = 2;
    Outcome run = generate(engine, o, std::nullopt, false, nullptr, failing);
    ASSERT_FALSE(run.output.has_value());
    EXPECT_EQ(run.output.error().to_string(),
              "Failed to detokenize generated tokens: Tokenizer error: cannot decode id 7");
  }
  {
    FakeEngine engine(scripted_model(11, 3, {5}), kPrompt);
    // A greedy runner that yields no token is an error, not an end of generation.
    engine.greedy_returns_nothing = true;
    Outcome run = generate(engine, GenerateOptions{});
    ASSERT_FALSE(run.output.has_value());
    EXPECT_EQ(run.output.error().to_string(), "greedy fast path unexpectedly returned no token");
  }
  {
    FakeEngine engine(scripted_model(11, 3, {5}), kPrompt);
    engine.greedy_runner = false;
    // On the host path a logits failure is passed through with its own message.
    engine.logits_error = "decode session produced no logits";
    Outcome run = generate(engine, GenerateOptions{});
    ASSERT_FALSE(run.output.has_value());
    EXPECT_EQ(run.output.error().to_string(), "decode session produced no logits");
  }
}

// stop_on_eos is off, so every run produces exactly 12 tokens and the call counts below are fixed.
GenerateOptions sampling(uint64_t seed) {
  GenerateOptions o;
  o.greedy = false;
  o.temperature = 0.7f;
  o.seed = seed;
  o.max_new_tokens = 12;
  o.stop_on_eos = false;
  return o;
}

// Where a token was sampled must not change which token it is: the host path
// reuses the draw made for the device.
TEST(GenerationLoop, DeviceSamplingAndItsHostFallbackDrawAlike) {
  FakeEngine host_only(testing::mixing_model(11), kPrompt);
  host_only.greedy_runner = false;
  // The host-only reference reads logits on each of the 12 steps and never touches the device.
  Outcome reference = generate(host_only, sampling(99));
  ASSERT_TRUE(reference.output.has_value());
  EXPECT_EQ(host_only.logits_calls, 12u);
  EXPECT_TRUE(host_only.device_params.empty());

  struct Case {
    const char* what;
    std::deque<FakeEngine::Device> script;
    size_t device_calls, logits_calls;
  } cases[] = {
      {"all on the device", {}, 12, 0},
      {"device declines the first step", {FakeEngine::Device::Decline}, 12, 1},
      {"device fails on the first token: host for good", {FakeEngine::Device::Fail}, 1, 12},
      {"device fails later", {FakeEngine::Device::Sample, FakeEngine::Device::Sample, FakeEngine::Device::Fail}, 3, 10},
  };
  for (const auto& c : cases) {
    FakeEngine engine(testing::mixing_model(11), kPrompt);
    engine.greedy_runner = false;
    engine.sampling_runner = true;
    engine.device_script = c.script;
    Outcome run = generate(engine, sampling(99));
    ASSERT_TRUE(run.output.has_value()) << c.what;
    EXPECT_EQ(run.output->tokens, reference.output->tokens) << c.what;
    EXPECT_EQ(engine.device_params.size(), c.device_calls) << c.what;
    EXPECT_EQ(engine.logits_calls, c.logits_calls) << c.what;
    // The device is reported off exactly when it was asked fewer than 12 times, that is after a
    // failure.
    EXPECT_EQ(engine.device_sampling_off(), c.device_calls < 12) << c.what;
    // The parameters the device got: the options' values and the stream's draws.
    auto rng = base::ChaCha12Rng::seed_from_u64(99);
    // Each device call takes the next uniform draw from a stream seeded like the run's. Since the
    // tokens match the reference, the host redo of a failed step uses that same draw.
    for (const auto& p : engine.device_params) {
      EXPECT_EQ(p.uniform, draw_uniform(rng)) << c.what;
      EXPECT_EQ(p.temperature, 0.7f);
      EXPECT_FALSE(p.greedy);
    }
  }
}

// Greedy, including temperature 0, uses the engine's argmax only when the runner supports it and
// no logprobs or processor is in play. Sampling goes to the device only with device stages such as
// top_p and without a penalty or logprobs. Every other case reads logits on the host.
TEST(GenerationLoop, PathChoice) {
  struct Case {
    const char* what;
    std::function<void(GenerateOptions&)> set;
    bool greedy_runner, sampling_runner;
    size_t argmax_calls, device_calls, logits_calls;
  } cases[] = {
      {"greedy, fast runner", [](auto&) {}, true, true, 3, 0, 0},
      {"greedy, runner without greedy selection", [](auto&) {}, false, true, 0, 0, 3},
      {"temperature 0 counts as greedy", [](auto& o) { o.greedy = false, o.temperature = 0.0f; }, true, true, 3, 0, 0},
      {"greedy with logprobs goes to the host", [](auto& o) { o.logprobs = 1; }, true, true, 0, 0, 3},
      {"greedy with a processor goes to the host", [](auto& o) { o.top_k = 3; }, true, true, 0, 0, 3},
      {"sampling with device stages", [](auto& o) { o.greedy = false, o.top_p = 0.9f; }, true, true, 0, 3, 0},
      {"sampling with a penalty stays on the host",
       [](auto& o) { o.greedy = false, o.repetition_penalty = 1.3f; }, true, true, 0, 0, 3},
      {"sampling with logprobs stays on the host", [](auto& o) { o.greedy = false, o.logprobs = 0; }, true, true, 0,
       0, 3},
      {"sampling without a device", [](auto& o) { o.greedy = false; }, true, false, 0, 0, 3},
  };
  for (const auto& c : cases) {
    FakeEngine engine(testing::mixing_model(11), kPrompt);
    engine.greedy_runner = c.greedy_runner;
    engine.sampling_runner = c.sampling_runner;
    GenerateOptions o;
    o.max_new_tokens = 3;
    o.stop_on_eos = false;
    c.set(o);
    Outcome run = generate(engine, o);
    ASSERT_TRUE(run.output.has_value()) << c.what;
    EXPECT_EQ(engine.argmax_calls, c.argmax_calls) << c.what;
    EXPECT_EQ(engine.device_params.size(), c.device_calls) << c.what;
    EXPECT_EQ(engine.logits_calls, c.logits_calls) << c.what;
    // logprobs = 0 still counts here, so that case also checks one entry per token, each naming
    // its token.
    if (o.logprobs) {
      ASSERT_TRUE(run.output->logprobs.has_value()) << c.what;
      ASSERT_EQ(run.output->logprobs->size(), 3u) << c.what;
      for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*run.output->logprobs)[i].token, run.output->tokens[i]) << c.what;
    }
  }
}

// Host-only sampling: one seed repeats its tokens, and seeds 5 and 6 give different sequences.
TEST(GenerationLoop, SeededSamplingIsReproducibleAndSeedsDiffer) {
  auto tokens = [](uint64_t seed) {
    FakeEngine engine(testing::mixing_model(11), kPrompt);
    engine.greedy_runner = false;
    Outcome run = generate(engine, sampling(seed));
    EXPECT_TRUE(run.output.has_value());
    return run.output ? run.output->tokens : std::vector<TokenId>{};
  };
  EXPECT_EQ(tokens(5), tokens(5));
  EXPECT_NE(tokens(5), tokens(6));
}

// A processor that records the contexts it is shown.
class Recorder final : public LogitsProcessor {
 public:
  struct Seen {
    std::vector<TokenId> context, generated;
    std::string text;
    size_t committed;
  };
  // process sees the context before a token is chosen. should_stop sees it after the commit, and
  // because it is const, commits is mutable.
  void process(std::span<float>, const ProcessingContext& c) override { steps.push_back(copy(c)); }
  std::string_view name() const override { return "recorder"; }
  std::optional<size_t> should_stop(const ProcessingContext& c) const override {
    commits.push_back(copy(c));
    return std::nullopt;
  }
  static Seen copy(const ProcessingContext& c) {
    return {{c.context_tokens.begin(), c.context_tokens.end()}, {c.generated.begin(), c.generated.end()},
            std::string(c.text), c.committed_tokens};
  }
  std::vector<Seen> steps;
  mutable std::vector<Seen> commits;
};

// The chain holds only the Recorder and no end token is set, so the run takes both budgeted steps.
// At the first commit the new token is already in context, generated and text, but committed is
// still 0. The committed count reaches 1 only by the next step.
TEST(GenerationLoop, ProcessingContextsAtStepAndCommit) {
  FakeEngine engine(scripted_model(11, 3, {5, 7}), kPrompt);
  FakeTokenizer tok(kPieces, {kEos});
  GenerateOptions o;
  o.max_new_tokens = 2;
  ProcessorChain chain;
  chain.push_back(std::make_unique<Recorder>());
  auto* rec = static_cast<Recorder*>(chain.back().get());
  GenerationState state(base::ChaCha12Rng::seed_from_u64(1), 0, false);
  auto out = run_generation_loop(engine, state, o, chain, tok, std::nullopt, nullptr);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(rec->steps.size(), 2u);
  ASSERT_EQ(rec->commits.size(), 2u);
  EXPECT_EQ(rec->steps[0].context, kPrompt);
  EXPECT_TRUE(rec->steps[0].generated.empty());
  EXPECT_EQ(rec->steps[0].text, "");
  EXPECT_EQ(rec->steps[0].committed, 0u);
  EXPECT_EQ(rec->commits[0].context, (std::vector<TokenId>{5, 6, 9, 5}));
  EXPECT_EQ(rec->commits[0].generated, (std::vector<TokenId>{5}));
  EXPECT_EQ(rec->commits[0].text, "x");
  EXPECT_EQ(rec->commits[0].committed, 0u);
  EXPECT_EQ(rec->steps[1].generated, (std::vector<TokenId>{5}));
  EXPECT_EQ(rec->steps[1].committed, 1u);
  EXPECT_EQ(rec->commits[1].text, "xab");
  EXPECT_EQ(state.committed_tokens, 2u);
}

// With a stop string and no greedy runner, each step nests its logits, sampling and commit spans.
// The detokenize span sits under commit_selected, one indent per level.
TEST(GenerationLoop, SpansNestInsideEachStep) {
  FakeEngine engine(scripted_model(11, 3, {5}), kPrompt);
  engine.trace = true;
  engine.greedy_runner = false;
  GenerateOptions o;
  o.max_new_tokens = 1;
  o.stop = {StopText{"q"}};
  Outcome run = generate(engine, o);
  ASSERT_TRUE(run.output.has_value());
  std::vector<std::string> want = {"loop.step", "  loop.next_logits", "  loop.sampling", "  loop.commit_token",
                                   "  loop.commit_selected", "    loop.detokenize"};
  EXPECT_EQ(engine.recorded_spans.events, want);
}

// A pipeline decoder over a toy model, counting its steps.
class FakePipeline final : public PipelineStepper {
 public:
  FakePipeline(testing::Model model, std::vector<TokenId> tokens) : model_(std::move(model)), tokens_(std::move(tokens)) {}
  const std::vector<TokenId>& tokens() const override { return tokens_; }
  // Every decode step runs the model over the whole history, prompt included.
  base::Result<std::vector<float>> decode_step() override { return model_(tokens_); }
  // Each committed token is appended and counted, so steps ends up equal to the number of
  // generated tokens.
  void commit_token(TokenId t) override {
    tokens_.push_back(t);
    ++steps;
  }
  size_t steps = 0;

 private:
  testing::Model model_;
  std::vector<TokenId> tokens_;
};

// With no limit, the end token finishes the run and is kept among the 3 tokens. A limit of 4 over
// the 3-token prompt allows one token. One logprob entry comes per token, and every token, the end
// token included, is committed.
TEST(PipelineGenerationLoop, HostPathContextLimitAndOutput) {
  FakeTokenizer tok(kPieces, {kEos});
  struct Case {
    std::optional<size_t> limit;
    FinishReason finish;
    std::vector<TokenId> tokens;
  } cases[] = {
      {std::nullopt, FinishReason::eos_token(), {5, 7, kEos}},
      {4, FinishReason::context_limit(), {5}},
  };
  for (const auto& c : cases) {
    FakePipeline decoder(scripted_model(11, 3, {5, 7, kEos}), kPrompt);
    GenerateOptions o;
    o.eos_token_id = kEos;
    o.logprobs = 1;
    auto chain = build_logits_processors(o, &tok);
    ASSERT_TRUE(chain.has_value());
    GenerationState state(base::ChaCha12Rng::seed_from_u64(1), 0, true);
    auto out = run_pipeline_generation_loop(decoder, state, o, *chain, tok, c.limit, nullptr);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->finish_reason, c.finish);
    EXPECT_EQ(out->tokens, c.tokens);
    EXPECT_EQ(out->reused_prefix_tokens, 0u);
    EXPECT_EQ(out->logprobs->size(), c.tokens.size());
    EXPECT_EQ(decoder.steps, c.tokens.size());
  }
}

}  // namespace
}  // namespace sabrel::engine
