/*
 * Decodes ONNX models from binary or text form and applies the loader's ONNX rule checks.
 * `load_from_bytes` does the following: decodes with a nesting limit; checks the IR version and
 * opset imports; checks value producers on the protobuf graph; builds the IR graph; checks opsets
 * on it; resolves external data and moves initializers into the graph; validates; applies the
 * remaining graph rules; and runs shape inference. The first failure ends the load. Text goes
 * through `text_to_binary`, which parses into a dynamic message built from an embedded descriptor
 * set and re-encodes it, so text models pass the same binary decoder and limits.
 */
#include "onnx-runtime-loader/proto.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>

#include <fmt/format.h>

#include "onnx-runtime-loader/graph_builder.h"
#include "onnx-runtime-loader/onnx.pb.h"
#include "onnx-runtime-loader/schema.h"
#include "onnx-runtime-shape-inference/infer.h"

namespace onnx_loader {

namespace detail {
// The embedded serialized descriptor set, a byte array with its length given separately.
extern const unsigned char kOnnxDescriptorSet[];
extern const size_t kOnnxDescriptorSetSize;
}  // namespace detail

namespace pb = google::protobuf;
using onnx_ir::Graph;
using onnx_ir::NodeId;
using onnx_ir::ValueId;

namespace {

// How deep messages may nest, in binary and in text form alike: the text
// parser recurses once per level, so without a bound a small file of nested
// subgraphs overflows the stack.
constexpr int kMessageDepthLimit = 100;

// Used only when the embedded schema is broken, which no input can recover from.
[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

// `factory` is declared after `pool` and takes its address, so the pool exists before the factory
// is built.
struct Schema {
  pb::DescriptorPool pool;
  pb::DynamicMessageFactory factory{&pool};
  const pb::Message* model_prototype = nullptr;
};

class CollectErrors final : public pb::io::ErrorCollector {
 public:
  void AddError(int line, int column, const std::string& message) override {
    if (!text.empty()) text += "; ";
    text += fmt::format("{}:{}: {}", line + 1, column + 1, message);
  }
  void AddWarning(int, int, const std::string&) override {}
  std::string text;
};

// An id with no node yields "<node #id>"; a present but unnamed node yields "<unnamed node #id>".
std::string node_label(const Graph& g, NodeId id) {
  const onnx_ir::Node* n = g.try_node(id);
  if (!n) return fmt::format("<node #{}>", id.value);
  return n->name.empty() ? fmt::format("<unnamed node #{}>", id.value) : n->name;
}

std::string value_label(const Graph& g, ValueId id) {
  const onnx_ir::Value* v = g.try_value(id);
  if (v && v->name) return *v->name;
  return fmt::format("<anonymous value #{}>", id.value);
}

// Messages show the default domain as "ai.onnx" rather than an empty string.
std::string domain_label(const std::string& domain) { return domain.empty() ? std::string("ai.onnx") : domain; }

// `position` is the node's index in its graph's node list.
std::string proto_node_label(const onnx::NodeProto& n, int position) {
  return n.name().empty() ? fmt::format("<unnamed node #{}>", position) : n.name();
}

}  // namespace

namespace schema {

// Built on the first call, under the standard's thread-safe static initialisation, and never
// freed, so the returned reference stays valid. Any schema fault aborts.
const pb::Message& model_prototype() {
  static const Schema* s = [] {
    auto* out = new Schema;  // lives for the process
    pb::FileDescriptorSet set;
    if (!set.ParseFromArray(detail::kOnnxDescriptorSet, static_cast<int>(detail::kOnnxDescriptorSetSize)))
      fatal("the generated ONNX descriptor set must be valid");
    for (const pb::FileDescriptorProto& file : set.file())
      if (!out->pool.BuildFile(file)) fatal("the generated ONNX descriptor set must be valid");
    const pb::Descriptor* d = out->pool.FindMessageTypeByName("onnx.ModelProto");
    if (!d) fatal("the ONNX descriptor set must define onnx.ModelProto");
    out->model_prototype = out->factory.GetPrototype(d);
    return out;
  }();
  return *s->model_prototype;
}

std::expected<std::string, std::string> text_to_binary(std::string_view text) {
  std::unique_ptr<pb::Message> model(model_prototype().New());
  // The size is checked before the cast because `ArrayInputStream` takes an int length.
  if (text.size() > static_cast<size_t>(INT_MAX))
    return std::unexpected(fmt::format("text of {} bytes is too large to parse", text.size()));
  CollectErrors errors;
  pb::TextFormat::Parser parser;
  parser.RecordErrorsTo(&errors);
  parser.SetRecursionLimit(kMessageDepthLimit);
  pb::io::ArrayInputStream input(text.data(), static_cast<int>(text.size()));
  if (!parser.Parse(&input, model.get()))
    return std::unexpected(errors.text.empty() ? std::string("the text did not parse") : errors.text);
  std::string bytes;
  // Re-encoding lets text models be decoded by the generated `ModelProto` class like any binary
  // file.
  if (!model->SerializeToString(&bytes)) return std::unexpected(std::string("the parsed model could not be encoded"));
  return bytes;
}

}  // namespace schema

std::expected<std::vector<uint8_t>, LoadError> text_proto_to_model_bytes(std::string_view text) {
  auto bytes = schema::text_to_binary(text);
  if (!bytes) return std::unexpected(LoadError::text_proto_parse(std::move(bytes.error())));
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

std::expected<onnx::ModelProto, LoadError> decode_model_proto(std::span<const uint8_t> bytes) {
  onnx::ModelProto model;
  // The coded stream takes an int length, so larger buffers are rejected before the cast.
  if (bytes.size() > static_cast<size_t>(INT_MAX)) {
    return std::unexpected(LoadError::protobuf_parse(
        fmt::format("model of {} bytes exceeds the 2 GiB protobuf limit; store the weights as external data", bytes.size())));
  }
  pb::io::CodedInputStream input(bytes.data(), static_cast<int>(bytes.size()));
  input.SetRecursionLimit(kMessageDepthLimit);
  // `ConsumedEntireMessage` rejects bytes where decoding stopped at a terminating tag before
  // reaching the end of the buffer.
  if (!model.MergePartialFromCodedStream(&input) || !input.ConsumedEntireMessage()) {
    return std::unexpected(LoadError::protobuf_parse("failed to decode Protobuf message: ModelProto"));
  }
  return model;
}

// Works on the protobuf graph, where duplicate names are still visible. Graph inputs are recorded
// first, and duplicates among them are allowed; any non-empty node output that repeats an input or
// an earlier output is an error. Attribute references are rejected, since only function bodies may
// hold them. Each named graph output must be an input, initializer or node output. Each subgraph
// is checked the same way, and its inputs must not reuse an initializer name of its direct parent.
std::expected<void, LoadError> check_value_producers(const onnx::GraphProto& g) {
  std::unordered_map<std::string, std::string> producer;
  for (const auto& in : g.input())
    if (!in.name().empty()) producer.insert_or_assign(in.name(), "graph input");
  for (int i = 0; i < g.node_size(); ++i) {
    const onnx::NodeProto& n = g.node(i);
    for (const std::string& out : n.output()) {
      if (out.empty()) continue;
      std::string desc = "output of " + proto_node_label(n, i);
      auto [it, fresh] = producer.emplace(out, desc);
      if (!fresh) return std::unexpected(LoadError::duplicate_value_producer(out, it->second, desc));
    }
    for (const auto& a : n.attribute()) {
      if (!a.ref_attr_name().empty()) {
        return std::unexpected(LoadError::ref_attribute_outside_function(n.op_type(), proto_node_label(n, i),
                                                                         domain_label(n.domain()), a.name(),
                                                                         a.ref_attr_name()));
      }
    }
  }
  std::unordered_set<std::string> in_scope;
  for (const auto& in : g.input()) in_scope.insert(in.name());
  for (const auto& t : g.initializer()) in_scope.insert(t.name());
  for (const auto& n : g.node())
    for (const std::string& out : n.output()) in_scope.insert(out);
  for (const auto& out : g.output())
    if (!out.name().empty() && !in_scope.contains(out.name()))
      return std::unexpected(LoadError::graph_output_missing_producer(out.name()));

  std::unordered_set<std::string> initializers;
  for (const auto& t : g.initializer()) initializers.insert(t.name());
  auto check_sub = [&](const onnx::GraphProto& sub) -> std::expected<void, LoadError> {
    if (!initializers.empty()) {
      for (const auto& in : sub.input())
        if (initializers.contains(in.name())) return std::unexpected(LoadError::subgraph_input_shadows_initializer(in.name()));
    }
    return check_value_producers(sub);
  };
  for (const auto& n : g.node()) {
    for (const auto& a : n.attribute()) {
      if (a.has_g())
        if (auto r = check_sub(a.g()); !r) return r;
      for (const auto& sub : a.graphs())
        if (auto r = check_sub(sub); !r) return r;
    }
  }
  return {};
}

// Every present node, in slot order and then in each subgraph, needs an import of its domain;
// subgraphs are checked against the top graph's imports.
std::expected<void, LoadError> check_opset_imports(const Graph& g, const std::unordered_map<std::string, int64_t>& opsets) {
  for (uint32_t i = 0; i < g.nodes.slot_count(); ++i) {
    const onnx_ir::Node* n = g.nodes.get(i);
    if (!n || opsets.contains(n->domain)) continue;
    return std::unexpected(LoadError::missing_opset_import(n->op_type, node_label(g, NodeId{i}), domain_label(n->domain)));
  }
  for (const auto& [key, sub] : g.subgraphs)
    if (auto r = check_opset_imports(*sub, opsets); !r) return r;
  return {};
}

// Graph-valued attributes are allowed only on default-domain If, Loop and Scan. For any other node
// the error names the lexicographically smallest such attribute, so the message does not depend on
// map iteration order.
std::expected<void, LoadError> check_control_flow(const Graph& g) {
  for (uint32_t i = 0; i < g.nodes.slot_count(); ++i) {
    const onnx_ir::Node* n = g.nodes.get(i);
    if (!n) continue;
    std::vector<std::string_view> graph_attrs;
    for (const auto& [name, attr] : n->attributes)
      if (attr.graph() || attr.graphs()) graph_attrs.push_back(name);
    if (graph_attrs.empty()) continue;
    if (n->domain.empty() && (n->op_type == "If" || n->op_type == "Loop" || n->op_type == "Scan")) continue;
    std::string_view smallest = *std::min_element(graph_attrs.begin(), graph_attrs.end());
    return std::unexpected(LoadError::unsupported_control_flow(n->op_type, node_label(g, NodeId{i}),
                                                               domain_label(n->domain), std::string(smallest)));
  }
  for (const auto& [key, sub] : g.subgraphs)
    if (auto r = check_control_flow(*sub); !r) return r;
  return {};
}

// A node input with no producer must be a graph input or an initializer. Unknown value ids are
// skipped, and only this graph is checked, not its subgraphs.
std::expected<void, LoadError> check_dangling_refs(const Graph& g) {
  for (uint32_t i = 0; i < g.nodes.slot_count(); ++i) {
    const onnx_ir::Node* n = g.nodes.get(i);
    if (!n) continue;
    for (const auto& in : n->inputs) {
      if (!in) continue;
      const onnx_ir::Value* v = g.try_value(*in);
      if (!v || v->producer) continue;
      if (v->is_graph_input || g.initializers.contains(*in)) continue;
      return std::unexpected(LoadError::dangling_tensor_ref(n->op_type, node_label(g, NodeId{i}), domain_label(n->domain),
                                                            value_label(g, *in)));
    }
  }
  return {};
}

// An initializer value must not also be a node's output.
std::expected<void, LoadError> check_initializer_producers(const Graph& g) {
  for (const auto& [id, init] : g.initializers) {
    const onnx_ir::Value* v = g.try_value(id);
    if (v && v->producer) return std::unexpected(LoadError::initializer_has_producer(value_label(g, id), node_label(g, *v->producer)));
  }
  return {};
}

// Checks run in this order, and the first failing one is reported.
std::expected<void, LoadError> check_graph_rules(const Graph& g) {
  if (auto r = check_opset_imports(g, g.opset_imports); !r) return r;
  if (auto r = check_control_flow(g); !r) return r;
  if (auto r = check_dangling_refs(g); !r) return r;
  return check_initializer_producers(g);
}

LoadError graph_errors_to_load_error(const std::vector<onnx_ir::GraphError>& errors) {
  return LoadError::graph_build(onnx_ir::debug(errors));
}

std::expected<LoadedGraph, LoadError> load_from_bytes(std::span<const uint8_t> bytes, const std::string& base_dir) {
  auto model = decode_model_proto(bytes);
  if (!model) return std::unexpected(std::move(model.error()));
  const int64_t ir_version = model->ir_version();
  if (ir_version < 1) return std::unexpected(LoadError::invalid_ir_version(ir_version));
  // From IR version 3 on, a model must import at least one opset; earlier versions may omit them.
  if (ir_version >= 3 && model->opset_import_size() == 0) return std::unexpected(LoadError::missing_model_opset_import(ir_version));
  // Runs before the build, because the build's name table quietly merges repeated names.
  if (model->has_graph())
    if (auto r = check_value_producers(model->graph()); !r) return std::unexpected(std::move(r.error()));
  auto built = build_graph(*model);
  if (!built) return std::unexpected(std::move(built.error()));
  Graph& graph = built->graph;
  if (auto r = check_opset_imports(graph, graph.opset_imports); !r) return std::unexpected(std::move(r.error()));
  auto store = resolve_external_data(*model, base_dir, built->names);
  if (!store) return std::unexpected(std::move(store.error()));
  // Inline data moves into the graph (held once); the store keeps the
  // external windows, whose bytes it owns.
  for (auto it = store->initializers.begin(); it != store->initializers.end();) {
    // `erase` returns the next iterator, so only the branch that keeps the entry advances it.
    if (std::holds_alternative<onnx_ir::TensorData>(it->second)) {
      graph.set_initializer(it->first, std::move(it->second));
      it = store->initializers.erase(it);
    } else {
      graph.set_initializer(it->first, it->second);
      ++it;
    }
  }
  // Validation comes before the rule checks, and both come before shape inference, which uses a
  // fresh registry.
  if (auto v = graph.validate(); !v) return std::unexpected(graph_errors_to_load_error(v.error()));
  if (auto r = check_graph_rules(graph); !r) return std::unexpected(std::move(r.error()));
  onnx_shape::ShapeInferenceRegistry registry;
  if (auto r = onnx_shape::infer_shapes(registry, graph, graph.opset_imports, false); !r)
    return std::unexpected(LoadError::shape_inference(std::move(r.error())));
  // The store, holding the external-data entries, is shared immutably with the loaded graph.
  return LoadedGraph{std::move(graph), std::make_shared<const WeightStore>(std::move(*store))};
}

}  // namespace onnx_loader
