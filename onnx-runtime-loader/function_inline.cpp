/*
 * Expands calls to model-local functions into plain nodes so the rest of the loader sees a
 * function-free graph. `Inliner` walks each graph's nodes in order. A node that matches no
 * (domain, op_type, overload) key is copied, and its subgraph attributes are inlined recursively.
 * A call is replaced by the function body: inputs and outputs are renamed to the call's actual
 * names, internal names get a unique "__fn<call>_" prefix, attribute references are bound from the
 * call or the function's defaults, and Identity nodes are added where an output only passes an
 * input through. The body nodes are fed back through `inline_call`, so nested calls expand too.
 * Depth, call count, node count and node bytes are bounded both by a memoized estimate before each
 * outermost expansion and by running counters. `inline_model_functions` then assembles a new model
 * with the inlined graph and the opset imports of the model and its functions merged.
 */
#include "onnx-runtime-loader/function_inline.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "onnx-runtime-loader/onnx.pb.h"

namespace onnx_loader {

namespace {

// A function's identity. Two calls name the same function only if all three strings match; an
// empty overload is its own value.
struct FunctionKey {
  std::string domain, name, overload;
  friend bool operator==(const FunctionKey&, const FunctionKey&) = default;
};
// Mixes the three hashes with different multipliers, so that keys differing only by which field
// holds a string rarely collide.
struct FunctionKeyHash {
  size_t operator()(const FunctionKey& k) const {
    std::hash<std::string> h;
    return h(k.domain) ^ (h(k.name) * 31) ^ (h(k.overload) * 131);
  }
};

using RenameMap = std::unordered_map<std::string, std::string>;

// An empty domain is shown as "ai.onnx". Example: {"", "Gelu", ""} gives "ai.onnx::Gelu", and with
// overload "v2" it gives "ai.onnx::Gelu:v2".
std::string display_name(const FunctionKey& k) {
  std::string_view domain = k.domain.empty() ? std::string_view("ai.onnx") : std::string_view(k.domain);
  if (k.overload.empty()) return fmt::format("{}::{}", domain, k.name);
  return fmt::format("{}::{}:{}", domain, k.name, k.overload);
}

// An unnamed node is labelled by its raw domain and op_type, for example "<::Foo (unnamed)>" when
// the domain is empty.
std::string call_label(const onnx::NodeProto& node) {
  if (!node.name().empty()) return node.name();
  return fmt::format("<{}::{} (unnamed)>", node.domain(), node.op_type());
}

// The bytes a node adds on its own: the nodes of graphs in its attributes
// are counted as they are made.
uint64_t own_bytes(const onnx::NodeProto& node) {
  // `ByteSizeLong` includes the nested graphs of attributes. Each top-level node of those graphs
  // is subtracted, since it is counted where it is made; deeper nodes lie inside those sizes. The
  // `min` keeps the subtraction from wrapping below zero.
  uint64_t bytes = node.ByteSizeLong();
  const auto leave_out_nodes = [&bytes](const onnx::GraphProto& g) {
    for (const onnx::NodeProto& n : g.node()) bytes -= std::min<uint64_t>(bytes, n.ByteSizeLong());
  };
  for (const onnx::AttributeProto& a : node.attribute()) {
    if (a.has_g()) leave_out_nodes(a.g());
    for (const onnx::GraphProto& sub : a.graphs()) leave_out_nodes(sub);
  }
  return bytes;
}

// Empty names mark absent optional inputs and outputs, so they are never reserved.
void add_name(std::unordered_set<std::string>& set, const std::string& name) {
  if (!name.empty()) set.insert(name);
}

// Gathers every name in a graph and its nested subgraphs into `used`, so that generated names
// cannot collide with any of them.
void collect_graph_names(const onnx::GraphProto& g, std::unordered_set<std::string>& used) {
  for (const auto& v : g.input()) add_name(used, v.name());
  for (const auto& v : g.output()) add_name(used, v.name());
  for (const auto& v : g.value_info()) add_name(used, v.name());
  for (const auto& t : g.initializer()) add_name(used, t.name());
  for (const auto& s : g.sparse_initializer())
    if (s.has_values()) add_name(used, s.values().name());
  for (const auto& n : g.node()) {
    for (const auto& i : n.input()) add_name(used, i);
    for (const auto& o : n.output()) add_name(used, o);
    for (const auto& a : n.attribute()) {
      if (a.has_g()) collect_graph_names(a.g(), used);
      for (const auto& sub : a.graphs()) collect_graph_names(sub, used);
    }
  }
}

// Opset imports of the model and of every function, merged by domain with the
// larger version kept, in first-seen order.
class OpsetMerge {
 public:
  // "" and "ai.onnx" share one entry keyed by "", and the model's own spelling of that domain is
  // remembered for output. Example: the model imports ("ai.onnx", 13) and a function imports ("",
  // 17); this yields one entry written as ("ai.onnx", 17).
  void add(const std::string& domain, int64_t version, bool from_model) {
    bool is_default = domain.empty() || domain == "ai.onnx";
    if (from_model && is_default && !default_text_) default_text_ = domain;
    std::string key = is_default ? std::string() : domain;
    auto it = versions_.find(key);
    if (it != versions_.end()) {
      it->second = std::max(it->second, version);
    } else {
      order_.push_back(key);
      versions_.emplace(key, version);
    }
  }
  // Replaces `out` entirely. The default entry takes the model's spelling, or "" when only
  // functions imported the default domain.
  void write(google::protobuf::RepeatedPtrField<onnx::OperatorSetIdProto>& out) const {
    out.Clear();
    for (const std::string& d : order_) {
      onnx::OperatorSetIdProto* op = out.Add();
      op->set_domain(d.empty() ? default_text_.value_or("") : d);
      op->set_version(versions_.at(d));
    }
  }

 private:
  std::vector<std::string> order_;
  std::unordered_map<std::string, int64_t> versions_;
  std::optional<std::string> default_text_;
};

class Inliner {
 public:
  // A later function with the same key replaces an earlier one. The stored pointers point into
  // `model`, which must outlive the inliner.
  Inliner(const onnx::ModelProto& model, uint64_t max_nodes, uint64_t max_bytes)
      : max_nodes_(max_nodes), max_bytes_(max_bytes) {
    for (const onnx::FunctionProto& f : model.functions())
      functions_.insert_or_assign(FunctionKey{f.domain(), f.name(), f.overload()}, &f);
    // Seeds the reserved names with the main graph's names, subgraphs included, before any fresh
    // name is made.
    collect_graph_names(model.graph(), used_);
  }

  bool alias_made() const { return alias_made_; }

  // The copy keeps inputs, outputs, initializers and value_info, and only the node list is
  // rebuilt. The same method serves the main graph and every subgraph attribute.
  std::expected<onnx::GraphProto, LoadError> inline_graph(const onnx::GraphProto& g) {
    // Everything but the nodes, which are rebuilt.
    onnx::GraphProto copy = g;
    copy.clear_node();
    copy.mutable_node()->Reserve(g.node_size());
    for (const onnx::NodeProto& n : g.node()) {
      // Passes a copy, because `inline_call` takes its node by value and moves it into the result.
      auto r = inline_call(onnx::NodeProto(n), *copy.mutable_node());
      if (!r) return std::unexpected(std::move(r.error()));
    }
    return copy;
  }

 private:
  using NodeList = google::protobuf::RepeatedPtrField<onnx::NodeProto>;

  // Inlines both kinds of subgraph attribute: the single graph `g` and the list `graphs`.
  std::expected<void, LoadError> inline_subgraphs(onnx::NodeProto& node) {
    for (onnx::AttributeProto& a : *node.mutable_attribute()) {
      if (a.has_g()) {
        auto g = inline_graph(a.g());
        if (!g) return std::unexpected(std::move(g.error()));
        *a.mutable_g() = std::move(*g);
      }
      for (onnx::GraphProto& sub : *a.mutable_graphs()) {
        auto g = inline_graph(sub);
        if (!g) return std::unexpected(std::move(g.error()));
        sub = std::move(*g);
      }
    }
    return {};
  }

  // Appends `node` to `dest`, or the expansion of it when it is a call. The
  // nodes of nested expansions go straight to `dest`: the first error
  // discards the whole result, so no list of their own is needed.
  std::expected<void, LoadError> inline_call(onnx::NodeProto node, NodeList& dest) {
    const onnx::FunctionProto* f = nullptr;
    FunctionKey key{node.domain(), node.op_type(), node.overload()};
    // Skips the lookup when the model declares no functions.
    if (!functions_.empty()) {
      auto it = functions_.find(key);
      if (it != functions_.end()) f = it->second;
    }
    if (!f) {
      // Only expansions can multiply nodes; the graph's own are bounded by the
      // file. This count also catches what the estimate below cannot see.
      if (!stack_.empty()) {
        if (++expanded_nodes_ > max_nodes_) return std::unexpected(too_many_nodes(stack_.front()));
        expanded_bytes_ = saturating_add(expanded_bytes_, own_bytes(node));
        if (expanded_bytes_ > max_bytes_) return std::unexpected(too_many_bytes(stack_.front()));
      }
      // Nodes that came out of a function body also get their subgraphs inlined here, after their
      // names were already rewritten.
      if (auto r = inline_subgraphs(node); !r) return r;
      *dest.Add() = std::move(node);
      return {};
    }
    // Each call is work even when it makes no node, and each nested one a
    // frame of this recursion: both are bounded.
    if (stack_.size() >= kMaxFunctionDepth) return std::unexpected(too_deep(key));
    // Only nested calls count toward the limit; each call in the graph itself starts free.
    if (!stack_.empty() && ++expanded_calls_ > kMaxInlinedNodes) return std::unexpected(too_many_calls(stack_.front()));
    // A key already on the stack means a cycle. The chain lists the stack and then the repeated
    // key, for example "ai.onnx::A -> ai.onnx::B -> ai.onnx::A".
    for (const FunctionKey& k : stack_) {
      if (k == key) {
        std::string chain;
        for (const FunctionKey& s : stack_) chain += display_name(s) + " -> ";
        chain += display_name(key);
        return std::unexpected(LoadError::recursive_function(display_name(key), std::move(chain)));
      }
    }
    // Passing fewer actuals than formals is allowed, since trailing optional inputs may be
    // omitted. Passing more is rejected.
    if (node.input_size() > f->input_size()) {
      return std::unexpected(LoadError::function_arity_mismatch(display_name(key), call_label(node), "input",
                                                                static_cast<uint64_t>(f->input_size()),
                                                                static_cast<uint64_t>(node.input_size())));
    }
    if (node.output_size() > f->output_size()) {
      return std::unexpected(LoadError::function_arity_mismatch(display_name(key), call_label(node), "output",
                                                                static_cast<uint64_t>(f->output_size()),
                                                                static_cast<uint64_t>(node.output_size())));
    }
    // Refuse an expansion that would swell before copying any of it.
    if (stack_.empty()) {
      const Expansion size = expansion_size(*f, 1);
      // `too_deep_` is never cleared and sizes are memoized, so once any sizing has hit the depth
      // limit every later outermost call reports it.
      if (too_deep_) return std::unexpected(too_deep(*too_deep_));
      if (size.nodes > max_nodes_ - std::min(expanded_nodes_, max_nodes_)) return std::unexpected(too_many_nodes(key));
      if (size.bytes > max_bytes_ - std::min(expanded_bytes_, max_bytes_)) return std::unexpected(too_many_bytes(key));
      if (size.calls > kMaxInlinedNodes - std::min(expanded_calls_, kMaxInlinedNodes)) {
        return std::unexpected(too_many_calls(key));
      }
    }
    // A unique number per expansion, embedded in every name this expansion generates.
    const uint64_t call = counter_++;
    // Names written by the body's own nodes. It decides below whether a formal output is computed
    // inside the body or only passed through.
    std::unordered_set<std::string> produced;
    for (const onnx::NodeProto& b : f->node())
      for (const std::string& o : b.output()) add_name(produced, o);

    RenameMap rename;
    for (int i = 0; i < f->input_size(); ++i) {
      const std::string& formal = f->input(i);
      if (formal.empty()) continue;
      // A formal input with no matching actual maps to "", the marker for an absent optional
      // input.
      rename.insert_or_assign(formal, i < node.input_size() ? node.input(i) : std::string());
    }
    std::vector<std::pair<std::string, std::string>> aliases;
    // A formal output has three cases. If the body produces it, it is renamed to the call's actual
    // output. If it is also a formal input, an Identity alias copies the input's actual to the
    // output's actual, unless the output is unused or already has that name. Otherwise it maps
    // straight to the actual. Example: a function `F(x) -> x` called as `F(a) -> b` gives x→a and
    // an alias a→b.
    for (int i = 0; i < f->output_size(); ++i) {
      const std::string& formal = f->output(i);
      if (formal.empty()) continue;
      std::string actual = i < node.output_size() ? node.output(i) : std::string();
      if (produced.contains(formal)) {
        rename.insert_or_assign(formal, std::move(actual));
      } else if (auto it = rename.find(formal); it != rename.end()) {
        if (!actual.empty() && actual != it->second) aliases.emplace_back(it->second, std::move(actual));
      } else {
        rename.emplace(formal, std::move(actual));
      }
    }
    // Every body name not yet mapped becomes "__fn<call>_<name>", with "__<k>" appended until it
    // is unused. Example: in call 3, "t" becomes "__fn3_t", or "__fn3_t__1" if that name is taken.
    // Reserving the candidate keeps later expansions apart from this one.
    auto fresh = [&](const std::string& name) {
      if (name.empty() || rename.contains(name)) return;
      std::string candidate = fmt::format("__fn{}_{}", call, name);
      for (uint64_t k = 1; used_.contains(candidate); ++k) candidate = fmt::format("__fn{}_{}__{}", call, name, k);
      used_.insert(candidate);
      rename.emplace(name, std::move(candidate));
    };
    // Only names at the body's top level are freshened. Names defined inside subgraph attributes
    // keep their own scope.
    for (const onnx::NodeProto& b : f->node()) {
      for (const std::string& i : b.input()) fresh(i);
      for (const std::string& o : b.output()) fresh(o);
    }

    // Pushed before the body is processed, so that nested calls see this frame for the recursion
    // and depth checks. It is popped only on success; after an error the whole result is
    // discarded.
    stack_.push_back(key);
    std::vector<onnx::NodeProto> body;
    body.reserve(static_cast<size_t>(f->node_size()) + aliases.size());
    for (int j = 0; j < f->node_size(); ++j) {
      onnx::NodeProto copy = f->node(j);
      // Node names get the same call prefix. Example: call 3 turns an unnamed first node into
      // "__fn3_n0" and a node named "conv" into "__fn3_conv".
      copy.set_name(copy.name().empty() ? fmt::format("__fn{}_n{}", call, j) : fmt::format("__fn{}_{}", call, copy.name()));
      // Attribute references are bound before renaming, because a bound graph attribute may itself
      // refer to outer names that must then be renamed.
      if (auto r = resolve_body_attributes(copy, node, *f, key); !r) return r;
      for (std::string& i : *copy.mutable_input())
        if (auto it = rename.find(i); it != rename.end()) i = it->second;
      for (std::string& o : *copy.mutable_output())
        if (auto it = rename.find(o); it != rename.end()) o = it->second;
      // Subgraphs may read names of the enclosing body, so those references follow the same
      // renaming.
      for (onnx::AttributeProto& a : *copy.mutable_attribute()) {
        if (a.has_g()) rename_subgraph_references(*a.mutable_g(), rename);
        for (onnx::GraphProto& sub : *a.mutable_graphs()) rename_subgraph_references(sub, rename);
      }
      body.push_back(std::move(copy));
    }
    // Alias nodes come after the body and have an empty domain. This is why
    // `inline_model_functions` may have to add a default-domain import.
    for (size_t m = 0; m < aliases.size(); ++m) {
      onnx::NodeProto alias;
      alias.set_op_type("Identity");
      alias.add_input(aliases[m].first);
      alias.add_output(aliases[m].second);
      alias.set_name(fmt::format("__fn{}_alias{}", call, m));
      body.push_back(std::move(alias));
      alias_made_ = true;
    }
    // The body goes back through `inline_call` with this frame on the stack. Nested calls
    // therefore expand, and each emitted node counts against the running limits.
    for (onnx::NodeProto& n : body) {
      if (auto r = inline_call(std::move(n), dest); !r) return r;
    }
    stack_.pop_back();
    return {};
  }

  LoadError too_many_nodes(const FunctionKey& key) const {
    return LoadError::graph_build(fmt::format(
        "inlining model-local function {} produces more than {} nodes, the most a model may expand to",
        display_name(key), max_nodes_));
  }

  // The message says "this model" because the byte limit passed in was raised to scale with the
  // model's size.
  LoadError too_many_bytes(const FunctionKey& key) const {
    return LoadError::graph_build(fmt::format(
        "inlining model-local function {} produces more than {} bytes of nodes, the most this model may expand to",
        display_name(key), max_bytes_));
  }

  LoadError too_many_calls(const FunctionKey& key) const {
    return LoadError::graph_build(fmt::format(
        "inlining model-local function {} expands more than {} calls, the most a model may expand",
        display_name(key), kMaxInlinedNodes));
  }

  static LoadError too_deep(const FunctionKey& key) {
    return LoadError::graph_build(fmt::format("model-local function {} is called more than {} functions deep",
                                              display_name(key), kMaxFunctionDepth));
  }

  // The nodes an expansion of `f`, called `depth` functions deep, produces
  // and the calls it expands, saturating, worked out from the bodies alone (once per function). It
  // never counts more than the expansion makes: graphs bound from a call's
  // attributes and alias nodes are left out, and a recursive call counts
  // nothing (expanding it fails). A call nested too deep is noted in
  // `too_deep_` and not followed.
  // Nodes made, their bytes, and calls expanded (below the first) by an
  // expansion.
  struct Expansion {
    // The nodes the expansion emits.
    uint64_t nodes = 0;
    // Those nodes' own serialized bytes, as `own_bytes` reckons them.
    uint64_t bytes = 0;
    // The calls expanded below the first, which is the quantity `expanded_calls_` tracks.
    uint64_t calls = 0;
    // Every field saturates at the uint64 maximum, so a deeply fanned-out call tree cannot wrap
    // around to a small count.
    void add(const Expansion& o) {
      nodes = saturating_add(nodes, o.nodes);
      bytes = saturating_add(bytes, o.bytes);
      calls = saturating_add(calls, o.calls);
    }
  };

  // Beyond the depth limit it records the first function found too deep and counts nothing further
  // down that branch.
  Expansion expansion_size(const onnx::FunctionProto& f, size_t depth) {
    if (depth > kMaxFunctionDepth) {
      if (!too_deep_) too_deep_ = FunctionKey{f.domain(), f.name(), f.overload()};
      return {};
    }
    // Entered as nothing first, so that a call back into a function being sized ends there.
    auto [it, fresh] = sizes_.try_emplace(&f);
    if (!fresh) return it->second;
    Expansion n;
    for (const onnx::NodeProto& b : f.node()) n.add(node_size(b, depth));
    sizes_[&f] = n;  // `it` may be stale once nested functions were entered
    return n;
  }

  // A call counts as one expanded call plus its callee's whole expansion one level deeper. Any
  // other node counts as itself plus the nodes of its subgraph attributes.
  Expansion node_size(const onnx::NodeProto& node, size_t depth) {
    auto it = functions_.find(FunctionKey{node.domain(), node.op_type(), node.overload()});
    if (it != functions_.end()) {
      Expansion n{.calls = 1};
      n.add(expansion_size(*it->second, depth + 1));
      return n;
    }
    // An attribute bound from the call counts as its reference here, and
    // as what it is bound to while expanding.
    Expansion n{.nodes = 1, .bytes = own_bytes(node)};
    for (const onnx::AttributeProto& a : node.attribute()) {
      if (!a.ref_attr_name().empty()) continue;  // bound from the call
      if (a.has_g()) n.add(graph_size(a.g(), depth));
      for (const onnx::GraphProto& sub : a.graphs()) n.add(graph_size(sub, depth));
    }
    return n;
  }

  Expansion graph_size(const onnx::GraphProto& g, size_t depth) {
    Expansion n;
    for (const onnx::NodeProto& node : g.node()) n.add(node_size(node, depth));
    return n;
  }

  // Clamps at the uint64 maximum instead of wrapping, which keeps the running byte counter and the
  // estimates monotone.
  static uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
  }

  // The value of a body attribute: copied, bound from the call or the
  // function's default, an error when required and missing, or none (dropped).
  std::expected<std::optional<onnx::AttributeProto>, LoadError> resolve_reference(const onnx::AttributeProto& a,
                                                                                   const onnx::NodeProto& call,
                                                                                   const onnx::FunctionProto& f,
                                                                                   const FunctionKey& key) {
    // Lookup order: first the call's attributes, then the function's `attribute_proto` defaults.
    // If neither has it, a name listed in `f.attribute()` is required and therefore an error;
    // anything else is dropped. Example: a body attribute "alpha" referring to "a" on a call with
    // a=0.5 becomes alpha=0.5, with no reference left.
    if (a.ref_attr_name().empty()) return a;
    const onnx::AttributeProto* found = nullptr;
    for (const onnx::AttributeProto& c : call.attribute())
      if (c.name() == a.ref_attr_name()) {
        found = &c;
        break;
      }
    if (!found) {
      for (const onnx::AttributeProto& d : f.attribute_proto())
        if (d.name() == a.ref_attr_name()) {
          found = &d;
          break;
        }
    }
    if (found) {
      onnx::AttributeProto copy = *found;
      // The copy takes the body attribute's name, not the name it was bound under.
      copy.set_name(a.name());
      copy.clear_ref_attr_name();
      return copy;
    }
    for (const std::string& required : f.attribute())
      if (required == a.ref_attr_name()) {
        return std::unexpected(
            LoadError::missing_required_function_attribute(display_name(key), call_label(call), a.ref_attr_name()));
      }
    return std::nullopt;
  }

  // Rebuilds the attribute list so that dropped references vanish. It recurses into the nodes of
  // every kept graph, because references inside subgraphs bind to the same call.
  std::expected<void, LoadError> resolve_body_attributes(onnx::NodeProto& node, const onnx::NodeProto& call,
                                                         const onnx::FunctionProto& f, const FunctionKey& key) {
    google::protobuf::RepeatedPtrField<onnx::AttributeProto> resolved;
    for (const onnx::AttributeProto& a : node.attribute()) {
      auto r = resolve_reference(a, call, f, key);
      if (!r) return std::unexpected(std::move(r.error()));
      if (!*r) continue;
      onnx::AttributeProto& kept = *resolved.Add();
      kept = std::move(**r);
      if (kept.has_g()) {
        for (onnx::NodeProto& n : *kept.mutable_g()->mutable_node())
          if (auto e = resolve_body_attributes(n, call, f, key); !e) return e;
      }
      for (onnx::GraphProto& sub : *kept.mutable_graphs())
        for (onnx::NodeProto& n : *sub.mutable_node())
          if (auto e = resolve_body_attributes(n, call, f, key); !e) return e;
    }
    *node.mutable_attribute() = std::move(resolved);
    return {};
  }

  // Names defined inside the subgraph shadow the outer map and are removed before renaming.
  // Example: outer maps t→__fn3_t and the subgraph has its own input t; t is left alone inside and
  // in any deeper subgraphs.
  static void rename_subgraph_references(onnx::GraphProto& g, const RenameMap& outer) {
    std::unordered_set<std::string> local;
    for (const auto& v : g.input()) add_name(local, v.name());
    for (const auto& t : g.initializer()) add_name(local, t.name());
    for (const auto& s : g.sparse_initializer())
      if (s.has_values()) add_name(local, s.values().name());
    for (const auto& n : g.node())
      for (const auto& o : n.output()) add_name(local, o);
    RenameMap effective;
    for (const auto& [k, v] : outer)
      if (!local.contains(k)) effective.emplace(k, v);
    for (onnx::NodeProto& n : *g.mutable_node()) {
      for (std::string& i : *n.mutable_input())
        if (auto it = effective.find(i); it != effective.end()) i = it->second;
      for (std::string& o : *n.mutable_output())
        if (auto it = effective.find(o); it != effective.end()) o = it->second;
      for (onnx::AttributeProto& a : *n.mutable_attribute()) {
        if (a.has_g()) rename_subgraph_references(*a.mutable_g(), effective);
        for (onnx::GraphProto& sub : *a.mutable_graphs()) rename_subgraph_references(sub, effective);
      }
    }
    // Graph outputs that name an outer value are renamed as well. Outputs that a local node
    // defines were excluded above and stay as they are.
    for (onnx::ValueInfoProto& o : *g.mutable_output())
      if (auto it = effective.find(o.name()); it != effective.end()) o.set_name(it->second);
  }

  // Keyed functions; the pointers point into the model passed to the constructor.
  std::unordered_map<FunctionKey, const onnx::FunctionProto*, FunctionKeyHash> functions_;
  // Every name reserved so far, grown with each fresh name.
  std::unordered_set<std::string> used_;
  // The calls currently being expanded, outermost first.
  std::vector<FunctionKey> stack_;
  uint64_t counter_ = 0;
  const uint64_t max_nodes_;
  const uint64_t max_bytes_;
  // Nodes made, their bytes and calls expanded by expansions so far, the
  // size of each function's expansion, and the first function found nested
  // too deep.
  uint64_t expanded_nodes_ = 0;
  uint64_t expanded_bytes_ = 0;
  uint64_t expanded_calls_ = 0;
  std::optional<FunctionKey> too_deep_;
  std::unordered_map<const onnx::FunctionProto*, Expansion> sizes_;
  // Set once any Identity alias has been emitted.
  bool alias_made_ = false;
};

}  // namespace

// Returns the model unchanged when it declares no functions. The byte limit is raised to at least
// four times the model's serialized size. Example: a 10 MB model with max_bytes of 16 MB gets a 40
// MB limit.
std::expected<InlinedModel, LoadError> inline_model_functions(const onnx::ModelProto& model, uint64_t max_nodes,
                                                              uint64_t max_bytes) {
  if (model.functions_size() == 0) return InlinedModel(model);
  if (!model.has_graph()) return std::unexpected(LoadError::graph_build("ModelProto has no graph"));
  // A model whose functions hold large constants may copy them a few times.
  const uint64_t model_bytes = model.ByteSizeLong();
  Inliner inliner(model, max_nodes, std::max<uint64_t>(max_bytes, 4 * model_bytes));
  auto graph = inliner.inline_graph(model.graph());
  if (!graph) return std::unexpected(std::move(graph.error()));
  // A new model is built field by field. The model's functions are not copied, so the result
  // carries none.
  auto out = std::make_shared<onnx::ModelProto>();
  // Copy the model's own fields, then replace graph, functions and imports.
  if (model.has_ir_version()) out->set_ir_version(model.ir_version());
  if (model.has_producer_name()) out->set_producer_name(model.producer_name());
  if (model.has_producer_version()) out->set_producer_version(model.producer_version());
  if (model.has_domain()) out->set_domain(model.domain());
  if (model.has_model_version()) out->set_model_version(model.model_version());
  if (model.has_doc_string()) out->set_doc_string(model.doc_string());
  *out->mutable_metadata_props() = model.metadata_props();
  *out->mutable_training_info() = model.training_info();
  *out->mutable_configuration() = model.configuration();
  *out->mutable_graph() = std::move(*graph);
  OpsetMerge merge;
  // The model's imports go first, so their order and their spelling of the default domain lead the
  // merged list.
  for (const auto& op : model.opset_import()) merge.add(op.domain(), op.version(), true);
  for (const auto& f : model.functions())
    for (const auto& op : f.opset_import()) merge.add(op.domain(), op.version(), false);
  merge.write(*out->mutable_opset_import());
  // Alias nodes are default-domain Identity ops. When the merged list has no default-domain entry,
  // one is added with version 17.
  if (inliner.alias_made()) {
    bool has_default = false;
    for (const auto& op : out->opset_import()) has_default |= op.domain().empty() || op.domain() == "ai.onnx";
    if (!has_default) {
      onnx::OperatorSetIdProto* op = out->add_opset_import();
      op->set_domain("");
      op->set_version(17);
    }
  }
  return InlinedModel(std::move(out));
}

}  // namespace onnx_loader
