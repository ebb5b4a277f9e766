/*
 * Helpers that shape handlers share. SymbolAllocator hands out symbol ids and turns DimExpr into
 * graph Dims. InferenceContext gives a handler its output slots, opset versions and fresh symbols.
 * Free functions broadcast dims and shapes, read typed attributes, normalize axes and narrow
 * 128-bit extents. Errors are built with invalid(ctx, ...), which prefixes the operator name, and
 * strict mode turns some mismatches into errors instead of fresh symbols. Every fresh symbol comes
 * from one allocator, so ids are unique within a run.
 */
#include "onnx-runtime-shape-inference/toolkit.h"

#include <algorithm>

#include <fmt/format.h>

namespace onnx_shape {

using onnx_ir::Attribute;

// Every id handed out is recorded in fresh_symbols, repeats included. Once next_symbol reaches
// UINT32_MAX it stays there, so later calls all return UINT32_MAX.
SymbolId SymbolAllocator::allocate() {
  SymbolId id = next_symbol;
  fresh_symbols.push_back(id);
  if (next_symbol != UINT32_MAX) ++next_symbol;
  return id;
}

onnx_ir::Dim SymbolAllocator::to_dim(const DimExpr& e) {
  if (e.undetermined) return onnx_ir::Dim::sym(allocate());
  // A negative constant cannot be a graph extent, so it gets a fresh symbol just like an
  // undetermined dim.
  if (auto c = e.as_constant()) return *c >= 0 ? onnx_ir::Dim::known(*c) : onnx_ir::Dim::sym(allocate());
  if (auto s = e.as_symbol()) return onnx_ir::Dim::sym(*s);
  // A compound expression such as 2*x is interned, so converting it again gives the same symbol
  // instead of a new one.
  if (auto it = interned.find(e); it != interned.end()) return onnx_ir::Dim::sym(it->second);
  SymbolId id = allocate();
  interned.emplace(e, id);
  return onnx_ir::Dim::sym(id);
}

// An index past the slots is ignored silently.
void InferenceContext::set_output_fact(size_t index, TensorFact fact) {
  if (index < outputs.size()) outputs[index].fact = std::move(fact);
}

void InferenceContext::set_output_data(size_t index, ShapeData data) {
  if (index < outputs.size()) outputs[index].data = std::move(data);
}

DimExpr InferenceContext::fresh_dim() { return DimExpr::symbol(symbols.allocate()); }

int64_t InferenceContext::opset_version(std::string_view domain) const {
  // "ai.onnx" is read from the default "" key, and a domain with no import counts as version 1.
  std::string key = domain == "ai.onnx" ? std::string() : std::string(domain);
  auto it = opset_imports.find(key);
  return it == opset_imports.end() ? 1 : it->second;
}

bool InferenceContext::has_input(size_t k) const {
  return k < node.inputs.size() && node.inputs[k].has_value();
}

std::vector<DimExpr> fresh_dims(InferenceContext& ctx, size_t n) {
  std::vector<DimExpr> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(ctx.fresh_dim());
  return out;
}

// All or nothing: one non-constant dim gives nullopt, while an empty list gives an empty vector (a
// known rank-0 shape).
std::optional<std::vector<int64_t>> constant_dims(const std::vector<DimExpr>& dims) {
  std::vector<int64_t> out;
  out.reserve(dims.size());
  for (const auto& d : dims) {
    auto c = d.as_constant();
    if (!c) return std::nullopt;
    out.push_back(*c);
  }
  return out;
}

// Rules apply in order: a 1 yields the other side, and equal dims stay. A constant beats a
// non-constant, since the other side must then equal it. Two different constants are an error in
// strict mode and a fresh dim otherwise.
std::expected<DimExpr, ShapeInferenceError> broadcast_dim(InferenceContext& ctx, const DimExpr& a, const DimExpr& b) {
  if (a.is_one()) return b;
  if (b.is_one()) return a;
  if (a == b) return a;
  auto ca = a.as_constant(), cb = b.as_constant();
  if (ca && !cb) return a;
  if (cb && !ca) return b;
  if (ca && cb) {
    if (ctx.strict) return invalid(ctx, fmt::format("incompatible broadcast dims {} and {}", *ca, *cb));
    return ctx.fresh_dim();
  }
  auto sa = a.as_symbol(), sb = b.as_symbol();
  // Keeping the lower id makes the result the same whichever operand comes first.
  if (sa && sb) return *sa < *sb ? a : b;
  return ctx.fresh_dim();
}

std::expected<std::vector<DimExpr>, ShapeInferenceError> broadcast_shapes(InferenceContext& ctx,
                                                                         const std::vector<DimExpr>& a,
                                                                         const std::vector<DimExpr>& b) {
  size_t n = std::max(a.size(), b.size());
  std::vector<DimExpr> out;
  out.reserve(n);
  const DimExpr one = DimExpr::constant(1);
  for (size_t i = 0; i < n; ++i) {
    // Dims are matched from the right, and missing leading dims count as 1. For sizes 3 and 2, b's
    // index 0 is padded, then b[0] and b[1] line up with a[1] and a[2].
    const DimExpr& x = i + a.size() < n ? one : a[i + a.size() - n];
    const DimExpr& y = i + b.size() < n ? one : b[i + b.size() - n];
    auto d = broadcast_dim(ctx, x, y);
    // The first failing pair stops the loop, so the error names that pair only.
    if (!d) return std::unexpected(std::move(d.error()));
    out.push_back(std::move(*d));
  }
  return out;
}

std::optional<int64_t> attr_int(const onnx_ir::Node& node, std::string_view name) {
  const Attribute* a = node.attribute(name);
  if (!a) return std::nullopt;
  // An attribute of another kind is treated as missing.
  if (const auto* v = a->get<Attribute::Kind::Int>()) return *v;
  return std::nullopt;
}

std::optional<std::vector<int64_t>> attr_ints(const onnx_ir::Node& node, std::string_view name) {
  const Attribute* a = node.attribute(name);
  if (!a) return std::nullopt;
  if (const auto* v = a->get<Attribute::Kind::Ints>()) return *v;
  return std::nullopt;
}

std::optional<float> attr_float(const onnx_ir::Node& node, std::string_view name) {
  const Attribute* a = node.attribute(name);
  if (!a) return std::nullopt;
  if (const auto* v = a->get<Attribute::Kind::Float>()) return *v;
  return std::nullopt;
}

std::optional<std::string_view> attr_str(const onnx_ir::Node& node, std::string_view name) {
  const Attribute* a = node.attribute(name);
  return a ? a->as_str() : std::nullopt;
}

const onnx_ir::TensorData* attr_tensor(const onnx_ir::Node& node, std::string_view name) {
  const Attribute* a = node.attribute(name);
  return a ? a->get<Attribute::Kind::Tensor>() : nullptr;
}

std::optional<DType> attr_dtype(const onnx_ir::Node& node, std::string_view name) {
  auto v = attr_int(node, name);
  // Only values 1 to 26 are taken; anything else, or a missing attribute, gives nullopt.
  if (!v || *v < 1 || *v > 26) return std::nullopt;
  return static_cast<DType>(*v);
}

std::expected<size_t, ShapeInferenceError> normalize_axis(const InferenceContext& ctx, int64_t v, size_t rank) {
  int64_t r = static_cast<int64_t>(rank);
  int64_t a = v < 0 ? v + r : v;
  // Accepts v in [-rank, rank), e.g. -1 with rank 4 becomes 3. Rank 0 accepts no axis at all.
  if (a < 0 || a >= r) return invalid(ctx, fmt::format("axis {} is out of range for rank {}", v, rank));
  return static_cast<size_t>(a);
}

std::expected<size_t, ShapeInferenceError> normalize_axis_bracket(const InferenceContext& ctx, int64_t v, size_t rank) {
  int64_t r = static_cast<int64_t>(rank);
  int64_t a = v < 0 ? v + r : v;
  if (a < 0 || a >= r) return invalid(ctx, fmt::format("axis {} is outside [-{}, {})", v, rank, rank));
  return static_cast<size_t>(a);
}

// range_text is formatted with the original axis and the rank, repeat_text with the normalized
// axis. Duplicates are found after normalization, so {1, -3} with rank 4 is reported as axis 1
// repeated.
std::expected<std::vector<size_t>, ShapeInferenceError> normalize_axes(const InferenceContext& ctx,
                                                                      const std::vector<int64_t>& axes, size_t rank,
                                                                      const char* range_text,
                                                                      const char* repeat_text) {
  std::vector<size_t> out;
  out.reserve(axes.size());
  for (int64_t v : axes) {
    int64_t a = v < 0 ? v + static_cast<int64_t>(rank) : v;
    if (a < 0 || a >= static_cast<int64_t>(rank)) return invalid(ctx, fmt::format(fmt::runtime(range_text), v, rank));
    if (std::find(out.begin(), out.end(), static_cast<size_t>(a)) != out.end())
      return invalid(ctx, fmt::format(fmt::runtime(repeat_text), a));
    out.push_back(static_cast<size_t>(a));
  }
  return out;
}

// Narrows a product computed in 128 bits; anything negative or above INT64_MAX gives nullopt for
// the caller to report.
std::optional<int64_t> checked_extent(__int128 v) {
  if (v < 0 || v > static_cast<__int128>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

}  // namespace onnx_shape
