// Small graph-building helpers for the shape inference tests.
#pragma once

#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "onnx-runtime-ir/graph.h"
#include "onnx-runtime-shape-inference/infer.h"

namespace onnx_shape::testing {

using onnx_ir::Attribute;
using onnx_ir::Dim;
using onnx_ir::Graph;
using onnx_ir::Node;
using onnx_ir::NodeId;
using onnx_ir::ValueId;
using AK = Attribute::Kind;

// A dim written as text: "7" is known, anything else a named symbol.
struct D {
  // The dim exactly as written; GraphBuilder::dim decides whether it is a number or a symbol name.
  std::string text;
  D(const char* t) : text(t) {}
  D(int64_t n) : text(std::to_string(n)) {}
  D(int n) : text(std::to_string(n)) {}
};

class GraphBuilder {
 public:
  Graph g;

  Dim dim(const D& d) {
    // Text starting with a digit or '-' is parsed by std::stoll as a known extent, e.g. "7" → 7
    // and "-1" → -1.
    if (!d.text.empty() && (std::isdigit(static_cast<unsigned char>(d.text[0])) || d.text[0] == '-'))
      return Dim::known(std::stoll(d.text));
    // Any other text becomes a symbol interned in this graph's table under that name.
    return Dim::sym(g.intern_symbol(d.text));
  }
  std::vector<Dim> dims(const std::vector<D>& ds) {
    std::vector<Dim> out;
    for (const auto& d : ds) out.push_back(dim(d));
    return out;
  }
  // A named value with a declared type and shape.
  ValueId value(const std::string& name, DType t, const std::vector<D>& shape) {
    ValueId v = g.add_value(t, dims(shape));
    g.value_mut(v).name = name;
    return v;
  }
  // A named value with nothing declared.
  ValueId unknown(const std::string& name) {
    // Declared as Undefined with an empty dim list, then marked unknown, so the empty list is not
    // read as a rank-0 shape.
    ValueId v = g.add_value(DType::Undefined, {});
    g.value_mut(v).name = name;
    g.mark_dtype_unknown(v);
    g.mark_shape_unknown(v);
    return v;
  }
  ValueId input(const std::string& name, DType t, const std::vector<D>& shape) {
    ValueId v = value(name, t, shape);
    g.mark_input(v);
    return v;
  }
  template <class T>
  ValueId constant(const std::string& name, DType t, std::vector<uint64_t> dims, const std::vector<T>& elems) {
    std::vector<D> shape;
    // The declared shape repeats the tensor dims, so the value's fact and its initializer agree.
    for (uint64_t d : dims) shape.emplace_back(static_cast<int64_t>(d));
    ValueId v = value(name, t, shape);
    onnx_ir::TensorData td;
    td.dtype = t;
    td.dims = dims;
    // Elements are copied as raw bytes of T in host byte order; the byte count is elems.size() ×
    // sizeof(T).
    td.raw_data.assign(reinterpret_cast<const char*>(elems.data()), elems.size() * sizeof(T));
    g.set_initializer(v, td);
    return v;
  }
  ValueId i64(const std::string& name, const std::vector<int64_t>& elems) {
    return constant<int64_t>(name, DType::Int64, {elems.size()}, elems);
  }
  ValueId i64_scalar(const std::string& name, int64_t v) { return constant<int64_t>(name, DType::Int64, {}, {v}); }

  NodeId node(const std::string& op, std::vector<std::optional<ValueId>> inputs, std::vector<ValueId> outputs,
              std::vector<std::pair<std::string, Attribute>> attrs = {}, std::string domain = "") {
    Node n;
    n.op_type = op;
    n.domain = std::move(domain);
    n.inputs = std::move(inputs);
    n.outputs = std::move(outputs);
    for (auto& [k, a] : attrs) n.attributes.emplace(k, std::move(a));
    return g.add_node(std::move(n));
  }
  // A node whose outputs are fresh undeclared values; returns them.
  std::vector<ValueId> op(const std::string& op, std::vector<std::optional<ValueId>> inputs, size_t n_out = 1,
                          std::vector<std::pair<std::string, Attribute>> attrs = {}, std::string domain = "") {
    std::vector<ValueId> outs;
    // counter_ keeps generated names distinct across calls, e.g. "Pass_0" then "Pass_1".
    for (size_t i = 0; i < n_out; ++i) outs.push_back(unknown(op + "_" + std::to_string(counter_++)));
    node(op, std::move(inputs), outs, std::move(attrs), std::move(domain));
    return outs;
  }
  ValueId op1(const std::string& o, std::vector<std::optional<ValueId>> inputs,
              std::vector<std::pair<std::string, Attribute>> attrs = {}, std::string domain = "") {
    return op(o, std::move(inputs), 1, std::move(attrs), std::move(domain))[0];
  }

  // The value's shape as text: "[batch, 4, s2147483648]" (named symbols by
  // name, invented ones as s<id>).
  std::string shape(ValueId v) const { return shape_text(g, g.value(v).shape); }
  // Known extents print as numbers. A symbol with a name prints that name, and any other symbol,
  // including one missing from the table, prints as "s" followed by its id.
  static std::string shape_text(const Graph& g, const std::vector<Dim>& dims) {
    std::string s = "[";
    for (size_t i = 0; i < dims.size(); ++i) {
      if (i) s += ", ";
      if (dims[i].is_known()) {
        s += std::to_string(dims[i].extent);
        continue;
      }
      auto it = g.symbols.find(dims[i].symbol);
      s += it != g.symbols.end() && it->second.name ? *it->second.name : "s" + std::to_string(dims[i].symbol);
    }
    return s + "]";
  }

 private:
  // Shared by every op() call on this builder; it only grows.
  int counter_ = 0;
};

// Shorthands that wrap a single value in an Attribute of the matching kind.
inline Attribute ints(std::vector<int64_t> v) { return Attribute::make<AK::Ints>(std::move(v)); }
inline Attribute int_attr(int64_t v) { return Attribute::make<AK::Int>(v); }
inline Attribute float_attr(float v) { return Attribute::make<AK::Float>(v); }
inline Attribute str_attr(std::string v) { return Attribute::make<AK::String>(std::move(v)); }

}  // namespace onnx_shape::testing
