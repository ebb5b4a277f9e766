/*
 * Tests that pin the exact text of `LoadError` and `ShapeInferenceError` messages, and which error
 * kinds carry an underlying source. Each case builds an error through a named factory and compares
 * its `to_string()` or `debug()` output with a literal. Any change to an error's wording or field
 * order in the error module has to be mirrored here.
 */
#include "onnx-runtime-loader/error.h"

#include <gtest/gtest.h>

namespace onnx_loader {
namespace {

// Only the io and shape-inference kinds expose a source. The loop afterwards checks that four
// other kinds return an empty one.
TEST(LoadError, SourceOnlyForIoAndShapeInference) {
  // Code 2 in the system category. The expected text joins the path, the category's message for
  // that code and an "(os error 2)" suffix.
  auto io = LoadError::io("m.onnx", std::error_code(2, std::system_category()));
  ASSERT_TRUE(io.source());
  EXPECT_EQ(io.source()->io, std::error_code(2, std::system_category()));
  EXPECT_EQ(io.to_string(), "failed to read model file m.onnx: No such file or directory (os error 2)");
  // `arity` takes the expected count as a string and the found count as a number. Traced: ("Add",
  // "2", 3) reads "expected 2 inputs, found 3" under the "shape inference failed: " prefix.
  auto shape = LoadError::shape_inference(onnx_shape::ShapeInferenceError::arity("Add", "2", 3));
  ASSERT_TRUE(shape.source());
  EXPECT_EQ(shape.source()->shape_inference, onnx_shape::ShapeInferenceError::arity("Add", "2", 3));
  EXPECT_EQ(shape.to_string(), "shape inference failed: op `Add`: expected 2 inputs, found 3");
  for (const LoadError& e : {LoadError::ir(onnx_ir::IrError::cycle_detected()), LoadError::graph_build("x"),
                             LoadError::mmap("y"), LoadError::protobuf_parse("z")}) {
    // `debug()` is streamed as the failure message so a failing iteration names its kind.
    EXPECT_FALSE(e.source()) << e.debug();
  }
}

// Several of these messages carry a long rule explanation ("RULES #1: … Expected: …"). Each is
// compared whole, so any edit to the wording fails the case.
TEST(LoadError, DisplayTexts) {
  struct Case {
    LoadError error;
    std::string text;
  };
  // Each case pairs a factory call with the full `to_string()` it must render.
  const Case cases[] = {
      {LoadError::invalid_ir_version(0),
       "illegal ONNX model: ir_version 0 is invalid. RULES #1: ir_version is required and ONNX IR versions start at "
       "1. Expected: emit a model with ir_version >= 1"},
      {LoadError::external_data_path("../w.bin", "parent-directory (`..`) traversal is not allowed"),
       "external data path rejected (parent-directory (`..`) traversal is not allowed): ../w.bin"},
      {LoadError::ep_context_path("p", "r"), "EPContext external path rejected (r): p"},
      {LoadError::ir(onnx_ir::IrError::unknown_value(onnx_ir::ValueId{4})), "unknown value id: ValueId(4)"},
      {LoadError::unsupported_opset("ai.onnx", 30), "unsupported opset: domain=ai.onnx, version=30"},
      {LoadError::ep_context("bad"), "EPContext node error: bad"},
      {LoadError::external_data_not_found("/d/w.bin"), "external data file not found: /d/w.bin"},
      {LoadError::initializer_has_producer("w", "n"),
       "illegal ONNX model: tensor 'w' is declared as an initializer but is also produced as an output of node n — an "
       "initializer must be a constant source with no producer. RULES #1: initializer names must be unique and must "
       "not collide with any node output name; a producer-backed initializer would let a kernel write through "
       "read-only weight storage. Expected: rename the node output or the initializer so they no longer share a "
       "name; if this is a file, the model is malformed per the ONNX spec"},
      {LoadError::missing_required_function_attribute("f::F", "call", "alpha"),
       "illegal ONNX model: call to model-local function f::F at node call is missing required attribute 'alpha', "
       "and the function declares no default for it. RULES #1: an attribute listed in FunctionProto.attribute has no "
       "default and must be supplied at every call site. Expected: set 'alpha' on the call node, or give the "
       "function a default via attribute_proto"},
      {LoadError::dangling_tensor_ref("Add", "n", "ai.onnx", "t"),
       "illegal ONNX model: operator ai.onnx::Add at node n consumes tensor 't', but no producer exists — it is not a "
       "graph input, not an initializer, and not produced by any upstream node. RULES #1: every consumed tensor must "
       "be sourced; the graph is structurally malformed. Expected: add 't' as a graph input or initializer, or add a "
       "node that produces it; if this is a file, the model is invalid per the ONNX spec"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
  // `debug()` gives a struct-like form with field names and quoted strings, unlike the prose of
  // `to_string()`.
  EXPECT_EQ(LoadError::function_arity_mismatch("f::F", "n", "input", 1, 2).debug(),
            "FunctionArityMismatch { function: \"f::F\", node: \"n\", kind: \"input\", formal: 1, actual: 2 }");
  // A negative ir_version is rendered as given, with no clamping.
  EXPECT_EQ(LoadError::invalid_ir_version(-1).debug(), "InvalidIrVersion { ir_version: -1 }");
}

// Op-scoped shape errors share the "op `X`: " prefix. Value-scoped ones start with "value
// ValueId(n): ".
TEST(ShapeInferenceError, DisplayTexts) {
  using E = onnx_shape::ShapeInferenceError;
  EXPECT_EQ(E::cycle_detected().to_string(), "graph has a cycle; cannot order nodes for shape inference");
  // Arguments are op, input index, rank and detail. The detail goes inside the parentheses after
  // the rank.
  EXPECT_EQ(E::invalid_rank("Conv", 0, 2, "expected 4").to_string(), "op `Conv`: input #0 has invalid rank 2 (expected 4)");
  EXPECT_EQ(E::missing_attribute("Cast", "to").to_string(), "op `Cast`: attribute `to` is missing or has the wrong type");
  EXPECT_EQ(E::invalid("If", "x").to_string(), "op `If`: x");
  // Arguments are value, axis, inferred dim and declared dim. Traced: (ValueId{3}, 1, 5, 3) reads
  // "inferred dim 5 conflicts with declared dim 3 at axis 1".
  EXPECT_EQ(E::shape_conflict(onnx_ir::ValueId{3}, 1, 5, 3).to_string(),
            "value ValueId(3): inferred dim 5 conflicts with declared dim 3 at axis 1");
  // Arguments are value, inferred rank and declared rank, so (3, 3, 2) reports inferred 3 against
  // declared 2.
  EXPECT_EQ(E::rank_conflict(onnx_ir::ValueId{3}, 3, 2).to_string(),
            "value ValueId(3): inferred rank 3 conflicts with declared rank 2");
}

}  // namespace
}  // namespace onnx_loader
