/*
 * Exercises the ONNX loader's entry points: each test builds or reads a model, runs it through
 * load or load_from_bytes (or the text-format converter), and checks either the loaded graph or
 * the error's kind and full display text. The helpers layer on relu_model from the shared test
 * models. branch and graph_attr assemble subgraphs, if_model wraps two of them in an If-like node
 * named choose, and read_fixture and load_text feed raw bytes in. The rule table edits a fresh
 * relu_model for every case, so no case can affect another. The nested-If text generator checks
 * that the text parser stops at the same depth the binary decoder reads.
 */
#include "onnx-runtime-loader/proto.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "onnx-runtime-loader/tests/test_models.h"

namespace onnx_loader {
namespace {

using namespace onnx_loader::testing;
using K = LoadError::Kind;

// Reads a fixture whole, in binary mode, from the onnx_loader directory under the build-defined
// SABREL_FIXTURE_DIR. A missing file yields an empty string, so a test would then see the loader's
// empty-model error rather than a file error.
std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(SABREL_FIXTURE_DIR "/onnx_loader/") + name, std::ios::binary);
  // The brace-initialized second iterator is the default end-of-stream iterator, so the range runs
  // to the end of the file.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Views the string's chars as bytes without copying and hands them to load_from_bytes. base is
// passed through as the model's base directory, "." when not given.
auto load_text(const std::string& bytes, const std::string& base = ".") {
  return load_from_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), base);
}

// Copies the nodes in order, declares each input name as a float tensor (elem type 1) of shape
// {2}, and declares one output of the same type.
onnx::GraphProto branch(std::vector<onnx::NodeProto> nodes, std::vector<std::string> inputs, std::string output) {
  onnx::GraphProto g;
  for (auto& n : nodes) *g.add_node() = n;
  for (auto& i : inputs) *g.add_input() = tensor_info(i, 1, {2});
  *g.add_output() = tensor_info(output, 1, {2});
  return g;
}

// Wraps a graph in a GRAPH-typed attribute, the form then_branch and else_branch take.
onnx::AttributeProto graph_attr(const std::string& name, onnx::GraphProto g) {
  onnx::AttributeProto a;
  a.set_name(name);
  a.set_type(onnx::AttributeProto::GRAPH);
  *a.mutable_g() = std::move(g);
  return a;
}

// x -> If(cond) -> y, with the branches given.
onnx::ModelProto if_model(const std::string& op, const std::string& domain, onnx::GraphProto then_g,
                          onnx::GraphProto else_g) {
  // Keeps relu_model's ir_version and opset imports but drops its nodes, so the If-like node alone
  // produces y.
  onnx::ModelProto m = relu_model();
  auto* g = m.mutable_graph();
  g->clear_node();
  *g->add_input() = tensor_info("cond", 9, {});
  // The node name choose is the one the expected error texts quote.
  onnx::NodeProto n = node(op, {"cond"}, {"y"}, "choose", domain);
  *n.add_attribute() = graph_attr("then_branch", std::move(then_g));
  *n.add_attribute() = graph_attr("else_branch", std::move(else_g));
  *g->add_node() = n;
  // A custom domain needs its own opset_import. Without it the load would stop at the
  // missing-import rule before reaching the control-flow check. The empty and ai.onnx spellings
  // rely on the import relu_model already declares.
  if (!domain.empty() && domain != "ai.onnx") {
    auto* op_import = m.add_opset_import();
    op_import->set_domain(domain);
    op_import->set_version(1);
  }
  return m;
}

// A one-node branch that applies Relu to x and has no inputs of its own, so x must come from the
// enclosing graph.
onnx::GraphProto relu_branch(const std::string& out) { return branch({node("Relu", {"x"}, {out})}, {}, out); }

TEST(LoadFromBytes, ModelRulesAndTheirMessages) {
  // Each case has a label, an edit applied to a fresh relu_model, the expected error kind, and the
  // expected text.
  struct Case {
    const char* what;
    std::function<void(onnx::ModelProto&)> edit;
    K kind;
    std::string text;  // the whole display text, or a prefix when it ends in "..."
  };
  const std::vector<Case> cases = {
      {"ir_version 0", [](auto& m) { m.set_ir_version(0); }, K::InvalidIrVersion,
       "illegal ONNX model: ir_version 0 is invalid. RULES #1: ir_version is required and ONNX IR versions start at 1. "
       "Expected: emit a model with ir_version >= 1"},
      {"negative ir_version", [](auto& m) { m.set_ir_version(-3); }, K::InvalidIrVersion,
       "illegal ONNX model: ir_version -3 is invalid..."},
      {"ir_version 7 without imports", [](auto& m) { m.clear_opset_import(); }, K::MissingModelOpsetImport,
       "illegal ONNX model: ir_version 8 requires at least one opset_import (ONNX IR>=3). Expected: add an "
       "opset_import for every operator domain used by the model"},
      {"ir_version 2 without imports reaches the node check",
       [](auto& m) {
         // At ir_version 2 the model-level import requirement does not apply. The load therefore
         // gets as far as the Relu node, which finds no import for its domain.
         m.set_ir_version(2);
         m.clear_opset_import();
       },
       K::MissingOpsetImport,
       "illegal ONNX model: operator ai.onnx::Relu at node relu uses domain 'ai.onnx' but no corresponding "
       "opset_import is declared. RULES #1: the model must declare an opset_import for domain 'ai.onnx'; if you built "
       "this graph programmatically, add it before loading; if this is a file, the model is malformed/invalid per the "
       "ONNX spec"},
      {"custom domain without import",
       [](auto& m) { m.mutable_graph()->mutable_node(0)->set_domain("com.x"); }, K::MissingOpsetImport,
       "illegal ONNX model: operator com.x::Relu at node relu uses domain 'com.x'..."},
      {"node output reuses a graph input",
       [](auto& m) { *m.mutable_graph()->add_node() = node("Neg", {"y"}, {"x"}, "neg"); }, K::DuplicateValueProducer,
       "illegal ONNX model: value 'x' has multiple producers (graph input and output of neg). RULES #1: ONNX graphs "
       "are in SSA form, so a value name may be assigned only once. Expected: give each graph input and node output a "
       "unique name"},
      {"two writers, the second unnamed at position 3",
       [](auto& m) {
         // n1 and n2 write fresh names; the third, unnamed node writes y again. It is the fourth
         // node, so the message shows <unnamed node #3>, its zero-based position (relu 0, n1 1, n2
         // 2).
         auto* g = m.mutable_graph();
         *g->add_node() = node("Neg", {"x"}, {"a"}, "n1");
         *g->add_node() = node("Neg", {"x"}, {"b"}, "n2");
         *g->add_node() = node("Neg", {"x"}, {"y"});
       },
       K::DuplicateValueProducer, "illegal ONNX model: value 'y' has multiple producers (output of relu and output of <unnamed node #3>)..."},
      {"function attribute reference in the main graph",
       [](auto& m) {
         // Setting ref_attr_name turns the attribute into a reference to a function attribute,
         // which is only allowed inside a FunctionProto body.
         auto* a = m.mutable_graph()->mutable_node(0)->add_attribute();
         a->set_name("alpha");
         a->set_type(onnx::AttributeProto::FLOAT);
         a->set_ref_attr_name("slope");
       },
       K::RefAttributeOutsideFunction,
       "illegal ONNX model: operator ai.onnx::Relu at node relu has attribute 'alpha' referring to function attribute "
       "'slope' outside a FunctionProto..."},
      {"a graph without nodes producing its output",
       [](auto& m) { m.mutable_graph()->clear_node(); }, K::GraphOutputMissingProducer,
       "illegal ONNX model: graph output 'y' has no producer in its graph. RULES #1: every output must be a graph "
       "input, initializer, or node output in the same scope. Expected: produce 'y' locally or declare it as an "
       "input/initializer"},
      {"no graph", [](auto& m) { m.clear_graph(); }, K::GraphBuild, "graph construction failed: ModelProto has no graph"},
      {"dangling reference",
       [](auto& m) { m.mutable_graph()->mutable_node(0)->set_input(0, "ghost"); }, K::DanglingTensorRef,
       "illegal ONNX model: operator ai.onnx::Relu at node relu consumes tensor 'ghost', but no producer exists..."},
      {"a cycle",
       [](auto& m) {
         // a reads z and writes w, while b reads w and writes z, so neither can come first. The
         // expected text is only the cycle tag.
         auto* g = m.mutable_graph();
         *g->add_node() = node("Neg", {"z"}, {"w"}, "a");
         *g->add_node() = node("Neg", {"w"}, {"z"}, "b");
       },
       K::GraphBuild, "graph construction failed: [CycleDetected]"},
      {"initializer written by a node",
       [](auto& m) {
         // w becomes both an initializer and an output of writer, giving one name two sources.
         auto* g = m.mutable_graph();
         *g->add_initializer() = float_tensor("w", {2}, {1, 2});
         *g->add_node() = node("Neg", {"x"}, {"w"}, "writer");
       },
       K::InitializerHasProducer,
       "illegal ONNX model: tensor 'w' is declared as an initializer but is also produced as an output of node writer..."},
      {"initializer of type 0",
       [](auto& m) {
         // data_type 0 is UNDEFINED in ONNX; the message names the initializer that carries it.
         auto t = float_tensor("w", {2}, {1, 2});
         t.set_data_type(0);
         *m.mutable_graph()->add_initializer() = t;
       },
       K::UnsupportedDataType, "unsupported ONNX data_type 0 at initializer 'w'"},
      {"value info of type 40",
       [](auto& m) { *m.mutable_graph()->add_value_info() = tensor_info("v", 40, {}); }, K::UnsupportedDataType,
       "unsupported ONNX data_type 40 at value-info 'v'"},
  };
  // Each case starts from an unedited relu_model, so the edits never accumulate.
  for (const Case& c : cases) {
    onnx::ModelProto m = relu_model();
    c.edit(m);
    auto r = load(m);
    // ASSERT ends the test at the first case that loads, because calling error() on a successful
    // result would not be valid.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what << ": " << r.error().to_string();
    std::string text = r.error().to_string();
    // An expected text ending in "..." is compared as a prefix with the three dots removed, so
    // long rule explanations need not be spelled out in full.
    if (c.text.ends_with("...")) {
      EXPECT_TRUE(text.starts_with(c.text.substr(0, c.text.size() - 3))) << c.what << ": " << text;
    } else {
      EXPECT_EQ(text, c.text) << c.what;
    }
  }
}

// Counterpart of the ir_version 2 rule case: with no nodes, no domain needs an import, so the
// empty graph loads.
TEST(LoadFromBytes, IrVersionTwoWithoutImportsLoadsAnEmptyGraph) {
  onnx::ModelProto m;
  m.set_ir_version(2);
  m.mutable_graph()->set_name("empty");
  auto r = load(m);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->graph.nodes.live_count(), 0u);
}

TEST(LoadFromBytes, UndecodableBytes) {
  // These bytes do not decode as a ModelProto. The error text is a fixed prefix followed by the
  // parser's own detail, so only the prefix is checked.
  auto r = load_text("\x0a\xff\xff\xff\xff\x0f");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::ProtobufParse);
  EXPECT_TRUE(r.error().to_string().starts_with("failed to parse ONNX protobuf: ")) << r.error().to_string();
  // An empty buffer is an empty model, refused for its ir_version.
  EXPECT_EQ(load_text("").error().kind(), K::InvalidIrVersion);
}

// Checks which ops may carry subgraph attributes and still load.
TEST(LoadFromBytes, ControlFlowRule) {
  // The standard If passes, in either spelling of the default domain.
  for (const char* domain : {"", "ai.onnx"}) {
    auto ok = load(if_model("If", domain, relu_branch("t"), relu_branch("e")));
    ASSERT_TRUE(ok) << ok.error().to_string();
    // The two branches appear as two entries in the graph's subgraph map.
    EXPECT_EQ(ok->graph.subgraphs.size(), 2u);
  }
  // Op types are matched case-sensitively: lowercase if is not a recognised control-flow op, so
  // its subgraph attribute is refused.
  auto lower = load(if_model("if", "", relu_branch("t"), relu_branch("e")));
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().to_string(),
            "unsupported ONNX model: operator ai.onnx::if at node choose carries a subgraph attribute 'else_branch' "
            "(control-flow / nested-graph op) that this runtime cannot execute. RULES #1: ep-cpu recursively executes "
            "the standard control-flow ops If/Loop/Scan (ai.onnx), but not if, so the model cannot be run as-is. "
            "Expected: express control flow with If/Loop/Scan, lower/unroll if into supported ops, or register a "
            "kernel able to execute its subgraph body");
  // The standard name in a custom domain is refused as well, so only ai.onnx's If passes.
  auto custom = load(if_model("If", "com.x", relu_branch("t"), relu_branch("e")));
  ASSERT_FALSE(custom);
  EXPECT_EQ(custom.error().kind(), K::UnsupportedControlFlow);
}

TEST(LoadFromBytes, SubgraphScopes) {
  // A branch output naming the outer x is not produced in the branch's scope.
  auto outer = load(if_model("If", "", branch({}, {}, "x"), relu_branch("e")));
  ASSERT_FALSE(outer);
  EXPECT_EQ(outer.error().kind(), K::GraphOutputMissingProducer);
  // field(0) holds the name of the output that lacks a producer.
  EXPECT_EQ(outer.error().field(0), "x");

  // A branch input named like its parent's initializer.
  onnx::ModelProto m = if_model("If", "", branch({node("Relu", {"w"}, {"t"})}, {"w"}, "t"), relu_branch("e"));
  *m.mutable_graph()->add_initializer() = float_tensor("w", {2}, {1, 2});
  // The then branch declares an input w while the top graph holds an initializer w, so the name is
  // ambiguous inside the branch.
  auto shadow = load(m);
  ASSERT_FALSE(shadow);
  EXPECT_EQ(shadow.error().to_string(),
            "illegal ONNX model: initializer 'w' in an outer graph is shadowed by a subgraph input of the same name. "
            "RULES #1: this runtime does not permit ambiguous initializer/subgraph binding. Expected: rename the "
            "subgraph formal input or the outer initializer");

  // Only the direct parent's initializers count: a grandchild input named
  // like the top graph's initializer passes this rule.
  onnx::GraphProto inner_if_then = branch({node("Relu", {"w"}, {"t2"})}, {"w"}, "t2");
  // middle is the then branch of the outer If and holds an inner If. That inner If's then branch
  // declares an input w, while the initializer w sits two levels up.
  onnx::GraphProto middle;
  onnx::NodeProto nested = node("If", {"cond"}, {"t"}, "inner");
  *nested.add_attribute() = graph_attr("then_branch", inner_if_then);
  *nested.add_attribute() = graph_attr("else_branch", relu_branch("e2"));
  *middle.add_node() = nested;
  *middle.add_output() = tensor_info("t", 1, {2});
  onnx::ModelProto deep = if_model("If", "", middle, relu_branch("e"));
  *deep.mutable_graph()->add_initializer() = float_tensor("w", {2}, {1, 2});
  // check_value_producers runs directly on the GraphProto, so only this rule is tested here, not a
  // full load.
  EXPECT_TRUE(check_value_producers(deep.graph()));
}

TEST(LoadFromBytes, BasicFixture) {
  auto r = load_text(read_fixture("loader_basic.onnx"));
  ASSERT_TRUE(r) << r.error().to_string();
  const onnx_ir::Graph& g = r->graph;
  ASSERT_EQ(g.inputs.size(), 1u);
  ASSERT_EQ(g.outputs.size(), 1u);
  const onnx_ir::Value& x = g.value(g.inputs[0]);
  const onnx_ir::Value& y = g.value(g.outputs[0]);
  EXPECT_EQ(x.name, "x");
  EXPECT_EQ(x.dtype, onnx_ir::DType::Float32);
  ASSERT_EQ(x.shape.size(), 2u);
  ASSERT_EQ(y.shape.size(), 2u);
  EXPECT_EQ(x.shape[0].kind, onnx_ir::Dim::Kind::Symbol);
  // Both dims compare equal because the dim_param name is interned once per graph and both refer
  // to the same symbol id.
  EXPECT_EQ(x.shape[0], y.shape[0]) << "one symbol for \"batch\" within the graph";
  EXPECT_EQ(g.symbols.at(x.shape[0].symbol).name, "batch");
  EXPECT_EQ(x.shape[1], onnx_ir::Dim::known(4));
  EXPECT_EQ(g.opset_imports, (std::unordered_map<std::string, int64_t>{{"", 17}}));
  ASSERT_EQ(g.initializers.size(), 2u);
  for (const auto& [id, init] : g.initializers) {
    const auto& t = std::get<onnx_ir::TensorData>(init);
    // Every initializer here must be inline TensorData, or std::get would throw. W is told apart
    // from the other initializer by name and must hold 48 raw bytes, the other 12.
    EXPECT_EQ(t.raw_data.size(), *g.value(id).name == "W" ? 48u : 12u);
  }
  EXPECT_TRUE(g.has_known_shape(g.outputs[0]));
  // A weight store is attached even when all the data is inline.
  ASSERT_NE(r->weights, nullptr);
}

TEST(TextProtoToModelBytes, ParsesAndReportsPositions) {
  // An opset_import with no domain set declares the default domain at version 17.
  auto ok = text_proto_to_model_bytes("ir_version: 8 opset_import { version: 17 }");
  ASSERT_TRUE(ok);
  auto decoded = decode_model_proto(*ok);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->ir_version(), 8);
  // Empty text gives empty bytes, which is the encoding of an empty ModelProto.
  EXPECT_TRUE(text_proto_to_model_bytes("")->empty());
  auto bad = text_proto_to_model_bytes("ir_version: 8\nbogus: 1\n");
  ASSERT_FALSE(bad);
  // The line:column position is reported as the protobuf TextFormat parser gives it.
  EXPECT_EQ(bad.error().to_string(),
            "failed to parse ONNX protobuf TextFormat: 2:6: Message type \"onnx.ModelProto\" has no field named \"bogus\".");
}

// A model whose graph nests `depth` If nodes: each level is a node, its
// attribute and the branch graph, three messages deep.
std::string nested_if_text(int depth) {
  // Example for depth 1: "ir_version: 8 graph { node { … g { } } } }". graph is one nested
  // message, and each level adds node, attribute and g.
  std::string text = "ir_version: 8 graph { ";
  // Each level opens three messages, node, attribute and g, inside the previous g.
  for (int i = 0; i < depth; ++i) text += "node { op_type: \"If\" attribute { name: \"then_branch\" type: GRAPH g { ";
  // Each "} } } " closes one level's g, attribute and node, in that order.
  for (int i = 0; i < depth; ++i) text += "} } } ";
  return text + "}";
}

TEST(TextProtoToModelBytes, NestingIsBoundedAsInBinaryForm) {
  // 1 + 3 x 33 = 100 nested messages: as deep as the binary decoder reads.
  auto deepest = text_proto_to_model_bytes(nested_if_text(33));
  ASSERT_TRUE(deepest) << deepest.error().to_string();
  // The accepted text must also decode in binary form, showing that the two limits agree.
  EXPECT_TRUE(decode_model_proto(*deepest));
  // One level more is refused by the parser; a small file of thousands of
  // levels once overflowed the stack.
  for (int depth : {34, 100000}) {
    auto refused = text_proto_to_model_bytes(nested_if_text(depth));
    ASSERT_FALSE(refused) << depth;
    // The refusal has kind TextProtoParse, the same as any other text parse failure; only the
    // message identifies the depth limit.
    EXPECT_EQ(refused.error().kind(), K::TextProtoParse);
    EXPECT_NE(refused.error().to_string().find("Message is too deep, the parser exceeded the configured recursion "
                                               "limit of 100."),
              std::string::npos)
        << refused.error().to_string();
  }
}

}  // namespace
}  // namespace onnx_loader
