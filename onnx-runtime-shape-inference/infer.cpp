/*
 * Infers tensor shapes and element types for a graph and, through recursion, for the subgraphs
 * attached to its nodes. infer_graph seeds facts from declared shapes and data from constant
 * initializers, imports facts for names read from the enclosing scope, then visits nodes in
 * topological order, calling registered handlers or, for If, merging both branch reports. A child
 * scope of inputs, initializers and outputs inferred so far is passed to each subgraph. Translator
 * and symbol_links renumber symbols between scopes, letting matching branch dims resolve to one
 * parent symbol. Results are reconciled with declared output shapes and written back in ascending
 * value id.
 */
#include "onnx-runtime-shape-inference/infer.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

namespace onnx_shape {

using onnx_ir::Dim;
using onnx_ir::Graph;
using onnx_ir::IdHash;
using onnx_ir::Node;
using onnx_ir::NodeId;
using onnx_ir::Value;
using onnx_ir::ValueId;

namespace {

using FactTable = std::unordered_map<ValueId, TensorFact, IdHash>;
using DataTable = std::unordered_map<ValueId, ShapeData, IdHash>;

template <class F>
void for_each_live_value(const Graph& g, F&& f) {
  // Slots are walked by index and removed values skipped, so visits run in ascending id.
  for (uint32_t i = 0; i < g.values.slot_count(); ++i)
    if (const Value* v = g.try_value(ValueId{i})) f(*v);
}

uint32_t first_free_symbol(const Graph& g) {
  uint32_t m = 2147483647u;
  for (const auto& [id, sym] : g.symbols) m = std::max(m, id);
  for_each_live_value(g, [&](const Value& v) {
    for (const Dim& d : v.shape)
      if (!d.is_known()) m = std::max(m, d.symbol);
  });
  // The result is one past the largest id seen, never below the starting value, and stays at
  // UINT32_MAX instead of wrapping to 0.
  return m == UINT32_MAX ? m : m + 1;
}

// Translates enclosing-graph dims into this graph's symbols.
struct Translator {
  // Allocator of the graph being entered; every local symbol made here comes from it.
  SymbolAllocator& symbols;
  // One entry per outer symbol, so two axes sharing an outer symbol still share one local symbol.
  std::unordered_map<SymbolId, SymbolId> outer_to_local;
  // Filled with local → outer pairs, which merge_branch_dims later reads from the subgraph's
  // report.
  std::unordered_map<SymbolId, SymbolId>& links;

  // Constants copy across; a single symbol maps to one local symbol per outer id, allocated on
  // first sight and recorded in links; undetermined dims and any other expression get a fresh,
  // unlinked symbol.
  DimExpr dim(const DimExpr& e) {
    if (e.undetermined) return DimExpr::symbol(symbols.allocate());
    if (auto c = e.as_constant()) return DimExpr::constant(*c);
    if (auto s = e.as_symbol()) {
      if (auto it = outer_to_local.find(*s); it != outer_to_local.end()) return DimExpr::symbol(it->second);
      SymbolId l = symbols.allocate();
      links[l] = *s;
      outer_to_local[*s] = l;
      return DimExpr::symbol(l);
    }
    return DimExpr::symbol(symbols.allocate());
  }
};

template <class F>
FactSlot map_slot(const FactSlot& in, F&& f) {
  FactSlot out;
  if (in.fact) {
    // The dtype is kept; fact and data are mapped independently and an absent part stays absent.
    TensorFact t{{}, in.fact->dtype};
    t.dims.reserve(in.fact->dims.size());
    for (const auto& d : in.fact->dims) t.dims.push_back(f(d));
    out.fact = std::move(t);
  }
  if (in.data) {
    ShapeData d = *in.data;
    for (auto& v : d.values) v = f(v);
    out.data = std::move(d);
  }
  return out;
}

OuterScope prepare_scope(const Graph& g, const OuterScope& received, SymbolAllocator& symbols,
                         std::unordered_map<SymbolId, SymbolId>& links) {
  // Names produced, declared as inputs or initialized in this graph shadow outer entries of the
  // same name.
  std::unordered_set<std::string> local;
  for_each_live_value(g, [&](const Value& v) {
    if (!v.name) return;
    if (v.producer || v.is_graph_input || g.initializers.contains(v.id)) local.insert(*v.name);
  });
  for (ValueId in : g.inputs)
    if (const Value* v = g.try_value(in); v && v->name) local.insert(*v->name);
  OuterScope visible;
  Translator tr{symbols, {}, links};
  for (const auto& [name, entry] : received) {  // map order: ascending by name
    if (local.contains(name)) continue;
    // A name whose outer entry is empty stays visible with no facts, so lookups still find it.
    if (!entry) {
      visible.emplace(name, std::nullopt);
      continue;
    }
    visible.emplace(name, map_slot(*entry, [&](const DimExpr& d) { return tr.dim(d); }));
  }
  return visible;
}

void export_to_child_scope(const Graph& g, const std::vector<ValueId>& ids, const FactTable& facts,
                           const DataTable& data, OuterScope& child, SymbolAllocator& symbols) {
  for (ValueId id : ids) {
    const Value* v = g.try_value(id);
    // Unnamed values cannot be found by name in the child and are skipped; a named value with no
    // fact is exported as an empty entry, replacing any older one.
    if (!v || !v->name) continue;
    auto f = facts.find(id);
    if (f == facts.end()) {
      child[*v->name] = std::nullopt;
      continue;
    }
    FactSlot slot;
    slot.fact = f->second;
    if (auto d = data.find(id); d != data.end()) slot.data = d->second;
    // Dims go through this graph's Dim form, so the child receives plain constants or symbols for
    // its Translator to map.
    child[*v->name] = map_slot(slot, [&](const DimExpr& e) { return DimExpr::from_dim(symbols.to_dim(e)); });
  }
}

// Known: both branches agree in rank and dims are merged; ElementTypeOnly: ranks differ and only
// the dtype is kept; Undetermined: a branch did not update the output, which leaves the If output
// as it was.
enum class BranchKind { Known, ElementTypeOnly, Undetermined };
struct BranchOutput {
  BranchKind kind = BranchKind::Undetermined;
  TensorFact fact;  // Known: full fact; ElementTypeOnly: dtype only
};

std::vector<DimExpr> merge_branch_dims(const std::vector<Dim>& a, const std::vector<Dim>& b,
                                       const InferenceReport& then_report, const InferenceReport& else_report,
                                       SymbolAllocator& symbols) {
  std::vector<DimExpr> out;
  out.reserve(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    // Equal non-negative extents on both sides stay constant.
    if (a[i].is_known() && b[i].is_known() && a[i].extent == b[i].extent && a[i].extent >= 0) {
      out.push_back(DimExpr::constant(a[i].extent));
      continue;
    }
    // Two symbols merge only when both link, through symbol_links, to the same parent symbol,
    // which is then used directly in this graph.
    if (!a[i].is_known() && !b[i].is_known()) {
      auto x = then_report.symbol_links.find(a[i].symbol);
      auto y = else_report.symbol_links.find(b[i].symbol);
      if (x != then_report.symbol_links.end() && y != else_report.symbol_links.end() && x->second == y->second) {
        out.push_back(DimExpr::symbol(x->second));
        continue;
      }
    }
    // Every other pair, including a constant facing a symbol, gets a new symbol; b must be as long
    // as a, which the caller ensures by comparing ranks.
    out.push_back(DimExpr::symbol(symbols.allocate()));
  }
  return out;
}

std::expected<std::optional<std::vector<BranchOutput>>, ShapeInferenceError> infer_if_branches(
    const Graph& g, const Node& node, const std::map<std::string, InferenceReport>& reports,
    SymbolAllocator& symbols) {
  const Graph* then_g = g.subgraph(node.id, "then_branch");
  const Graph* else_g = g.subgraph(node.id, "else_branch");
  auto then_r = reports.find("then_branch");
  auto else_r = reports.find("else_branch");
  // With either branch graph or report missing there is no result, and the caller leaves the If
  // outputs untouched.
  if (!then_g || !else_g || then_r == reports.end() || else_r == reports.end()) return std::nullopt;
  // Only positions present in both branches and in the node are merged.
  size_t n = std::min({then_g->outputs.size(), else_g->outputs.size(), node.outputs.size()});
  std::unordered_set<ValueId, IdHash> then_updated(then_r->second.updated.begin(), then_r->second.updated.end());
  std::unordered_set<ValueId, IdHash> else_updated(else_r->second.updated.begin(), else_r->second.updated.end());
  std::vector<BranchOutput> out(n);
  for (size_t i = 0; i < n; ++i) {
    ValueId t = then_g->outputs[i], e = else_g->outputs[i];
    const Value* tv = then_g->try_value(t);
    const Value* ev = else_g->try_value(e);
    // An output either branch did not update stays Undetermined.
    if (!then_updated.contains(t) || !tv || !else_updated.contains(e) || !ev) continue;
    // Differing element types are an error even when not strict.
    if (tv->dtype != ev->dtype)
      return std::unexpected(ShapeInferenceError::invalid(
          "If", fmt::format("branch output element types differ: {} != {}", onnx_ir::dtype_name(tv->dtype),
                            onnx_ir::dtype_name(ev->dtype))));
    if (tv->shape.size() != ev->shape.size()) {
      out[i].kind = BranchKind::ElementTypeOnly;
      out[i].fact.dtype = tv->dtype;
      continue;
    }
    out[i].kind = BranchKind::Known;
    out[i].fact = TensorFact{merge_branch_dims(tv->shape, ev->shape, then_r->second, else_r->second, symbols),
                             tv->dtype};
  }
  return out;
}

std::vector<std::string> subgraph_attributes(const Graph& g, NodeId id) {
  std::vector<std::string> names;
  for (const auto& [key, sub] : g.subgraphs)
    if (key.node == id) names.push_back(key.attribute);
  // Sorting fixes the order in which subgraphs are inferred, keeping symbol numbering
  // reproducible.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::expected<std::vector<DimExpr>, ShapeInferenceError> merge_declared_dims(ValueId value,
                                                                            const std::vector<DimExpr>& inferred,
                                                                            const std::vector<Dim>& declared,
                                                                            bool strict) {
  // On a rank mismatch strict mode fails, otherwise the inferred dims are kept whole.
  if (inferred.size() != declared.size()) {
    if (strict) return std::unexpected(ShapeInferenceError::rank_conflict(value, inferred.size(), declared.size()));
    return inferred;
  }
  std::vector<DimExpr> out;
  out.reserve(inferred.size());
  // Example: inferred [s, 4] against declared [8, 5] fails at axis 1 when strict; otherwise it
  // gives [8, 4].
  for (size_t axis = 0; axis < inferred.size(); ++axis) {
    DimExpr d = DimExpr::from_dim(declared[axis]);
    auto ci = inferred[axis].as_constant();
    auto cd = d.as_constant();
    if (ci && cd && *ci != *cd && strict)
      return std::unexpected(ShapeInferenceError::shape_conflict(value, axis, *ci, *cd));
    // Declared symbols never replace inferred dims; only a declared constant fills an axis whose
    // inferred dim is not constant.
    if (!ci && cd)
      out.push_back(std::move(d));
    else
      out.push_back(inferred[axis]);
  }
  return out;
}

std::expected<std::vector<FactSlot>, ShapeInferenceError> infer_node(const ShapeInferenceRegistry& registry,
                                                                     const Node& node,
                                                                     const OpsetImports& opset_imports,
                                                                     std::vector<FactSlot> inputs, bool strict,
                                                                     SymbolAllocator& symbols) {
  auto it = opset_imports.find(node.domain);
  // A domain missing from the imports is treated as version 1.
  int64_t version = it == opset_imports.end() ? 1 : it->second;
  ShapeHandler handler = registry.lookup(node.domain, node.op_type, version);
  // With no handler each output gets an empty slot, so nothing is recorded for it.
  if (!handler) return std::vector<FactSlot>(node.outputs.size());
  InferenceContext ctx{std::move(inputs), std::vector<FactSlot>(node.outputs.size()), node, opset_imports, symbols,
                       strict};
  if (auto r = handler(ctx); !r) return std::unexpected(std::move(r.error()));
  return std::move(ctx.outputs);
}

std::expected<InferenceReport, ShapeInferenceError> infer_graph(const ShapeInferenceRegistry& registry, Graph& graph,
                                                                const OpsetImports& opset_imports, bool strict,
                                                                const OuterScope& received) {
  SymbolAllocator symbols;
  // New symbols start above every id already used in the graph.
  symbols.next_symbol = first_free_symbol(graph);
  InferenceReport report;
  // The outer scope is translated first, so its symbols take the lowest new ids.
  OuterScope visible = prepare_scope(graph, received, symbols, report.symbol_links);

  auto order = graph.topological_order();
  // A cycle fails before any fact is recorded.
  if (!order) return std::unexpected(ShapeInferenceError::cycle_detected());

  FactTable facts;
  DataTable data;
  for_each_live_value(graph, [&](const Value& v) {
    // Only values with both dtype and shape known are seeded; the rest start without a fact.
    if (!graph.has_known_dtype(v.id) || !graph.has_known_shape(v.id)) return;
    TensorFact f{{}, v.dtype};
    f.dims.reserve(v.shape.size());
    for (const Dim& d : v.shape) f.dims.push_back(DimExpr::from_dim(d));
    facts.emplace(v.id, std::move(f));
  });
  for (const auto& [id, init] : graph.initializers) {
    const auto* t = std::get_if<onnx_ir::TensorData>(&init);
    if (!t) continue;
    // Initializers that are not TensorData, or that from_tensor cannot read, give no data.
    if (auto d = ShapeData::from_tensor(t->dtype, t->dims, t->raw_data)) data.insert_or_assign(id, std::move(*d));
  }
  if (!visible.empty()) {
    for_each_live_value(graph, [&](const Value& v) {
      // Only free references, named values with no producer that are neither inputs nor
      // initializers, take facts from the outer scope; an empty entry leaves them unset.
      if (v.producer || v.is_graph_input || !v.name || graph.initializers.contains(v.id)) return;
      if (std::find(graph.inputs.begin(), graph.inputs.end(), v.id) != graph.inputs.end()) return;
      auto it = visible.find(*v.name);
      if (it == visible.end() || !it->second) return;
      if (it->second->fact) facts.insert_or_assign(v.id, *it->second->fact);
      if (it->second->data) data.insert_or_assign(v.id, *it->second->data);
    });
  }
  // Declared output shapes are captured now because the write-back below overwrites v.shape.
  std::vector<std::pair<ValueId, std::vector<Dim>>> declared;
  for (ValueId out : graph.outputs)
    if (const Value* v = graph.try_value(out)) declared.emplace_back(out, v->shape);

  std::set<uint32_t> subgraph_nodes;
  for (const auto& [key, sub] : graph.subgraphs) subgraph_nodes.insert(key.node.value);
  // Counts distinct nodes with subgraphs; while any remain, node outputs are collected in written
  // for export.
  size_t subgraph_nodes_left = subgraph_nodes.size();
  bool child_ready = false;
  OuterScope child;
  std::vector<ValueId> written;

  for (NodeId id : *order) {
    const Node node = graph.node(id);
    std::map<std::string, InferenceReport> sub_reports;
    std::vector<std::string> attrs = subgraph_attributes(graph, id);
    if (!attrs.empty()) {
      // Built once, on the first subgraph node: the visible outer scope plus this graph's named
      // inputs and initializers.
      if (!child_ready) {
        child = visible;
        std::vector<ValueId> seeds;
        for_each_live_value(graph, [&](const Value& v) {
          bool is_input = v.is_graph_input ||
                          std::find(graph.inputs.begin(), graph.inputs.end(), v.id) != graph.inputs.end();
          if (v.name && (is_input || graph.initializers.contains(v.id))) seeds.push_back(v.id);
        });
        export_to_child_scope(graph, seeds, facts, data, child, symbols);
        child_ready = true;
      }
      // Outputs written since the previous export are added, so each subgraph sees facts from
      // every earlier node.
      export_to_child_scope(graph, written, facts, data, child, symbols);
      written.clear();
      for (const auto& attr : attrs) {
        auto it = graph.subgraphs.find(onnx_ir::SubgraphKey{id, attr});
        if (it == graph.subgraphs.end())
          return std::unexpected(
              ShapeInferenceError::invalid(node.op_type, fmt::format("subgraph attribute `{}` disappeared", attr)));
        // Each subgraph is inferred against the child scope; any failure aborts this graph too.
        auto r = infer_graph(registry, *it->second, opset_imports, strict, child);
        if (!r) return std::unexpected(std::move(r.error()));
        sub_reports.insert_or_assign(attr, std::move(*r));
      }
      if (subgraph_nodes_left > 0) --subgraph_nodes_left;
    }

    // An If in the default domain takes its output facts from the branch merge instead of a
    // handler.
    if (node.op_type == "If" && node.domain.empty()) {
      auto merged = infer_if_branches(graph, node, sub_reports, symbols);
      if (!merged) return std::unexpected(std::move(merged.error()));
      if (*merged) {
        size_t n = std::min(node.outputs.size(), (*merged)->size());
        for (size_t i = 0; i < n; ++i) {
          ValueId out = node.outputs[i];
          BranchOutput& b = (**merged)[i];
          if (b.kind == BranchKind::Known) {
            facts.insert_or_assign(out, std::move(b.fact));
          } else if (b.kind == BranchKind::ElementTypeOnly) {
            // With differing branch ranks the fact and data are dropped and the dtype written
            // straight into the graph with the shape marked unknown, since the write-back below
            // covers only values with facts.
            facts.erase(out);
            data.erase(out);
            graph.value_mut(out).dtype = b.fact.dtype;
            graph.mark_dtype_known(out);
            graph.mark_shape_unknown(out);
          }
        }
      }
    } else {
      std::vector<FactSlot> inputs(node.inputs.size());
      for (size_t k = 0; k < node.inputs.size(); ++k) {
        // An absent optional input keeps an empty slot at its position.
        if (!node.inputs[k]) continue;
        if (auto f = facts.find(*node.inputs[k]); f != facts.end()) inputs[k].fact = f->second;
        if (auto d = data.find(*node.inputs[k]); d != data.end()) inputs[k].data = d->second;
      }
      auto outs = infer_node(registry, node, opset_imports, std::move(inputs), strict, symbols);
      if (!outs) return std::unexpected(std::move(outs.error()));
      size_t n = std::min(node.outputs.size(), outs->size());
      for (size_t i = 0; i < n; ++i) {
        FactSlot& s = (*outs)[i];
        if (s.fact) facts.insert_or_assign(node.outputs[i], std::move(*s.fact));
        // Data longer than kMaxShapeDataElements is dropped while the fact is kept.
        if (s.data && s.data->values.size() <= kMaxShapeDataElements)
          data.insert_or_assign(node.outputs[i], std::move(*s.data));
      }
    }
    // written gathers outputs only while later subgraph nodes can still read them.
    if (subgraph_nodes_left > 0) written.insert(written.end(), node.outputs.begin(), node.outputs.end());
  }

  for (const auto& [id, dims] : declared) {
    auto it = facts.find(id);
    if (it == facts.end()) continue;
    auto merged = merge_declared_dims(id, it->second.dims, dims, strict);
    if (!merged) return std::unexpected(std::move(merged.error()));
    it->second.dims = std::move(*merged);
  }
  // Write back in ascending id so that symbol numbering is reproducible.
  std::vector<ValueId> ids;
  ids.reserve(facts.size());
  for (const auto& [id, f] : facts) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (ValueId id : ids) {
    if (!graph.try_value(id)) continue;
    const TensorFact& f = facts.at(id);
    std::vector<Dim> shape;
    shape.reserve(f.dims.size());
    for (const auto& d : f.dims) shape.push_back(symbols.to_dim(d));
    Value& v = graph.value_mut(id);
    v.shape = std::move(shape);
    v.dtype = f.dtype;
    report.updated.push_back(id);
  }
  // Symbols allocated here are added to the graph's table unless an entry already exists.
  for (SymbolId s : symbols.fresh_symbols)
    if (!graph.symbols.contains(s)) graph.symbols.emplace(s, onnx_ir::Symbol::make(s, std::nullopt));
  // Values with no fact, including If outputs whose shapes were marked unknown, are reported
  // unresolved.
  for_each_live_value(graph, [&](const Value& v) {
    if (!facts.contains(v.id)) report.unresolved.push_back(v.id);
  });
  report.value_count = graph.values.live_count();
  report.fresh_symbol_count = symbols.fresh_symbols.size();
  return report;
}

std::expected<InferenceReport, ShapeInferenceError> infer_shapes(const ShapeInferenceRegistry& registry, Graph& graph,
                                                                 OpsetImports opset_imports, bool strict) {
  // The top level has an empty outer scope, and its links are cleared since there is no enclosing
  // graph for them to point into.
  auto r = infer_graph(registry, graph, opset_imports, strict, OuterScope{});
  if (r) r->symbol_links.clear();
  return r;
}

}  // namespace onnx_shape
