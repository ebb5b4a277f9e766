/*
 * Checks how inference handles nested graphs: If merges the shapes of its two branches, and Loop
 * bodies read values of the enclosing graph by name. Each test builds graphs with GraphBuilder,
 * attaches the branches or body as subgraphs keyed by node and attribute name, then runs
 * infer_shapes with a registry that only knows "Pass". Results are read back from the mutated
 * graphs and from the unresolved list.
 */
#include <gtest/gtest.h>

#include "onnx-runtime-shape-inference/handlers/handlers.h"
#include "onnx-runtime-shape-inference/infer.h"
#include "onnx-runtime-shape-inference/tests/test_graph.h"

namespace onnx_shape {
namespace {

using namespace onnx_shape::testing;

// The registry holds only "Pass" from opset 1, handled by infer_same_shape, so no other operator
// in these graphs gets a handler.
ShapeInferenceRegistry pass_registry() {
  auto r = ShapeInferenceRegistry::empty();
  r.register_handler("", "Pass", 1, infer_same_shape);
  return r;
}

// A branch with one output `name` = Pass(source), where source is either an
// enclosing value read by name or a constant of the given shape.
Graph branch(const std::string& out_name, const std::string& outer_name, std::optional<std::vector<D>> local_shape,
             DType t = DType::Float32) {
  GraphBuilder b;
  ValueId src;
  // A local shape makes the source a declared input of the branch itself, so it does not read the
  // enclosing graph.
  if (local_shape) {
    src = b.value(outer_name, t, *local_shape);
    b.g.mark_input(src);
  } else {
    src = b.unknown(outer_name);  // taken from the enclosing graph
  }
  ValueId out = b.unknown(out_name);
  b.node("Pass", {src}, {out});
  b.g.mark_output(out);
  return std::move(b.g);
}

struct IfGraph {
  GraphBuilder b;
  ValueId out;
};

void add_if(IfGraph& f, ValueId cond, Graph then_g, Graph else_g, size_t outputs = 1) {
  std::vector<ValueId> outs;
  for (size_t i = 0; i < outputs; ++i) outs.push_back(f.b.unknown("if_out" + std::to_string(i)));
  NodeId n = f.b.node("If", {cond}, outs);
  // insert_or_assign replaces any branch already stored under the same node and attribute key.
  f.b.g.subgraphs.insert_or_assign(onnx_ir::SubgraphKey{n, "then_branch"}, base::Box<Graph>(std::move(then_g)));
  f.b.g.subgraphs.insert_or_assign(onnx_ir::SubgraphKey{n, "else_branch"}, base::Box<Graph>(std::move(else_g)));
  f.out = outs[0];
}

TEST(Subgraphs, IfMergesBranchShapes) {
  struct Case {
    const char* what;
    std::optional<std::vector<D>> then_shape, else_shape;  // none: pass the enclosing x [N, 4]
    std::string want;
  };
  // Branches that agree keep the enclosing symbol N. A disagreement, 4 vs 5 or N vs 7, becomes an
  // invented symbol, printed by id since it has no name.
  const std::vector<Case> cases = {
      {"both pass the enclosing symbol", std::nullopt, std::nullopt, "[N, 4]"},
      {"sizes disagree", std::vector<D>{3, 4}, std::vector<D>{3, 5}, "[3, s2147483648]"},
      {"one passes N, other is 7", std::nullopt, std::vector<D>{7, 4}, "[s2147483648, 4]"},
  };
  for (const auto& k : cases) {
    IfGraph f;
    ValueId cond = f.b.input("cond", DType::Bool, {});
    f.b.input("x", DType::Float32, {"N", 4});
    add_if(f, cond, branch("t", "x", k.then_shape), branch("e", "x", k.else_shape));
    // Returns an expected-like result, so on failure the error text is printed before stopping.
    auto r = infer_shapes(pass_registry(), f.b.g, {}, false);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(f.b.shape(f.out), k.want) << k.what;
  }
}

// Branch ranks 1 and 2 disagree, so the If output keeps its element type but no shape. Element
// types Float32 and Int64 disagree, so the whole inference fails.
TEST(Subgraphs, IfRankAndTypeDisagreement) {
  IfGraph f;
  ValueId cond = f.b.input("cond", DType::Bool, {});
  add_if(f, cond, branch("t", "a", std::vector<D>{3}), branch("e", "a", std::vector<D>{3, 1}), 2);
  ValueId later = f.b.op1("Pass", {f.out});
  auto r = infer_shapes(pass_registry(), f.b.g, {}, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(f.b.g.value(f.out).dtype, DType::Float32);
  EXPECT_TRUE(f.b.g.has_known_dtype(f.out));
  EXPECT_FALSE(f.b.g.has_known_shape(f.out));
  EXPECT_FALSE(f.b.g.has_known_shape(later)) << "an element-type-only output has no fact downstream";

  IfGraph t;
  ValueId c2 = t.b.input("cond", DType::Bool, {});
  add_if(t, c2, branch("t", "a", std::vector<D>{3}), branch("e", "a", std::vector<D>{3}, DType::Int64));
  auto e = infer_shapes(pass_registry(), t.b.g, {}, false);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "op `If`: branch output element types differ: Float32 != Int64");
}

// The body reads "y" by name from the enclosing graph, where it was defined earlier with shape [N,
// 2]. The body's own input "x" hides the enclosing x.
TEST(Subgraphs, BodiesSeeEnclosingValuesDefinedBeforeThem) {
  GraphBuilder b;
  ValueId x = b.input("x", DType::Float32, {"N", 2});
  ValueId y = b.op1("Pass", {x});
  b.g.value_mut(y).name = "y";
  GraphBuilder body;
  ValueId by = body.unknown("y");
  ValueId shadow = body.value("x", DType::Int8, {9});
  body.g.mark_input(shadow);
  ValueId bo = body.op1("Pass", {by});
  ValueId bs = body.op1("Pass", {shadow});
  body.g.mark_output(bo);
  NodeId loop = b.node("Loop", {}, {b.unknown("loop_out")});
  b.g.subgraphs.insert_or_assign(onnx_ir::SubgraphKey{loop, "body"}, base::Box<Graph>(std::move(body.g)));
  auto r = infer_shapes(pass_registry(), b.g, {}, false);
  ASSERT_TRUE(r) << r.error().to_string();
  // Inference writes facts into the graph it was given, so the subgraph is read back from b.g.
  const Graph& inner = *b.g.subgraph(loop, "body");
  ASSERT_EQ(inner.value(bo).shape.size(), 2u);
  EXPECT_EQ(inner.value(bo).shape[1], Dim::known(2));
  EXPECT_FALSE(inner.value(bo).shape[0].is_known());
  // The symbol for N must also be present in the inner graph's symbol table.
  EXPECT_TRUE(inner.symbols.contains(inner.value(bo).shape[0].symbol));
  EXPECT_EQ(GraphBuilder::shape_text(inner, inner.value(bs).shape), "[9]") << "the local x hides the enclosing one";
  // Only "Pass" has a handler, so the Loop output stays unresolved.
  EXPECT_EQ(r->unresolved.size(), 1u) << "the Loop output gets nothing";
}

}  // namespace
}  // namespace onnx_shape
