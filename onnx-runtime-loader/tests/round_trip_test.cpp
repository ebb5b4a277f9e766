// Graph building, attribute conversion and the encoder, checked against the
// fixture models and by encoding and loading again.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

#include <fmt/format.h>

#include "onnx-runtime-loader/encoder.h"
#include "onnx-runtime-loader/graph_builder.h"
#include "onnx-runtime-loader/tests/test_models.h"

namespace onnx_loader {
namespace {

using namespace onnx_loader::testing;
using onnx_ir::Attribute;
using onnx_ir::DType;
using onnx_ir::Graph;
using AK = Attribute::Kind;

// Fixture directory, also passed as the base directory so that relative external-data locations
// resolve next to the fixtures.
const std::string kDir = SABREL_FIXTURE_DIR "/onnx_loader/";

// Reads the whole file in binary mode; a missing file gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Declared ahead because describe_attr recurses into subgraphs through describe.
std::string describe(const Graph& g);

// Renders dims as [a,b]: known extents as numbers, symbols by their interned name, and "?" for an
// anonymous symbol or one missing from this graph's table. For example, {known 2, symbol "n"}
// becomes "[2,n]". Two graphs can therefore compare equal without matching symbol ids.
std::string describe_dims(const Graph& g, const std::vector<onnx_ir::Dim>& dims) {
  std::string s = "[";
  for (const auto& d : dims) {
    // s is still just "[" before the first entry, so the comma goes before every entry except the
    // first.
    if (s.size() > 1) s += ",";
    if (d.is_known()) {
      s += std::to_string(d.extent);
    } else {
      auto it = g.symbols.find(d.symbol);
      s += it != g.symbols.end() && it->second.name ? *it->second.name : "?";
    }
  }
  return s + "]";
}

// Tensor text is T, the dtype number, the quoted name if any, each dim followed by x, the raw
// bytes as two-digit hex, and then each string element after a bar. For example, a name-less
// tensor with dims {2} and raw bytes 01 02 prints as "T<dtype>2x0102".
std::string describe_tensor(const onnx_ir::TensorData& t) {
  std::string s = fmt::format("T{}{}:", static_cast<int>(t.dtype), t.name ? "'" + *t.name + "'" : "");
  for (uint64_t d : t.dims) s += std::to_string(d) + "x";
  s += fmt::format("{:02x}", fmt::join(std::vector<unsigned char>(t.raw_data.begin(), t.raw_data.end()), ""));
  for (const auto& str : t.string_data) s += "|" + str;
  return s;
}

std::string describe_type(const Graph& g, const onnx_ir::TypeInfo& t) {
  // K is the kind number and D the dtype number, followed by the dims.
  std::string s = fmt::format("K{}D{}{}", static_cast<int>(t.kind), static_cast<int>(t.dtype), describe_dims(g, t.dims));
  // When inner is set, the wrapped type is appended in angle brackets, recursively.
  if (t.inner) s += "<" + describe_type(g, **t.inner) + ">";
  return s;
}

// Gives each attribute kind a compact text; graph kinds recurse through describe.
std::string describe_attr(const Graph& g, const Attribute& a) {
  switch (a.kind()) {
    case AK::Int: return std::to_string(*a.get<AK::Int>());
    case AK::Float: return fmt::format("{}f", *a.get<AK::Float>());
    case AK::String: return "'" + *a.get<AK::String>() + "'";
    case AK::Ints: return fmt::format("[{}]", fmt::join(*a.get<AK::Ints>(), ","));
    case AK::Floats: return fmt::format("[{}]f", fmt::join(*a.get<AK::Floats>(), ","));
    case AK::Strings: return fmt::format("['{}']", fmt::join(*a.get<AK::Strings>(), "','"));
    case AK::Tensor: return describe_tensor(*a.get<AK::Tensor>());
    case AK::Tensors: {
      std::string s;
      for (const auto& t : *a.get<AK::Tensors>()) s += describe_tensor(t) + ";";
      return s;
    }
    case AK::SparseTensor: {
      const auto& sp = *a.get<AK::SparseTensor>();
      return "S(" + describe_tensor(sp.values) + "," + describe_tensor(sp.indices) + fmt::format(",{})", fmt::join(sp.dims, "x"));
    }
    // A list of sparse tensors is reduced to its count.
    case AK::SparseTensors: return fmt::format("{} sparse", a.get<AK::SparseTensors>()->size());
    case AK::Graph: return "G{" + describe(*a.graph()) + "}";
    case AK::Graphs: {
      std::string s;
      for (const auto& sub : *a.graphs()) s += "G{" + describe(sub) + "}";
      return s;
    }
    case AK::TypeProto: return describe_type(g, *a.get<AK::TypeProto>());
    case AK::TypeProtos: {
      std::string s;
      for (const auto& t : *a.get<AK::TypeProtos>()) s += describe_type(g, t) + ";";
      return s;
    }
  }
  // Reached only for a kind outside the enumerators handled above.
  return {};
}

// Prints the name (empty if the value is unnamed), the dtype number and the dims.
std::string value_text(const Graph& g, onnx_ir::ValueId v) {
  const auto& val = g.value(v);
  return fmt::format("{}:{}{}", val.name.value_or(""), static_cast<int>(val.dtype), describe_dims(g, val.shape));
}

// A canonical text of everything the graph representation keeps.
std::string describe(const Graph& g) {
  std::string s = "in:";
  for (auto v : g.inputs) s += " " + value_text(g, v);
  s += "\nout:";
  for (auto v : g.outputs) s += " " + value_text(g, v);
  // Initializers go through a std::map keyed by name, so the text does not depend on the
  // container's iteration order.
  std::map<std::string, std::string> inits;
  for (const auto& [id, init] : g.initializers) inits[g.value(id).name.value_or("")] = describe_tensor(std::get<onnx_ir::TensorData>(init));
  for (const auto& [name, t] : inits) s += "\ninit " + name + " " + t;
  // slot_count includes slots whose node is gone, and get returns null for those. Nodes therefore
  // print in arena order, with gaps skipped.
  for (uint32_t i = 0; i < g.nodes.slot_count(); ++i) {
    const auto* n = g.nodes.get(i);
    if (!n) continue;
    s += fmt::format("\nnode {} {}::{} (", n->name, n->domain, n->op_type);
    // An absent optional input prints as "-", keeping its position visible.
    for (const auto& in : n->inputs) s += (in ? value_text(g, *in) : std::string("-")) + " ";
    s += ") -> (";
    for (auto o : n->outputs) s += value_text(g, o) + " ";
    s += ")";
    if (n->doc_string) s += " doc=" + *n->doc_string;
    // Attributes are collected in a std::map so they print sorted by name.
    std::map<std::string, std::string> attrs;
    // A graph attribute reads through the graph's subgraph map, which shape
    // inference updates in place (the attribute keeps the graph as read).
    for (const auto& [name, a] : n->attributes) {
      const Graph* sub = a.kind() == AK::Graph ? g.subgraph(n->id, name) : nullptr;
      attrs[name] = sub ? "G{" + describe(*sub) + "}" : describe_attr(g, a);
    }
    for (const auto& [name, a] : attrs) s += "\n  " + name + "=" + a;
  }
  return s;
}

// Loads a fixture by name, with kDir as the base directory for its external data.
std::expected<LoadedGraph, LoadError> load_file(const std::string& name) {
  std::string bytes = read_file(kDir + name);
  return load_from_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), kDir);
}

// Writes the loaded graph back with every initializer inline.
std::string encode(const LoadedGraph& loaded, const ModelInfo& info) {
  // The weight store is passed so the encoder can copy the bytes of external initializers inline.
  auto proto = encode_model(info, loaded.graph, loaded.weights.get());
  EXPECT_TRUE(proto) << proto.error().to_string();
  // On failure, EXPECT records the error and an empty string is returned. Loading that empty
  // string then fails the caller's next assertion.
  return proto ? bytes_of(*proto) : std::string();
}

// Inline twins of every initializer, for comparing external data with inline data.
Graph with_inline_weights(const LoadedGraph& loaded) {
  // Works on a copy, so the loaded graph itself stays unchanged.
  Graph g = loaded.graph;
  for (auto& [id, init] : g.initializers) {
    if (const auto* ext = std::get_if<onnx_ir::ExternalInitializer>(&init)) {
      // Fetches the stored bytes behind this external entry. dims and dtype come from the external
      // record, since only the bytes live in the store.
      auto bytes = loaded.weights->initializer_bytes(init);
      onnx_ir::TensorData t;
      t.dims = ext->dims;
      t.dtype = ext->dtype;
      t.raw_data.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      // Replaces the variant alternative in place, so describe prints the same T… text that
      // re-encoded inline data would.
      init = std::move(t);
    }
  }
  return g;
}

// For each fixture: load it, encode it with the original's ModelInfo, load the bytes again, and
// compare the canonical text of both graphs.
TEST(RoundTrip, EncodeThenLoadKeepsEveryFixture) {
  for (const char* name : {"loader_basic.onnx", "loader_external.onnx", "loader_functions.onnx",
                           "loader_subgraphs.onnx", "loader_attributes.onnx"}) {
    auto first = load_file(name);
    ASSERT_TRUE(first) << name << ": " << first.error().to_string();
    onnx::ModelProto original;
    ASSERT_TRUE(original.ParseFromString(read_file(kDir + name)));
    std::string bytes = encode(*first, ModelInfo::from_model_proto(original));
    // The base directory does not exist, so any external reference left in the encoded model would
    // fail to load.
    auto second = load_from_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), "/nonexistent");
    ASSERT_TRUE(second) << name << ": " << second.error().to_string();
    Graph inline_first = with_inline_weights(*first);
    // Initializer names are cleared on both sides, so the comparison does not depend on whether a
    // tensor kept its own name.
    for (auto& [id, init] : inline_first.initializers) std::get<onnx_ir::TensorData>(init).name.reset();
    Graph second_graph = second->graph;
    for (auto& [id, init] : second_graph.initializers) std::get<onnx_ir::TensorData>(init).name.reset();
    EXPECT_EQ(describe(second_graph), describe(inline_first)) << name;
    // The second load mapped no external files, which shows the encoding carries all its data
    // inline.
    EXPECT_TRUE(second->weights->mappings.empty()) << name << ": the encoded model is self-contained";

    onnx::ModelProto reencoded;
    ASSERT_TRUE(reencoded.ParseFromString(bytes));
    // The model-level fields that ModelInfo reads from the proto also come through unchanged.
    EXPECT_EQ(ModelInfo::from_model_proto(reencoded), ModelInfo::from_model_proto(original)) << name;
  }
}

TEST(GraphBuilder, AttributesFixtureCarriesEveryKind) {
  auto loaded = load_file("loader_attributes.onnx");
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  const Graph& g = loaded->graph;
  // The fixture holds exactly one node, so NodeId 0 is that node.
  ASSERT_EQ(g.nodes.live_count(), 1u);
  const onnx_ir::Node& n = g.node(onnx_ir::NodeId{0});
  EXPECT_EQ(n.domain, "com.sabrel.test");
  std::map<std::string, std::string> got;
  for (const auto& [name, a] : n.attributes) got[name] = describe_attr(g, a);
  const std::map<std::string, std::string> want = {
      {"f", "0.25f"},
      {"i", "-7"},
      {"s", std::string("'bytes\0here'", 12)},
      {"fs", "[1,2.5]f"},
      {"is", "[3,-4,5]"},
      {"ss", "['a','bc']"},
      {"t", "T6't':2x3x000000000100000002000000030000000400000005000000"},
      {"ts", "T10't2':2x003e00c0;T8's':2x|ab|\xEF\xBF\xBD;"},
      {"sp", "S(T1'sv':2x0000a0400000c040,T7'si':2x01000000000000000300000000000000,4)"},
      {"sps", "2 sparse"},
      {"tp", "K0D3[n,2]"},
      {"tps", "K1D1[]<K0D1[]>;K3D7[]<K0D11[1]>;K2D1[]<K0D9[]>;"},
  };
  EXPECT_EQ(got, want);
}

TEST(GraphBuilder, SubgraphsAreRegisteredAndOwnTheirSymbols) {
  auto loaded = load_file("loader_subgraphs.onnx");
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  const Graph& g = loaded->graph;
  const onnx_ir::Node& choose = g.node(onnx_ir::NodeId{0});
  EXPECT_EQ(choose.op_type, "If");
  // A subgraph is looked up by the owning node's id and the attribute name.
  const Graph* then_g = g.subgraph(onnx_ir::NodeId{0}, "then_branch");
  ASSERT_NE(then_g, nullptr);
  // Node 1's body attribute is registered as a subgraph as well.
  ASSERT_NE(g.subgraph(onnx_ir::NodeId{1}, "body"), nullptr);
  // The branch reads x from the outer scope: a placeholder of its own graph,
  // with its own initializer decoded at once.
  ASSERT_EQ(then_g->initializers.size(), 1u);
  EXPECT_EQ(std::get<onnx_ir::TensorData>(then_g->initializers.begin()->second).raw_data.size(), 8u);
  bool found_x = false;
  // Scans every value slot, including gaps, for the placeholder x. Its dtype is unknown because
  // its type belongs to the outer graph.
  for (uint32_t i = 0; i < then_g->values.slot_count(); ++i) {
    const auto* v = then_g->values.get(i);
    if (v && v->name == "x") {
      found_x = true;
      EXPECT_FALSE(then_g->has_known_dtype(onnx_ir::ValueId{i}));
    }
  }
  EXPECT_TRUE(found_x);
}

TEST(GraphBuilder, ValuesDimsAndPlaceholders) {
  onnx::ModelProto m = relu_model();
  auto* g = m.mutable_graph();
  // Inputs: one that names an initializer, and one with mixed dims.
  *g->add_initializer() = float_tensor("w", {-1, 4}, {});
  *g->add_input() = tensor_info("w", 1, {1});
  onnx::ValueInfoProto mixed = tensor_info("m", 7, {});
  auto* shape = mixed.mutable_type()->mutable_tensor_type()->mutable_shape();
  // Dims b, -1, "" and 3: b is interned, -1 and the empty param each get a fresh anonymous symbol,
  // and 3 stays known.
  shape->add_dim()->set_dim_param("b");
  shape->add_dim()->set_dim_value(-1);
  shape->add_dim()->set_dim_param("");
  shape->add_dim()->set_dim_value(3);
  *g->add_input() = mixed;
  onnx::ValueInfoProto again = tensor_info("n", 7, {});
  // n reuses the name b, so its first dim is the same symbol as m's first dim.
  again.mutable_type()->mutable_tensor_type()->mutable_shape()->add_dim()->set_dim_param("b");
  *g->add_value_info() = again;
  onnx::ValueInfoProto seq;
  seq.set_name("s");
  // A sequence type gives a value whose dtype and shape are both unknown.
  seq.mutable_type()->mutable_sequence_type();
  *g->add_value_info() = seq;
  onnx::ValueInfoProto no_shape;
  no_shape.set_name("ns");
  // Elem type set but no shape, so the dtype is known and the shape is not.
  no_shape.mutable_type()->mutable_tensor_type()->set_elem_type(6);
  *g->add_value_info() = no_shape;
  *g->add_node() = node("Split", {"x"}, {"a", "", "c"});
  *g->add_node() = node("Add", {"later", "x"}, {"sum"});
  *g->add_node() = node("Neg", {"x"}, {"later"});
  // ai.onnx at 13 and "" at 18 name one domain, and the result keeps only {"", 18}. The "zero"
  // import at version 0 does not appear.
  auto* op = m.add_opset_import();
  op->set_domain("ai.onnx");
  op->set_version(13);
  op = m.add_opset_import();
  op->set_domain("");
  op->set_version(18);
  op = m.add_opset_import();
  op->set_domain("zero");
  op->set_version(0);

  // build_graph alone, without the data resolution a full load adds, so initializers stay empty
  // here.
  auto built = build_graph(m);
  ASSERT_TRUE(built) << built.error().to_string();
  const Graph& graph = built->graph;
  EXPECT_EQ(graph.opset_imports, (std::unordered_map<std::string, int64_t>{{"", 18}}));
  // "w" is the initializer's value, not a graph input.
  ASSERT_EQ(graph.inputs.size(), 2u);
  EXPECT_EQ(graph.value(graph.inputs[0]).name, "x");
  const auto& w = graph.value(built->names.at("w"));
  EXPECT_EQ(w.shape, (std::vector<onnx_ir::Dim>{onnx_ir::Dim::known(0), onnx_ir::Dim::known(4)}));
  EXPECT_FALSE(w.is_graph_input);
  EXPECT_TRUE(graph.initializers.empty()) << "top-level data is resolved later";
  const auto& mv = graph.value(built->names.at("m")).shape;
  ASSERT_EQ(mv.size(), 4u);
  EXPECT_NE(mv[1].symbol, mv[2].symbol);
  EXPECT_NE(mv[0].symbol, mv[1].symbol);
  EXPECT_EQ(mv[3], onnx_ir::Dim::known(3));
  EXPECT_EQ(graph.value(built->names.at("n")).shape[0], mv[0]);
  onnx_ir::ValueId s = built->names.at("s");
  EXPECT_FALSE(graph.has_known_dtype(s));
  EXPECT_FALSE(graph.has_known_shape(s));
  onnx_ir::ValueId ns = built->names.at("ns");
  EXPECT_TRUE(graph.has_known_dtype(ns));
  EXPECT_FALSE(graph.has_known_shape(ns));
  // Split's unnamed middle output: its own value, unnamed, not marked unknown.
  const onnx_ir::Node& split = graph.node(onnx_ir::NodeId{1});
  ASSERT_EQ(split.outputs.size(), 3u);
  EXPECT_EQ(graph.value(split.outputs[1]).name, std::nullopt);
  EXPECT_TRUE(graph.has_known_dtype(split.outputs[1]));
  // A name consumed before it is produced is one value.
  EXPECT_EQ(graph.node(onnx_ir::NodeId{2}).inputs[0], graph.node(onnx_ir::NodeId{3}).outputs[0]);
  // The declared output keeps its declared type when a node produces it.
  EXPECT_EQ(graph.node(onnx_ir::NodeId{0}).outputs[0], graph.outputs[0]);
  EXPECT_TRUE(graph.has_known_shape(graph.outputs[0]));
}

TEST(AttributeConversion, TypesAndInference) {
  Graph g;
  // Each conversion is given g, whose symbol table is checked at the end.
  auto conv = [&](const onnx::AttributeProto& a) { return convert_attribute(a, g); };
  onnx::AttributeProto a;
  a.set_name("a");
  a.set_type(onnx::AttributeProto::FLOAT);
  // A declared type wins even when every field is at its default.
  EXPECT_EQ(conv(a).value()->kind(), AK::Float) << "declared FLOAT with f = 0";
  a.set_type(onnx::AttributeProto::UNDEFINED);
  // With the type UNDEFINED and nothing set, the result is an empty optional rather than an error.
  EXPECT_FALSE(conv(a).value()) << "undefined with only f = 0";
  a.set_f(-0.0f);
  // -0.0 is treated like an unset 0, while NaN counts as a set float.
  EXPECT_FALSE(conv(a).value());
  a.set_f(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(conv(a).value()->kind(), AK::Float);
  a.clear_f();
  a.add_ints(1);
  a.set_s("s");
  // With both ints and s set, the kind is inferred as Ints; with i and s below, it is inferred as
  // String.
  EXPECT_EQ(conv(a).value()->kind(), AK::Ints);
  a.clear_ints();
  a.set_i(4);
  EXPECT_EQ(conv(a).value()->kind(), AK::String);
  onnx::AttributeProto tp_only;
  tp_only.mutable_tp()->mutable_tensor_type()->set_elem_type(1);
  // A type proto alone, with an undefined type, yields no attribute.
  EXPECT_FALSE(conv(tp_only).value());
  onnx::AttributeProto ints;
  ints.set_type(onnx::AttributeProto::INTS);
  // A declared INTS with no entries is an empty list, not an absent attribute.
  EXPECT_TRUE(conv(ints).value()->get<AK::Ints>()->empty());
  onnx::AttributeProto no_tensor;
  no_tensor.set_type(onnx::AttributeProto::TENSOR);
  // A declared TENSOR with no tensor set yields no attribute.
  EXPECT_FALSE(conv(no_tensor).value());

  onnx::AttributeProto map_attr;
  map_attr.set_type(onnx::AttributeProto::TYPE_PROTO);
  map_attr.mutable_tp()->mutable_map_type()->set_key_type(0);
  // A map key type of 0 is refused, and the message names where in the type proto it was found.
  EXPECT_EQ(conv(map_attr).error().to_string(), "unsupported ONNX data_type 0 at type-proto attribute (map key)");
  onnx::AttributeProto seq_attr;
  seq_attr.set_type(onnx::AttributeProto::TYPE_PROTO);
  seq_attr.mutable_tp()->mutable_sequence_type();
  // A sequence with no element type gets the default type as its element.
  EXPECT_EQ(*conv(seq_attr).value()->get<AK::TypeProto>(), onnx_ir::TypeInfo::sequence(onnx_ir::TypeInfo::default_type()));

  onnx::AttributeProto sparse;
  sparse.set_type(onnx::AttributeProto::SPARSE_TENSOR);
  sparse.mutable_sparse_tensor()->add_dims(2);
  // Values are checked before indices: the first error names values, and once values are added the
  // next names indices.
  EXPECT_EQ(conv(sparse).error().to_string(), "graph construction failed: sparse tensor is missing values");
  *sparse.mutable_sparse_tensor()->mutable_values() = float_tensor("v", {1}, {1});
  EXPECT_EQ(conv(sparse).error().to_string(), "graph construction failed: sparse tensor is missing indices");

  onnx::AttributeProto tensors;
  tensors.set_type(onnx::AttributeProto::TENSORS);
  *tensors.add_tensors() = float_tensor("ok", {1}, {1});
  onnx::TensorProto* bad = tensors.add_tensors();
  bad->set_name("second");
  // The first tensor converts, so checking reaches the second, whose data_type 0 is reported by
  // name.
  EXPECT_EQ(conv(tensors).error().to_string(), "unsupported ONNX data_type 0 at attribute tensor 'second'");

  onnx::AttributeProto graphs;
  graphs.set_type(onnx::AttributeProto::GRAPHS);
  // Both graphs declare z, and below each gives z a dim named q.
  for (int k = 0; k < 2; ++k) *graphs.add_graphs()->add_input() = tensor_info("z", 1, {});
  graphs.mutable_graphs(0)->mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape()->add_dim()->set_dim_param("q");
  graphs.mutable_graphs(1)->mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape()->add_dim()->set_dim_param("q");
  auto gs = conv(graphs);
  ASSERT_TRUE(gs && *gs);
  const auto& list = *(*gs)->graphs();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].symbols.size(), 1u);
  EXPECT_EQ(list[1].symbols.size(), 1u);
  // Each subgraph interns q in its own table, so each holds one symbol and the parent g holds
  // none.
  EXPECT_TRUE(g.symbols.empty()) << "each graph of the list owns its symbols";
}

TEST(Encoder, OrderAndDefaults) {
  Graph g;
  onnx_ir::ValueId w2 = g.add_value(DType::Float32, {});
  g.value_mut(w2).name = "w2";
  onnx_ir::ValueId w1 = g.add_value(DType::Float32, {});
  g.value_mut(w1).name = "w1";
  // w2 has the lower value id and its initializer is set first; the encoder lists it first.
  g.set_initializer(w2, onnx_ir::TensorData{{}, "\0\0\0\0", {}, std::nullopt, DType::Float32});
  g.set_initializer(w1, onnx_ir::TensorData{{}, "\0\0\0\0", {}, std::nullopt, DType::Float32});
  // stray's first dim is an anonymous symbol and its second is b. They are encoded as a dim with
  // neither value nor param, and as param "b".
  onnx_ir::ValueId stray = g.add_value(DType::Int64, {onnx_ir::Dim::sym(g.new_symbol(std::nullopt)), onnx_ir::Dim::sym(g.intern_symbol("b"))});
  g.value_mut(stray).name = "stray";
  onnx_ir::ValueId untyped = g.add_value(DType::Float32, {});
  g.value_mut(untyped).name = "untyped";
  // untyped has both dtype and shape marked unknown, so the encoder writes no value_info entry for
  // it.
  g.mark_dtype_unknown(untyped);
  g.mark_shape_unknown(untyped);
  onnx_ir::ValueId unshaped = g.add_value(DType::Int8, {});
  g.value_mut(unshaped).name = "unshaped";
  // unshaped is encoded with elem type 3 (INT8 in ONNX) and no shape.
  g.mark_shape_unknown(unshaped);
  // out has no name, so the consumer's input is encoded as "".
  onnx_ir::ValueId out = g.add_value(DType::Float32, {});
  onnx_ir::Node consumer;
  consumer.op_type = "Neg";
  consumer.inputs = {out};
  consumer.outputs = {g.add_value(DType::Float32, {})};
  // z is added before a, yet a is encoded first, so attributes are written sorted by name.
  consumer.attributes["z"] = Attribute::make<AK::Int>(int64_t{1});
  consumer.attributes["a"] = Attribute::make<AK::Int>(int64_t{2});
  // The consumer is added first, so in arena order Neg precedes the Relu that produces its input.
  g.add_node(std::move(consumer));
  onnx_ir::Node producer;
  producer.op_type = "Relu";
  producer.domain = "";
  // The absent second input is encoded as "", so the input count stays 2.
  producer.inputs = {w1, std::nullopt};
  producer.outputs = {out};
  g.add_node(std::move(producer));
  // Encoded with the default domain first at version 21, followed by alpha and then zeta in name
  // order.
  g.opset_imports = {{"zeta", 1}, {"alpha", 2}};
  ModelInfo info;
  info.ir_version = 3;
  info.graph_name = "top";
  // No weight store is needed because every initializer is inline.
  auto m = encode_model(info, g, nullptr);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->opset_import_size(), 3);
  EXPECT_EQ(m->opset_import(0).domain(), "");
  EXPECT_EQ(m->opset_import(0).version(), 21);
  EXPECT_EQ(m->opset_import(1).domain(), "alpha");
  EXPECT_EQ(m->opset_import(2).domain(), "zeta");
  const onnx::GraphProto& gp = m->graph();
  EXPECT_EQ(gp.name(), "top");
  ASSERT_EQ(gp.initializer_size(), 2);
  EXPECT_EQ(gp.initializer(0).name(), "w2");
  // No entry for the value of unknown type; no shape for the one of unknown shape.
  ASSERT_EQ(gp.value_info_size(), 2);
  EXPECT_EQ(gp.value_info(0).name(), "stray");
  EXPECT_EQ(gp.value_info(1).name(), "unshaped");
  EXPECT_FALSE(gp.value_info(1).type().tensor_type().has_shape());
  EXPECT_EQ(gp.value_info(1).type().tensor_type().elem_type(), 3);
  const auto& dims = gp.value_info(0).type().tensor_type().shape().dim();
  EXPECT_FALSE(dims[0].has_dim_value() || dims[0].has_dim_param());
  EXPECT_EQ(dims[1].dim_param(), "b");
  ASSERT_EQ(gp.node_size(), 2);
  EXPECT_EQ(gp.node(0).op_type(), "Neg") << "nodes keep arena order";
  EXPECT_EQ(gp.node(0).input(0), "");
  EXPECT_EQ(gp.node(0).attribute(0).name(), "a");
  EXPECT_EQ(gp.node(1).input_size(), 2);
  EXPECT_EQ(gp.node(1).input(1), "");

  info.ir_version = 2;
  // At ir_version 2 no default-domain import is added, leaving only the two declared ones.
  EXPECT_EQ(encode_model(info, g, nullptr)->opset_import_size(), 2);

  // An external initializer with no weight store given is refused, and the error names it.
  g.set_initializer(w1, onnx_ir::ExternalInitializer{"nowhere.bin", {1}, 0, 4, DType::Float32});
  EXPECT_EQ(encode_model(info, g, nullptr).error().to_string(),
            "graph construction failed: external initializer w1: weight bytes unavailable (attach a WeightStore via "
            "Model::with_weights)");
  // A STRING external initializer is refused even with a store attached.
  g.set_initializer(w1, onnx_ir::ExternalInitializer{"nowhere.bin", {1}, 0, 4, DType::String});
  WeightStore empty;
  EXPECT_EQ(encode_model(info, g, &empty).error().to_string(),
            "graph construction failed: external initializer w1: STRING external data is unsupported");
}

}  // namespace
}  // namespace onnx_loader
