/*
 * Unit tests that pin down the graph representation's observable behaviour: element-type size
 * arithmetic and type-code lookup, topological ordering, the exact sequence of validation
 * findings, symbol interning, attribute string access, error texts, and the aborts on ids foreign
 * to a graph. Each test builds a fresh graph in a fixed order: add values, add nodes made with
 * make_node, then mark inputs and outputs. Some tests then corrupt producer or consumer links
 * through value_mut to reach findings that normal construction cannot produce. Findings are
 * compared as debug text, so the order in which the validator reports them is part of what is
 * checked.
 */
#include "onnx-runtime-ir/graph.h"

#include <gtest/gtest.h>

namespace onnx_ir {
namespace {

// Sets only the op type, inputs and outputs. An input slot of nullopt stands for an omitted
// optional input, which validation ignores.
Node make_node(std::string op, std::vector<std::optional<ValueId>> inputs, std::vector<ValueId> outputs) {
  Node n;
  n.op_type = std::move(op);
  n.inputs = std::move(inputs);
  n.outputs = std::move(outputs);
  return n;
}

// Each case is an element type, an element count and the expected byte size, where nullopt means
// storage_bytes must refuse. Sub-byte types round up: 3 Int4 elements are 12 bits, so 2 bytes, and
// 5 Uint2 elements are 10 bits, so 2 bytes. String stores nothing inline, so its size is 0.
// UINT64_MAX/4 Float64 elements would need about 2^65 bytes, so the result is nullopt. UINT64_MAX
// Uint4 elements still fit, because the half-byte total rounds up to 2^63.
TEST(DType, StorageBytes) {
  struct Case {
    DType t;
    uint64_t count;
    std::optional<uint64_t> bytes;
  } cases[] = {
      {DType::Int4, 3, 2},        {DType::Uint2, 5, 2},         {DType::String, 7, 0},
      {DType::Complex128, 3, 48}, {DType::Float32, 6, 24},      {DType::Float4E2M1, 0, 0},
      {DType::Undefined, 1, {}},  {DType::Float64, UINT64_MAX / 4, {}},
      {DType::Uint4, UINT64_MAX, UINT64_MAX / 2 + 1},
  };
  for (const Case& c : cases) EXPECT_EQ(storage_bytes(c.t, c.count), c.bytes) << dtype_name(c.t) << " x" << c.count;
  // Code 0, negative codes and codes above 26 map to no type; 26 is the largest code accepted and
  // maps to Int2.
  EXPECT_EQ(dtype_from_onnx(0), std::nullopt);
  EXPECT_EQ(dtype_from_onnx(27), std::nullopt);
  EXPECT_EQ(dtype_from_onnx(-1), std::nullopt);
  EXPECT_EQ(dtype_from_onnx(26), DType::Int2);
  EXPECT_EQ(dtype_name(DType::Float8E4M3FNUZ), "Float8E4M3FNUZ");
}

// An empty graph still yields a successful, empty order.
TEST(Graph, EmptyGraphOrdersAndValidates) {
  Graph g;
  auto order = g.topological_order();
  ASSERT_TRUE(order);
  EXPECT_TRUE(order->empty());
  EXPECT_TRUE(g.validate());
}

// Node ids follow insertion order, so n0 gets the smallest id even though it depends on the other
// two. The expected order shows that ready nodes are taken smallest id first, and n0 comes last.
TEST(Graph, ReadyNodesComeOutSmallestIdFirst) {
  Graph g;
  ValueId x = g.add_value(DType::Float32, {});
  ValueId a = g.add_value(DType::Float32, {});
  ValueId b = g.add_value(DType::Float32, {});
  ValueId c = g.add_value(DType::Float32, {});
  g.mark_input(x);
  // Node 0 consumes what node 2 produces; nodes 1 and 2 are both ready first.
  NodeId n0 = g.add_node(make_node("Add", {a, b}, {c}));
  NodeId n1 = g.add_node(make_node("Relu", {x}, {a}));
  NodeId n2 = g.add_node(make_node("Neg", {x}, {b}));
  g.mark_output(c);
  auto order = g.topological_order();
  ASSERT_TRUE(order);
  EXPECT_EQ(*order, (std::vector<NodeId>{n1, n2, n0}));
  EXPECT_TRUE(g.validate());
  // add_node records the node as the producer of each of its outputs.
  EXPECT_EQ(g.value(a).producer, n1);
  // consumers() lists (node, input slot) pairs; x feeds slot 0 of both n1 and n2.
  EXPECT_EQ(g.value(x).consumers(), (std::vector<std::pair<NodeId, uint32_t>>{{n1, 0}, {n2, 0}}));
}

// A node that reads its own output makes the ordering fail with a cycle. The node's links are
// consistent, so CycleDetected is the only validation finding.
TEST(Graph, SelfLoopIsACycleReportedAfterTheLinkFindings) {
  Graph g;
  ValueId v = g.add_value(DType::Float32, {});
  g.add_node(make_node("Relu", {v}, {v}));
  EXPECT_EQ(g.topological_order().error(), GraphError::cycle());
  auto r = g.validate();
  ASSERT_FALSE(r);
  EXPECT_EQ(debug(r.error()), "[CycleDetected]");
}

// The expected list reports per-value findings first, then the cycle, then the opset finding. The
// omitted optional input adds nothing.
TEST(Graph, ValidationFindingsInOrder) {
  Graph g;
  ValueId in = g.add_value(DType::Float32, {});
  ValueId out = g.add_value(DType::Float32, {});
  ValueId orphan = g.add_value(DType::Float32, {});
  ValueId init = g.add_value(DType::Float32, {});
  g.mark_input(in);
  // Reads a value id never created, and writes `in` (a graph input).
  g.add_node(make_node("Add", {ValueId{42}, std::nullopt}, {in}));
  g.add_node(make_node("Neg", {out}, {out}));
  g.mark_output(orphan);
  g.mark_output(init);
  // Because init has an initializer, marking it as an output yields no MissingProducer for it;
  // only the orphan is reported.
  g.set_initializer(init, TensorData{});
  g.opset_imports[""] = 0;
  g.opset_imports["custom"] = -1;
  auto r = g.validate();
  ASSERT_FALSE(r);
  EXPECT_EQ(debug(r.error()),
            "[DanglingValue(ValueId(42)), InputHasProducer(ValueId(0)), MissingProducer(ValueId(2)), CycleDetected, "
            "InvalidOpsetImport { domain: \"\", version: 0 }]");
}

TEST(Graph, LinkMismatchesAndDuplicateOutputs) {
  Graph g;
  ValueId x = g.add_value(DType::Float32, {});
  ValueId y = g.add_value(DType::Float32, {});
  g.mark_input(x);
  NodeId a = g.add_node(make_node("Relu", {x}, {y}));
  g.add_node(make_node("Neg", {x}, {y}));  // second writer of y
  // Break both sides of an edge by hand.
  g.value_mut(x).consumer_set.erase({a, 0});
  g.value_mut(x).consumer_set.insert({NodeId{9}, 0});
  // y's producer is pinned to node 0 (a), so the second writer of y appears as DuplicateOutput.
  g.value_mut(y).producer = NodeId{0};
  // x is a graph input, so clearing its producer adds no finding.
  g.value_mut(x).producer = std::nullopt;
  auto r = g.validate();
  ASSERT_FALSE(r);
  EXPECT_EQ(debug(r.error()),
            "[ConsumerLinkMismatch(ValueId(0)), DuplicateOutput(ValueId(1)), DanglingNode(NodeId(9))]");
}

// The outer graph is valid by itself. The only finding comes from the nested graph's unproduced
// output and carries the inner graph's own value id, 0.
TEST(Graph, SubgraphFindingsAreAppended) {
  Graph inner;
  ValueId v = inner.add_value(DType::Float32, {});
  inner.mark_output(v);
  Graph g;
  ValueId c = g.add_value(DType::Bool, {});
  g.mark_input(c);
  NodeId n = g.add_node(make_node("If", {c}, {}));
  g.subgraphs.emplace(SubgraphKey{n, "then_branch"}, base::Box<Graph>(inner));
  auto r = g.validate();
  ASSERT_FALSE(r);
  EXPECT_EQ(debug(r.error()), "[MissingProducer(ValueId(0))]");
  // Subgraphs are looked up by (node, attribute name); a name with no entry gives null.
  ASSERT_NE(g.subgraph(n, "then_branch"), nullptr);
  EXPECT_EQ(g.subgraph(n, "else_branch"), nullptr);
}

// add_node keeps an input id that names no value. The order still contains the node, while
// validation reports the id as dangling.
TEST(Graph, DanglingInputIsKeptAndIgnoredByTheOrder) {
  Graph g;
  ValueId y = g.add_value(DType::Float32, {});
  NodeId n = g.add_node(make_node("Relu", {ValueId{5}}, {y}));
  EXPECT_EQ(g.node(n).inputs[0], ValueId{5});
  EXPECT_EQ(g.topological_order()->size(), 1u);
  EXPECT_EQ(debug(g.validate().error()), "[DanglingValue(ValueId(5))]");
  EXPECT_EQ(g.try_value(ValueId{5}), nullptr);
  EXPECT_TRUE(g.has_known_dtype(ValueId{5}));
}

// consumer_set can be filled in any order; consumers() returns the pairs sorted by node id, then
// by input slot.
TEST(Graph, ConsumersAreSorted) {
  Graph g;
  ValueId v = g.add_value(DType::Float32, {});
  g.value_mut(v).consumer_set = {{NodeId{4}, 1}, {NodeId{2}, 3}, {NodeId{2}, 0}};
  EXPECT_EQ(g.value(v).consumers(), (std::vector<std::pair<NodeId, uint32_t>>{{NodeId{2}, 0}, {NodeId{2}, 3}, {NodeId{4}, 1}}));
}

// intern_symbol returns the same id for a repeated name, new_symbol(nullopt) makes a distinct
// unnamed symbol on each call, and only named symbols enter symbol_names.
TEST(Graph, Symbols) {
  Graph g;
  SymbolId b = g.intern_symbol("batch");
  EXPECT_EQ(g.intern_symbol("batch"), b);
  SymbolId anon1 = g.new_symbol(std::nullopt);
  SymbolId anon2 = g.new_symbol(std::nullopt);
  EXPECT_NE(anon1, anon2);
  EXPECT_NE(anon1, b);
  EXPECT_EQ(g.symbol_names.size(), 1u);
  EXPECT_EQ(g.symbols.at(anon1).name, std::nullopt);
  EXPECT_EQ(g.symbols.at(b).name, "batch");
}

// as_str yields text only for a String attribute whose bytes are valid UTF-8; a lone 0xff byte or
// a Strings list gives nullopt.
TEST(Attribute, AsStrOnlyForValidUtf8Strings) {
  EXPECT_EQ(Attribute::make<Attribute::Kind::String>(std::string("abc")).as_str(), "abc");
  EXPECT_EQ(Attribute::make<Attribute::Kind::String>(std::string("\xff")).as_str(), std::nullopt);
  EXPECT_EQ(Attribute::make<Attribute::Kind::Strings>(std::vector<std::string>{"abc"}).as_str(), std::nullopt);
  EXPECT_EQ(Attribute::make<Attribute::Kind::Int>(int64_t{3}).kind(), Attribute::Kind::Int);
}

// Shape lists print in brackets with comma separators, and validation errors embed the findings'
// debug list.
TEST(IrError, DisplayTexts) {
  EXPECT_EQ(IrError::graph_invalid({GraphError::value(GraphError::Kind::DanglingValue, ValueId{7})}).to_string(),
            "graph validation failed: [DanglingValue(ValueId(7))]");
  EXPECT_EQ(IrError::cycle_detected().to_string(), "cycle detected in graph");
  EXPECT_EQ(IrError::unknown_value(ValueId{3}).to_string(), "unknown value id: ValueId(3)");
  EXPECT_EQ(IrError::unknown_node(NodeId{1}).to_string(), "unknown node id: NodeId(1)");
  EXPECT_EQ(IrError::shape_mismatch({1, 2}, {3}).to_string(), "shape mismatch: expected [1, 2], got [3]");
  EXPECT_EQ(IrError::broadcast_incompatible({2}, {3, -1}).to_string(), "broadcast incompatible: [2] vs [3, -1]");
  EXPECT_EQ(IrError::unsupported_opset("ai.onnx", 99).to_string(), "unsupported opset: domain=ai.onnx, version=99");
}

// Accessors given an id not live in the graph abort with a message rather than return; in an empty
// graph every id is foreign.
TEST(GraphDeathTest, ForeignIdsStopTheProgram) {
  Graph g;
  EXPECT_DEATH(g.node(NodeId{0}), "node id not live in graph");
  EXPECT_DEATH(g.value(ValueId{0}), "value id not live in graph");
  EXPECT_DEATH(g.mark_output(ValueId{1}), "value id not live in graph");
}

}  // namespace
}  // namespace onnx_ir
