/*
 * Table-driven tests for the contributed-operator shape handlers in the kMs and kQorv domains.
 * Each case gives input facts, attributes, an output count and the expected rendering: output
 * facts joined by " | ", "-" for an output with no fact, "?" for an unknown dimension, "#N" for a
 * fresh symbol, or the error text. The ms and qorv helpers pin the opset version to 21 and select
 * the domain, and run_cases runs every row through its handler.
 */
#include <algorithm>

#include "onnx-runtime-shape-inference/tests/handler_cases.h"

namespace onnx_shape {
namespace {

using namespace onnx_shape::testing;

// Domain texts passed through to the registry lookup.
const std::string kMs = "com.microsoft";
const std::string kQorv = "pkg.qorv";

// The positional order here is description, op_type, inputs, attributes, expected text, output
// count, opset version and domain.
HandlerCase ms(std::string what, std::string op, std::vector<In> in, std::vector<std::pair<std::string, Attribute>> attrs,
               std::string want, size_t outputs = 1) {
  return {std::move(what), std::move(op), std::move(in), std::move(attrs), std::move(want), outputs, 21, kMs};
}
HandlerCase qorv(std::string what, std::string op, std::vector<In> in, std::vector<std::pair<std::string, Attribute>> attrs,
                 std::string want, size_t outputs = 1) {
  return {std::move(what), std::move(op), std::move(in), std::move(attrs), std::move(want), outputs, 21, kQorv};
}

// Copy-through handlers: MoE and the QMoE variants give output 0 the fact of input 0, including
// its Float16 type. Asking for two outputs from MoE is an error. CausalConvWithState gives its
// second output the fact of input 3 when one is present and no fact otherwise.
TEST(ContributedOps, CopiesAndStates) {
  run_cases({
      ms("moe copies input 0", "MoE", {f({"n", 7, 64}, DType::Float16), f({"n", 7, 8})}, {}, "Float16[n, 7, 64]"),
      ms("qmoe", "QMoE", {f({2, 64})}, {}, "Float32[2, 64]"),
      qorv("block quantized moe", "BlockQuantizedMoE", {f({2, 64})}, {}, "Float32[2, 64]"),
      ms("moe with two outputs", "MoE", {f({2, 64})}, {}, "op `MoE`: expected exactly 1 output(s) inputs, found 2", 2),
      ms("rotary embedding", "RotaryEmbedding", {f({1, 7, 64}), f({1, 7}, DType::Int64)}, {}, "Float32[1, 7, 64]"),
      ms("causal conv without state input", "CausalConvWithState", {f({1, 4, 8}), f({4, 1, 3}), absent(), absent()}, {},
         "Float32[1, 4, 8] | -", 2),
      ms("causal conv carries state", "CausalConvWithState", {f({1, 4, 8}), f({4, 1, 3}), absent(), f({1, 4, 2}, DType::Float16)},
         {}, "Float32[1, 4, 8] | Float16[1, 4, 2]", 2),
  });
}

TEST(ContributedOps, LinearAttentionAndGather) {
  // Builds the two head-count attributes; passing 0 for kv makes the handler infer nothing rather
  // than fail.
  const auto heads = [](int64_t q, int64_t kv) {
    return std::vector<std::pair<std::string, Attribute>>{{"q_num_heads", int_attr(q)}, {"kv_num_heads", int_attr(kv)}};
  };
  // Shared inputs for the gather cases: packed Uint8 data of width 2048, Int64 ids of shape [1, 7]
  // and Float16 scales that set the output type.
  const In data = f({32000, 2048}, DType::Uint8), ids = f({1, 7}, DType::Int64), scales = f({32000, 64}, DType::Float16);
  // The expected output is the ids shape followed by the unpacked width: 2048 * 8 / 4 = 4096 for 4
  // bits, the same 4096 when bits is left out, 8192 for 2 bits, and 2048 for both 8 and 16 bits. A
  // symbolic value width gives "?", while a missing or zero head count, gather_axis 1, bits 0 or
  // rank-1 data give no fact. Attributes of the wrong kind give errors.
  run_cases({
      ms("linear attention", "LinearAttention", {f({1, 7, 2048}), f({1, 7, 1024}), f({1, 7, 1024})}, heads(16, 8),
         "Float32[1, 7, 2048]"),
      ms("uneven value width", "LinearAttention", {f({1, 7, 2048}), f({1, 7, 1024}), f({1, 7, "s"})}, heads(16, 8),
         "Float32[1, 7, ?]"),
      ms("no kv heads", "LinearAttention", {f({1, 7, 2048}), f({1, 7, 1024}), f({1, 7, 1024})}, heads(16, 0), "-"),
      ms("heads missing", "LinearAttention", {f({1, 7, 2048}), f({1, 7, 1024}), f({1, 7, 1024})}, {}, "-"),
      ms("state still carried", "LinearAttention", {f({1, 7, 2048}), none(), none(), f({1, 8, 64, 64})}, heads(16, 8),
         "- | Float32[1, 8, 64, 64]", 2),
      ms("heads not integer", "LinearAttention", {f({1, 7, 2048})}, {{"q_num_heads", str_attr("16")}},
         "op `LinearAttention`: q_num_heads must be an integer"),
      ms("4-bit gather", "GatherBlockQuantized", {data, ids, scales}, {{"bits", int_attr(4)}}, "Float16[1, 7, 4096]"),
      ms("default bits", "GatherBlockQuantized", {data, ids, scales}, {}, "Float16[1, 7, 4096]"),
      ms("2-bit gather", "GatherBlockQuantized", {data, ids, scales}, {{"bits", int_attr(2)}}, "Float16[1, 7, 8192]"),
      ms("8-bit gather", "GatherBlockQuantized", {data, ids, scales}, {{"bits", int_attr(8)}}, "Float16[1, 7, 2048]"),
      ms("16-bit gather", "GatherBlockQuantized", {data, ids, scales}, {{"bits", int_attr(16)}}, "Float16[1, 7, 2048]"),
      ms("gather axis 1", "GatherBlockQuantized", {data, ids, scales}, {{"gather_axis", int_attr(1)}}, "-"),
      ms("bits 0", "GatherBlockQuantized", {data, ids, scales}, {{"bits", int_attr(0)}}, "-"),
      ms("rank-1 data", "GatherBlockQuantized", {f({8}), ids, scales}, {}, "-"),
      ms("bits not integer", "GatherBlockQuantized", {data, ids, scales}, {{"bits", ints({4})}},
         "op `GatherBlockQuantized`: bits must be an integer"),
  });
}

// SparseKvGather appends the last axis of input 0 to the index shape, for example [1, 8, 32, 16] +
// 64. Its index rank is checked even when input 0 has no fact. In the IndexShare cases, outputs 1
// and 2 add the past length in input 3 to the current length, which is rendered as 16 + s, and
// simply copy the current shape when no past is given.
TEST(ContributedOps, SparseKvGatherAndIndexShare) {
  run_cases({
      qorv("gather", "SparseKvGather", {f({1, 8, 512, 64}), f({1, 8, 32, 16}, DType::Int32)}, {}, "Float32[1, 8, 32, 16, 64]"),
      qorv("gather rank", "SparseKvGather", {f({1, 8, 512, 64}), f({8, 32, 16})}, {},
           "op `SparseKvGather`: input #1 has invalid rank 3 (expected rank 4)"),
      qorv("gather rank checked without A", "SparseKvGather", {none(), f({8, 32, 16})}, {},
           "op `SparseKvGather`: input #1 has invalid rank 3 (expected rank 4)"),
      qorv("gather outputs", "SparseKvGather", {f({1, 8, 512, 64}), f({1, 8, 32, 16})}, {},
           "op `SparseKvGather`: expected exactly 1 output(s) inputs, found 2", 2),
      qorv("share one output", "IndexShare", {f({1, 8, 16, 64}), f({1, 16, 64})}, {}, "Float32[1, 8, 16, 64]"),
      qorv("share three outputs", "IndexShare", {f({1, 8, 16, 64}), f({1, 16, 64})}, {},
           "op `IndexShare`: input #1 has invalid rank 3 (expected rank 4)", 3),
      qorv("share present length", "IndexShare", {f({1, 8, 16, 64}), f({1, 2, 16, 64}, DType::Float16), absent(), f({1, 2, "s", 64})},
           {}, "Float32[1, 8, 16, 64] | Float16[1, 2, 16 + s, 64] | Float16[1, 2, 16 + s, 64]", 3),
      qorv("share without past", "IndexShare", {f({1, 8, 16, 64}), f({1, 2, 16, 64})}, {},
           "Float32[1, 8, 16, 64] | Float32[1, 2, 16, 64] | Float32[1, 2, 16, 64]", 3),
  });
}

// Slots 1 to 8 known only by presence; slot 9 the sequence length.
std::vector<In> csa_inputs(std::optional<In> length) {
  // Input 0 is a Float16 query of shape [1, seq, 64, 576].
  std::vector<In> in = {f({1, "seq", 64, 576}, DType::Float16)};
  // Slots 1 to 8 carry no fact at all.
  for (int i = 1; i < 9; ++i) in.push_back(none());
  if (length) in.push_back(*length);
  return in;
}

// All seven integer attributes are always set; head_dim, qk_rope_head_dim and index_head_dim vary
// between cases, while num_heads 64, index_num_heads 4 and index_topk 2048 stay fixed.
std::vector<std::pair<std::string, Attribute>> csa_attrs(int64_t ratio, std::optional<std::string> format, int64_t head_dim,
                                                         int64_t rope = 0, int64_t index_head_dim = 128) {
  std::vector<std::pair<std::string, Attribute>> a = {{"compression_ratio", int_attr(ratio)}, {"num_heads", int_attr(64)},
                                                      {"head_dim", int_attr(head_dim)},      {"qk_rope_head_dim", int_attr(rope)},
                                                      {"index_num_heads", int_attr(4)},      {"index_head_dim", int_attr(index_head_dim)},
                                                      {"index_topk", int_attr(2048)}};
  // Without a format no cache_format attribute is emitted, which the Float32-cache cases rely on.
  if (format) a.push_back({"cache_format", str_attr(*format)});
  return a;
}

// With a length of 4096 the compressed length is 4096 / 128 = 32 at ratio 128 and 4096 / 4 = 1024
// at ratio 4. With 40000 at ratio 4 it becomes 10000, and the top-k axis is then capped at
// index_topk 2048 instead of following the compressed length. A symbolic, absent or vector length
// leaves the compressed length as the fresh #100, and a missing length at ratio 4 also gives a
// fresh top-k #101. The widths 1152 and 256 are twice head_dim 576 and twice index_head_dim 128.
TEST(ContributedOps, CompressedSparseAttention) {
  const std::string fp8 = "fp8_e4m3_block64", fp4 = "fp4_e2m1_block32";
  const std::string csa = "CompressedSparseAttention";
  // Overwrites one attribute, or appends it when absent, so that each error case differs from a
  // valid set in a single field.
  auto with = [](std::vector<std::pair<std::string, Attribute>> a, std::string name, Attribute v) {
    for (auto& [k, x] : a)
      if (k == name) x = std::move(v);
    // Checked after the loop, so an existing attribute is replaced in place rather than added a
    // second time.
    if (std::none_of(a.begin(), a.end(), [&](const auto& e) { return e.first == name; })) a.push_back({name, std::move(v)});
    return a;
  };
  // Valid configurations; in the kMs domain the five-output form omits the last, Int32 top-k
  // output.
  run_cases({
      qorv("ratio 128, f32", csa, csa_inputs(std::nullopt), csa_attrs(128, std::nullopt, 512),
           "Float32[1, seq, 64, 576] | Float32[1, #100, 512] | Float32[1, 128, 2, 512]", 3),
      qorv("ratio 128, fp4", csa, csa_inputs(scalar(4096)), csa_attrs(128, fp4, 512),
           "Float32[1, seq, 64, 576] | Uint8[1, 32, 272] | Float32[1, 128, 2, 512]", 3),
      qorv("ratio 4, six outputs", csa, csa_inputs(scalar(4096)), csa_attrs(4, fp8, 576, 64),
           "Float32[1, seq, 64, 576] | Uint8[1, 1024, 648] | Float32[1, 8, 2, 1152] | Uint8[1, 1024, 68] | "
           "Float32[1, 8, 2, 256] | Int32[1, 4, seq, 1024]",
           6),
      qorv("top-k below the compressed length", csa, csa_inputs(scalar(40000)), csa_attrs(4, fp8, 576, 64),
           "Float32[1, seq, 64, 576] | Uint8[1, 10000, 648] | Float32[1, 8, 2, 1152] | Uint8[1, 10000, 68] | "
           "Float32[1, 8, 2, 256] | Int32[1, 4, seq, 2048]",
           6),
      ms("other domain, five outputs, unknown length", csa, csa_inputs(scalar("t")), csa_attrs(4, fp8, 576, 64),
         "Float32[1, seq, 64, 576] | Uint8[1, #100, 648] | Float32[1, 8, 2, 1152] | Uint8[1, #100, 68] | "
         "Float32[1, 8, 2, 256]",
         5),
      qorv("no length: fresh L, then fresh top-k", csa, csa_inputs(std::nullopt), csa_attrs(4, fp8, 576, 64),
           "Float32[1, seq, 64, 576] | Uint8[1, #100, 648] | Float32[1, 8, 2, 1152] | Uint8[1, #100, 68] | "
           "Float32[1, 8, 2, 256] | Int32[1, 4, seq, #101]",
           6),
      qorv("length as a vector is not used", csa, csa_inputs(v({4096})), csa_attrs(128, std::nullopt, 512),
           "Float32[1, seq, 64, 576] | Float32[1, #100, 512] | Float32[1, 128, 2, 512]", 3),
      qorv("no query fact", csa, {none()}, {}, "- | - | -", 3),
      qorv("query rank", csa, {f({1, 64, 576})}, {}, "op `CompressedSparseAttention`: input #0 has invalid rank 3 (expected rank 4)", 3),
  });
  // Each row breaks one rule and expects the handler's error, covering ratio values, attribute
  // types, cache formats, width divisibility and overflow near 2^62, and the output counts tied to
  // each ratio.
  run_cases({
      qorv("ratio 0", csa, csa_inputs(std::nullopt), csa_attrs(0, std::nullopt, 512),
           "op `CompressedSparseAttention`: compression_ratio must be positive, got 0", 3),
      qorv("ratio 8", csa, csa_inputs(std::nullopt), csa_attrs(8, std::nullopt, 512),
           "op `CompressedSparseAttention`: compression_ratio must be 4 or 128, got 8", 3),
      qorv("ratio missing", csa, csa_inputs(std::nullopt), {},
           "op `CompressedSparseAttention`: attribute `compression_ratio` is missing or has the wrong type", 3),
      qorv("num_heads not integer", csa, csa_inputs(std::nullopt), with(csa_attrs(128, std::nullopt, 512), "num_heads", str_attr("64")),
           "op `CompressedSparseAttention`: attribute `num_heads` is missing or has the wrong type", 3),
      qorv("negative rope", csa, csa_inputs(std::nullopt), csa_attrs(128, std::nullopt, 512, -1),
           "op `CompressedSparseAttention`: qk_rope_head_dim must be non-negative, got -1", 3),
      qorv("rope not integer", csa, csa_inputs(std::nullopt), with(csa_attrs(128, std::nullopt, 512), "qk_rope_head_dim", str_attr("0")),
           "op `CompressedSparseAttention`: qk_rope_head_dim must be an integer", 3),
      qorv("format not text", csa, csa_inputs(std::nullopt), with(csa_attrs(128, std::nullopt, 512), "cache_format", int_attr(1)),
           "op `CompressedSparseAttention`: cache_format must be a string", 3),
      qorv("format unknown", csa, csa_inputs(std::nullopt), csa_attrs(128, "bf16", 512),
           "op `CompressedSparseAttention`: unsupported cache_format 'bf16'", 3),
      qorv("fp8 rope wider than head", csa, csa_inputs(std::nullopt), csa_attrs(128, fp8, 64, 128),
           "op `CompressedSparseAttention`: non-RoPE head width must be non-negative and divisible by 64", 3),
      qorv("fp8 width not multiple of 64", csa, csa_inputs(std::nullopt), csa_attrs(128, fp8, 100),
           "op `CompressedSparseAttention`: non-RoPE head width must be non-negative and divisible by 64", 3),
      qorv("fp8 width overflow", csa, csa_inputs(std::nullopt), csa_attrs(128, fp8, int64_t{1} << 62, int64_t{1} << 62),
           "op `CompressedSparseAttention`: FP8 cache width overflow", 3),
      qorv("fp4 width", csa, csa_inputs(std::nullopt), csa_attrs(128, fp4, 100),
           "op `CompressedSparseAttention`: FP4 logical width 100 must be divisible by 32", 3),
      qorv("ratio 128 output count", csa, csa_inputs(std::nullopt), csa_attrs(128, std::nullopt, 512),
           "op `CompressedSparseAttention`: expected exactly 3 outputs for compression_ratio=128 inputs, found 2", 2),
      qorv("ratio 4 output count", csa, csa_inputs(std::nullopt), csa_attrs(4, fp8, 576, 64),
           "op `CompressedSparseAttention`: expected 5 or 6 outputs for compression_ratio=4 inputs, found 3", 3),
      qorv("ratio 4 needs fp8", csa, csa_inputs(std::nullopt), csa_attrs(4, fp4, 576),
           "op `CompressedSparseAttention`: compression_ratio=4 requires cache_format='fp8_e4m3_block64'", 6),
      qorv("index heads zero", csa, csa_inputs(std::nullopt), with(csa_attrs(4, fp8, 576, 64), "index_num_heads", int_attr(0)),
           "op `CompressedSparseAttention`: index_num_heads must be positive, got 0", 6),
      qorv("index width", csa, csa_inputs(std::nullopt), csa_attrs(4, fp8, 576, 64, 100),
           "op `CompressedSparseAttention`: FP4 logical width 100 must be divisible by 32", 6),
      qorv("doubled head width", csa, csa_inputs(std::nullopt), csa_attrs(4, fp8, int64_t{1} << 62),
           "op `CompressedSparseAttention`: head_dim doubled width overflow", 6),
      qorv("doubled index width", csa, csa_inputs(std::nullopt), csa_attrs(4, fp8, 576, 64, int64_t{1} << 62),
           "op `CompressedSparseAttention`: index_head_dim doubled width overflow", 6),
  });
}

}  // namespace
}  // namespace onnx_shape
