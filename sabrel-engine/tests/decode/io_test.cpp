/*
 * Checks resolve_decoder_io and check_position_input_shape against one fixed set of graph ports.
 * kInputs and kOutputs describe the graph. kInputList and kOutputList are the text an error is
 * expected to print for that graph, so each must name the same ports in the same order as its
 * list. Each refusal case starts from an empty ModelIoSpec, lets its lambda add one bad
 * declaration, may attach a position program, and compares the whole error text. The accepted
 * cases compare the returned DecoderIoBindings field by field.
 */
#include "sabrel-engine/decode/io.h"

#include <gtest/gtest.h>

#include <functional>

#include "sabrel-engine/tests/decode_fixtures.h"

namespace sabrel::engine {
namespace {

using namespace testing;
using ort::ElementType;
using metadata::ModelIoSpec;
using metadata::PositionProgram;

// In these graph inputs a -1 axis is symbolic. Each state_* port pairs with an output that differs
// in dtype, width or concreteness, giving each replace-state check a port to fail on. pos3 fits a
// rank-3 position program, and pos_f32 has a non-Int64 element type.
const std::vector<ort::IoTensorInfo> kInputs = {
    i64("input_ids", {1, -1}),        i64("attention_mask", {1, -1}),       i64("position_ids", {1, -1}),
    f32("past.0.key", {1, 2, -1, 4}), f32("past.0.value", {1, 2, -1, 4}),   f32("state_in", {1, 4}),
    port("state_half", ElementType::Float16, {1, 4}),                        f32("state_dyn", {1, -1, 8}),
    port("state_i32", ElementType::Int32, {1, 4}),                           i64("pos3", {3, 1, -1}),
    f32("pos_f32", {1, -1}),
};
// present.* outputs pair with past.* inputs by index. state_i32_out matches state_i32 in dtype and
// shape, so only the zero-initialization dtype check can refuse that pair.
const std::vector<ort::IoTensorInfo> kOutputs = {
    f32("logits", {1, -1, 8}),       f32("present.0.key", {1, 2, -1, 4}), f32("present.0.value", {1, 2, -1, 4}),
    f32("state_out", {1, 4}),        f32("state_wide", {1, 8}),           f32("state_dyn_out", {1, 4, 8}),
    port("state_i32_out", ElementType::Int32, {1, 4}),                    f32("hidden", {1, -1, 16}),
};
// This is the graph that every resolve call in this file checks against.
const DecoderPorts kPorts{kInputs, kOutputs};
// Keep this in the order of kInputs. The expected messages append this text verbatim, and they
// show the resolver listing graph inputs in declaration order.
const char* kInputList =
    "[\"input_ids\", \"attention_mask\", \"position_ids\", \"past.0.key\", \"past.0.value\", \"state_in\", "
    "\"state_half\", \"state_dyn\", \"state_i32\", \"pos3\", \"pos_f32\"]";
const char* kOutputList =
    "[\"logits\", \"present.0.key\", \"present.0.value\", \"state_out\", \"state_wide\", \"state_dyn_out\", "
    "\"state_i32_out\", \"hidden\"]";

// Builds a state pair with init and update left unset unless given. The 'state symbolic axis' case
// shows that an unset init still goes through the zero-initialization checks.
metadata::LoopStatePair state(std::string in, std::string out, std::optional<std::string> init = std::nullopt,
                              std::optional<std::string> update = std::nullopt) {
  return {std::move(in), std::move(out), std::move(init), std::move(update)};
}

// Only input and rank are set, so the label, section, dtype and continuation checks see defaults
// unless a case overrides them.
PositionProgram program(std::string input, uint64_t rank) {
  PositionProgram p;
  p.input = std::move(input);
  p.rank = rank;
  return p;
}

// Each case expects one exact error text. Several cases depend on the order in which the resolver
// runs its checks, as noted at those cases.
TEST(ResolveDecoderIo, RefusesDeclarationsTheGraphContradicts) {
  // what labels a failure, declare edits a fresh spec, positions is the optional program, and
  // error is the full expected message.
  struct Case {
    const char* what;
    std::function<void(ModelIoSpec&)> declare;
    std::optional<PositionProgram> positions;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"token input", [](ModelIoSpec& io) { io.token_input = "ids"; }, std::nullopt,
       std::string("io.token_input declares input 'ids' but the graph does not expose it; graph inputs: ") +
           kInputList},
      {"an output named as input", [](ModelIoSpec& io) { io.attention_mask_input = "logits"; }, std::nullopt,
       std::string("io.attention_mask_input declares input 'logits' but the graph does not expose it; graph "
                   "inputs: ") +
           kInputList},
      {"encoder states", [](ModelIoSpec& io) { io.encoder_hidden_states_input = "enc"; }, std::nullopt,
       std::string("io.encoder_hidden_states_input declares input 'enc' but the graph does not expose it; graph "
                   "inputs: ") +
           kInputList},
      {"hidden output", [](ModelIoSpec& io) { io.hidden_output = "hidden_states"; }, std::nullopt,
       std::string("io.hidden_output declares output 'hidden_states' but the graph does not expose it; graph "
                   "outputs: ") +
           kOutputList},
      {"kv inputs alone", [](ModelIoSpec& io) { io.kv_inputs = std::vector<std::string>{}; }, std::nullopt,
       "io.kv_inputs and io.kv_outputs must be declared together (positional KV pairing)"},
      {"kv lengths",
       [](ModelIoSpec& io) {
         // Two declared inputs against one output, so the message carries the counts (2) and (1).
         io.kv_inputs = {{"past.0.key", "past.0.value"}};
         io.kv_outputs = {{"present.0.key"}};
       },
       std::nullopt, "io.kv_inputs (2) and io.kv_outputs (1) must have equal length for positional pairing"},
      {"missing kv input reported before an earlier missing output",
       [](ModelIoSpec& io) {
         // The output at index 0 and the input at index 1 are both missing. The expected text
         // names the input, so all KV inputs are checked before any KV output, not pair by pair.
         io.kv_inputs = {{"past.0.key", "past.9.value"}};
         io.kv_outputs = {{"present.9.key", "present.0.value"}};
       },
       std::nullopt,
       std::string("io.kv_inputs declares input 'past.9.value' but the graph does not expose it; graph inputs: ") +
           kInputList},
      {"missing kv output",
       [](ModelIoSpec& io) {
         // The input exists, so only the output lookup can fail.
         io.kv_inputs = {{"past.0.key"}};
         io.kv_outputs = {{"present.9.key"}};
       },
       std::nullopt,
       std::string("io.kv_outputs declares output 'present.9.key' but the graph does not expose it; graph outputs: ") +
           kOutputList},
      {"kv update spelling", [](ModelIoSpec& io) { io.kv_update = "Append"; }, std::nullopt,
       "io.kv_update declares unsupported update 'Append'; supported KV updates: append, shared_buffer"},
      {"cross kv alone", [](ModelIoSpec& io) { io.cross_kv_outputs = std::vector<std::string>{"present.0.key"}; },
       std::nullopt, "io.cross_kv_inputs and io.cross_kv_outputs must be declared together for positional pairing"},
      {"cross kv lengths",
       [](ModelIoSpec& io) {
         // An empty output list still counts as declared, so this gets past the declared-together
         // rule and fails the length check with (1) and (0).
         io.cross_kv_inputs = {{"past.0.key"}};
         io.cross_kv_outputs = std::vector<std::string>{};
       },
       std::nullopt,
       "io.cross_kv_inputs (1) and io.cross_kv_outputs (0) must have equal length for positional pairing"},
      {"cross kv input",
       [](ModelIoSpec& io) {
         // The lengths match, so the name lookup is what fails.
         io.cross_kv_inputs = {{"cross.0"}};
         io.cross_kv_outputs = {{"present.0.key"}};
       },
       std::nullopt,
       std::string("io.cross_kv_inputs declares input 'cross.0' but the graph does not expose it; graph inputs: ") +
           kInputList},
      {"state init", [](ModelIoSpec& io) { io.state_pairs = {{state("state_in", "state_out", "ones")}}; },
       std::nullopt,
       "state pair 'state_in'=>'state_out' declares unsupported init 'ones'; supported initializers: zeros"},
      {"state update",
       [](ModelIoSpec& io) { io.state_pairs = {{state("state_in", "state_out", "zeros", "accumulate")}}; },
       std::nullopt,
       "state pair 'state_in'=>'state_out' declares unsupported update 'accumulate'; supported updates: replace"},
      {"state input twice",
       [](ModelIoSpec& io) { io.state_pairs = {{state("state_in", "state_out"), state("state_in", "state_wide")}}; },
       std::nullopt, "state_pairs declares input 'state_in' more than once"},
      {"state output twice",
       [](ModelIoSpec& io) { io.state_pairs = {{state("state_in", "state_out"), state("state_half", "state_out")}}; },
       std::nullopt, "state_pairs declares output 'state_out' more than once"},
      {"state overlapping a declared kv output",
       [](ModelIoSpec& io) {
         io.kv_inputs = {{"past.0.key"}};
         io.kv_outputs = {{"present.0.key"}};
         // present.0.key is not a graph input at all, yet the expected error is the overlap. So
         // overlap with declared KV ports is checked before the state input's existence.
         io.state_pairs = {{state("present.0.key", "state_out")}};
       },
       std::nullopt,
       "state pair 'present.0.key'=>'state_out' overlaps declared KV ports; fixed replace-state and KV cache ports "
       "must be separate"},
      {"state input missing", [](ModelIoSpec& io) { io.state_pairs = {{state("state_x", "state_out")}}; },
       std::nullopt,
       std::string("state_pairs declares input 'state_x' but the graph does not expose it; graph inputs: ") +
           kInputList},
      {"state output missing", [](ModelIoSpec& io) { io.state_pairs = {{state("state_in", "state_x")}}; },
       std::nullopt,
       std::string("state_pairs declares output 'state_x' but the graph does not expose it; graph outputs: ") +
           kOutputList},
      {"state dtypes", [](ModelIoSpec& io) { io.state_pairs = {{state("state_half", "state_out")}}; }, std::nullopt,
       "state pair 'state_half'=>'state_out' has incompatible dtypes: input Float16, output Float32; replace-state "
       "ports must match"},
      {"state shapes", [](ModelIoSpec& io) { io.state_pairs = {{state("state_in", "state_wide")}}; }, std::nullopt,
       "state pair 'state_in'=>'state_wide' has incompatible shapes: input [1, 4], output [1, 8]; replace-state "
       "ports must match"},
      {"state symbolic axis passes the match but is not concrete",
       [](ModelIoSpec& io) { io.state_pairs = {{state("state_dyn", "state_dyn_out")}}; }, std::nullopt,
       "state input 'state_dyn' has dynamic or invalid shape [1, -1, 8]; zero initialization requires every "
       "fixed-state dimension to be concrete and positive"},
      {"state dtype", [](ModelIoSpec& io) { io.state_pairs = {{state("state_i32", "state_i32_out")}}; },
       std::nullopt,
       "state input 'state_i32' has unsupported zero-initialization dtype Int32; supported dtypes: Float32, Float16, "
       "BFloat16, Int64"},
      {"position rank 0", [](ModelIoSpec&) {}, program("pos3", 0), "pipeline.positions.rank must be at least 1"},
      {"position input against io",
       [](ModelIoSpec& io) { io.position_ids_input = "position_ids"; }, program("pos3", 3),
       "pipeline.positions.input 'pos3' does not match decoder io.position_ids_input 'position_ids'; declare the "
       "same graph port in both metadata sections"},
      {"position labels",
       [](ModelIoSpec&) {}, [] {
         auto p = program("pos3", 3);
         // Rank 3 with two labels; the message echoes the labels it got.
         p.axes = {{"t", "h"}};
         return p;
       }(),
       "pipeline.positions declares rank 3 but 2 axis labels [\"t\", \"h\"]; provide exactly one label per position "
       "axis"},
      {"position sections",
       [](ModelIoSpec&) {}, [] {
         auto p = program("pos3", 3);
         // Sizes 16 and 8 would pass, but the 0 does not, since every section size must be
         // positive.
         p.sections = {{16, 0, 8}};
         return p;
       }(),
       "pipeline.positions.sections must contain only positive section sizes"},
      {"position dtype",
       [](ModelIoSpec&) {}, [] {
         auto p = program("pos3", 3);
         // Generated position tensors can only be int64, so any other dtype string is refused.
         p.dtype = "int32";
         return p;
       }(),
       "pipeline.positions declares dtype 'int32', but the engine currently supports generated position tensors "
       "only as int64"},
      {"position continuation",
       [](ModelIoSpec&) {}, [] {
         auto p = program("pos3", 3);
         // 'restart' is not one of linear_increment, carry_max and from_grid.
         p.continuation = "restart";
         return p;
       }(),
       "pipeline.positions declares unsupported continuation 'restart'; supported continuations: linear_increment, "
       "carry_max, from_grid"},
      {"position input missing", [](ModelIoSpec&) {}, program("rope", 3),
       std::string("pipeline.positions declares input 'rope' but the decoder graph does not expose it; graph "
                   "inputs: ") +
           kInputList},
      {"position input type", [](ModelIoSpec&) {}, program("pos_f32", 1), "input 'pos_f32' must be Int64, got Float32"},
      {"position input shape", [](ModelIoSpec&) {}, program("position_ids", 3),
       "position input 'position_ids' has shape [1, -1], but metadata rank 3 requires tensor shape [3, batch, "
       "sequence]"},
  };
  // A fresh spec for each case keeps one case's declarations from reaching the next.
  for (const Case& c : cases) {
    ModelIoSpec io;
    c.declare(io);
    // Passes the address of the case's own program, which lives in the const vector for the whole
    // loop, or nullptr when the case has none.
    auto r = resolve_decoder_io(kPorts, &io, c.positions ? &*c.positions : nullptr);
    // The label shows which case produced a mismatched text.
    EXPECT_EQ(error_text(r), c.error) << c.what;
  }
}

// Covers the accepted paths: no io block, an empty one, a full one, and one combined with a
// position program.
TEST(ResolveDecoderIo, BindingsOfAcceptedDeclarations) {
  // No io block: empty, not explicit; a position program needs an io block.
  EXPECT_EQ(ok(resolve_decoder_io(kPorts, nullptr, nullptr)), DecoderIoBindings{});
  const PositionProgram pos3 = program("pos3", 3);
  EXPECT_EQ(error_text(resolve_decoder_io(kPorts, nullptr, &pos3)),
            "pipeline.positions requires an explicit decoder io block so its position input can be validated");

  // An empty io block is explicit and declares no KV at all.
  ModelIoSpec empty;
  DecoderIoBindings bare = ok(resolve_decoder_io(kPorts, &empty, nullptr));
  EXPECT_TRUE(bare.explicit_io);
  EXPECT_TRUE(bare.kv_pairs.empty());

  ModelIoSpec io;
  io.token_input = "input_ids";
  io.attention_mask_input = "attention_mask";
  io.position_ids_input = "position_ids";
  io.logits_output = "logits";
  io.hidden_output = "hidden";
  io.kv_inputs = {{"past.0.key", "past.0.value"}};
  io.kv_outputs = {{"present.0.key", "present.0.value"}};
  io.kv_update = "shared_buffer";
  io.state_pairs = {{state("state_in", "state_out", "zeros", "replace")}};
  // Every port named here exists, and the state pair matches in dtype and concrete shape, so
  // resolution succeeds.
  DecoderIoBindings b = ok(resolve_decoder_io(kPorts, &io, nullptr));
  // The KV lists are zipped by index, so input i pairs with output i and yields one PortPair per
  // position.
  EXPECT_EQ(b.kv_pairs, (std::vector<PortPair>{{"past.0.key", "present.0.key"}, {"past.0.value", "present.0.value"}}));
  EXPECT_EQ(b.state_pairs, (std::vector<PortPair>{{"state_in", "state_out"}}));
  EXPECT_EQ(b.token_input, "input_ids");
  // With no position program, position_input comes from io.position_ids_input.
  EXPECT_EQ(b.position_input, "position_ids");
  EXPECT_EQ(b.logits_output, "logits");
  EXPECT_EQ(b.hidden_output, "hidden");

  // Empty KV lists pair nothing; a position program names the position input.
  ModelIoSpec with_program;
  // Both lists are set but empty, which satisfies both the declared-together rule and the
  // equal-length rule.
  with_program.kv_inputs = std::vector<std::string>{};
  with_program.kv_outputs = std::vector<std::string>{};
  PositionProgram grid = program("pos3", 3);
  grid.continuation = "from_grid";
  grid.axes = {{"t", "h", "w"}};
  // from_grid with one label per axis is accepted. Because io.position_ids_input is unset, the
  // program's input 'pos3' becomes position_input.
  DecoderIoBindings p = ok(resolve_decoder_io(kPorts, &with_program, &grid));
  EXPECT_TRUE(p.kv_pairs.empty());
  EXPECT_EQ(p.position_input, "pos3");
}

// Rank 1 expects a 2-D [batch, sequence] tensor and rank 3 a 3-D [rank, batch, sequence] one. -1
// is accepted on the leading and batch axes, and a concrete batch must be 1.
TEST(CheckPositionInputShape, RankBatchAndLeadingAxis) {
  struct Case {
    ort::Shape dims;
    uint64_t rank;
    std::string error;
  } cases[] = {
      {{1, -1}, 1, "<no error>"},
      {{-1, -1}, 1, "<no error>"},
      {{2, -1}, 1, "position input 'p' has batch dimension 2, but the decode engine currently runs batch size 1"},
      {{3, 1, -1}, 1,
       "position input 'p' has shape [3, 1, -1], but metadata rank 1 requires tensor shape [batch, sequence]"},
      {{3, 1, -1}, 3, "<no error>"},
      {{-1, -1, -1}, 3, "<no error>"},
      {{2, 1, -1}, 3, "position input 'p' has leading axis dimension 2, but pipeline.positions.rank is 3"},
      {{3, 2, -1}, 3, "position input 'p' has batch dimension 2, but the decode engine currently runs batch size 1"},
      {{1, -1}, 2, "position input 'p' has shape [1, -1], but metadata rank 2 requires tensor shape [2, batch, sequence]"},
  };
  // error_text yields '<no error>' for a success, so passing and failing cases share one
  // comparison.
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(check_position_input_shape(i64("p", c.dims), c.rank)), c.error) << c.rank;
  }
}

}  // namespace
}  // namespace sabrel::engine
