// Graph values of the loader's representation turned into the ports the
// compatibility synthesis reads.
#include <gtest/gtest.h>

#include "onnx-runtime-ir/graph.h"
#include "sabrel-genai-config/graph_ports.h"

namespace sabrel::genai {
namespace {

using onnx_ir::Dim;
using onnx_ir::DType;

// Two values are built: a BFloat16 one with a symbolic batch and three known sizes, and an
// Undefined one with no dimensions. Both get names through value_mut before they are read back.
TEST(GraphPortFromValue, NameElementTypeAndDimensions) {
  onnx_ir::Graph g;
  const onnx_ir::SymbolId batch = g.intern_symbol("batch");
  const onnx_ir::ValueId pixels =
      g.add_value(DType::BFloat16, {Dim::sym(batch), Dim::known(3), Dim::known(224), Dim::known(224)});
  g.value_mut(pixels).name = "pixel_values";
  const onnx_ir::ValueId untyped = g.add_value(DType::Undefined, {});
  g.value_mut(untyped).name = "mystery";

  auto port = GraphPort::from_value_info(g.value(pixels), "vision", "input");
  ASSERT_TRUE(port) << port.error().to_string();
  // A symbolic dimension becomes std::nullopt in the port and known sizes keep their numbers, so
  // the dims are {nullopt, 3, 224, 224}. The element type is written in lower case.
  EXPECT_EQ(*port, (GraphPort{"pixel_values", "bfloat16", {std::nullopt, 3, 224, 224}}));
  auto undefined = GraphPort::from_value_info(g.value(untyped), "vision", "output");
  ASSERT_TRUE(undefined);
  // An Undefined element type is still accepted and becomes the text "undefined" with an empty
  // dimension list.
  EXPECT_EQ(*undefined, (GraphPort{"mystery", "undefined", {}}));
}

TEST(GraphPortFromValue, UnnamedValueIsRefusedWithLabelAndKind) {
  onnx_ir::Graph g;
  const onnx_ir::ValueId anonymous = g.add_value(DType::Float32, {Dim::known(1)});
  auto port = GraphPort::from_value_info(g.value(anonymous), "decoder", "output");
  ASSERT_FALSE(port);
  // The refusal text is built from the label and kind arguments, so "decoder" and "output" both
  // appear in it.
  EXPECT_EQ(port.error(), ort::OrtError::invalid_argument(
                              "decoder ONNX graph has an unnamed output; compatibility loading requires explicit "
                              "graph-port names"));
}

}  // namespace
}  // namespace sabrel::genai
