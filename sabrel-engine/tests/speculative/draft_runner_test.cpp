// The decode runners behind a DecodeState: greedy and logits steps through a
// decode session (zero-copy or shared buffers) or a static cache, cursor
// reconciliation, the context-overflow mapping and draft decoding.
#include "sabrel-engine/speculative/draft_runner.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "sabrel-engine/decode/errors.h"
#include "sabrel-engine/kv/bridge_paged.h"
#include "sabrel-engine/tests/decode_fixtures.h"
#include "sabrel-ort/decode/session.h"
#include "sabrel-ort/decode/static.h"

namespace sabrel::engine {
namespace {

using namespace testing;

// A fixture decoder file paired with the KV plan its DecodeState is built with.
struct RunnerCase {
  const char* file;
  DecoderKvPlan plan;
};

// One runner of each kind: the past/present decode session, the shared-buffer decoder with its
// plan's last field set, and a static cache of 64.
const RunnerCase kRunners[] = {
    {"decoder_small.onnx", PastPresentPlan{}},
    {"decoder_small_shared.onnx", PastPresentPlan{256, std::nullopt, std::nullopt, true}},
    {"decoder_small_static.onnx", StaticCachePlan{64}},
};

// One greedy token: the runner's own choice when it has one, else the argmax of next_logits.
TokenId greedy_token(const ort::OnnxSession& session, DecodeState& state, kv::PagedKvCache& cache,
                     kv::SequenceId seq, std::vector<TokenId>& history, uint64_t& fed, bool runner_argmax,
                     std::vector<float>* logits_out = nullptr) {
  if (runner_argmax) {
    std::optional<TokenId> token = ok(state.argmax_step(session, nullptr, cache, seq, history, fed));
    // An empty optional means the runner has no argmax of its own, so the code falls through to
    // fetching logits.
    if (token) return *token;
  }
  std::vector<float> logits = ok(state.next_logits(session, nullptr, cache, seq, history, fed));
  if (logits_out) *logits_out = logits;
  return argmax_of(logits);
}

// For every runner and both argmax paths, the decoded tokens must equal the reference
// continuation, including after the runner and the pages are rewound together.
TEST(DecodeRunners, GreedyTokensMatchTheFullRecomputeAndSurviveARewind) {
  for (const RunnerCase& r : kRunners) {
    auto session = fixture(r.file);
    for (bool runner_argmax : {false, true}) {
      for (const GreedyCase& c : small_decoder_cases()) {
        DecodeState state = ok(DecodeState::with_plan(r.plan, *session, nullptr, nullptr, DecodeState::kNoBudget));
        ASSERT_TRUE(state.has_runner()) << r.file;
        kv::PagedKvCache cache(16, 64);
        const kv::SequenceId seq = cache.create_sequence();
        std::vector<TokenId> history = c.prompt;
        uint64_t fed = 0;
        std::vector<float> first_logits;
        for (size_t i = 0; i < 8; ++i) {
          history.push_back(greedy_token(*session, state, cache, seq, history, fed, runner_argmax,
                                         i == 0 ? &first_logits : nullptr));
        }
        // first_logits stays empty on the runner-argmax path, where no logits were fetched.
        if (!first_logits.empty()) {
          for (size_t v = 0; v < first_logits.size(); ++v) {
            // The tolerance scales with the logit: 2e-3 up to magnitude 1, then 2e-3 * |x|. A
            // reference logit of 10, for example, allows 0.02.
            EXPECT_NEAR(first_logits[v], c.last_logits[v], 2e-3f * std::max(1.0f, std::abs(c.last_logits[v])));
          }
        }
        // After the loop, the paged length, the runner's length and fed all agree.
        EXPECT_EQ(cache.table().sequence(seq)->length, fed);
        EXPECT_EQ(state.runner_len(), fed);
        // Rewind the runner and the pages together by three tokens and decode on.
        const uint64_t target = fed - 3;
        // rewind_kv takes both the cache sequence and the state, so the pages and the runner move
        // back as one.
        ok(rewind_kv(*session, nullptr, cache, seq, state, fed, target));
        EXPECT_EQ(state.runner_len(), target);
        // Keeping target + 1 tokens leaves exactly one token beyond the rewound KV, and that token
        // is the next step's input.
        history.resize(target + 1);
        // Decoding continues until the output has as many tokens as the reference continuation.
        while (history.size() < c.prompt.size() + c.greedy.size()) {
          history.push_back(greedy_token(*session, state, cache, seq, history, fed, runner_argmax));
        }
        EXPECT_EQ(std::vector<TokenId>(history.begin() + static_cast<ptrdiff_t>(c.prompt.size()), history.end()),
                  c.greedy)
            << r.file << (runner_argmax ? " (runner argmax)" : " (host argmax)");
      }
    }
  }
}

// run_step(tokens, past) first checks the runner's cursor against the requested past length.
TEST(DecodeRunners, CursorReconciliation) {
  auto session = fixture("decoder_small.onnx");
  DecodeState state = ok(DecodeState::with_plan(PastPresentPlan{}, *session, nullptr, nullptr, 0));
  std::vector<TokenId> twelve(12, 7);
  ok(state.run_step(twelve, 0));
  EXPECT_EQ(state.runner_len(), 12u);
  const std::vector<TokenId> one = {9};
  // A cursor of 12 behind a requested past of 14 is an error, because the runner cannot fill the
  // gap itself.
  EXPECT_EQ(error_text(state.run_step(one, 14)),
            "decode session cursor 12 is behind requested past length 14; replay is required");
  // A runner ahead of the requested past is rewound to it first.
  LogitsRows rows = ok(state.run_step(one, 10));
  // One input token yields one logits row, and the runner goes from 10 to 11.
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_EQ(state.runner_len(), 11u);
  EXPECT_EQ(error_text(state.run_step({}, 11)), "decode session step requires at least one input token");

  // A state created without a plan has no runner, so run_step cannot proceed.
  DecodeState legacy = ok(DecodeState::create(*session, nullptr, nullptr, 0));
  EXPECT_EQ(error_text(legacy.run_step(one, 0)), "decode session runner not initialized");
}

// argmax_step and sample_step return an empty optional when the runner cannot pick a token itself.
TEST(DecodeRunners, RunnerTokensOnlyWhereTheyApply) {
  kv::PagedKvCache cache(16, 64);
  const kv::SequenceId seq = cache.create_sequence();
  const std::vector<TokenId> history = {1, 2, 3};
  const ort::DeviceSamplingParams params;
  auto stat = fixture("decoder_small_static.onnx");
  DecodeState cache_state = ok(DecodeState::with_plan(StaticCachePlan{64}, *stat, nullptr, nullptr, 0));
  uint64_t fed = 0;
  // A static-cache runner offers neither argmax nor device sampling.
  EXPECT_FALSE(ok(cache_state.argmax_step(*stat, nullptr, cache, seq, history, fed)));
  EXPECT_FALSE(ok(cache_state.sample_step(*stat, nullptr, cache, seq, history, fed, params)));
  // A CPU decode session does not sample on the device: nothing is run.
  auto small = fixture("decoder_small.onnx");
  DecodeState session_state = ok(DecodeState::with_plan(PastPresentPlan{}, *small, nullptr, nullptr, 0));
  EXPECT_FALSE(ok(session_state.sample_step(*small, nullptr, cache, seq, history, fed, params)));
  // fed, the runner length and the paged sequence all stay at zero, because a declined step feeds
  // nothing.
  EXPECT_EQ(fed, 0u);
  EXPECT_EQ(session_state.runner_len(), 0u);
  EXPECT_EQ(cache.table().sequence(seq)->length, 0u);
  // A failed paged advance leaves the fed count where it was.
  EXPECT_EQ(error_text(session_state.next_logits(*small, nullptr, cache, 42, history, fed)),
            "Failed to advance KV sequence 42: Sequence 42 not found");
  EXPECT_EQ(fed, 0u);
}

// In these cases matching ignores case and needs the gather, idx and out-of-range wording
// together. Text without "out of" is not an overflow, nor is the bounds text without gather or
// idx, nor is out of memory.
TEST(ContextOverflow, RecognisedRuntimeTexts) {
  const std::string kPrefix =
      "model context length exceeded during ORT decode; configure inference metadata `model.max_sequence_length` or "
      "GenerateOptions::max_context to stop cleanly before the context window is exceeded: ";
  struct Case {
    const char* text;
    bool overflow;
  } cases[] = {
      {"Non-zero status code returned while running Gather node. Name:'g' Status Message: indices element out of "
       "data bounds, idx=300 must be within the inclusive range [-256,255]",
       true},
      {"GATHER failed: IDX=9 is OUT OF range", true},
      {"gather: idx=300 must be within range", false},
      {"Failed to allocate memory: out of memory", false},
      {"indices element out of data bounds", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_context_overflow(c.text), c.overflow) << c.text;
    const ort::OrtError runtime = ort::OrtError::runtime(1, c.text);
    const std::string shown = runtime.to_string();
    // map_runner_error prefixes only an overflow and otherwise keeps the runtime text as it is.
    EXPECT_EQ(map_runner_error(base::Error(runtime)).to_string(), c.overflow ? kPrefix + shown : shown);
    // map_session_run_error always prefixes: with the overflow guidance, or with "ORT session run
    // failed: " for any other failure.
    EXPECT_EQ(map_session_run_error(runtime).to_string(),
              c.overflow ? kPrefix + shown : "ORT session run failed: " + shown);
  }
}

TEST(ContextOverflow, ATokenPastTheTableIsAnInvalidTokenId) {
  // The same index error comes from a position or a token id; the step's own
  // tokens tell them apart.
  const std::string gather =
      "Non-zero status code returned while running Gather node. Name:'g' Status Message: indices element out of "
      "data bounds, idx=4000 must be within the inclusive range [-354,353]";
  // The 353 in the expected message is the upper end of the reported inclusive range [-354, 353].
  const ort::OrtError runtime = ort::OrtError::runtime(1, gather);
  const std::string shown = runtime.to_string();
  struct Case {
    const char* what;
    std::vector<uint32_t> tokens;
    std::string shown;
  };
  const Case cases[] = {
      {"the refused index is a fed token", {5, 4000}, "invalid token id 4000: the model's token ids end at 353: " + shown},
      {"no fed token is that index", {5, 6}, "model context length exceeded during ORT decode; configure inference "
                                              "metadata `model.max_sequence_length` or GenerateOptions::max_context to "
                                              "stop cleanly before the context window is exceeded: " + shown},
  };
  // The step's fed tokens decide. If 4000 is among them, the error is an invalid token id;
  // otherwise the same text maps to context overflow.
  for (const Case& c : cases) EXPECT_EQ(map_session_run_error(runtime, c.tokens).to_string(), c.shown) << c.what;
  // A failure that is no index error keeps its text.
  const ort::OrtError other = ort::OrtError::runtime(1, "out of memory");
  // Even with 4000 among the tokens, a failure that is not an index error gets only the
  // session-run prefix.
  EXPECT_EQ(map_session_run_error(other, std::vector<uint32_t>{4000}).to_string(),
            "ORT session run failed: " + other.to_string());
}

// Runs on a past/present decode session and on a stateless plan of the same decoder. The draft's
// greedy proposals must continue the reference from its third generated token.
TEST(DraftDecodeStep, ProposesTheDraftsGreedyContinuation) {
  const GreedyCase& c = small_decoder_cases()[2];
  GenerateOptions options;  // greedy
  ProcessorChain processors;
  base::ChaCha12Rng rng = base::ChaCha12Rng::seed_from_u64(1);
  for (const RunnerCase& r : {kRunners[0], RunnerCase{"decoder_small.onnx", StatelessPlan{}}}) {
    auto session = fixture(r.file);
    kv::PagedKvCache cache(16, 64);
    DraftState draft;
    draft.state = ok(DecodeState::with_plan(r.plan, *session, nullptr, nullptr, DecodeState::kNoBudget));
    draft.sequence = cache.create_sequence();
    draft.tokens = c.prompt;
    // The two generated tokens sit in the draft's token list ahead of any proposal.
    const std::vector<TokenId> generated(c.greedy.begin(), c.greedy.begin() + 2);
    draft.tokens.insert(draft.tokens.end(), generated.begin(), generated.end());
    const DraftModel model{*session, cache, nullptr};
    // Asking for zero proposals returns none.
    EXPECT_TRUE(ok(draft_decode_step(model, draft, 0, generated, "", 2, options, processors, rng)).empty());
    // The three proposals must equal reference tokens 2 to 4.
    std::vector<TokenId> proposals = ok(draft_decode_step(model, draft, 3, generated, "", 2, options, processors, rng));
    EXPECT_EQ(proposals, std::vector<TokenId>(c.greedy.begin() + 2, c.greedy.begin() + 5)) << r.file;
    // The whole unfed history goes first, then one token per proposal; the
    // last proposal is not fed yet.
    EXPECT_EQ(draft.tokens.size(), c.prompt.size() + 5);
    // cursor matches the paged length: the whole history plus the first two proposals are fed, and
    // the third proposal is left unfed.
    EXPECT_EQ(draft.cursor, draft.tokens.size() - 1);
    EXPECT_EQ(cache.table().sequence(draft.sequence)->length, draft.cursor);

    // A cursor two past the end of the token list is inconsistent, and the step reports both
    // counts instead of feeding.
    draft.cursor = draft.tokens.size() + 1;
    EXPECT_EQ(error_text(draft_decode_step(model, draft, 1, generated, "", 5, options, processors, rng)),
              fmt::format("draft KV token count {} exceeds logical context length {}", draft.cursor,
                          draft.tokens.size()));
  }
}

}  // namespace
}  // namespace sabrel::engine
