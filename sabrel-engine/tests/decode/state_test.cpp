/*
 * Tests how DecodeState is built from a decoder's ports and an optional io block, how
 * choose_decode_plan picks a KV plan from the graph and load facts, which graph inputs a plan
 * leaves unfed, and how a state builds its runner, picks tokens to feed and rewinds. Most cases
 * load fixture graphs through fixture() and unwrap results with ok(), which aborts the binary on
 * any error. Failures are compared by their full display text through error_text(). Each test
 * checks the resulting state only through its public fields and accessors, so each one pins down
 * one rule of construction or stepping.
 */
#include "sabrel-engine/decode/state.h"

#include <gtest/gtest.h>

#include "sabrel-engine/tests/decode_fixtures.h"
#include "sabrel-ort/decode/session.h"
#include "sabrel-ort/decode/static.h"

namespace sabrel::engine {
namespace {

using namespace testing;
using ort::ElementType;

// With a null io block the KV pairs are discovered from the graph. The expectations show four past
// inputs ordered key, value per layer, each present output mapped to its past input by name, and
// no runner made by create alone.
TEST(DecodeStateCreate, PairsKvPortsByNameOrDeclaration) {
  auto session = fixture("decoder_small.onnx");
  // kNoBudget leaves out the fixed-state memory check, so this create can only fail on port
  // pairing.
  DecodeState found = ok(DecodeState::create(*session, nullptr, nullptr, DecodeState::kNoBudget));
  EXPECT_TRUE(found.has_kv);
  EXPECT_FALSE(found.io.explicit_io);
  EXPECT_EQ(found.past_inputs, (std::vector<std::string>{"past_key_values.0.key", "past_key_values.0.value",
                                                         "past_key_values.1.key", "past_key_values.1.value"}));
  EXPECT_EQ(found.kv_names.at("present.1.value"), "past_key_values.1.value");
  EXPECT_FALSE(found.has_runner());

  // An io block without KV lists means no KV, whatever the graph's ports.
  metadata::ModelIoSpec empty;
  // A non-null but default io block counts as a declaration, so its empty KV lists turn KV off
  // even though the graph has past/present ports.
  DecodeState none = ok(DecodeState::create(*session, &empty, nullptr, DecodeState::kNoBudget));
  EXPECT_FALSE(none.has_kv);
  EXPECT_TRUE(none.past_inputs.empty());

  // Declared pairs are taken as declared: no discovery.
  metadata::ModelIoSpec io;
  // Only one pair is declared, so the graph's other three past inputs stay out of both past_inputs
  // and kv_names.
  io.kv_inputs = {{"past_key_values.0.key"}};
  io.kv_outputs = {{"present.0.key"}};
  DecodeState declared = ok(DecodeState::create(*session, &io, nullptr, DecodeState::kNoBudget));
  EXPECT_TRUE(declared.has_kv);
  EXPECT_EQ(declared.past_inputs, (std::vector<std::string>{"past_key_values.0.key"}));
  EXPECT_EQ(declared.kv_names.size(), 1u);
}

// Pairing is refused when a present output finds no past partner, whether its name does not follow
// the past naming (present_0_key) or there is no present output at all. The message lists both
// sides as they were seen.
TEST(DecodeStateCreate, IncompleteKvPortsAreRefused) {
  struct Case {
    std::vector<ort::IoTensorInfo> inputs, outputs;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{f32("past_key_values.0.key", {1, 1, -1, 2})},
       {f32("present_0_key", {1, 1, -1, 2})},
       "model exposes incomplete KV I/O; past inputs: [\"past_key_values.0.key\"], present outputs: "
       "[\"present_0_key\"]"},
      {{f32("past_key_values.0.key", {1, 1, -1, 2})},
       {f32("logits", {1, -1, 4})},
       "model exposes incomplete KV I/O; past inputs: [\"past_key_values.0.key\"], present outputs: []"},
      // An unpaired past input is kept as long as every present output found a partner.
      {{f32("past.0.key", {1, 1, -1, 2}), f32("past.0.extra_value", {1, 1, -1, 2})},
       {f32("present.0.key", {1, 1, -1, 2})},
       "<no error>"},
  };
  // create is called on bare DecoderPorts, so no graph is loaded and each case is only its two
  // port lists.
  for (const Case& c : cases) {
    auto r = DecodeState::create(DecoderPorts{c.inputs, c.outputs}, nullptr, nullptr, DecodeState::kNoBudget);
    EXPECT_EQ(error_text(r), c.error);
    // Only the third case succeeds, and both of its past inputs are kept, including the unpaired
    // extra_value.
    if (r) {
      EXPECT_EQ(r->past_inputs.size(), 2u);
    }
  }
}

// One f32 state of [1, 1024] needs 1024 × 4 = 4096 bytes. A budget equal to that need passes, and
// one byte less is refused with the required and configured sizes in the text.
TEST(DecodeStateCreate, FixedStateBudget) {
  const std::vector<ort::IoTensorInfo> inputs = {i64("input_ids", {1, -1}), f32("state_in", {1, 1024})};
  const std::vector<ort::IoTensorInfo> outputs = {f32("logits", {1, 1, 4}), f32("state_out", {1, 1024})};
  metadata::ModelIoSpec io;
  io.state_pairs = {{metadata::LoopStatePair{"state_in", "state_out", std::nullopt, std::nullopt}}};
  const DecoderPorts ports{inputs, outputs};
  EXPECT_EQ(error_text(DecodeState::create(ports, &io, nullptr, 4096)), "<no error>");
  EXPECT_EQ(error_text(DecodeState::create(ports, &io, nullptr, 4095)),
            "decoder fixed-state initialization requires 4096 bytes, but the configured host RAM admission budget is "
            "4095 bytes; reduce declared state dimensions or raise serving.memory.limits.host_ram_limit");
}

// Builds DecodePlanFacts field by field. An empty optional means the fact is unknown, and sink
// defaults to zero tokens.
DecodePlanFacts facts(std::optional<uint64_t> max_len, std::optional<uint64_t> shared,
                      std::optional<uint64_t> window, uint64_t sink = 0) {
  DecodePlanFacts f;
  f.max_len = max_len;
  f.shared_kv_capacity = shared;
  f.sliding_window = window;
  f.sink_tokens = sink;
  return f;
}

// The graph decides the plan family: the static fixture gives a static cache of capacity 64, the
// stateless fixture a StatelessPlan even when a window is given, and the past/present fixture a
// PastPresentPlan that takes its window and sink from the facts.
TEST(ChooseDecodePlan, FromTheGraphAndTheLoadFacts) {
  auto small = fixture("decoder_small.onnx");
  auto stat = fixture("decoder_small_static.onnx");
  auto stateless = fixture("decoder_stateless.onnx");

  EXPECT_EQ(ok(choose_decode_plan(*stat, DecodePlanFacts{})), DecoderKvPlan(StaticCachePlan{64}));
  // A window on a static-cache graph is an error rather than a fall back to another plan.
  EXPECT_EQ(error_text(choose_decode_plan(*stat, facts(std::nullopt, std::nullopt, 8))),
            "sliding-window attention is not supported by the static-cache decode path; Pellan must emit a "
            "rotating/circular static cache contract");
  EXPECT_EQ(ok(choose_decode_plan(*stateless, facts(100, std::nullopt, 8))), DecoderKvPlan(StatelessPlan{}));
  // Without fixed-capacity present binding (the CPU default), past/present without shared buffers.
  EXPECT_EQ(ok(choose_decode_plan(*small, facts(256, 256, std::nullopt))),
            DecoderKvPlan(PastPresentPlan{}));
  // Window 4 and sink 2 are carried into the plan. The first field stays empty and the last false,
  // even though a shared capacity of 256 was given.
  EXPECT_EQ(ok(choose_decode_plan(*small, facts(std::nullopt, 256, 4, 2))),
            DecoderKvPlan(PastPresentPlan{std::nullopt, 4, 2, false}));
  // A sink of zero, the facts() default, comes out as an empty sink in the plan rather than 0.
  EXPECT_EQ(ok(choose_decode_plan(*small, facts(std::nullopt, std::nullopt, 4))),
            DecoderKvPlan(PastPresentPlan{std::nullopt, 4, std::nullopt, false}));
}

// unfed_decoder_inputs lists graph inputs that neither the plan nor the io block gives a value. An
// undeclared state_in is reported on both the plain and the windowed past/present step, and
// declaring it as a state pair clears it.
TEST(UnfedDecoderInputs, EveryInputHasARoleOnThePlansPath) {
  auto small = fixture("decoder_small.onnx");
  auto extra = fixture("decoder_extra_input.onnx");
  auto loop = fixture("loop_state_toy.onnx");
  metadata::ModelIoSpec loop_io;
  loop_io.token_input = "input_ids";
  loop_io.state_pairs = {{metadata::LoopStatePair{"state_in", "state_out", "zeros", "replace"}}};
  struct Case {
    const char* what;
    const ort::OnnxSession* session;
    DecoderKvPlan plan;
    const metadata::ModelIoSpec* io;
    std::vector<std::string> unfed;
  };
  const Case cases[] = {
      {"past/present, all fed", small.get(), PastPresentPlan{}, nullptr, {}},
      {"past/present with an undeclared input", extra.get(), PastPresentPlan{}, nullptr, {"state_in"}},
      {"the same on the general step (a window)", extra.get(), PastPresentPlan{std::nullopt, 4, std::nullopt, false},
       nullptr, {"state_in"}},
      {"loop state left undeclared", loop.get(), StatelessPlan{}, nullptr, {"state_in"}},
      {"loop state declared", loop.get(), StatelessPlan{}, &loop_io, {}},
  };
  // The case text is streamed after each check so a failing row names itself.
  for (const Case& c : cases) {
    EXPECT_EQ(ok(unfed_decoder_inputs(c.plan, *c.session, c.io)), c.unfed) << c.what;
  }
}

TEST(DecodeStateWithPlan, RunnerByPlan) {
  auto small = fixture("decoder_small.onnx");
  // A plain PastPresentPlan with discovered KV gets a decode session, and on this CPU path that
  // session has no shared buffer.
  DecodeState runner = ok(DecodeState::with_plan(PastPresentPlan{}, *small, nullptr, nullptr, DecodeState::kNoBudget));
  ASSERT_NE(runner.decode_session(), nullptr);
  EXPECT_FALSE(runner.decode_session()->shared_buffer());

  // A windowed model stays on the general step, with its window.
  DecodeState windowed =
      ok(DecodeState::with_plan(PastPresentPlan{std::nullopt, 4, 2, false}, *small, nullptr, nullptr, 0));
  // With a window the state keeps no runner and records window 4 and sink 2 for the general step.
  EXPECT_FALSE(windowed.has_runner());
  EXPECT_EQ(windowed.sliding_window, 4u);
  EXPECT_EQ(windowed.sink_tokens, 2u);

  // So does a model whose io block declares no KV.
  metadata::ModelIoSpec no_kv;
  // An empty io block means no KV, so even the default plan builds no runner.
  EXPECT_FALSE(ok(DecodeState::with_plan(PastPresentPlan{}, *small, &no_kv, nullptr, 0)).has_runner());

  auto stat = fixture("decoder_small_static.onnx");
  // A static-cache plan gives a static_cache and has_kv, yet KV export and import are refused
  // because both need a past/present runner.
  DecodeState cache = ok(DecodeState::with_plan(StaticCachePlan{64}, *stat, nullptr, nullptr, 0));
  ASSERT_NE(cache.static_cache(), nullptr);
  EXPECT_TRUE(cache.has_kv);
  EXPECT_EQ(error_text(cache.export_kv()), "no ZeroCopyRebind PastPresent runner to export KV from");
  EXPECT_EQ(error_text(cache.import_kv(0, {})), "no ZeroCopyRebind PastPresent runner to import KV into");

  metadata::ModelIoSpec io;
  io.position_ids_input = "position_ids";
  metadata::PositionProgram positions;
  positions.input = "position_ids";
  positions.rank = 1;
  // Declared positions with a position program are refused on the static-cache path, and the
  // message names the other paths to use.
  EXPECT_EQ(error_text(DecodeState::with_plan(StaticCachePlan{64}, *stat, &io, &positions, 0)),
            "static-cache decode does not support declared generic positions or fixed loop-carried state; select the "
            "past/present or legacy decode path");
}

// With KV, only the history after the cursor is fed: 4 tokens with cursor 1 gives 6, 7, 8 with
// past_len 1. A cursor of 4 leaves nothing new to feed, and 5 exceeds the history length.
TEST(DecodeState, TokensToFeed) {
  const std::vector<TokenId> history = {5, 6, 7, 8};
  DecodeState with_kv;
  with_kv.has_kv = true;
  FeedPlan tail = ok(with_kv.tokens_to_feed(history, 1));
  EXPECT_EQ(std::vector<TokenId>(tail.tokens.begin(), tail.tokens.end()), (std::vector<TokenId>{6, 7, 8}));
  EXPECT_EQ(tail.past_len, 1u);
  EXPECT_EQ(error_text(with_kv.tokens_to_feed(history, 4)), "session decode step has no new token to feed");
  EXPECT_EQ(error_text(with_kv.tokens_to_feed(history, 5)), "session KV token count 5 exceeds logical context length 4");

  DecodeState without;
  // Without KV the whole history is fed on every step with past_len 0, whatever the cursor. An
  // empty history is refused.
  FeedPlan all = ok(without.tokens_to_feed(history, 3));  // the cursor does not matter
  EXPECT_EQ(all.tokens.size(), 4u);
  EXPECT_EQ(all.past_len, 0u);
  EXPECT_EQ(error_text(without.tokens_to_feed({}, 0)), "decode step requires at least one context token");
}

// Fixed loop state cannot be rewound to a middle token, and the failed call leaves it in place.
// rewind(0) clears loop state, carried positions and the KV cache together.
TEST(DecodeState, RewindOfLoopStateAndCarriedPositions) {
  DecodeState s;
  s.loop_state.emplace("state_in", f32_tensor({1, 2}, {1, 2}));
  s.carried_positions = std::vector<int64_t>{5, 9, 9};
  s.kv_cache.emplace("past.0.key", f32_tensor({1}, {1, 1, 1, 1}));
  EXPECT_EQ(error_text(s.rewind(1)),
            "cannot rewind fixed loop-carried decoder state to token 1; reset to zero and replay the prefix instead");
  EXPECT_EQ(s.loop_state.size(), 1u);
  ok(s.rewind(0));
  EXPECT_TRUE(s.loop_state.empty());
  EXPECT_FALSE(s.carried_positions);
  EXPECT_TRUE(s.kv_cache.empty());
}

}  // namespace
}  // namespace sabrel::engine
