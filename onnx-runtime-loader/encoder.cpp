/*
 * Serialises a graph and its model-level fields into ONNX protobuf messages. encode_model calls
 * encode_graph, which writes initializers, then inputs and outputs, then value_info for the
 * remaining named values, then every live node with its attributes. Graph-valued attributes
 * recurse into encode_graph, using the subgraph the graph keeps under (node, attribute name) when
 * one exists. External initializers are inlined with bytes read from the optional WeightStore. The
 * first failure anywhere aborts the whole encoding with a LoadError.
 */
#include "onnx-runtime-loader/encoder.h"

#include <algorithm>

#include <fmt/format.h>

#include "onnx-runtime-loader/onnx.pb.h"

namespace onnx_loader {

using onnx_ir::Attribute;
using onnx_ir::Graph;
using AK = Attribute::Kind;

namespace {

// Writes one dimension per dim, so rank is preserved. A known extent becomes dim_value, and a
// symbol with a name becomes dim_param; an unnamed or unregistered symbol leaves the dimension
// with neither set.
void encode_dims(const Graph& g, const std::vector<onnx_ir::Dim>& dims, onnx::TensorShapeProto& shape) {
  for (const onnx_ir::Dim& d : dims) {
    onnx::TensorShapeProto_Dimension* out = shape.add_dim();
    if (d.is_known()) {
      out->set_dim_value(d.extent);
    } else if (auto it = g.symbols.find(d.symbol); it != g.symbols.end() && it->second.name) {
      out->set_dim_param(*it->second.name);
    }
  }
}

// Sets the ONNX type tag that matches the attribute's kind and copies its payload. node and name
// are used only to look up nested graphs, which the graph keeps under (node, attribute name).
std::expected<onnx::AttributeProto, LoadError> encode_attribute(const Graph& g, onnx_ir::NodeId node,
                                                                const std::string& name, const Attribute& attr,
                                                                const WeightStore* weights) {
  onnx::AttributeProto out;
  out.set_name(name);
  switch (attr.kind()) {
    case AK::Float:
      out.set_type(onnx::AttributeProto::FLOAT);
      out.set_f(*attr.get<AK::Float>());
      break;
    case AK::Int:
      out.set_type(onnx::AttributeProto::INT);
      out.set_i(*attr.get<AK::Int>());
      break;
    case AK::String:
      out.set_type(onnx::AttributeProto::STRING);
      out.set_s(*attr.get<AK::String>());
      break;
    case AK::Tensor:
      out.set_type(onnx::AttributeProto::TENSOR);
      *out.mutable_t() = encode_tensor(*attr.get<AK::Tensor>());
      break;
    case AK::Graph: {
      out.set_type(onnx::AttributeProto::GRAPH);
      // A subgraph registered under this node and name takes precedence over the graph stored
      // inside the attribute.
      const Graph* sub = g.subgraph(node, name);
      auto encoded = encode_graph(sub ? *sub : *attr.graph(), weights, name);
      if (!encoded) return std::unexpected(std::move(encoded.error()));
      *out.mutable_g() = std::move(*encoded);
      break;
    }
    case AK::Floats:
      out.set_type(onnx::AttributeProto::FLOATS);
      for (float f : *attr.get<AK::Floats>()) out.add_floats(f);
      break;
    case AK::Ints:
      out.set_type(onnx::AttributeProto::INTS);
      for (int64_t i : *attr.get<AK::Ints>()) out.add_ints(i);
      break;
    case AK::Strings:
      out.set_type(onnx::AttributeProto::STRINGS);
      for (const std::string& s : *attr.get<AK::Strings>()) out.add_strings(s);
      break;
    case AK::Tensors:
      out.set_type(onnx::AttributeProto::TENSORS);
      for (const auto& t : *attr.get<AK::Tensors>()) *out.add_tensors() = encode_tensor(t);
      break;
    case AK::Graphs: {
      out.set_type(onnx::AttributeProto::GRAPHS);
      const std::vector<Graph>& list = *attr.graphs();
      for (size_t k = 0; k < list.size(); ++k) {
        // List elements are keyed as name[k], for example branches[1] for the second graph; the
        // key serves both for the subgraph lookup and as the nested graph's name.
        std::string key = fmt::format("{}[{}]", name, k);
        const Graph* sub = g.subgraph(node, key);
        auto encoded = encode_graph(sub ? *sub : list[k], weights, key);
        if (!encoded) return std::unexpected(std::move(encoded.error()));
        *out.add_graphs() = std::move(*encoded);
      }
      break;
    }
    case AK::SparseTensor:
      out.set_type(onnx::AttributeProto::SPARSE_TENSOR);
      *out.mutable_sparse_tensor() = encode_sparse_tensor(*attr.get<AK::SparseTensor>());
      break;
    case AK::SparseTensors:
      out.set_type(onnx::AttributeProto::SPARSE_TENSORS);
      for (const auto& s : *attr.get<AK::SparseTensors>()) *out.add_sparse_tensors() = encode_sparse_tensor(s);
      break;
    case AK::TypeProto:
      out.set_type(onnx::AttributeProto::TYPE_PROTO);
      *out.mutable_tp() = encode_type_info(g, *attr.get<AK::TypeProto>());
      break;
    case AK::TypeProtos:
      out.set_type(onnx::AttributeProto::TYPE_PROTOS);
      for (const auto& t : *attr.get<AK::TypeProtos>()) *out.add_type_protos() = encode_type_info(g, t);
      break;
  }
  return out;
}

// Returns an empty string for an unknown id or an unnamed value.
std::string value_name(const Graph& g, onnx_ir::ValueId id) {
  const onnx_ir::Value* v = g.try_value(id);
  return v && v->name ? *v->name : std::string();
}

}  // namespace

ModelInfo ModelInfo::from_model_proto(const onnx::ModelProto& m) {
  ModelInfo info;
  info.producer_name = m.producer_name();
  info.producer_version = m.producer_version();
  info.domain = m.domain();
  info.graph_name = m.has_graph() ? m.graph().name() : std::string();
  for (const auto& p : m.metadata_props()) info.metadata_props.emplace_back(p.key(), p.value());
  if (!m.doc_string().empty()) info.doc_string = m.doc_string();
  info.ir_version = m.ir_version();
  info.model_version = m.model_version();
  return info;
}

// String tensors write string_data, and every other type writes raw_data as stored, so numeric
// payloads are always emitted raw. Dims are cast back to signed integers.
onnx::TensorProto encode_tensor(const onnx_ir::TensorData& t) {
  onnx::TensorProto out;
  for (uint64_t d : t.dims) out.add_dims(static_cast<int64_t>(d));
  out.set_data_type(onnx_ir::dtype_code(t.dtype));
  if (t.name) out.set_name(*t.name);
  if (t.dtype == onnx_ir::DType::String) {
    for (const std::string& s : t.string_data) out.add_string_data(s);
  } else {
    out.set_raw_data(t.raw_data);
  }
  return out;
}

onnx::SparseTensorProto encode_sparse_tensor(const onnx_ir::SparseTensorData& s) {
  onnx::SparseTensorProto out;
  *out.mutable_values() = encode_tensor(s.values);
  *out.mutable_indices() = encode_tensor(s.indices);
  for (uint64_t d : s.dims) out.add_dims(static_cast<int64_t>(d));
  return out;
}

onnx::TypeProto encode_type_info(const Graph& g, const onnx_ir::TypeInfo& t) {
  using TK = onnx_ir::TypeInfo::Kind;
  onnx::TypeProto out;
  // Sequence, optional and map take their element from t.inner and fall back to the default type
  // when it is absent. For a map, t.dtype holds the key type.
  const onnx_ir::TypeInfo& inner = t.inner ? **t.inner : onnx_ir::TypeInfo::default_type();
  switch (t.kind) {
    case TK::Tensor: {
      auto* tt = out.mutable_tensor_type();
      tt->set_elem_type(onnx_ir::dtype_code(t.dtype));
      encode_dims(g, t.dims, *tt->mutable_shape());
      break;
    }
    case TK::SparseTensor: {
      auto* st = out.mutable_sparse_tensor_type();
      st->set_elem_type(onnx_ir::dtype_code(t.dtype));
      encode_dims(g, t.dims, *st->mutable_shape());
      break;
    }
    case TK::Sequence: *out.mutable_sequence_type()->mutable_elem_type() = encode_type_info(g, inner); break;
    case TK::Optional: *out.mutable_optional_type()->mutable_elem_type() = encode_type_info(g, inner); break;
    case TK::Map:
      out.mutable_map_type()->set_key_type(onnx_ir::dtype_code(t.dtype));
      *out.mutable_map_type()->mutable_value_type() = encode_type_info(g, inner);
      break;
  }
  return out;
}

// Always declares a tensor type with the value's element type. value(id) stops the program for an
// id that is not live, so the input and output lists must hold live ids.
onnx::ValueInfoProto encode_value_info(const Graph& g, onnx_ir::ValueId id) {
  const onnx_ir::Value& v = g.value(id);
  onnx::ValueInfoProto out;
  if (v.name) out.set_name(*v.name);
  auto* tt = out.mutable_type()->mutable_tensor_type();
  tt->set_elem_type(onnx_ir::dtype_code(v.dtype));
  // A shape never learned is left out rather than written as a scalar's.
  if (g.has_known_shape(id)) encode_dims(g, v.shape, *tt->mutable_shape());
  return out;
}

std::expected<onnx::GraphProto, LoadError> encode_graph(const Graph& g, const WeightStore* weights,
                                                        const std::string& name) {
  onnx::GraphProto out;
  std::vector<onnx_ir::ValueId> init_ids;
  init_ids.reserve(g.initializers.size());
  for (const auto& [id, init] : g.initializers) init_ids.push_back(id);
  std::sort(init_ids.begin(), init_ids.end());
  for (onnx_ir::ValueId id : init_ids) {
    const onnx_ir::Initializer& init = g.initializers.at(id);
    std::string init_name = value_name(g, id);
    if (const auto* t = std::get_if<onnx_ir::TensorData>(&init)) {
      onnx::TensorProto* tp = out.add_initializer();
      *tp = encode_tensor(*t);
      // Renamed to the value's name so that the initializer binds to that value, whatever name the
      // TensorData itself carried.
      tp->set_name(init_name);
      continue;
    }
    const auto& ext = std::get<onnx_ir::ExternalInitializer>(init);
    // String external data is rejected before the weight store is consulted.
    if (ext.dtype == onnx_ir::DType::String) {
      return std::unexpected(
          LoadError::graph_build(fmt::format("external initializer {}: STRING external data is unsupported", init_name)));
    }
    // With no weight store, or when it cannot supply the bytes, encoding fails rather than writing
    // an empty initializer.
    auto bytes = weights ? weights->initializer_bytes(init) : std::nullopt;
    if (!bytes) {
      return std::unexpected(LoadError::graph_build(fmt::format(
          "external initializer {}: weight bytes unavailable (attach a WeightStore via Model::with_weights)", init_name)));
    }
    onnx::TensorProto* tp = out.add_initializer();
    for (uint64_t d : ext.dims) tp->add_dims(static_cast<int64_t>(d));
    tp->set_data_type(onnx_ir::dtype_code(ext.dtype));
    tp->set_name(init_name);
    // The bytes are copied as given; dims and type come from the external record, not from the
    // store.
    tp->set_raw_data(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  }
  for (onnx_ir::ValueId id : g.inputs) *out.add_input() = encode_value_info(g, id);
  for (onnx_ir::ValueId id : g.outputs) *out.add_output() = encode_value_info(g, id);
  // Walks every arena slot and skips freed ones, so ValueId{i} always matches slot i.
  for (uint32_t i = 0; i < g.values.slot_count(); ++i) {
    const onnx_ir::Value* v = g.values.get(i);
    // Inputs and outputs were declared above, and a value with no name cannot be referred to, so
    // neither needs an entry here.
    if (!v || !v->name || v->name->empty() || v->is_graph_input || v->is_graph_output) continue;
    // Nothing is known to declare about a value whose type was never learned.
    if (!g.has_known_dtype(onnx_ir::ValueId{i})) continue;
    // Initializers are described by their tensor entries, so they get no value_info.
    if (g.initializers.contains(onnx_ir::ValueId{i})) continue;
    *out.add_value_info() = encode_value_info(g, onnx_ir::ValueId{i});
  }
  // Nodes are written in arena slot order; no reordering happens here.
  for (uint32_t i = 0; i < g.nodes.slot_count(); ++i) {
    const onnx_ir::Node* n = g.nodes.get(i);
    if (!n) continue;
    onnx::NodeProto* np = out.add_node();
    // An omitted optional input is written as an empty name, which keeps later inputs at their
    // positions.
    for (const auto& in : n->inputs) np->add_input(in ? value_name(g, *in) : std::string());
    for (onnx_ir::ValueId o : n->outputs) np->add_output(value_name(g, o));
    std::vector<const std::string*> names;
    names.reserve(n->attributes.size());
    for (const auto& [attr_name, attr] : n->attributes) names.push_back(&attr_name);
    // Sorts pointers to the map's keys instead of copying the strings; the pointers stay valid
    // because the map is not modified while they are in use.
    std::sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    for (const std::string* attr_name : names) {
      auto a = encode_attribute(g, onnx_ir::NodeId{i}, *attr_name, n->attributes.at(*attr_name), weights);
      if (!a) return std::unexpected(std::move(a.error()));
      *np->add_attribute() = std::move(*a);
    }
    np->set_name(n->name);
    np->set_op_type(n->op_type);
    np->set_domain(n->domain);
    if (n->doc_string) np->set_doc_string(*n->doc_string);
  }
  out.set_name(name);
  return out;
}

std::expected<onnx::ModelProto, LoadError> encode_model(const ModelInfo& info, const Graph& graph,
                                                        const WeightStore* weights) {
  auto g = encode_graph(graph, weights, info.graph_name);
  if (!g) return std::unexpected(std::move(g.error()));
  // The imports are copied into a vector so that a default entry can be added and the list sorted.
  std::vector<std::pair<std::string, int64_t>> opsets(graph.opset_imports.begin(), graph.opset_imports.end());
  // Either the empty domain or "ai.onnx" counts as the default domain.
  bool has_default = std::any_of(opsets.begin(), opsets.end(), [](const auto& o) { return o.first.empty() || o.first == "ai.onnx"; });
  // For ir_version above 2, a missing default-domain import is added at version 21; at ir_version
  // 2 or below, none is added.
  if (info.ir_version > 2 && !has_default) opsets.emplace_back("", 21);
  // Sorting by domain puts the empty default domain first, so {"custom", ""} becomes {"",
  // "custom"}.
  std::sort(opsets.begin(), opsets.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  onnx::ModelProto out;
  out.set_ir_version(info.ir_version);
  for (const auto& [domain, version] : opsets) {
    onnx::OperatorSetIdProto* op = out.add_opset_import();
    op->set_domain(domain);
    op->set_version(version);
  }
  out.set_producer_name(info.producer_name);
  out.set_producer_version(info.producer_version);
  out.set_domain(info.domain);
  out.set_model_version(info.model_version);
  // An absent doc_string is written as an empty string.
  out.set_doc_string(info.doc_string.value_or(""));
  *out.mutable_graph() = std::move(*g);
  for (const auto& [k, v] : info.metadata_props) {
    auto* p = out.add_metadata_props();
    p->set_key(k);
    p->set_value(v);
  }
  return out;
}

}  // namespace onnx_loader
