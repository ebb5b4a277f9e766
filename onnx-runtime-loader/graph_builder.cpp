/*
 * Turns a decoded ONNX model into the IR graph. `build_graph` first expands model-local functions,
 * copies the opset imports, and then hands the top graph to `convert_graph_proto`. That function
 * fills the graph in a fixed order: initializers, then declared inputs, value_info and outputs
 * through `declare_value`, then nodes, then output marks. A single `NameTable`, shared by every
 * pass, maps each ONNX name to its value. Among initializers the last of a name wins; later
 * declarations of a name already present are skipped; node references resolve to whatever the
 * table holds, creating placeholders for names it lacks.
 */
#include "onnx-runtime-loader/graph_builder.h"

#include <fmt/format.h>

#include "onnx-runtime-loader/function_inline.h"
#include "onnx-runtime-loader/onnx.pb.h"

namespace onnx_loader {

using onnx_ir::Dim;
using onnx_ir::DType;
using onnx_ir::Graph;
using onnx_ir::ValueId;

namespace {

// "ai.onnx" and the empty string both name the default domain; folding them to "" lets node
// domains and opset keys compare equal whichever spelling the file used.
std::string normalise_domain(const std::string& domain) { return domain == "ai.onnx" ? std::string() : domain; }

// Passes 2 to 4: a declared input, value_info entry or output.
std::expected<void, LoadError> declare_value(Graph& graph, NameTable& names, const onnx::ValueInfoProto& info,
                                             bool is_input) {
  // A name already in the table keeps its first value and type, so an initializer that is also
  // listed as an input is not marked as a graph input here.
  if (info.name().empty() || names.contains(info.name())) return {};
  auto type = convert_value_info(graph, info);
  if (!type) return std::unexpected(std::move(type.error()));
  ValueId v = graph.add_value(type->dtype, std::move(type->dims));
  graph.value_mut(v).name = info.name();
  // An unknown type or shape still leaves Float32 and empty dims from the `ValueInfoType`
  // defaults; these marks tell later passes not to trust them.
  if (!type->type_known) graph.mark_dtype_unknown(v);
  if (!type->shape_known) graph.mark_shape_unknown(v);
  names.emplace(info.name(), v);
  if (is_input) graph.mark_input(v);
  return {};
}

// Copies every graph-valued attribute into the parent's subgraph map, keyed by node id and
// attribute name; a graph list gets one entry per element, e.g. "branches[0]" and "branches[1]".
// An existing key is replaced.
void register_subgraphs(Graph& graph, onnx_ir::NodeId id) {
  const onnx_ir::Node& node = graph.node(id);
  std::vector<std::pair<onnx_ir::SubgraphKey, Graph>> found;
  for (const auto& [name, attr] : node.attributes) {
    if (const Graph* g = attr.graph()) found.emplace_back(onnx_ir::SubgraphKey{id, name}, *g);
    if (const std::vector<Graph>* gs = attr.graphs()) {
      for (size_t k = 0; k < gs->size(); ++k)
        found.emplace_back(onnx_ir::SubgraphKey{id, fmt::format("{}[{}]", name, k)}, (*gs)[k]);
    }
  }
  for (auto& [key, g] : found) graph.subgraphs.insert_or_assign(std::move(key), base::Box<Graph>(std::move(g)));
}

}  // namespace

std::vector<Dim> convert_shape_dims(Graph& graph,
                                    const google::protobuf::RepeatedPtrField<onnx::TensorShapeProto_Dimension>& dims) {
  std::vector<Dim> out;
  out.reserve(static_cast<size_t>(dims.size()));
  for (const onnx::TensorShapeProto_Dimension& d : dims) {
    // A negative or missing size with a non-empty parameter name is interned, so equal names share
    // one symbol; anything else gets a fresh anonymous symbol, so two unnamed unknown dims never
    // compare equal.
    if (d.has_dim_value() && d.dim_value() >= 0) {
      out.push_back(Dim::known(d.dim_value()));
    } else if (d.has_dim_param() && !d.dim_param().empty()) {
      out.push_back(Dim::sym(graph.intern_symbol(d.dim_param())));
    } else {
      out.push_back(Dim::sym(graph.new_symbol(std::nullopt)));
    }
  }
  return out;
}

std::expected<ValueInfoType, LoadError> convert_value_info(Graph& graph, const onnx::ValueInfoProto& info) {
  // Only tensor and sparse tensor types give a type; a missing type or any other kind returns the
  // defaults, with type and shape unknown. A type with a shape of zero dims is a known scalar
  // shape.
  if (!info.has_type()) return ValueInfoType{};
  const onnx::TypeProto& type = info.type();
  const onnx::TensorShapeProto* shape = nullptr;
  int32_t elem = 0;
  if (type.has_tensor_type()) {
    elem = type.tensor_type().elem_type();
    if (type.tensor_type().has_shape()) shape = &type.tensor_type().shape();
  } else if (type.has_sparse_tensor_type()) {
    elem = type.sparse_tensor_type().elem_type();
    if (type.sparse_tensor_type().has_shape()) shape = &type.sparse_tensor_type().shape();
  } else {
    return ValueInfoType{};
  }
  auto dtype = onnx_ir::dtype_from_onnx(elem);
  if (!dtype) return std::unexpected(LoadError::unsupported_data_type(elem, fmt::format("value-info '{}'", info.name())));
  // Field order is dims, type_known, dtype, shape_known: type known, shape unknown.
  if (!shape) return ValueInfoType{{}, true, *dtype, false};
  return ValueInfoType{convert_shape_dims(graph, shape->dim()), true, *dtype, true};
}

// A node may name a value before any producer appears; entering the placeholder lets the producing
// node's output, converted later, resolve to the same value.
ValueId value_for_name(Graph& graph, NameTable& names, const std::string& name) {
  if (auto it = names.find(name); it != names.end()) return it->second;
  ValueId v = graph.add_value(DType::Float32, {});
  graph.value_mut(v).name = name;
  graph.mark_dtype_unknown(v);
  graph.mark_shape_unknown(v);
  names.emplace(name, v);
  return v;
}

std::expected<NameTable, LoadError> convert_graph_proto(Graph& graph, const onnx::GraphProto& proto,
                                                        bool defer_initializer_data) {
  NameTable names;
  names.reserve(static_cast<size_t>(proto.initializer_size() + proto.input_size() + proto.value_info_size() +
                                    proto.output_size() + proto.node_size()));
  // Unnamed initializers are skipped. A repeated name is remapped to the later initializer's
  // value.
  for (const onnx::TensorProto& t : proto.initializer()) {
    if (t.name().empty()) continue;
    auto dtype = onnx_ir::dtype_from_onnx(t.data_type());
    if (!dtype) return std::unexpected(LoadError::unsupported_data_type(t.data_type(), fmt::format("initializer '{}'", t.name())));
    std::vector<uint64_t> dims;
    std::vector<Dim> shape;
    dims.reserve(static_cast<size_t>(t.dims_size()));
    shape.reserve(static_cast<size_t>(t.dims_size()));
    for (int64_t d : t.dims()) {
      // Negative dims are clamped to zero, so dims [-1, 3] give shape [0, 3].
      dims.push_back(d < 0 ? 0 : static_cast<uint64_t>(d));
      shape.push_back(Dim::known(d < 0 ? 0 : d));
    }
    ValueId v = graph.add_value(*dtype, std::move(shape));
    graph.value_mut(v).name = t.name();
    names.insert_or_assign(t.name(), v);
    // Deferred graphs and external tensors get a value but no data here; the top graph defers so
    // the loader attaches data later through the returned names.
    if (!defer_initializer_data && t.data_location() != onnx::TensorProto::EXTERNAL) {
      auto data = decode_tensor_data(t, *dtype, std::move(dims));
      if (!data) return std::unexpected(std::move(data.error()));
      graph.set_initializer(v, std::move(*data));
    }
  }
  // Inputs come before value_info and outputs, so for a name listed in several places the input's
  // type is kept.
  for (const onnx::ValueInfoProto& in : proto.input())
    if (auto r = declare_value(graph, names, in, true); !r) return std::unexpected(std::move(r.error()));
  for (const onnx::ValueInfoProto& vi : proto.value_info())
    if (auto r = declare_value(graph, names, vi, false); !r) return std::unexpected(std::move(r.error()));
  for (const onnx::ValueInfoProto& out : proto.output())
    if (auto r = declare_value(graph, names, out, false); !r) return std::unexpected(std::move(r.error()));

  for (const onnx::NodeProto& np : proto.node()) {
    onnx_ir::Node node;
    node.inputs.reserve(static_cast<size_t>(np.input_size()));
    for (const std::string& in : np.input()) {
      // An empty name marks an omitted optional input; the empty slot keeps later inputs at their
      // positions.
      if (in.empty()) {
        node.inputs.emplace_back(std::nullopt);
      } else {
        node.inputs.emplace_back(value_for_name(graph, names, in));
      }
    }
    node.outputs.reserve(static_cast<size_t>(np.output_size()));
    for (const std::string& out : np.output()) {
      // An unnamed output gets a fresh value that is never entered in the table, so it keeps its
      // position but nothing can refer to it.
      node.outputs.push_back(out.empty() ? graph.add_value(DType::Float32, {}) : value_for_name(graph, names, out));
    }
    node.op_type = np.op_type();
    node.name = np.name();
    node.domain = normalise_domain(np.domain());
    if (!np.doc_string().empty()) node.doc_string = np.doc_string();
    for (const onnx::AttributeProto& ap : np.attribute()) {
      auto attr = convert_attribute(ap, graph);
      if (!attr) return std::unexpected(std::move(attr.error()));
      // An attribute converted to no value is dropped; a repeated attribute name keeps the last
      // one.
      if (*attr) node.attributes.insert_or_assign(ap.name(), std::move(**attr));
    }
    onnx_ir::NodeId id = graph.add_node(std::move(node));
    // Must follow `add_node`, since the subgraph keys hold the new node's id.
    register_subgraphs(graph, id);
  }
  // Marked after all nodes, over the same table, so an output that names an initializer or input
  // is marked on that value.
  for (const onnx::ValueInfoProto& out : proto.output()) {
    auto it = names.find(out.name());
    if (!out.name().empty() && it != names.end()) graph.mark_output(it->second);
  }
  return names;
}

std::expected<Graph, LoadError> convert_subgraph(const onnx::GraphProto& proto) {
  Graph g;
  // Subgraph initializer data is decoded here; the name table is discarded.
  auto names = convert_graph_proto(g, proto, false);
  if (!names) return std::unexpected(std::move(names.error()));
  return g;
}

std::expected<BuiltGraph, LoadError> build_graph(const onnx::ModelProto& input) {
  auto inlined = inline_model_functions(input);
  if (!inlined) return std::unexpected(std::move(inlined.error()));
  const onnx::ModelProto& model = inlined->get();
  BuiltGraph out;
  for (const onnx::OperatorSetIdProto& op : model.opset_import()) {
    // Non-positive versions are skipped; imports of the same domain, including "ai.onnx" and "",
    // collapse to one entry, the last one winning.
    if (op.version() <= 0) continue;
    out.graph.opset_imports.insert_or_assign(normalise_domain(op.domain()), op.version());
  }
  // Checked after inlining, so an inlining error is reported before a missing graph.
  if (!model.has_graph()) return std::unexpected(LoadError::graph_build("ModelProto has no graph"));
  auto names = convert_graph_proto(out.graph, model.graph(), true);
  if (!names) return std::unexpected(std::move(names.error()));
  out.names = std::move(*names);
  return out;
}

}  // namespace onnx_loader
