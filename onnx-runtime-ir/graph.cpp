/*
 * Implements the graph library: debug text and error construction for `GraphError` and `IrError`,
 * attribute accessors, and graph mutation that keeps producer and consumer links on both edge
 * sides. It also provides Kahn topological ordering and a structural validator that collects every
 * finding recursively through subgraphs. `add_node` is what creates the value-side links that
 * `validate_into` later checks against the node side. Lookups of non-live ids through `node`,
 * `value` and `value_mut` abort the process.
 */
#include "onnx-runtime-ir/graph.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <queue>

#include <fmt/format.h>

#include "lib/base/display.h"
#include "lib/base/utf8.h"

namespace onnx_ir {

namespace {

// Prints the message to stderr, then aborts without unwinding, so no destructors or handlers run.
[[noreturn]] void contract_violation(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

std::string_view graph_error_name(GraphError::Kind k) {
  switch (k) {
    case GraphError::Kind::DanglingValue: return "DanglingValue";
    case GraphError::Kind::DanglingNode: return "DanglingNode";
    case GraphError::Kind::CycleDetected: return "CycleDetected";
    case GraphError::Kind::MissingProducer: return "MissingProducer";
    case GraphError::Kind::DuplicateOutput: return "DuplicateOutput";
    case GraphError::Kind::InputHasProducer: return "InputHasProducer";
    case GraphError::Kind::ProducerLinkMismatch: return "ProducerLinkMismatch";
    case GraphError::Kind::ConsumerLinkMismatch: return "ConsumerLinkMismatch";
    case GraphError::Kind::InvalidOpsetImport: return "InvalidOpsetImport";
  }
  // Reached only for an out-of-range kind byte, since the switch returns for every enumerator.
  return "CycleDetected";
}

}  // namespace

std::string debug(NodeId id) { return fmt::format("NodeId({})", id.value); }
std::string debug(ValueId id) { return fmt::format("ValueId({})", id.value); }

std::string GraphError::debug() const {
  switch (kind) {
    case Kind::CycleDetected: return "CycleDetected";
    case Kind::InvalidOpsetImport:
      return fmt::format("InvalidOpsetImport {{ domain: {}, version: {} }}", base::quoted(domain), version);
    case Kind::DanglingNode: return fmt::format("DanglingNode({})", onnx_ir::debug(NodeId{id}));
    // The remaining kinds carry a ValueId payload; only DanglingNode formats its id as a NodeId.
    default: return fmt::format("{}({})", graph_error_name(kind), onnx_ir::debug(ValueId{id}));
  }
}

std::string debug(const std::vector<GraphError>& errors) {
  std::string out = "[";
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) out += ", ";
    out += errors[i].debug();
  }
  return out + "]";
}

IrError IrError::graph_invalid(std::vector<GraphError> errors) {
  IrError e;
  e.kind_ = Kind::GraphInvalid;
  e.errors_ = std::move(errors);
  return e;
}
// A default-constructed IrError already has kind CycleDetected and empty payloads.
IrError IrError::cycle_detected() { return IrError(); }
IrError IrError::unknown_value(ValueId v) {
  IrError e;
  e.kind_ = Kind::UnknownValue;
  e.id_ = v.value;
  return e;
}
IrError IrError::unknown_node(NodeId n) {
  IrError e;
  e.kind_ = Kind::UnknownNode;
  e.id_ = n.value;
  return e;
}
IrError IrError::shape_mismatch(std::vector<int64_t> expected, std::vector<int64_t> actual) {
  IrError e;
  e.kind_ = Kind::ShapeMismatch;
  e.a_ = std::move(expected);
  e.b_ = std::move(actual);
  return e;
}
IrError IrError::broadcast_incompatible(std::vector<int64_t> a, std::vector<int64_t> b) {
  // Reuses the two-shape payload of ShapeMismatch and only changes the kind.
  IrError e = shape_mismatch(std::move(a), std::move(b));
  e.kind_ = Kind::BroadcastIncompatible;
  return e;
}
IrError IrError::unsupported_opset(std::string domain, int64_t version) {
  IrError e;
  e.kind_ = Kind::UnsupportedOpset;
  e.domain_ = std::move(domain);
  e.version_ = version;
  return e;
}

std::string IrError::to_string() const {
  switch (kind_) {
    case Kind::GraphInvalid: return "graph validation failed: " + debug(errors_);
    case Kind::CycleDetected: return "cycle detected in graph";
    case Kind::UnknownValue: return "unknown value id: " + debug(ValueId{id_});
    case Kind::UnknownNode: return "unknown node id: " + debug(NodeId{id_});
    case Kind::ShapeMismatch:
      return fmt::format("shape mismatch: expected {}, got {}", base::int_list(a_), base::int_list(b_));
    case Kind::BroadcastIncompatible:
      return fmt::format("broadcast incompatible: {} vs {}", base::int_list(a_), base::int_list(b_));
    case Kind::UnsupportedOpset: return fmt::format("unsupported opset: domain={}, version={}", domain_, version_);
  }
  // Only for out-of-range kind bytes; it yields empty text.
  return {};
}

Attribute::Attribute() = default;
Attribute::~Attribute() = default;
Attribute::Attribute(const Attribute&) = default;
Attribute::Attribute(Attribute&&) noexcept = default;
Attribute& Attribute::operator=(const Attribute&) = default;
Attribute& Attribute::operator=(Attribute&&) noexcept = default;

std::optional<std::string_view> Attribute::as_str() const {
  const std::string* s = get<Kind::String>();
  if (!s || !base::is_valid_utf8(*s)) return std::nullopt;
  return std::string_view(*s);
}

const Graph* Attribute::graph() const {
  const base::Box<Graph>* g = get<Kind::Graph>();
  return g ? g->get() : nullptr;
}

const std::vector<Graph>* Attribute::graphs() const { return get<Kind::Graphs>(); }

const Attribute* Node::attribute(std::string_view name) const {
  // The map key is `std::string` with the default hash, so the view is copied into a temporary for
  // the lookup.
  auto it = attributes.find(std::string(name));
  return it == attributes.end() ? nullptr : &it->second;
}

std::vector<std::pair<NodeId, uint32_t>> Value::consumers() const {
  // The set's iteration order is unspecified, so the pairs are sorted to give a deterministic
  // order, by node id and then input position.
  std::vector<std::pair<NodeId, uint32_t>> out(consumer_set.begin(), consumer_set.end());
  std::sort(out.begin(), out.end());
  return out;
}

ValueId Graph::add_value(DType dtype, std::vector<Dim> shape) {
  Value v;
  v.dtype = dtype;
  v.shape = std::move(shape);
  return values.insert<ValueId>(std::move(v));
}

NodeId Graph::add_node(Node node) {
  NodeId id = nodes.insert<NodeId>(std::move(node));
  const Node& n = *nodes.get(id.value);
  for (size_t p = 0; p < n.inputs.size(); ++p) {
    if (!n.inputs[p]) continue;
    // Omitted inputs and ids that name no live value are skipped. The node keeps those entries,
    // and `validate_into` reports them as DanglingValue.
    if (Value* v = values.get(n.inputs[p]->value)) v->consumer_set.insert({id, static_cast<uint32_t>(p)});
  }
  for (ValueId out : n.outputs) {
    // Overwrites any earlier producer, so when two nodes list the same output the last added wins
    // on the value side, while both keep it on the node side.
    if (Value* v = values.get(out.value)) v->producer = id;
  }
  return id;
}

void Graph::mark_input(ValueId v) {
  // Aborts if `v` is not live. Marking the same value twice appends it to `inputs` twice.
  value_mut(v).is_graph_input = true;
  inputs.push_back(v);
}

void Graph::mark_output(ValueId v) {
  value_mut(v).is_graph_output = true;
  outputs.push_back(v);
}

// Replaces any initializer already bound to `v`.
void Graph::set_initializer(ValueId v, Initializer init) { initializers.insert_or_assign(v, std::move(init)); }

SymbolId Graph::new_symbol(std::optional<std::string> name) {
  // Ids come from a plain counter and are never reused, even when a name repeats.
  SymbolId id = next_symbol++;
  // A repeated name is remapped to the newest id, which later `intern_symbol` calls then return;
  // the older symbol stays in `symbols`.
  if (name) symbol_names.insert_or_assign(*name, id);
  symbols.insert_or_assign(id, Symbol::make(id, std::move(name)));
  return id;
}

SymbolId Graph::intern_symbol(const std::string& name) {
  auto it = symbol_names.find(name);
  if (it != symbol_names.end()) return it->second;
  return new_symbol(name);
}

const Node& Graph::node(NodeId id) const {
  const Node* n = nodes.get(id.value);
  if (!n) contract_violation("node id not live in graph");
  return *n;
}

const Value& Graph::value(ValueId id) const {
  const Value* v = values.get(id.value);
  if (!v) contract_violation("value id not live in graph");
  return *v;
}

Value& Graph::value_mut(ValueId id) {
  Value* v = values.get(id.value);
  if (!v) contract_violation("value id not live in graph");
  return *v;
}

const Graph* Graph::subgraph(NodeId node, const std::string& key) const {
  auto it = subgraphs.find(SubgraphKey{node, key});
  return it == subgraphs.end() ? nullptr : it->second.get();
}

std::expected<std::vector<NodeId>, GraphError> Graph::topological_order() const {
  const size_t n = nodes.slot_count();
  // Vacant slots keep the maximum in-degree. No edge ever decrements them, because edges target
  // only live nodes, so they never reach zero and never enter the queue.
  std::vector<uint64_t> indegree(n, std::numeric_limits<uint64_t>::max());
  std::vector<std::vector<uint32_t>> successors(n);
  for (uint32_t i = 0; i < n; ++i)
    if (nodes.get(i)) indegree[i] = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const Node* node = nodes.get(i);
    if (!node) continue;
    for (const std::optional<ValueId>& in : node->inputs) {
      if (!in) continue;
      const Value* v = values.get(in->value);
      // Edges come only from live producers. A node reading the same value twice gets two edges,
      // and each is decremented separately.
      if (!v || !v->producer || !nodes.get(v->producer->value)) continue;
      successors[v->producer->value].push_back(i);
      ++indegree[i];
    }
  }
  // A min-heap makes the order deterministic. With edges 0→2 and 1→2, nodes 0 and 1 start ready;
  // popping 0 lowers node 2 to 1, and popping 1 frees it, giving order 0, 1, 2.
  std::priority_queue<uint32_t, std::vector<uint32_t>, std::greater<>> ready;
  for (uint32_t i = 0; i < n; ++i)
    if (indegree[i] == 0) ready.push(i);
  std::vector<NodeId> order;
  order.reserve(nodes.live_count());
  while (!ready.empty()) {
    uint32_t i = ready.top();
    ready.pop();
    order.push_back(NodeId{i});
    for (uint32_t s : successors[i])
      if (--indegree[s] == 0) ready.push(s);
  }
  // Nodes on a cycle, including one that reads its own output, never reach in-degree zero, so
  // fewer than `live_count` ids are emitted.
  if (order.size() != nodes.live_count()) return std::unexpected(GraphError::cycle());
  return order;
}

std::expected<void, std::vector<GraphError>> Graph::validate() const {
  std::vector<GraphError> found;
  validate_into(found);
  if (!found.empty()) return std::unexpected(std::move(found));
  return {};
}

// Appends findings without stopping at the first. Node-side links are checked first, then
// value-side links, graph inputs and outputs, acyclicity, opset versions, and finally each
// subgraph. Subgraph ids refer to that subgraph's own arenas.
void Graph::validate_into(std::vector<GraphError>& out) const {
  using K = GraphError::Kind;
  std::unordered_set<ValueId, IdHash> seen_outputs;
  for (uint32_t i = 0; i < nodes.slot_count(); ++i) {
    const Node* node = nodes.get(i);
    if (!node) continue;
    for (size_t p = 0; p < node->inputs.size(); ++p) {
      if (!node->inputs[p]) continue;
      ValueId v = *node->inputs[p];
      const Value* val = values.get(v.value);
      if (!val) {
        out.push_back(GraphError::value(K::DanglingValue, v));
      } else if (!val->consumer_set.contains({NodeId{i}, static_cast<uint32_t>(p)})) {
        out.push_back(GraphError::value(K::ConsumerLinkMismatch, v));
      }
    }
    for (ValueId v : node->outputs) {
      if (!values.get(v.value)) {
        out.push_back(GraphError::value(K::DanglingValue, v));
      } else if (!seen_outputs.insert(v).second) {
        out.push_back(GraphError::value(K::DuplicateOutput, v));
      }
    }
  }
  for (uint32_t i = 0; i < values.slot_count(); ++i) {
    const Value* val = values.get(i);
    if (!val) continue;
    if (val->producer) {
      const Node* p = nodes.get(val->producer->value);
      if (!p) {
        out.push_back(GraphError::node(K::DanglingNode, *val->producer));
      } else if (std::find(p->outputs.begin(), p->outputs.end(), ValueId{i}) == p->outputs.end()) {
        out.push_back(GraphError::value(K::ProducerLinkMismatch, ValueId{i}));
      }
    }
    for (const auto& [n, pos] : val->consumers()) {
      const Node* c = nodes.get(n.value);
      if (!c) {
        out.push_back(GraphError::node(K::DanglingNode, n));
      } else if (pos >= c->inputs.size() || !c->inputs[pos] || *c->inputs[pos] != ValueId{i}) {
        out.push_back(GraphError::value(K::ConsumerLinkMismatch, ValueId{i}));
      }
    }
  }
  for (ValueId v : inputs) {
    const Value* val = values.get(v.value);
    if (!val) {
      out.push_back(GraphError::value(K::DanglingValue, v));
    } else if (val->producer) {
      out.push_back(GraphError::value(K::InputHasProducer, v));
    }
  }
  for (ValueId v : outputs) {
    const Value* val = values.get(v.value);
    if (!val) {
      out.push_back(GraphError::value(K::DanglingValue, v));
    } else if (!val->is_graph_input && !initializers.contains(v) && !val->producer) {
      out.push_back(GraphError::value(K::MissingProducer, v));
    }
  }
  // Ordering is recomputed here only to detect a cycle, and a cycle adds one finding regardless of
  // how many nodes it involves.
  if (!topological_order()) out.push_back(GraphError::cycle());
  for (const auto& [domain, version] : opset_imports)
    if (version == 0) out.push_back(GraphError::invalid_opset(domain, version));
  // Subgraph findings follow unordered-map iteration, so their order across subgraphs is
  // unspecified.
  for (const auto& [key, sub] : subgraphs) sub->validate_into(out);
}

}  // namespace onnx_ir
