// Symbolic dimensions: canonical polynomials with signed 64-bit coefficients
// over the graph's symbols, or the one undetermined value.
//
// Canonical form (restored by every operation): no zero coefficients (zero is
// the empty map), monomials sorted ascending, and an undetermined value has no
// terms. Structural equality is therefore polynomial equality. Arithmetic
// never fails: an overflow gives the undetermined value, an inexact division
// gives none.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "onnx-runtime-ir/graph.h"

namespace onnx_shape {

using onnx_ir::SymbolId;
// Symbols in ascending order with repetitions; empty for the constant term.
using Monomial = std::vector<SymbolId>;

class DimExpr {
 public:
  std::map<Monomial, int64_t> terms;
  bool undetermined = false;

  static DimExpr constant(int64_t c);
  static DimExpr symbol(SymbolId id);
  static DimExpr make_undetermined();
  static DimExpr from_dim(const onnx_ir::Dim& d);

  std::optional<int64_t> as_constant() const;
  bool is_constant() const { return as_constant().has_value(); }
  bool is_one() const { return as_constant() == 1; }
  // The symbol of a single-symbol expression (coefficient 1, degree 1).
  std::optional<SymbolId> as_symbol() const;

  static DimExpr add(const DimExpr& a, const DimExpr& b);
  static DimExpr sub(const DimExpr& a, const DimExpr& b);
  static DimExpr mul(const DimExpr& a, const DimExpr& b);
  static std::optional<DimExpr> div_exact(const DimExpr& a, const DimExpr& b);
  static DimExpr product(const std::vector<DimExpr>& list);

  friend bool operator==(const DimExpr&, const DimExpr&) = default;
};

struct DimExprHash {
  size_t operator()(const DimExpr& e) const;
};

}  // namespace onnx_shape
