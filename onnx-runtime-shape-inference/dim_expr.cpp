/*
 * Arithmetic on symbolic dimensions. A DimExpr is either undetermined or a polynomial, stored as a
 * map from Monomial (a list of symbol ids, empty for the constant term) to a nonzero int64
 * coefficient. add, sub and mul merge term maps and then drop zero coefficients, so equal
 * polynomials have equal maps. Any undetermined operand or int64 overflow makes the result
 * undetermined. div_exact divides only by a single term, and DimExprHash hashes the term maps in
 * key order for interning.
 */
#include "onnx-runtime-shape-inference/dim_expr.h"

#include <algorithm>
#include <functional>

namespace onnx_shape {

namespace {

// Dropping zero coefficients keeps one canonical form: constant(0) and x - x both become the empty
// map.
void normalise(std::map<Monomial, int64_t>& terms) { std::erase_if(terms, [](const auto& e) { return e.second == 0; }); }

// Adds c (negated when `negate`) into the coefficient of m; false on overflow.
bool accumulate(std::map<Monomial, int64_t>& terms, const Monomial& m, int64_t c, bool negate) {
  // terms[m] inserts a zero coefficient when m is new. If the addition then overflows, the caller
  // returns undetermined and never uses the map.
  int64_t& k = terms[m];
  int64_t r;
  bool overflow = negate ? __builtin_sub_overflow(k, c, &r) : __builtin_add_overflow(k, c, &r);
  if (overflow) return false;
  k = r;
  return true;
}

DimExpr add_or_sub(const DimExpr& a, const DimExpr& b, bool negate) {
  // Undetermined absorbs: any undetermined operand makes the sum or difference undetermined.
  if (a.undetermined || b.undetermined) return DimExpr::make_undetermined();
  DimExpr r;
  r.terms = a.terms;
  for (const auto& [m, c] : b.terms)
    if (!accumulate(r.terms, m, c, negate)) return DimExpr::make_undetermined();
  normalise(r.terms);
  return r;
}

}  // namespace

DimExpr DimExpr::constant(int64_t c) {
  DimExpr e;
  if (c != 0) e.terms.emplace(Monomial{}, c);
  return e;
}

DimExpr DimExpr::symbol(SymbolId id) {
  DimExpr e;
  e.terms.emplace(Monomial{id}, 1);
  return e;
}

DimExpr DimExpr::make_undetermined() {
  DimExpr e;
  e.undetermined = true;
  return e;
}

// A known dim becomes its constant extent; an unknown one becomes its symbol with coefficient 1.
DimExpr DimExpr::from_dim(const onnx_ir::Dim& d) { return d.is_known() ? constant(d.extent) : symbol(d.symbol); }

std::optional<int64_t> DimExpr::as_constant() const {
  if (undetermined) return std::nullopt;
  // The empty map stands for 0, since constant(0) stores no term.
  if (terms.empty()) return 0;
  if (terms.size() == 1 && terms.begin()->first.empty()) return terms.begin()->second;
  return std::nullopt;
}

std::optional<SymbolId> DimExpr::as_symbol() const {
  if (undetermined || terms.size() != 1) return std::nullopt;
  const auto& [m, c] = *terms.begin();
  // Only exactly 1·s counts as a symbol; 2·s and s·t do not.
  if (c != 1 || m.size() != 1) return std::nullopt;
  return m[0];
}

DimExpr DimExpr::add(const DimExpr& a, const DimExpr& b) { return add_or_sub(a, b, false); }
DimExpr DimExpr::sub(const DimExpr& a, const DimExpr& b) { return add_or_sub(a, b, true); }

DimExpr DimExpr::mul(const DimExpr& a, const DimExpr& b) {
  if (a.undetermined || b.undetermined) return make_undetermined();
  DimExpr r;
  for (const auto& [m1, c1] : a.terms) {
    for (const auto& [m2, c2] : b.terms) {
      int64_t c;
      if (__builtin_mul_overflow(c1, c2, &c)) return make_undetermined();
      Monomial m = m1;
      m.insert(m.end(), m2.begin(), m2.end());
      // Sorting makes x·y and y·x the same key. For example, (x+2)(x+3) merges to x·x + 5x + 6.
      std::sort(m.begin(), m.end());
      if (!accumulate(r.terms, m, c, false)) return make_undetermined();
    }
  }
  normalise(r.terms);
  return r;
}

std::optional<DimExpr> DimExpr::div_exact(const DimExpr& a, const DimExpr& b) {
  if (a.undetermined || b.undetermined) return std::nullopt;
  // A zero dividend returns zero even before the divisor is examined.
  if (a.terms.empty()) return DimExpr{};
  if (b.terms.size() != 1) return std::nullopt;
  const auto& [mb, cb] = *b.terms.begin();
  DimExpr r;
  for (const auto& [m, c] : a.terms) {
    // INT64_MIN / -1 would overflow int64, so this case gives no result.
    if (cb == -1 && c == INT64_MIN) return std::nullopt;
    // Every coefficient must divide evenly, and each divisor symbol must be removed once from
    // every monomial. For example, 6xy / 3x gives 2y, while 6x / 4 and x / y give none.
    if (c % cb != 0) return std::nullopt;
    Monomial rest = m;
    for (SymbolId s : mb) {
      auto it = std::find(rest.begin(), rest.end(), s);
      if (it == rest.end()) return std::nullopt;
      rest.erase(it);
    }
    r.terms.emplace(std::move(rest), c / cb);
  }
  normalise(r.terms);
  return r;
}

DimExpr DimExpr::product(const std::vector<DimExpr>& list) {
  // Starts from 1, so an empty list gives the constant 1.
  DimExpr r = constant(1);
  for (const auto& e : list) r = mul(r, e);
  return r;
}

size_t DimExprHash::operator()(const DimExpr& e) const {
  // Undetermined starts from a nonzero seed, so it hashes apart from the empty map for 0. std::map
  // iterates in key order, so equal term maps always hash equal.
  size_t h = e.undetermined ? 0x9e3779b97f4a7c15ULL : 0;
  for (const auto& [m, c] : e.terms) {
    for (SymbolId s : m) h = h * 1000003 ^ s;
    h = h * 31 ^ std::hash<int64_t>()(c);
  }
  return h;
}

}  // namespace onnx_shape
