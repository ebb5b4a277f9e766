// The speculative driver over the fixture decoders of every KV plan (decode
// session, static cache, shared buffer, sliding window without a runner):
// greedy output equal to the plain loop token for token, acceptance, limits,
// and the driver's own errors.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sabrel-engine/generation/loop.h"
#include "sabrel-engine/kv/bridge_paged.h"
#include "sabrel-engine/logits/chain.h"
#include "sabrel-engine/speculative/draft_model.h"
#include "sabrel-engine/speculative/driver.h"
#include "sabrel-engine/speculative/prompt_lookup.h"
#include "sabrel-engine/tests/decode_fixtures.h"
#include "sabrel-engine/tests/fake_tokenizer.h"

namespace sabrel::engine {
namespace {

using testing::FakeTokenizer;
using testing::fixture;
using testing::ok;

// Token texts "<0>" to "<n-1>" for the fake tokenizer, so every id decodes to a distinct piece.
std::vector<std::string> pieces(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back("<" + std::to_string(i) + ">");
  return out;
}

// Without a present-KV layout the cache takes the default shape. With one, it uses the layout's
// page size and per-layer shapes in F32.
kv::PagedKvCache cache_for(const std::optional<PresentKvLayout>& layout) {
  if (!layout) return kv::PagedKvCache(16, 256);
  return ok(kv::PagedKvCache::with_layer_configs(layout->page_size, kv::KvCacheDtype::F32, layout->layer_shapes(), 256));
}

// One decoder with what the engine would lend the driver, and one session on it.
struct Rig {
  std::shared_ptr<const ort::OnnxSession> session;
  DecoderKvPlan plan;
  std::optional<PresentKvLayout> layout;
  kv::PagedKvCache cache;
  // The scheduler, tokenizer and default mode are lent to every SpeculativeEngine the rig builds.
  scheduler::RequestScheduler scheduler{scheduler::SchedulerSettings{}, nullptr};
  FakeTokenizer tokenizer{pieces(64)};
  SpeculationMode default_mode = speculation::Disabled{};
  // The counters are reset at the start of each run, so after generate they describe that run
  // alone.
  SpeculationCounters counters;
  std::optional<DraftModelState> draft;

  explicit Rig(const std::string& file, DecoderKvPlan kv_plan = PastPresentPlan{})
      : session(fixture(file)),
        plan(std::move(kv_plan)),
        layout(ok(PresentKvLayout::analyze(*session, 4, kv::KvCacheDtype::F32))),
        cache(cache_for(layout)) {}

  // The draft gets its own plan chosen from its own session, plus its own layout and its own
  // cache, all separate from the target's.
  void add_draft(const std::string& file) {
    auto s = fixture(file);
    auto draft_plan = ok(choose_decode_plan(*s, {}));
    auto draft_layout = ok(PresentKvLayout::analyze(*s, 4, kv::KvCacheDtype::F32));
    auto draft_cache = cache_for(draft_layout);
    draft.emplace(DraftModelState{s, std::move(draft_plan), std::move(draft_layout), std::move(draft_cache)});
  }

  // Opens a fresh record for each generation. The draft sequence is opened only when a draft is
  // loaded and with_draft is true, so open(false) leaves record.draft empty.
  EngineSession open(bool with_draft = true) {
    EngineSession record;
    record.state = ok(DecodeState::with_plan(plan, *session, nullptr, nullptr, DecodeState::kNoBudget));
    if (draft && with_draft) record.draft = ok(open_draft_sequence(*draft, DecodeState::kNoBudget));
    return record;
  }

  base::Result<GenerationOutput> run(EngineSession& record, kv::SequenceId id, const std::vector<TokenId>& prompt,
                                     const GenerateOptions& options, const TokenCallback& callback = {}) {
    // The prompt is appended to whatever the record already holds.
    record.tokens.insert(record.tokens.end(), prompt.begin(), prompt.end());
    auto processors = ok(build_logits_processors(options, &tokenizer));
    // Seed 7 fixes sampling, and log-probabilities are collected only when the options ask for
    // them.
    GenerationState state(base::ChaCha12Rng::seed_from_u64(7), 0, options.logprobs.has_value());
    // The engine holds the counters by address, so resetting them on the next line still reaches
    // the engine's view.
    SpeculativeEngine engine{*session, layout ? &*layout : nullptr, cache, scheduler, tokenizer, default_mode, 3,
                             draft ? &*draft : nullptr, nullptr, &counters};
    counters = {};
    return run_speculative(engine, id, record, options, processors, options.max_context, state, callback);
  }

  // Each call uses its own sequence and frees both it and the draft sequence afterwards, failing
  // the test if either free fails. The result is returned even when it is an error.
  base::Result<GenerationOutput> generate(const std::vector<TokenId>& prompt, const GenerateOptions& options) {
    EngineSession record = open();
    const kv::SequenceId id = cache.create_sequence();
    auto out = run(record, id, prompt, options);
    EXPECT_TRUE(cache.free_sequence(id));
    if (draft && record.draft) {
      EXPECT_TRUE(close_draft_sequence(*draft, *record.draft));
    }
    return out;
  }
};

// Default options select greedily; only the token budget and the speculation mode are set.
GenerateOptions greedy(size_t max_new, SpeculationMode mode) {
  GenerateOptions o;
  o.max_new_tokens = max_new;
  o.speculation = std::move(mode);
  return o;
}

// Worked case: in {7, 8, 8, 8} with ngram 2, the key is 8 8 at positions 2 and 3. The earlier
// window at positions 1 and 2 also reads 8 8 and is followed only by the 8 at position 3, giving
// {8}. In {9, 1, 9} with ngram 1, the key 9 occurred at 0 and is followed by 1 and 9.
TEST(PromptLookup, ProposesWhatFollowedTheMostRecentEarlierKey) {
  struct Case {
    std::vector<TokenId> context;
    uint64_t ngram, max_tokens;
    size_t budget;
    std::vector<TokenId> want;
  } cases[] = {
      {{1, 2, 3, 1, 2}, 2, 10, 10, {3, 1, 2}},       // windows "3 1", "2 3", then "1 2" matches
      {{1, 2, 3, 1, 2}, 2, 2, 10, {3, 1}},           // capped by max_tokens
      {{1, 2, 3, 1, 2}, 2, 10, 1, {3}},              // capped by the round's budget
      {{7, 8, 8, 8}, 2, 5, 5, {8}},                  // the first window overlaps the key
      {{4, 5}, 2, 5, 5, {}},                         // no earlier window
      {{4}, 1, 5, 5, {}},
      {{}, 1, 5, 5, {}},
      {{1, 2, 5, 5, 5, 1, 2, 7, 1, 2}, 2, 10, 10, {7, 1, 2}},  // the more recent of two wins
      {{1, 2, 3, 4}, 1, 10, 10, {}},                 // the key never occurred before
      {{9, 1, 9}, 1, 10, 10, {1, 9}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(propose_prompt_lookup(c.ngram, c.max_tokens, c.context, c.budget), c.want)
        << ::testing::PrintToString(c.context) << " ngram " << c.ngram;
}

// Greedy verification keeps only the target's choices. Every mode, including the separate draft
// decoder, must therefore reproduce the plain greedy tokens and finish on the budget.
TEST(SpeculativeDriver, GreedyOutputEqualsThePlainLoopOnEveryKvPlan) {
  struct Plan {
    const char* file;
    DecoderKvPlan plan;
  } plans[] = {
      {"decoder_small.onnx", PastPresentPlan{}},
      {"decoder_small_static.onnx", StaticCachePlan{64}},
      {"decoder_small_shared.onnx", PastPresentPlan{256, std::nullopt, std::nullopt, true}},
  };
  const SpeculationMode modes[] = {speculation::PromptLookup{1, 4}, speculation::PromptLookup{2, 2},
                                   speculation::PromptLookup{1, 1}, speculation::DraftModel{}};
  for (const Plan& p : plans) {
    Rig rig(p.file, p.plan);
    rig.add_draft("decoder_small_f16kv.onnx");
    for (const SpeculationMode& mode : modes) {
      for (const testing::GreedyCase& c : testing::small_decoder_cases()) {
        auto out = rig.generate(c.prompt, greedy(c.greedy.size(), mode));
        ASSERT_TRUE(out) << p.file << ": " << out.error().to_string();
        // mode.index() identifies the variant alternative in a failure message.
        EXPECT_EQ(out->tokens, c.greedy) << p.file << " mode " << mode.index();
        EXPECT_EQ(out->finish_reason, FinishReason::max_new_tokens());
      }
    }
  }
}

TEST(SpeculativeDriver, SlidingWindowWithoutRunnerRewindsTheHostKv) {
  const testing::GreedyCase& c = testing::window_case();
  Rig rig("decoder_window.onnx", PastPresentPlan{std::nullopt, 4, std::nullopt, false});
  for (SpeculationMode mode : {SpeculationMode(speculation::PromptLookup{1, 3}), SpeculationMode(speculation::PromptLookup{2, 5})}) {
    // Both lookup settings must match the reference even though drafts are undone on the host-side
    // KV.
    auto out = rig.generate(c.prompt, greedy(c.greedy.size(), mode));
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->tokens, c.greedy);
  }
}

// A draft identical to the target proposes exactly the target's greedy tokens, so no proposal is
// rejected.
TEST(SpeculativeDriver, DraftModelOfTheSameWeightsHasEveryDraftAccepted) {
  Rig rig("decoder_small.onnx");
  rig.add_draft("decoder_small.onnx");
  const testing::GreedyCase& c = testing::small_decoder_cases()[0];
  GenerateOptions options = greedy(c.greedy.size(), speculation::DraftModel{});
  options.num_speculative_tokens = 4;
  auto out = rig.generate(c.prompt, options);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->tokens, c.greedy);
  // 16 tokens in rounds of 4 drafts plus a bonus: 5, 5, 5, then 1 draft for the last token.
  EXPECT_EQ(rig.counters.rounds, 4u);
  EXPECT_EQ(rig.counters.accepted, rig.counters.proposed);
  // 4 + 4 + 4 + 1 = 13 proposals over the four rounds.
  EXPECT_EQ(rig.counters.proposed, 13u);
}

TEST(SpeculativeDriver, ProcessorsLogprobsAndStopsBehaveAsInThePlainLoop) {
  // Penalties change the target's choices; log-probabilities describe each
  // processed row; a stop sequence inside an accepted run ends it there.
  Rig rig("decoder_small.onnx");
  rig.add_draft("decoder_small_f16kv.onnx");
  const testing::GreedyCase& c = testing::small_decoder_cases()[2];
  for (SpeculationMode mode : {SpeculationMode(speculation::PromptLookup{1, 3}), SpeculationMode(speculation::DraftModel{})}) {
    GenerateOptions options = greedy(14, mode);
    options.repetition_penalty = 1.4f;
    options.frequency_penalty = 0.3f;
    options.logprobs = 3;
    GenerateOptions plain = options;
    plain.speculation = speculation::Disabled{};

    // The record also opens a draft half, but the plain loop below feeds only the target through
    // record.state.
    EngineSession record = rig.open();
    auto processors = ok(build_logits_processors(plain, &rig.tokenizer));
    // Uses the same seed as the speculative run, with logprobs on, so both runs see identical
    // processor inputs.
    GenerationState state(base::ChaCha12Rng::seed_from_u64(7), 0, true);
    // The plain loop's reference, through the same decoder state entry points.
    struct Context final : EngineContext {
      Rig& r;
      EngineSession& s;
      kv::SequenceId id;
      Context(Rig& rig, EngineSession& session, kv::SequenceId sequence) : r(rig), s(session), id(sequence) {}
      std::vector<TokenId>& token_history() override { return s.tokens; }
      bool device_sampling_off() const override { return true; }
      void set_device_sampling_off() override {}
      bool runner_selects_greedily() const override { return false; }
      bool runner_samples_on_device() const override { return false; }
      base::Result<std::optional<TokenId>> argmax_step() override { return std::optional<TokenId>(); }
      base::Result<std::optional<TokenId>> sample_step(const DeviceSamplingParams&) override {
        return std::optional<TokenId>();
      }
      base::Result<std::vector<float>> next_logits() override {
        // record.cursor is passed as the fed count for the plain sequence.
        return s.state.next_logits(*r.session, r.layout ? &*r.layout : nullptr, r.cache, id, s.tokens, s.cursor);
      }
      void record_token() override {}
    };
    const kv::SequenceId plain_id = rig.cache.create_sequence();
    // Assigns the prompt rather than appending it; the speculative pass below uses its own new
    // record.
    record.tokens = c.prompt;
    Context context(rig, record, plain_id);
    auto want = ok(run_generation_loop(context, state, plain, processors, rig.tokenizer, std::nullopt, {}));
    ASSERT_TRUE(rig.cache.free_sequence(plain_id));

    auto got = rig.generate(c.prompt, options);
    ASSERT_TRUE(got) << got.error().to_string();
    // With penalties active, speculation must still choose the same tokens as the plain loop.
    EXPECT_EQ(got->tokens, want.tokens) << mode.index();
    // A verification row comes from a run over several positions, so its
    // values may differ from a single-position step in the last bits.
    ASSERT_TRUE(got->logprobs && want.logprobs);
    ASSERT_EQ(got->logprobs->size(), want.logprobs->size());
    for (size_t i = 0; i < want.logprobs->size(); ++i) {
      const TokenLogprobs& a = (*got->logprobs)[i];
      const TokenLogprobs& b = (*want.logprobs)[i];
      EXPECT_EQ(a.token, b.token);
      EXPECT_NEAR(a.logprob, b.logprob, 1e-4);
      ASSERT_EQ(a.alternatives.size(), b.alternatives.size());
      for (size_t j = 0; j < a.alternatives.size(); ++j) {
        EXPECT_EQ(a.alternatives[j].first, b.alternatives[j].first) << i;
        EXPECT_NEAR(a.alternatives[j].second, b.alternatives[j].second, 1e-4) << i;
      }
    }

    // A stop sequence made of the plain output's third and fourth tokens.
    GenerateOptions stopping = options;
    stopping.logprobs.reset();
    // Stopping on the plain output's tokens 2 and 3 must end the run after four tokens, with stop
    // condition 0, the only stop listed.
    stopping.stop.push_back(StopTokens{{want.tokens[2], want.tokens[3]}});
    std::vector<TokenId> streamed;
    EngineSession session = rig.open();
    const kv::SequenceId id = rig.cache.create_sequence();
    // The streamed chunks must equal the final tokens, so nothing after the stop reaches the
    // callback.
    auto stopped = rig.run(session, id, c.prompt, stopping, [&](TokenChunk chunk) -> base::Result<void> {
      streamed.push_back(chunk.token);
      return {};
    });
    ASSERT_TRUE(stopped) << stopped.error().to_string();
    EXPECT_EQ(stopped->finish_reason, FinishReason::stop_condition(0));
    EXPECT_EQ(stopped->tokens, std::vector<TokenId>(want.tokens.begin(), want.tokens.begin() + 4));
    EXPECT_EQ(streamed, stopped->tokens);
    // The session keeps exactly what the client received, and its KV no more.
    EXPECT_EQ(session.tokens.size(), c.prompt.size() + 4);
    // The KV cursor must not run ahead of the kept tokens, so cut-off positions are not left
    // counted in the cache.
    EXPECT_LE(session.cursor, session.tokens.size());
    ASSERT_TRUE(rig.cache.free_sequence(id));
  }
}

TEST(SpeculativeDriver, EndOfSequenceBudgetAndContextLimits) {
  Rig rig("decoder_small.onnx");
  const testing::GreedyCase& c = testing::small_decoder_cases()[0];
  // Prompt lookup with ngram 1 and up to 4 proposed tokens.
  const SpeculationMode lookup = speculation::PromptLookup{1, 4};

  // An end-of-sequence id inside an accepted run ends the generation on it.
  GenerateOptions eos = greedy(16, lookup);
  // The end id is the sixth reference token, but generation ends at its first occurrence, which
  // find locates and which may come earlier.
  eos.eos_token_id = c.greedy[5];
  auto ended = ok(rig.generate(c.prompt, eos));
  const auto first = std::find(c.greedy.begin(), c.greedy.end(), c.greedy[5]);
  EXPECT_EQ(ended.tokens, std::vector<TokenId>(c.greedy.begin(), first + 1));
  EXPECT_EQ(ended.finish_reason, FinishReason::eos_token());

  // The budget is never overshot by a bonus token.
  for (size_t max_new : {1u, 2u, 3u, 7u}) {
    auto out = ok(rig.generate(c.prompt, greedy(max_new, lookup)));
    EXPECT_EQ(out.tokens, std::vector<TokenId>(c.greedy.begin(), c.greedy.begin() + static_cast<ptrdiff_t>(max_new)));
    EXPECT_EQ(out.finish_reason, FinishReason::max_new_tokens());
  }

  // The context limit ends the generation once the context is full.
  GenerateOptions limited = greedy(16, lookup);
  // Leaves room for three new tokens beyond the prompt.
  limited.max_context = c.prompt.size() + 3;
  auto out = ok(rig.generate(c.prompt, limited));
  EXPECT_EQ(out.tokens, std::vector<TokenId>(c.greedy.begin(), c.greedy.begin() + 3));
  EXPECT_EQ(out.finish_reason, FinishReason::context_limit());
}

// Each mode names a proposer the rig has not loaded, or gives invalid prompt-lookup settings, and
// the run fails with the driver's message.
TEST(SpeculativeDriver, ErrorsOfTheDriver) {
  Rig rig("decoder_small.onnx");
  const std::vector<TokenId> prompt = testing::small_decoder_cases()[0].prompt;
  metadata::SharedKvGroup group;
  group.name = "g";
  group.target_layers = {0};
  struct Case {
    SpeculationMode mode;
    std::string error;
  } cases[] = {
      {speculation::DraftModel{}, "speculative decoding requested without a draft model"},
      {speculation::PromptLookup{0, 3}, "ngram must be greater than zero"},
      {speculation::PromptLookup{2, 0}, "max_tokens must be greater than zero"},
      {MtpSpeculation{"h", "o", "e", "l", 8, 8, 2, false}, "MTP speculation requested without a loaded MTP head"},
      {Eagle3ProposerSpec{"h", {"a", "b", "c"}, "e", 8, 8, 2, false},
       "EAGLE-3 speculation requested without a loaded EAGLE-3 head"},
      {SharedKvProposerSpec{"m", "o", "e", {group}, 8, 8, 2},
       "shared-KV proposer speculation requested without a loaded proposer model"},
  };
  for (const Case& c : cases) {
    auto out = rig.generate(prompt, greedy(4, c.mode));
    ASSERT_FALSE(out) << c.error;
    EXPECT_EQ(out.error().to_string(), c.error);
  }

  // A draft model, but a session opened without its draft half.
  rig.add_draft("decoder_small.onnx");
  // open(false) leaves the draft sequence unopened, so the driver finds no draft state.
  EngineSession bare = rig.open(false);
  const kv::SequenceId id = rig.cache.create_sequence();
  auto missing = rig.run(bare, id, prompt, greedy(4, speculation::DraftModel{}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "speculative session missing draft state");

  // The text the processors see of an accepted draft cannot be decoded.
  Rig failing("decoder_small.onnx");
  failing.add_draft("decoder_small.onnx");
  const testing::GreedyCase& c = testing::small_decoder_cases()[0];
  // The fake tokenizer is built to refuse decoding the first reference token.
  failing.tokenizer = FakeTokenizer(pieces(64), {}, {c.greedy[0]});
  GenerateOptions penalized = greedy(8, speculation::DraftModel{});
  // A penalty barely above 1 adds a processor while hardly changing the logits. Decoding the
  // accepted context then fails on the refused id.
  penalized.repetition_penalty = 1.0001f;
  auto undecodable = failing.generate(c.prompt, penalized);
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().message(),
            "Failed to detokenize speculative context: Tokenizer error: cannot decode id " +
                std::to_string(c.greedy[0]));
}

}  // namespace
}  // namespace sabrel::engine
