// The general decoder step on fixture graphs: every input bound by role, KV
// carried on the host, windows trimmed, loop state and positions carried.
#include "sabrel-engine/decode/general_step.h"

#include <gtest/gtest.h>

#include <cmath>

#include "sabrel-engine/decode/extract.h"
#include "sabrel-engine/kv/bridge.h"
#include "sabrel-engine/tests/decode_fixtures.h"
#include "sabrel-kv/paged_cache.h"

namespace sabrel::engine {
namespace {

using namespace testing;
using metadata::ModelIoSpec;

// The carried KV tensor of that name, widened to f32. at() requires the name to be present.
std::vector<float> key_values(const DecodeState& s, const std::string& name = "past_key_values.0.key") {
  return s.kv_cache.at(name).to_f32_vec().value();
}

// Head 0, lane 0 of every held position of a kv_toy cache [1, 1, n, 2].
std::vector<float> held_ids(const DecodeState& s) {
  std::vector<float> all = key_values(s), ids;
  // Each position of the [1, 1, n, 2] tensor occupies two lanes, so even flat indices are lane 0,
  // which the toy fills with the token id.
  for (size_t i = 0; i < all.size(); i += 2) ids.push_back(all[i]);
  return ids;
}

void expect_close(const std::vector<float>& got, const std::vector<float>& want, float tolerance = 2e-3f) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // The tolerance is relative above magnitude 1 and absolute below it: want 5 allows 1e-2, while
    // want 0.1 allows 2e-3.
    EXPECT_NEAR(got[i], want[i], tolerance * std::max(1.0f, std::abs(want[i]))) << "at " << i;
  }
}

TEST(GeneralStep, GreedyDecodingMatchesTheFullRecompute) {
  // Two fixtures are covered, one that carries KV and one that has none. Step-by-step greedy
  // decoding through next_logits must reproduce each case's reference tokens.
  for (const char* file : {"decoder_small.onnx", "decoder_stateless.onnx"}) {
    auto session = fixture(file);
    for (const GreedyCase& c : small_decoder_cases()) {
      DecodeState state = ok(DecodeState::create(*session, nullptr, nullptr, DecodeState::kNoBudget));
      kv::PagedKvCache cache(16, 64);
      const kv::SequenceId seq = cache.create_sequence();
      std::vector<TokenId> history = c.prompt;
      uint64_t fed = 0;
      std::vector<TokenId> generated;
      for (size_t i = 0; i < c.greedy.size(); ++i) {
        // next_logits feeds the history starting from `fed` and moves `fed` forward when the state
        // carries KV.
        std::vector<float> logits = ok(state.next_logits(*session, nullptr, cache, seq, history, fed));
        if (i == 0) expect_close(logits, c.last_logits);
        generated.push_back(argmax_of(logits));
        history.push_back(generated.back());
      }
      EXPECT_EQ(generated, c.greedy) << file;
      // With KV the cursor follows the history and the pages grow with it;
      // without, every step recomputes and the pages are left alone.
      const uint64_t expected_len = state.has_kv ? history.size() - 1 : 0;
      EXPECT_EQ(fed, expected_len) << file;
      EXPECT_EQ(cache.table().sequence(seq)->length, expected_len) << file;
    }
  }
}

TEST(GeneralStep, WindowedPrefillEqualsTheUnwindowedRun) {
  auto session = fixture("decoder_window.onnx");
  const GreedyCase& c = window_case();
  // The layout's per-layer KV shapes size the paged cache built below.
  auto layout = ok(PresentKvLayout::analyze(*session, 4, kv::KvCacheDtype::F32));
  ASSERT_TRUE(layout);

  // One step over the whole prompt, nothing trimmed: the model's own window.
  DecodeState whole = ok(DecodeState::create(*session, nullptr, nullptr, DecodeState::kNoBudget));
  // One step from past 0 over the whole prompt serves as the untrimmed reference.
  auto outputs = ok(decode_step(*session, whole, c.prompt, 0));
  std::vector<float> reference = ok(last_logits_row(session->output_names(), outputs, std::nullopt));
  expect_close(reference, c.last_logits);

  // The windowed state feeds the prompt in window-sized pieces and keeps
  // only the window; every step's logits stay the same.
  DecodeState state = ok(DecodeState::with_plan(PastPresentPlan{std::nullopt, 4, std::nullopt, false}, *session,
                                                nullptr, nullptr, DecodeState::kNoBudget));
  ASSERT_FALSE(state.has_runner());
  auto cache = ok(kv::PagedKvCache::with_layer_configs(4, kv::KvCacheDtype::F32, layout->layer_shapes(), 64));
  const kv::SequenceId seq = cache.create_sequence();
  std::vector<TokenId> history = c.prompt;
  uint64_t fed = 0;
  std::vector<TokenId> generated;
  for (size_t i = 0; i < c.greedy.size(); ++i) {
    std::vector<float> logits = ok(state.next_logits(*session, &*layout, cache, seq, history, fed));
    if (i == 0) expect_close(logits, reference);
    EXPECT_LE(state.kv_len, 4u);
    generated.push_back(argmax_of(logits));
    history.push_back(generated.back());
  }
  EXPECT_EQ(generated, c.greedy);
  EXPECT_EQ(fed, history.size() - 1);
  // The pages keep at most the window (rounded to whole pages) and the rows
  // they hold are the decoder's own.
  kv::GatheredKv pages = ok(cache.gather_sequence(seq));
  // A nonzero window start shows that early positions were dropped from the pages, not only from
  // the host KV.
  EXPECT_GT(pages.window_start, 0u);
  EXPECT_LE(pages.held, 8u);
}

TEST(GeneralStep, SlidingWindowKeepsSinkAndRecentPositions) {
  auto session = fixture("kv_toy_h1.onnx");
  struct Case {
    uint64_t window, sink;
    std::vector<TokenId> first;
    std::vector<float> held_after_first;
    std::vector<float> held_after_next;
  };
  // Trimming keeps the first S positions plus the last W. In the last case, W 3 and S 0 over 5
  // tokens keep 12..14; the next token, 15, pushes out 12.
  const std::vector<Case> cases = {
      // 9 tokens, W 4, S 2: positions 0, 1 and 5..8; then 0, 1 and 6..9.
      {4, 2, {10, 11, 12, 13, 14, 15, 16, 17, 18}, {10, 11, 15, 16, 17, 18}, {10, 11, 16, 17, 18, 19}},
      // S >= excess: nothing trimmed.
      {4, 2, {10, 11, 12, 13, 14, 15}, {10, 11, 12, 13, 14, 15}, {10, 11, 13, 14, 15, 16}},
      {3, 0, {10, 11, 12, 13, 14}, {12, 13, 14}, {13, 14, 15}},
  };
  for (const Case& c : cases) {
    DecodeState state = ok(DecodeState::create(*session, nullptr, nullptr, DecodeState::kNoBudget));
    state.sliding_window = c.window;
    state.sink_tokens = c.sink;
    ok(decode_step(*session, state, c.first, 0));
    EXPECT_EQ(held_ids(state), c.held_after_first);
    EXPECT_EQ(state.kv_len, c.held_after_first.size());
    // The next id continues the run at 10 + n and its past length is n, so held ids remain
    // position + 10.
    const std::vector<TokenId> next = {static_cast<TokenId>(10 + c.first.size())};
    ok(decode_step(*session, state, next, c.first.size()));
    EXPECT_EQ(held_ids(state), c.held_after_next);
    EXPECT_EQ(state.kv_len, c.held_after_next.size());
  }
}

TEST(GeneralStep, InputRolesAndTheirRefusals) {
  const std::vector<TokenId> two = {3, 4};
  {
    // Component-prefixed names take their roles without an io block.
    auto session = fixture("kv_toy_prefixed.onnx");
    DecodeState state = ok(DecodeState::create(*session, nullptr, nullptr, DecodeState::kNoBudget));
    ok(decode_step(*session, state, two, 0));
    EXPECT_EQ(held_ids(state), (std::vector<float>{3, 4}));
  }
  auto token_ids = fixture("kv_toy_token_ids.onnx");
  DecodeState unnamed = ok(DecodeState::create(*token_ids, nullptr, nullptr, DecodeState::kNoBudget));
  // Without io metadata, "token_ids" does not read as a token role, so the step refuses and lists
  // the input kinds it accepts.
  EXPECT_EQ(error_text(decode_step(*token_ids, unnamed, two, 0)),
            "unsupported model input 'token_ids' with shape [1, -1]; supported inputs are token IDs, attention masks, "
            "declared position programs, KV cache, fixed loop state, and pipeline-routed extra inputs (explicit io: "
            "false, declared state inputs: [])");
  ModelIoSpec io;
  io.token_input = "token_ids";
  io.attention_mask_input = "attention_mask";
  io.position_ids_input = "position_ids";
  io.kv_inputs = {{"past_key_values.0.key", "past_key_values.0.value"}};
  io.kv_outputs = {{"present.0.key", "present.0.value"}};
  DecodeState declared = ok(DecodeState::create(*token_ids, &io, nullptr, DecodeState::kNoBudget));
  ok(decode_step(*token_ids, declared, two, 0));
  EXPECT_EQ(held_ids(declared), (std::vector<float>{3, 4}));
  // A later step needs the carried KV.
  declared.kv_cache.clear();
  EXPECT_EQ(error_text(decode_step(*token_ids, declared, two, 2)),
            "missing cached KV tensor for input 'past_key_values.0.key'");

  // Declared without a token input, "input_ids" is just another input, fed
  // only by an extra input of that name.
  auto toy = fixture("kv_toy_h1.onnx");
  ModelIoSpec no_tokens = io;
  no_tokens.token_input.reset();
  DecodeState bare = ok(DecodeState::create(*toy, &no_tokens, nullptr, DecodeState::kNoBudget));
  EXPECT_EQ(error_text(decode_step(*toy, bare, two, 0)).substr(0, 48), "unsupported model input 'input_ids' with shape [");
  std::vector<NamedTensor> extra;
  // The extra that matches no input is ignored. The step feeds the "input_ids" extra's 8 and 9
  // instead of tokens 3 and 4, and the held ids show it.
  extra.emplace_back("unused", i64_tensor({1}, {1, 1}));
  extra.emplace_back("input_ids", i64_tensor({8, 9}, {1, 2}));
  ok(decode_step(*toy, bare, two, 0, extra));
  EXPECT_EQ(held_ids(bare), (std::vector<float>{8, 9}));

  // An empty first-step KV needs every dimension but batch and sequence.
  auto symbolic = fixture("kv_toy_symbolic_heads.onnx");
  DecodeState sym = ok(DecodeState::create(*symbolic, nullptr, nullptr, DecodeState::kNoBudget));
  // The first-step KV is empty, so its shape is built from static dims. Dimension 1 here is -1 and
  // cannot be filled.
  EXPECT_EQ(error_text(decode_step(*symbolic, sym, two, 0)),
            "cannot infer static dimension 1 for empty KV input 'past_key_values.0.key' shape [-1, -1, -1, 2]");
  EXPECT_EQ(error_text(decode_step(*symbolic, sym, {}, 0)), "decode step requires at least one input token");
}

TEST(GeneralStep, ExtraInputsNeverReplaceRoleInputs) {
  auto session = fixture("embeds_toy.onnx");
  ModelIoSpec io;
  io.inputs_embeds_input = "inputs_embeds";
  io.attention_mask_input = "attention_mask";
  DecodeState state = ok(DecodeState::create(*session, &io, nullptr, DecodeState::kNoBudget));
  const std::vector<TokenId> placeholders = {0, 0};
  // Here the token ids are only placeholders, so without the embeds extra the declared embeds
  // input has no source.
  EXPECT_EQ(error_text(decode_step(*session, state, placeholders, 5)),
            "declared inputs_embeds input 'inputs_embeds' was not supplied to the decode step; an embeds-driven "
            "decoder must receive its pre-embedded sequence via a pipeline dataflow edge");
  std::vector<NamedTensor> extra;
  // The step builds the mask itself; this all-zero mask extra does not replace it, as the output
  // of 7 below shows.
  extra.emplace_back("attention_mask", i64_tensor({0, 0}, {1, 2}));
  extra.emplace_back("inputs_embeds", f32_tensor({1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 4}));
  auto outputs = ok(decode_step(*session, state, placeholders, 5, extra));
  EXPECT_EQ(outputs[0].to_f32_vec().value(), (std::vector<float>{2, 4, 6, 8, 10, 12, 14, 16}));
  // The mask is the step's own: past 5 + 2 new positions of ones.
  EXPECT_EQ(outputs[1].to_f32_vec().value(), (std::vector<float>{7}));
}

TEST(GeneralStep, LoopStateIsCarriedAndReset) {
  auto session = fixture("loop_state_toy.onnx");
  ModelIoSpec io;
  io.token_input = "input_ids";
  io.state_pairs = {{metadata::LoopStatePair{"state_in", "state_out", "zeros", "replace"}}};
  DecodeState state = ok(DecodeState::create(*session, &io, nullptr, DecodeState::kNoBudget));
  const std::vector<TokenId> first = {1, 2}, second = {3};
  // The second step's {6, 3} builds on the first step's {3, 2}. After rewind(0), the same token
  // yields {3, 1}, just as it would from the zero initial state.
  EXPECT_EQ(ok(decode_step(*session, state, first, 0))[0].to_f32_vec().value(), (std::vector<float>{3, 2}));
  EXPECT_EQ(ok(decode_step(*session, state, second, 2))[0].to_f32_vec().value(), (std::vector<float>{6, 3}));
  ok(state.rewind(0));
  EXPECT_EQ(ok(decode_step(*session, state, second, 0))[0].to_f32_vec().value(), (std::vector<float>{3, 1}));
}

TEST(GeneralStep, PositionProgramsFromRoutedPrefillOn) {
  auto session = fixture("positions_toy.onnx");
  ModelIoSpec io;
  io.token_input = "input_ids";
  metadata::PositionProgram program;
  program.input = "position_ids";
  program.rank = 3;
  program.continuation = "carry_max";
  DecodeState state = ok(DecodeState::create(*session, &io, &program, DecodeState::kNoBudget));
  std::vector<NamedTensor> routed;
  // The routed [3, 1, 2] tensor gives each axis's positions for the two tokens: token 0 is at 0,
  // 0, 0 and token 1 at 1, 4, 2.
  routed.emplace_back("position_ids", i64_tensor({0, 1, 0, 4, 0, 2}, {3, 1, 2}));
  const std::vector<TokenId> two = {7, 8}, one = {9};
  // logits[0, j, k] is axis k's position of token j.
  EXPECT_EQ(ok(decode_step(*session, state, two, 0, routed))[0].to_f32_vec().value(),
            (std::vector<float>{0, 0, 0, 1, 4, 2}));
  // With carry_max, each axis carries its largest position plus one: 1 + 1, 4 + 1 and 2 + 1.
  EXPECT_EQ(state.carried_positions, (std::vector<int64_t>{2, 5, 3}));
  EXPECT_EQ(ok(decode_step(*session, state, one, 2))[0].to_f32_vec().value(), (std::vector<float>{2, 5, 3}));
  // A failed evaluation leaves the carried positions alone.
  std::vector<NamedTensor> bad;
  bad.emplace_back("position_ids", i64_tensor({1, 2, 3}, {1, 3}));
  // This rank-2 tensor [1, 3] does not fit the rank-3 program, so evaluation fails. The carried
  // values still reflect the previous good step, {2, 5, 3} moved on by one.
  EXPECT_FALSE(decode_step(*session, state, one, 3, bad));
  EXPECT_EQ(state.carried_positions, (std::vector<int64_t>{3, 6, 4}));
}

TEST(GeneralStep, RunFailuresPastTheContextReadAsContextOverflow) {
  // Positions past the embedding table make the runtime's Gather fail.
  auto session = fixture("decoder_stateless.onnx");
  DecodeState state = ok(DecodeState::create(*session, nullptr, nullptr, DecodeState::kNoBudget));
  const std::vector<TokenId> one = {1};
  // A past of 300 positions goes beyond the position table, so the runtime's failure is reported
  // as a context overflow.
  const std::string text = error_text(decode_step(*session, state, one, 300));
  // rfind from offset 0 returns 0 only when the text starts with this prefix.
  EXPECT_EQ(text.rfind("model context length exceeded during ORT decode; configure inference metadata "
                       "`model.max_sequence_length` or GenerateOptions::max_context to stop cleanly before the "
                       "context window is exceeded: ORT error: ",
                       0),
            0u)
      << text;
}

TEST(GeneralStep, ATokenIdPastTheEmbeddingTableReadsAsAnInvalidTokenId) {
  // The same Gather error as a position past the table, caused by the id.
  auto session = fixture("decoder_stateless.onnx");
  DecodeState state = ok(DecodeState::create(*session, nullptr, nullptr, DecodeState::kNoBudget));
  const std::vector<TokenId> bad = {1, 100000};
  const std::string text = error_text(decode_step(*session, state, bad, 0));
  // Only the prefix is checked, so the table size that follows it is not pinned down.
  EXPECT_EQ(text.rfind("invalid token id 100000: the model's token ids end at ", 0), 0u) << text;
}

}  // namespace
}  // namespace sabrel::engine
