// The built-in registry against the operator table, family by family: a
// missing, extra or mis-versioned row shows up as a difference.
#include <gtest/gtest.h>

#include <algorithm>
#include <fmt/format.h>

#include "onnx-runtime-shape-inference/registry.h"

namespace onnx_shape {
namespace {

// One group of expected rows: each op in ops is expected once per listed since-version, all in one
// domain, where an empty domain means the default one.
struct Rows {
  const char* domain;
  std::vector<const char*> ops;
  std::vector<int64_t> versions;
};

// Domain keys for the lookup test below.
const std::string_view kMs = "com.microsoft", kQorv = "pkg.qorv";

// The expected registry contents by family. An op listed under several domains, such as Gelu or
// LayerNormalization, forms separate rows because the domain is part of each row.
std::vector<Rows> operator_table() {
  const char* ms = "com.microsoft";
  const char* qorv = "pkg.qorv";
  return {
      // Contributed operators.
      {ms, {"MoE", "QMoE", "CausalConvWithState", "LinearAttention", "GatherBlockQuantized", "RotaryEmbedding",
            "CompressedSparseAttention"}, {1}},
      {qorv, {"BlockQuantizedMoE", "SparseKvGather", "IndexShare", "CompressedSparseAttention"}, {1}},
      // Elementwise.
      {"", {"Relu", "Erf", "Tanh", "Sigmoid", "Sqrt", "Exp", "Log", "Neg", "Abs", "Sin", "Cos", "Reciprocal", "Softplus",
            "Softsign", "Floor", "Ceil", "Round", "Sign", "Clip", "Elu", "HardSigmoid", "LeakyRelu", "Add", "Sub", "Mul",
            "Div", "Pow", "Less", "Greater", "Equal", "And", "Or", "Xor", "Not", "Min", "Max", "Sum", "Mean", "Where"}, {1}},
      {"", {"Acos", "Asin", "Atan", "Tan"}, {7}},
      {"", {"Acosh", "Asinh", "Atanh", "Cosh", "Sinh"}, {9}},
      {"", {"Gelu"}, {20}},
      {"", {"Swish"}, {24}},
      {"", {"Mod"}, {10}},
      {"", {"LessOrEqual", "GreaterOrEqual"}, {12}},
      {ms, {"Gelu", "FastGelu", "BiasGelu", "QuickGelu"}, {1}},
      // Matrix multiplication and attention.
      {"", {"MatMul", "Gemm"}, {1}},
      {"", {"Attention"}, {23}},
      {qorv, {"BlockQuantizedMatMul"}, {1}},
      {ms, {"MatMulNBits", "FusedMatMul", "FusedMatMulBias", "FusedGemm", "FusedAttention", "MultiHeadAttention"}, {1}},
      // Normalization, attention cache and reductions.
      {"", {"LayerNormalization", "SimplifiedLayerNormalization", "Softmax", "LogSoftmax", "ReduceMean", "ReduceSum",
            "ReduceMax", "ReduceMin", "ReduceProd", "ReduceL1", "ReduceL2", "ReduceLogSum", "ReduceLogSumExp",
            "ReduceSumSquare"}, {1}},
      {"", {"BatchNormalization"}, {9, 14, 15}},
      {"", {"InstanceNormalization"}, {6}},
      {"", {"RMSNormalization", "RotaryEmbedding"}, {23}},
      {ms, {"LayerNormalization", "SkipLayerNormalization", "SkipSimplifiedLayerNormalization",
            "SimplifiedLayerNormalization", "GroupQueryAttention"}, {1}},
      // Layout, concatenation, slicing, gather and scatter, resize and blocks.
      {"", {"Transpose", "Reshape", "Flatten", "Concat", "Slice", "Split", "Gather", "GatherElements"}, {1}},
      {"", {"Squeeze", "Unsqueeze"}, {1, 13}},
      {"", {"Expand"}, {8}},
      {"", {"Resize"}, {10, 11}},
      {"", {"GatherND"}, {11, 12, 13}},
      {"", {"Scatter"}, {9}},
      {"", {"ScatterElements"}, {11, 13, 16}},
      {"", {"ScatterND"}, {11, 13, 16, 18}},
      {"", {"Trilu"}, {14}},
      {"", {"DepthToSpace"}, {1, 11, 13}},
      {"", {"SpaceToDepth"}, {1, 13}},
      // Data, constants and quantization; Tile, Range, CumSum.
      {"", {"Shape", "Size", "Constant", "ConstantOfShape", "Cast", "CastLike", "Identity"}, {1}},
      {"", {"QuantizeLinear", "DequantizeLinear"}, {10, 13, 19, 21, 23, 25}},
      {"", {"DynamicQuantizeLinear"}, {11}},
      {"", {"Tile"}, {6}},
      {"", {"Range"}, {11}},
      {"", {"CumSum"}, {11, 14}},
      // Convolution, pooling and padding.
      {"", {"Conv", "MaxPool", "AveragePool", "GlobalAveragePool", "GlobalMaxPool", "Pad"}, {1}},
      // Selection.
      {"", {"ArgMax", "ArgMin"}, {1, 11, 12, 13}},
      {"", {"TopK"}, {1, 10, 11}},
      {"", {"NonZero"}, {9, 13}},
      {"", {"NonMaxSuppression"}, {10}},
      {"", {"OneHot", "Compress"}, {9, 11}},
  };
}

// Formats a row as ("domain", op, version) for failure messages.
std::string row_text(const Registration& r) {
  return fmt::format("(\"{}\", {}, {})", r.domain, r.op_type, r.since_version);
}

// Expands every group into single rows, one per op and version.
TEST(RegistryRows, BuiltInTableMatchesTheOperatorTable) {
  std::vector<Registration> want;
  for (const auto& rows : operator_table())
    for (const char* op : rows.ops)
      for (int64_t v : rows.versions) want.push_back({rows.domain, op, v});
  // Sorting lets adjacent_find catch a row listed twice and gives set_difference the ordered range
  // it needs.
  std::sort(want.begin(), want.end());
  ASSERT_EQ(std::adjacent_find(want.begin(), want.end()), want.end()) << "the table lists a row twice";
  // The fixed total catches a group dropped from the table itself, which the comparison below
  // would miss if the registry lacked the same rows.
  EXPECT_EQ(want.size(), 183u) << "the table itself is incomplete";

  // set_difference assumes registrations() returns rows in the same sorted order as want.
  const auto have = ShapeInferenceRegistry().registrations();
  std::vector<Registration> missing, extra;
  // Table rows that are not registered, then registered rows the table lacks, so one run reports
  // every mismatch in both directions.
  std::set_difference(want.begin(), want.end(), have.begin(), have.end(), std::back_inserter(missing));
  std::set_difference(have.begin(), have.end(), want.begin(), want.end(), std::back_inserter(extra));
  for (const auto& r : missing) ADD_FAILURE() << "not registered: " << row_text(r);
  for (const auto& r : extra) ADD_FAILURE() << "registered but not in the table: " << row_text(r);
  EXPECT_EQ(have.size(), want.size());
  // The count accessor must agree with the listed registrations.
  EXPECT_EQ(ShapeInferenceRegistry().registration_count(), have.size());
}

// Lookup resolves a domain, op and opset to the row with the highest since-version not above the
// opset, and returns null when there is none.
TEST(RegistryRows, DomainsAreIndependentKeys) {
  ShapeInferenceRegistry r;
  // Contributed and default-domain RotaryEmbedding are different handlers
  // behind different keys; each serves only its own domain's versions.
  EXPECT_NE(r.lookup(kMs, "RotaryEmbedding", 1), nullptr);
  // Default-domain RotaryEmbedding starts at 23, so opset 22 finds nothing. The test expects the
  // name 'ai.onnx' to reach that default-domain row.
  EXPECT_EQ(r.lookup("", "RotaryEmbedding", 22), nullptr);
  EXPECT_NE(r.lookup("ai.onnx", "RotaryEmbedding", 23), nullptr);
  // Both contributed domains resolve CompressedSparseAttention to the same handler, while the
  // default domain has none.
  EXPECT_EQ(r.lookup(kQorv, "CompressedSparseAttention", 1), r.lookup(kMs, "CompressedSparseAttention", 1));
  EXPECT_EQ(r.lookup("", "CompressedSparseAttention", 23), nullptr);
  // Resize starts at 10. Versions 10 and 11 have distinct handlers, and opset 19 resolves to the
  // one registered at 11, the newest not above 19.
  EXPECT_EQ(r.lookup("", "Resize", 9), nullptr);
  EXPECT_NE(r.lookup("", "Resize", 10), r.lookup("", "Resize", 11));
  EXPECT_EQ(r.lookup("", "Resize", 11), r.lookup("", "Resize", 19));
}

}  // namespace
}  // namespace onnx_shape
