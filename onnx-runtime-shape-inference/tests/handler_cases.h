// A table runner for single-node handler cases: input slots are described in
// text, the node runs through the built-in registry, and its outputs come
// back as text ("Int64[2, n] {n, 3}") or as the error's text.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "onnx-runtime-shape-inference/infer.h"
#include "onnx-runtime-shape-inference/tests/test_graph.h"

namespace onnx_shape::testing {

// Named symbols of the cases; fresh ones print as #<id> (from 100).
inline const std::map<std::string, SymbolId>& symbol_names() {
  // dim_text reverses this map by id, so these ids must stay unique. Any other id prints as #id,
  // which makes run_case's fresh symbols show as #100, #101 and so on.
  static const std::map<std::string, SymbolId> names = {{"n", 1}, {"s", 2}, {"t", 3}, {"batch", 4}, {"seq", 5}};
  return names;
}

// Splits at the first '*' and recurses on both sides, so "2*n*s" becomes 2 * (n * s). A leading
// digit or '-' is parsed with stoll, and "?" is undetermined. Any other text must be a listed
// name, or at() throws std::out_of_range.
inline DimExpr dim_of(const D& d) {
  const std::string& t = d.text;
  if (auto star = t.find('*'); star != std::string::npos)
    return DimExpr::mul(dim_of(D(t.substr(0, star).c_str())), dim_of(D(t.substr(star + 1).c_str())));
  if (!t.empty() && (std::isdigit(static_cast<unsigned char>(t[0])) || t[0] == '-')) return DimExpr::constant(std::stoll(t));
  if (t == "?") return DimExpr::make_undetermined();
  return DimExpr::symbol(symbol_names().at(t));
}

// Prints the terms in map order joined by " + ". Each term is its coefficient, omitted when it is
// 1 unless the term is the constant, followed by its symbol names joined by '*'. For example, 2*n
// with coefficient 1 prints "2*n" only when built as a coefficient of 2 on {n}.
inline std::string dim_text(const DimExpr& e) {
  if (e.undetermined) return "?";
  if (auto c = e.as_constant()) return std::to_string(*c);
  std::vector<std::string> terms;
  for (const auto& [m, c] : e.terms) {
    std::vector<std::string> parts;
    if (c != 1 || m.empty()) parts.push_back(std::to_string(c));
    for (SymbolId s : m) {
      std::string name = "#" + std::to_string(s);
      for (const auto& [k, v] : symbol_names())
        if (v == s) name = k;
      parts.push_back(name);
    }
    terms.push_back(fmt::format("{}", fmt::join(parts, "*")));
  }
  return fmt::format("{}", fmt::join(terms, " + "));
}

inline std::string dims_text(const std::vector<DimExpr>& dims) {
  std::vector<std::string> parts;
  for (const auto& d : dims) parts.push_back(dim_text(d));
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

// One input slot of a case. A fact exists only when dims is set. An absent slot also leaves the
// node's input empty.
struct In {
  std::optional<std::vector<D>> dims;  // none: no fact
  DType t = DType::Float32;
  std::optional<std::vector<D>> data;  // integer contents (vector)
  bool scalar_data = false;            // the contents are a scalar: data has one element
  bool absent = false;                 // an omitted optional input
  std::optional<std::vector<double>> floats;  // floating contents (vector)
};

// A fact-only input, with no constant contents.
inline In f(std::vector<D> dims, DType t = DType::Float32) { return In{std::move(dims), t, std::nullopt, false, false, std::nullopt}; }
// A 1-D Int64 constant of these values.
inline In v(std::vector<D> values) {
  // The fact is 1-D, with a length equal to the value count.
  std::vector<D> dims = {D(static_cast<int64_t>(values.size()))};
  return In{dims, DType::Int64, std::move(values), false, false, std::nullopt};
}
// A rank-0 fact with one value, flagged so run_case builds it with ShapeData::scalar.
inline In scalar(D value, DType t = DType::Int64) { return In{std::vector<D>{}, t, std::vector<D>{value}, true, false, std::nullopt}; }
// A 1-D Float32 constant of these values.
inline In fl(std::vector<double> values) {
  std::vector<D> dims = {D(static_cast<int64_t>(values.size()))};
  return In{dims, DType::Float32, std::nullopt, false, false, std::move(values)};
}
// none keeps the node's input wired but gives the handler no fact. absent removes the input
// altogether.
inline In none() { return In{std::nullopt, DType::Float32, std::nullopt, false, false, std::nullopt}; }
inline In absent() { return In{std::nullopt, DType::Float32, std::nullopt, false, true, std::nullopt}; }

// The defaults are one output, default-domain opset 21, and lenient mode.
struct HandlerCase {
  std::string what;
  std::string op;
  std::vector<In> inputs;
  std::vector<std::pair<std::string, Attribute>> attrs;
  std::string want;
  size_t outputs = 1;
  int64_t opset = 21;
  std::string domain = "";
  bool strict = false;
};

inline std::string run_case(const HandlerCase& k) {
  // The default-constructed registry holds the built-in handlers. It is built once and reused by
  // every case.
  static const ShapeInferenceRegistry registry;
  Node node;
  node.op_type = k.op;
  node.domain = k.domain;
  std::vector<FactSlot> slots;
  for (size_t i = 0; i < k.inputs.size(); ++i) {
    const In& in = k.inputs[i];
    // Input i is ValueId i unless absent; slots stays parallel to node.inputs, including for
    // absent inputs.
    node.inputs.push_back(in.absent ? std::nullopt : std::optional<ValueId>(ValueId{static_cast<uint32_t>(i)}));
    FactSlot s;
    if (in.dims) {
      TensorFact fact{{}, in.t};
      for (const auto& d : *in.dims) fact.dims.push_back(dim_of(d));
      s.fact = std::move(fact);
    }
    if (in.data) {
      std::vector<DimExpr> values;
      for (const auto& d : *in.data) values.push_back(dim_of(d));
      // A scalar uses only the first value, and at(0) throws if the list is empty.
      s.data = in.scalar_data ? ShapeData::scalar(in.t, values.at(0)) : ShapeData::vector(in.t, std::move(values));
    }
    // Floating contents replace any integer data set just above; their shape is the vector's
    // length.
    if (in.floats) {
      ShapeData d;
      d.dtype = in.t;
      d.shape = {in.floats->size()};
      d.floats = in.floats;
      s.data = std::move(d);
    }
    slots.push_back(std::move(s));
  }
  // Outputs use ids 100 and up, so they never collide with the input ids 0..n-1.
  for (size_t i = 0; i < k.outputs; ++i) node.outputs.push_back(ValueId{static_cast<uint32_t>(100 + i)});
  for (const auto& [name, a] : k.attrs) node.attributes.emplace(name, a);
  // Only the default domain follows the case's opset; the other two domains are imported at
  // version 1.
  OpsetImports opsets = {{"", k.opset}, {"com.microsoft", 1}, {"pkg.qorv", 1}};
  // The last field makes fresh symbols start at 100, matching how dim_text prints unnamed ids.
  SymbolAllocator symbols{{}, {}, 100};
  auto r = infer_node(registry, node, opsets, std::move(slots), k.strict, symbols);
  if (!r) return r.error().to_string();
  std::vector<std::string> outs;
  for (const auto& s : *r) {
    // Each output prints as its dtype name plus dims, or "-" without a fact. Data follows in
    // braces, with a trailing "s" when it is scalar, and outputs are joined with " | ".
    std::string t = s.fact ? fmt::format("{}{}", onnx_ir::dtype_name(s.fact->dtype), dims_text(s.fact->dims)) : "-";
    if (s.data) {
      std::vector<std::string> parts;
      for (const auto& d : s.data->values) parts.push_back(dim_text(d));
      t += s.data->is_scalar() ? fmt::format(" {{{}}}s", fmt::join(parts, ", ")) : fmt::format(" {{{}}}", fmt::join(parts, ", "));
    }
    outs.push_back(t);
  }
  return fmt::format("{}", fmt::join(outs, " | "));
}

inline void run_cases(const std::vector<HandlerCase>& cases) {
  for (const auto& k : cases) EXPECT_EQ(run_case(k), k.want) << k.what;
}

}  // namespace onnx_shape::testing
