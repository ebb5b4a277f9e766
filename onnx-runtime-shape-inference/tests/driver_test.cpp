/*
 * Tests infer_shapes, the whole-graph driver, against a tiny registry. In that registry "Probe"
 * runs whatever the current test puts in g_probe, and "Pass" copies its input's shape. Each test
 * builds a graph with GraphBuilder, runs the driver, then reads back the graph's shapes, dtypes
 * and symbol table along with the result's lists and counters. The tests cover fresh symbol
 * numbering, ops without handlers, reconciling inferred and declared shapes in strict and lenient
 * modes, symbol sharing, the limit on constant data, cycles and handler errors. Because g_probe is
 * global, a test must set it before any graph containing Probe is inferred.
 */
#include <functional>

#include <gtest/gtest.h>

#include "onnx-runtime-shape-inference/handlers/handlers.h"
#include "onnx-runtime-shape-inference/infer.h"
#include "onnx-runtime-shape-inference/tests/test_graph.h"
#include "onnx-runtime-shape-inference/toolkit.h"

namespace onnx_shape {
namespace {

using namespace onnx_shape::testing;

// The probe operator runs whatever the current test sets here.
std::function<HandlerResult(InferenceContext&)> g_probe;
// Forwards to g_probe; if it is still empty, std::function throws std::bad_function_call.
HandlerResult probe(InferenceContext& ctx) { return g_probe(ctx); }

// Starting from an empty registry means only these two ops have handlers, both in the default
// domain from since_version 1.
ShapeInferenceRegistry probe_registry() {
  auto r = ShapeInferenceRegistry::empty();
  r.register_handler("", "Probe", 1, probe);
  r.register_handler("", "Pass", 1, infer_same_shape);
  return r;
}

// kFirst is the first id the driver invents when every symbol id already in the graph is below it.
const SymbolId kFirst = 2147483648u;

TEST(Driver, InventedSymbolsStartAboveLoaderIds) {
  // With only small ids present, the first fresh dim gets kFirst. When kFirst + 5 is already used,
  // it gets kFirst + 6, one past that id.
  for (uint32_t used : {0u, kFirst + 5}) {
    GraphBuilder b;
    ValueId in = b.input("x", DType::Float32, {"n"});
    // Appends a second dim carrying symbol `used`, so the driver sees that id among the graph's
    // symbols.
    b.g.value_mut(in).shape.push_back(Dim::sym(used));
    ValueId out = b.op1("Probe", {in});
    g_probe = [](InferenceContext& ctx) {
      ctx.set_output_fact(0, TensorFact{{ctx.fresh_dim()}, DType::Int64});
      return HandlerResult{};
    };
    auto r = infer_shapes(probe_registry(), b.g, {}, false);
    ASSERT_TRUE(r) << r.error().to_string();
    SymbolId want = used < kFirst ? kFirst : used + 1;
    EXPECT_EQ(b.g.value(out).shape, (std::vector<Dim>{Dim::sym(want)}));
    EXPECT_EQ(b.g.value(out).dtype, DType::Int64);
    // The invented id is also added to the graph's symbol table, and fresh_symbol_count counts
    // exactly that one.
    EXPECT_TRUE(b.g.symbols.contains(want));
    EXPECT_EQ(r->fresh_symbol_count, 1u);
  }
}

// NoSuchOp has no handler, so its outputs keep what was declared: `declared` stays Int8 [7], and
// Pass propagates that to `after`. `bare` had nothing declared and is reported as unresolved.
TEST(Driver, UnknownOperatorsKeepDeclarations) {
  GraphBuilder b;
  ValueId in = b.input("x", DType::Float32, {2});
  ValueId declared = b.value("d", DType::Int8, {7});
  ValueId bare = b.unknown("u");
  b.node("NoSuchOp", {in}, {declared, bare});
  ValueId after = b.op1("Pass", {declared});
  b.g.opset_imports[""] = 0;  // opset 0 finds no handler at all
  auto r = infer_shapes(probe_registry(), b.g, {{"", 17}}, true);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(b.shape(declared), "[7]");
  EXPECT_EQ(b.shape(after), "[7]");
  EXPECT_EQ(b.g.value(after).dtype, DType::Int8);
  EXPECT_EQ(r->unresolved, (std::vector<ValueId>{bare}));
  // Four values: the input, the declared output, the bare output and Pass's output.
  EXPECT_EQ(r->value_count, 4u);
  // Below every since_version the handler is not used.
  GraphBuilder c;
  // With opset 0 passed in, Pass's handler (since_version 1) does not apply, so its output gets no
  // known shape.
  ValueId cin = c.input("x", DType::Float32, {2});
  ValueId cout = c.op1("Pass", {cin});
  ASSERT_TRUE(infer_shapes(probe_registry(), c.g, {{"", 0}}, false));
  EXPECT_FALSE(c.g.has_known_shape(cout));
}

// A graph whose probe writes `inferred` for one value declared `declared`.
struct OutputCase {
  const char* what;
  std::vector<D> declared;
  std::function<std::vector<DimExpr>(InferenceContext&)> inferred;
  bool as_output;
  bool strict;
  std::string want;  // shape text or error text
};

TEST(Driver, DeclaredOutputsAreReconciled) {
  auto consts = [](std::vector<int64_t> v) {
    return [v](InferenceContext&) {
      std::vector<DimExpr> out;
      for (int64_t e : v) out.push_back(DimExpr::constant(e));
      return out;
    };
  };
  // A plain value_info declaration is replaced even when it conflicts (2 becomes 4). For a graph
  // output, lenient mode accepts the inferred dims or rank, while strict mode reports the conflict
  // and names the value. An undetermined dim against the declared symbol "batch" becomes a newly
  // invented symbol. A fresh dim against the known 4096 keeps 4096, and neither counts as a
  // conflict in strict mode.
  const std::vector<OutputCase> cases = {
      {"value_info replaced", {2, 3}, consts({4, 3}), false, true, "[4, 3]"},
      {"output lenient", {2, 3}, consts({2, 5}), true, false, "[2, 5]"},
      {"output strict", {2, 3}, consts({2, 5}), true, true,
       "value ValueId(1): inferred dim 5 conflicts with declared dim 3 at axis 1"},
      {"rank lenient", {2, 3}, consts({2, 3, 4}), true, false, "[2, 3, 4]"},
      {"rank strict", {2, 3}, consts({2, 3, 4}), true, true, "value ValueId(1): inferred rank 3 conflicts with declared rank 2"},
      {"symbolic against known", {"batch", 4096},
       [](InferenceContext& ctx) { return std::vector<DimExpr>{DimExpr::make_undetermined(), ctx.fresh_dim()}; }, true,
       true, "[s2147483649, 4096]"},
  };
  for (const auto& k : cases) {
    GraphBuilder b;
    ValueId in = b.input("x", DType::Float32, {1});
    ValueId v = b.value("y", DType::Float32, k.declared);
    b.node("Probe", {in}, {v});
    if (k.as_output) b.g.mark_output(v);
    // The function is copied so g_probe captures it by value; g_probe is global and outlives this
    // loop iteration.
    auto inferred = k.inferred;
    g_probe = [inferred](InferenceContext& ctx) {
      ctx.set_output_fact(0, TensorFact{inferred(ctx), DType::Float32});
      return HandlerResult{};
    };
    auto r = infer_shapes(probe_registry(), b.g, {}, k.strict);
    // Folds success and failure into one string, so one want field holds either shape text or
    // error text.
    EXPECT_EQ(r ? b.shape(v) : r.error().to_string(), k.want) << k.what;
  }
}

// Both outputs computed as 2*s share one invented symbol and are therefore equal but not known.
// Each undetermined dim gets its own symbol, distinct from the other and from the shared one.
TEST(Driver, CompositeDimsShareOneSymbolAndUndeterminedDoNot) {
  GraphBuilder b;
  ValueId in = b.input("x", DType::Float32, {"s"});
  auto outs = b.op("Probe", {in}, 4);
  g_probe = [](InferenceContext& ctx) {
    DimExpr twice = DimExpr::mul(DimExpr::constant(2), ctx.inputs[0].fact->dims[0]);
    for (size_t i = 0; i < 2; ++i) ctx.set_output_fact(i, TensorFact{{twice}, DType::Float32});
    for (size_t i = 2; i < 4; ++i) ctx.set_output_fact(i, TensorFact{{DimExpr::make_undetermined()}, DType::Float32});
    return HandlerResult{};
  };
  ASSERT_TRUE(infer_shapes(probe_registry(), b.g, {}, false));
  EXPECT_EQ(b.g.value(outs[0]).shape, b.g.value(outs[1]).shape);
  EXPECT_FALSE(b.g.value(outs[0]).shape[0].is_known());
  EXPECT_NE(b.g.value(outs[2]).shape, b.g.value(outs[3]).shape);
  EXPECT_NE(b.g.value(outs[2]).shape, b.g.value(outs[0]).shape);
}

// The first Probe writes n constant values as its output data. The second Probe records whether
// that data reached it, so 1024 values pass through and 1025 are dropped.
TEST(Driver, ConstantDataIsKeptUpTo1024Values) {
  for (size_t n : {1024u, 1025u}) {
    GraphBuilder b;
    ValueId in = b.input("x", DType::Int64, {1});
    ValueId mid = b.op1("Probe", {in});
    ValueId out = b.op1("Probe", {mid});
    std::optional<bool> saw_data;
    g_probe = [n, &saw_data](InferenceContext& ctx) {
      // The graph input is value 0 and also has a 1-D fact, so checking the input id is what
      // confines this branch to the second Probe.
      if (ctx.inputs[0].fact && ctx.inputs[0].fact->dims.size() == 1 && ctx.node.inputs[0]->value != 0) {
        saw_data = ctx.inputs[0].data.has_value();
        return HandlerResult{};
      }
      // The declared length n matches the data length, so only the count limit decides whether the
      // data is kept.
      ctx.set_output_fact(0, TensorFact{{DimExpr::constant(static_cast<int64_t>(n))}, DType::Int64});
      ctx.set_output_data(0, ShapeData::vector(DType::Int64, std::vector<DimExpr>(n, DimExpr::constant(1))));
      return HandlerResult{};
    };
    ASSERT_TRUE(infer_shapes(probe_registry(), b.g, {}, false));
    ASSERT_TRUE(saw_data.has_value());
    EXPECT_EQ(*saw_data, n == 1024) << n;
    (void)out;
  }
}

// Two Pass nodes feed each other, so no topological order exists and the driver fails before
// running any handler.
TEST(Driver, CycleAndEmptyGraph) {
  GraphBuilder b;
  ValueId a = b.unknown("a"), c = b.unknown("c");
  b.node("Pass", {a}, {c});
  b.node("Pass", {c}, {a});
  auto r = infer_shapes(probe_registry(), b.g, {}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "graph has a cycle; cannot order nodes for shape inference");

  // A graph with no nodes: the declared input is reported as updated and keeps its shape, and the
  // undeclared value stays unresolved.
  GraphBuilder e;
  ValueId x = e.input("x", DType::Float32, {"n", 3});
  ValueId u = e.unknown("u");
  auto ok = infer_shapes(probe_registry(), e.g, {}, false);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->updated, (std::vector<ValueId>{x}));
  EXPECT_EQ(ok->unresolved, (std::vector<ValueId>{u}));
  EXPECT_EQ(e.shape(x), "[n, 3]");
}

TEST(Driver, HandlerErrorsPassThrough) {
  GraphBuilder b;
  ValueId in = b.input("x", DType::Float32, {1});
  ValueId out = b.op1("Probe", {in});
  // invalid builds an error that the driver returns prefixed with the op name. The failed node's
  // output is left without a known shape.
  g_probe = [](InferenceContext& ctx) -> HandlerResult { return invalid(ctx, "boom"); };
  auto r = infer_shapes(probe_registry(), b.g, {}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "op `Probe`: boom");
  EXPECT_FALSE(b.g.has_known_shape(out));
}

}  // namespace
}  // namespace onnx_shape
