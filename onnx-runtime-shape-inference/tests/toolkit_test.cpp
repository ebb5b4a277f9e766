/*
 * Unit tests of the helpers handlers build on: dim and shape broadcasting, output slots, opset
 * lookup, constant extraction and fresh symbols. Also covers the handler registry's lookup by
 * operator, domain and since-version. Ctx bundles a node, opset imports and a SymbolAllocator that
 * starts at 100 into one InferenceContext with a single output slot. That makes fresh symbols
 * predictable: the first is 100, the next 101.
 */
#include "onnx-runtime-shape-inference/toolkit.h"

#include <gtest/gtest.h>

#include "onnx-runtime-shape-inference/handlers/handlers.h"
#include "onnx-runtime-shape-inference/registry.h"

namespace onnx_shape {
namespace {

// Members are initialized in declaration order, so node, opsets and symbols exist before ctx
// stores references to them.
struct Ctx {
  onnx_ir::Node node;
  OpsetImports opsets;
  SymbolAllocator symbols;
  InferenceContext ctx;
  explicit Ctx(bool strict, std::string op = "Add")
      : node(make_node(std::move(op))), symbols{{}, {}, 100}, ctx{{}, std::vector<FactSlot>(1), node, opsets, symbols, strict} {}
  static onnx_ir::Node make_node(std::string op) {
    onnx_ir::Node n;
    n.op_type = std::move(op);
    return n;
  }
};

// Symbol ids 4 < 9 are chosen so the rule of keeping the lower id can be seen.
const DimExpr x = DimExpr::symbol(4), y = DimExpr::symbol(9), U = DimExpr::make_undetermined();
DimExpr c(int64_t v) { return DimExpr::constant(v); }
const DimExpr F = DimExpr::symbol(100);  // the first fresh symbol of Ctx

TEST(Toolkit, BroadcastDim) {
  struct Case {
    DimExpr a, b, want;
  };
  // Every case uses a new Ctx, so F is always symbol 100. A constant beats an expression (2x vs 4
  // gives 4), two symbols keep the lower id in either order, and unmatched pairs give F.
  const std::vector<Case> cases = {
      {c(1), c(5), c(5)}, {c(5), c(1), c(5)}, {c(1), x, x}, {x, c(1), x}, {c(1), U, U},
      {c(3), c(3), c(3)}, {x, x, x}, {U, U, U}, {c(3), x, c(3)}, {x, c(3), c(3)}, {U, c(3), c(3)},
      {DimExpr::mul(c(2), x), c(4), c(4)}, {y, x, x}, {x, y, x},
      {x, DimExpr::add(x, c(1)), F}, {x, DimExpr::mul(c(2), x), F}, {U, x, F}, {c(3), c(4), F},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Ctx k(false);
    auto r = broadcast_dim(k.ctx, cases[i].a, cases[i].b);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(*r, cases[i].want) << "case " << i;
  }
  Ctx strict(true);
  auto e = broadcast_dim(strict.ctx, c(3), c(4));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "op `Add`: incompatible broadcast dims 3 and 4");
}

TEST(Toolkit, BroadcastShapes) {
  Ctx k(false);
  EXPECT_EQ(*broadcast_shapes(k.ctx, {x, c(3)}, {c(3)}), (std::vector<DimExpr>{x, c(3)}));
  // Shapes are right-aligned and the shorter one is padded with 1: [2, 1, 5] against [_, 4, 1]
  // gives [2, 4, 5].
  EXPECT_EQ(*broadcast_shapes(k.ctx, {c(2), c(1), c(5)}, {c(4), c(1)}), (std::vector<DimExpr>{c(2), c(4), c(5)}));
  EXPECT_EQ(*broadcast_shapes(k.ctx, {}, {c(7)}), (std::vector<DimExpr>{c(7)}));
  EXPECT_TRUE(broadcast_shapes(k.ctx, {}, {})->empty());
  EXPECT_EQ(*broadcast_shapes(k.ctx, {c(3), c(4)}, {c(5), c(6)}),
            (std::vector<DimExpr>{DimExpr::symbol(100), DimExpr::symbol(101)}));
  Ctx strict(true);
  // In strict mode the first mismatched pair stops the broadcast, so the error names 3 and 5.
  auto e = broadcast_shapes(strict.ctx, {c(3), c(4)}, {c(5), c(6)});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "op `Add`: incompatible broadcast dims 3 and 5");
}

TEST(Toolkit, SlotsOpsetsAndConstants) {
  Ctx k(false);
  // Index 1 is past the single slot, so the call is ignored rather than growing outputs.
  k.ctx.set_output_fact(1, TensorFact{{c(1)}, DType::Float32});
  EXPECT_FALSE(k.ctx.outputs[0].fact);
  EXPECT_EQ(k.ctx.outputs.size(), 1u);
  k.opsets[""] = 17;
  // "ai.onnx" reads the "" entry; a domain with no import defaults to 1.
  EXPECT_EQ(k.ctx.opset_version("ai.onnx"), 17);
  EXPECT_EQ(k.ctx.opset_version("com.microsoft"), 1);
  EXPECT_EQ(constant_dims({c(2), c(3)}), (std::vector<int64_t>{2, 3}));
  EXPECT_FALSE(constant_dims({c(2), x}));
  EXPECT_EQ(constant_dims({}), std::vector<int64_t>{});
  auto f = fresh_dims(k.ctx, 2);
  EXPECT_EQ(f, (std::vector<DimExpr>{DimExpr::symbol(100), DimExpr::symbol(101)}));
  EXPECT_EQ(k.symbols.fresh_symbols, (std::vector<SymbolId>{100, 101}));
  // At UINT32_MAX the allocator stops advancing, so the same id comes back twice.
  SymbolAllocator last{{}, {}, UINT32_MAX};
  EXPECT_EQ(last.allocate(), UINT32_MAX);
  EXPECT_EQ(last.allocate(), UINT32_MAX);
}

HandlerResult h1(InferenceContext&) { return {}; }
HandlerResult h2(InferenceContext&) { return {}; }
HandlerResult h3(InferenceContext&) { return {}; }

// Lookup returns the handler with the highest since-version not above the request, so version 0
// finds nothing. Operator names are case-sensitive. Registering the same domain, operator and
// version again replaces the handler, and the count stays at 3.
TEST(Registry, LookupBySinceVersion) {
  auto r = ShapeInferenceRegistry::empty();
  r.register_handler("", "Op", 13, h3);
  r.register_handler("", "Op", 1, h1);
  r.register_handler("ai.onnx", "Op", 11, h2);
  EXPECT_EQ(r.lookup("", "Op", 0), nullptr);
  EXPECT_EQ(r.lookup("", "Op", 10), h1);
  EXPECT_EQ(r.lookup("ai.onnx", "Op", 12), h2);
  EXPECT_EQ(r.lookup("", "Op", 20), h3);
  EXPECT_EQ(r.lookup("ai.onnx.ml", "Op", 20), nullptr);
  EXPECT_EQ(r.lookup("", "op", 20), nullptr);
  r.register_handler("", "Op", 13, h1);
  EXPECT_EQ(r.lookup("", "Op", 13), h1);
  EXPECT_EQ(r.registration_count(), 3u);
}

// The default constructor fills the built-in table, and none of these handlers applies at version
// 0.
TEST(Registry, BuiltInTable) {
  ShapeInferenceRegistry r;
  for (const char* op : {"Shape", "Reshape", "Concat", "Gather", "Unsqueeze"}) EXPECT_NE(r.lookup("", op, 17), nullptr) << op;
  EXPECT_EQ(r.lookup("", "Shape", 0), nullptr);
}

}  // namespace
}  // namespace onnx_shape
