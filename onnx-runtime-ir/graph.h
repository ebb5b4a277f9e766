// The in-memory form of an ONNX graph.
//
// A `Graph` holds two arenas, one of `Node`s and one of `Value`s, addressed by
// 32-bit ids, plus its inputs and outputs, initializers, a table of symbolic
// dimensions, its opset imports and the graphs of its control-flow nodes.
// Edges are stored on both sides: a node lists the values it reads and writes,
// a value records its producer and the (node, input position) pairs that read
// it; `validate` checks that the two sides agree. Mutations do not enforce the
// invariants, so a graph under construction may be inconsistent.
//
// Hash maps and sets have unspecified iteration order. A graph has no internal
// locking: one owner at a time, shared read-only once loaded. Ids stay stable
// for the graph's lifetime. Asking `node` or `value` for an id that is not
// live is a caller's contract violation and stops the program; readers that
// may meet foreign ids use `try_value`.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "lib/base/box.h"
#include "onnx-runtime-ir/arena.h"
#include "onnx-runtime-ir/dtype.h"

namespace onnx_ir {

struct NodeId {
  uint32_t value = 0;
  friend bool operator==(NodeId, NodeId) = default;
  friend auto operator<=>(NodeId, NodeId) = default;
};
struct ValueId {
  uint32_t value = 0;
  friend bool operator==(ValueId, ValueId) = default;
  friend auto operator<=>(ValueId, ValueId) = default;
};
using SymbolId = uint32_t;

// "NodeId(3)", "ValueId(7)".
std::string debug(NodeId id);
std::string debug(ValueId id);

struct IdHash {
  size_t operator()(NodeId id) const { return std::hash<uint32_t>()(id.value); }
  size_t operator()(ValueId id) const { return std::hash<uint32_t>()(id.value); }
};

// One dimension of a shape: a known extent or a symbolic one.
struct Dim {
  enum class Kind : uint8_t { Known, Symbol };
  Kind kind = Kind::Known;
  int64_t extent = 0;   // Known
  SymbolId symbol = 0;  // Symbol

  static Dim known(int64_t n) { return Dim{Kind::Known, n, 0}; }
  static Dim sym(SymbolId s) { return Dim{Kind::Symbol, 0, s}; }
  bool is_known() const { return kind == Kind::Known; }
  friend bool operator==(const Dim&, const Dim&) = default;
};

struct Symbol {
  SymbolId id = 0;
  std::optional<std::string> name;  // the dim_param it was interned from

  static Symbol make(SymbolId id, std::optional<std::string> name) { return Symbol{id, std::move(name)}; }
  friend bool operator==(const Symbol&, const Symbol&) = default;
};

// A decoded tensor. `raw_data` holds little-endian element bytes for every
// type but String, whose entries are in `string_data` (valid UTF-8).
struct TensorData {
  std::vector<uint64_t> dims;
  std::string raw_data;
  std::vector<std::string> string_data;
  std::optional<std::string> name;
  DType dtype = DType::Undefined;
  friend bool operator==(const TensorData&, const TensorData&) = default;
};

struct SparseTensorData {
  TensorData values;
  TensorData indices;
  std::vector<uint64_t> dims;
  friend bool operator==(const SparseTensorData&, const SparseTensorData&) = default;
};

// An ONNX type description carried by a type attribute. `dtype` is the
// element type (Tensor, SparseTensor) or the key type (Map); `inner` the
// element (Sequence, Optional) or value type (Map).
struct TypeInfo {
  enum class Kind : uint8_t { Tensor, Sequence, Optional, Map, SparseTensor };
  Kind kind = Kind::Tensor;
  DType dtype = DType::Float32;
  std::vector<Dim> dims;
  std::optional<base::Box<TypeInfo>> inner;

  static TypeInfo tensor(DType t, std::vector<Dim> dims) { return TypeInfo{Kind::Tensor, t, std::move(dims), {}}; }
  static TypeInfo sparse_tensor(DType t, std::vector<Dim> dims) {
    return TypeInfo{Kind::SparseTensor, t, std::move(dims), {}};
  }
  static TypeInfo sequence(TypeInfo elem) { return TypeInfo{Kind::Sequence, DType::Float32, {}, base::Box(std::move(elem))}; }
  static TypeInfo optional(TypeInfo elem) { return TypeInfo{Kind::Optional, DType::Float32, {}, base::Box(std::move(elem))}; }
  static TypeInfo map(DType key, TypeInfo value) { return TypeInfo{Kind::Map, key, {}, base::Box(std::move(value))}; }
  // The type used wherever a nested type is missing: a Float32 tensor with no dims.
  static TypeInfo default_type() { return tensor(DType::Float32, {}); }
  friend bool operator==(const TypeInfo&, const TypeInfo&) = default;
};

class Graph;

// The value of one node attribute. The alternatives are in the order of
// `Attribute::Kind`: Int, Float, String (bytes), Ints, Floats, Strings,
// Tensor, Tensors, SparseTensor, SparseTensors, Graph, Graphs, TypeProto,
// TypeProtos.
class Attribute {
 public:
  enum class Kind : uint8_t {
    Int, Float, String, Ints, Floats, Strings, Tensor, Tensors,
    SparseTensor, SparseTensors, Graph, Graphs, TypeProto, TypeProtos,
  };
  using Value = std::variant<int64_t, float, std::string, std::vector<int64_t>, std::vector<float>,
                             std::vector<std::string>, TensorData, std::vector<TensorData>, SparseTensorData,
                             std::vector<SparseTensorData>, base::Box<Graph>, std::vector<Graph>, TypeInfo,
                             std::vector<TypeInfo>>;

  // Defined where `Graph` is complete, since the value may hold graphs.
  Attribute();
  ~Attribute();
  Attribute(const Attribute&);
  Attribute(Attribute&&) noexcept;
  Attribute& operator=(const Attribute&);
  Attribute& operator=(Attribute&&) noexcept;

  template <Kind K, class T>
  static Attribute make(T&& v) {
    Attribute a;
    a.value_.template emplace<static_cast<size_t>(K)>(std::forward<T>(v));
    return a;
  }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  template <Kind K>
  const auto* get() const { return std::get_if<static_cast<size_t>(K)>(&value_); }
  template <Kind K>
  auto* get() { return std::get_if<static_cast<size_t>(K)>(&value_); }

  // The text of a String attribute whose bytes are valid UTF-8; none for
  // every other kind and for invalid UTF-8.
  std::optional<std::string_view> as_str() const;
  // The graph of a Graph attribute, or the graphs of a Graphs attribute.
  const Graph* graph() const;
  const std::vector<Graph>* graphs() const;

 private:
  Value value_;
};

// Constant data bound to a value: held in memory, or a window of a
// memory-mapped external data file whose bytes live in the weight store.
struct ExternalInitializer {
  std::string path;  // base directory joined with the location
  std::vector<uint64_t> dims;
  uint64_t offset = 0;
  uint64_t length = 0;
  DType dtype = DType::Undefined;
  friend bool operator==(const ExternalInitializer&, const ExternalInitializer&) = default;
};
using Initializer = std::variant<TensorData, ExternalInitializer>;

struct Node {
  NodeId id;
  std::string name;  // empty when unnamed
  std::string op_type;
  std::string domain;  // the default ONNX domain is the empty text
  std::vector<std::optional<ValueId>> inputs;  // none: an omitted optional input
  std::vector<ValueId> outputs;
  std::unordered_map<std::string, Attribute> attributes;
  std::optional<std::string> doc_string;

  const Attribute* attribute(std::string_view name) const;
};

struct ConsumerHash {
  size_t operator()(const std::pair<NodeId, uint32_t>& c) const {
    return std::hash<uint64_t>()((static_cast<uint64_t>(c.first.value) << 32) | c.second);
  }
};

struct Value {
  ValueId id;
  std::optional<std::string> name;
  DType dtype = DType::Undefined;
  std::vector<Dim> shape;  // meaningful only while the shape is known
  std::optional<NodeId> producer;
  std::unordered_set<std::pair<NodeId, uint32_t>, ConsumerHash> consumer_set;
  bool is_graph_input = false;
  bool is_graph_output = false;

  // The consumers sorted by node id, then input position.
  std::vector<std::pair<NodeId, uint32_t>> consumers() const;
};

// One structural finding of `Graph::validate`.
struct GraphError {
  enum class Kind : uint8_t {
    DanglingValue, DanglingNode, CycleDetected, MissingProducer, DuplicateOutput,
    InputHasProducer, ProducerLinkMismatch, ConsumerLinkMismatch, InvalidOpsetImport,
  };
  Kind kind = Kind::CycleDetected;
  uint32_t id = 0;  // the ValueId or NodeId of one-payload kinds
  std::string domain;  // InvalidOpsetImport
  int64_t version = 0;  // InvalidOpsetImport

  static GraphError value(Kind k, ValueId v) { return GraphError{k, v.value, {}, 0}; }
  static GraphError node(Kind k, NodeId n) { return GraphError{k, n.value, {}, 0}; }
  static GraphError cycle() { return GraphError{Kind::CycleDetected, 0, {}, 0}; }
  static GraphError invalid_opset(std::string domain, int64_t version) {
    return GraphError{Kind::InvalidOpsetImport, 0, std::move(domain), version};
  }
  // DanglingValue(ValueId(7)), CycleDetected, InvalidOpsetImport { domain: "", version: 0 }
  std::string debug() const;
  friend bool operator==(const GraphError&, const GraphError&) = default;
};

// [DanglingValue(ValueId(7)), CycleDetected]
std::string debug(const std::vector<GraphError>& errors);

// The error type of the graph library, for callers that report graph-level failures.
class IrError {
 public:
  enum class Kind : uint8_t {
    GraphInvalid, CycleDetected, UnknownValue, UnknownNode, ShapeMismatch, BroadcastIncompatible, UnsupportedOpset,
  };
  static IrError graph_invalid(std::vector<GraphError> errors);
  static IrError cycle_detected();
  static IrError unknown_value(ValueId v);
  static IrError unknown_node(NodeId n);
  static IrError shape_mismatch(std::vector<int64_t> expected, std::vector<int64_t> actual);
  static IrError broadcast_incompatible(std::vector<int64_t> a, std::vector<int64_t> b);
  static IrError unsupported_opset(std::string domain, int64_t version);

  Kind kind() const { return kind_; }
  std::string to_string() const;

 private:
  Kind kind_ = Kind::CycleDetected;
  std::vector<GraphError> errors_;
  uint32_t id_ = 0;
  std::vector<int64_t> a_, b_;
  std::string domain_;
  int64_t version_ = 0;
};

struct SubgraphKey {
  NodeId node;
  std::string attribute;  // the attribute name, or "name[k]" for element k of a list
  friend bool operator==(const SubgraphKey&, const SubgraphKey&) = default;
};
struct SubgraphKeyHash {
  size_t operator()(const SubgraphKey& k) const {
    return std::hash<std::string>()(k.attribute) * 31 + std::hash<uint32_t>()(k.node.value);
  }
};

class Graph {
 public:
  Arena<Node> nodes;
  Arena<Value> values;
  std::vector<ValueId> inputs;
  std::vector<ValueId> outputs;
  std::unordered_map<ValueId, Initializer, IdHash> initializers;
  std::unordered_map<SymbolId, Symbol> symbols;
  std::unordered_map<std::string, SymbolId> symbol_names;
  std::unordered_map<std::string, int64_t> opset_imports;
  std::unordered_map<SubgraphKey, base::Box<Graph>, SubgraphKeyHash> subgraphs;
  std::unordered_set<ValueId, IdHash> unknown_dtype;
  std::unordered_set<ValueId, IdHash> unknown_shape;
  SymbolId next_symbol = 0;

  // A value with that type and shape: unnamed, unlinked, not marked unknown.
  ValueId add_value(DType dtype, std::vector<Dim> shape);
  // Inserts the node and links it to the live values it names; entries that
  // name no live value are kept and left for `validate` to report.
  NodeId add_node(Node node);
  void mark_input(ValueId v);
  void mark_output(ValueId v);
  void set_initializer(ValueId v, Initializer init);
  SymbolId new_symbol(std::optional<std::string> name);
  // The symbol already interned under that name, else a new one.
  SymbolId intern_symbol(const std::string& name);
  void mark_dtype_unknown(ValueId v) { unknown_dtype.insert(v); }
  void mark_dtype_known(ValueId v) { unknown_dtype.erase(v); }
  void mark_shape_unknown(ValueId v) { unknown_shape.insert(v); }

  bool has_known_dtype(ValueId v) const { return !unknown_dtype.contains(v); }
  bool has_known_shape(ValueId v) const { return !unknown_shape.contains(v); }

  const Node& node(NodeId id) const;
  const Value& value(ValueId id) const;
  Value& value_mut(ValueId id);
  const Node* try_node(NodeId id) const { return nodes.get(id.value); }
  const Value* try_value(ValueId id) const { return values.get(id.value); }

  // The subgraph registered for (node, key text), if any.
  const Graph* subgraph(NodeId node, const std::string& key) const;

  // Live node ids in an execution order (Kahn's algorithm, smallest ready id
  // first), or CycleDetected.
  std::expected<std::vector<NodeId>, GraphError> topological_order() const;
  // Every structural finding of this graph and its subgraphs; success when none.
  std::expected<void, std::vector<GraphError>> validate() const;

 private:
  void validate_into(std::vector<GraphError>& out) const;
};

}  // namespace onnx_ir
