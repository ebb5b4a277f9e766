// Elementwise operators: unary ones keep their input's fact, binary and
// variadic ones broadcast, comparisons give Bool. Add, Sub, Mul, Div, Min and
// Max also fold constant shape data, so a dimension taken with Shape/Gather
// and then scaled or offset stays known.
#include "onnx-runtime-shape-inference/handlers/handlers.h"
#include "onnx-runtime-shape-inference/toolkit.h"

namespace onnx_shape {

namespace {

// Folds the constant shape data of two operands element by element. It gives up with nullopt when
// either side has no data, either side holds floats, or op is not Add, Sub, Mul, Div, Min or Max.
// Pow, Mod, Sum and Mean always land in the final else.
std::optional<ShapeData> fold_shape_data(std::string_view op, const ShapeData* a, const ShapeData* b) {
  if (!a || !b || a->floats || b->floats) return std::nullopt;
  using Op = std::optional<DimExpr> (*)(const DimExpr&, const DimExpr&);
  Op f = nullptr;
  // Each captureless lambda converts to the plain function pointer Op, so one variable can hold
  // whichever rule matches op.
  if (op == "Add") f = [](const DimExpr& x, const DimExpr& y) -> std::optional<DimExpr> { return DimExpr::add(x, y); };
  else if (op == "Sub") f = [](const DimExpr& x, const DimExpr& y) -> std::optional<DimExpr> { return DimExpr::sub(x, y); };
  else if (op == "Mul") f = [](const DimExpr& x, const DimExpr& y) -> std::optional<DimExpr> { return DimExpr::mul(x, y); };
  else if (op == "Div") f = [](const DimExpr& x, const DimExpr& y) { return DimExpr::div_exact(x, y); };
  else if (op == "Min" || op == "Max") {
    // The two lambdas have distinct closure types, so each is cast to Op to give the conditional a
    // common type. Min and Max fold only when both elements are constants: Min of 4 and 7 gives 4,
    // but Min of a symbolic dim and 7 fails the whole fold.
    f = op == "Min" ? Op([](const DimExpr& x, const DimExpr& y) -> std::optional<DimExpr> {
      auto p = x.as_constant(), q = y.as_constant();
      if (!p || !q) return std::nullopt;
      return DimExpr::constant(std::min(*p, *q));
    })
                    : Op([](const DimExpr& x, const DimExpr& y) -> std::optional<DimExpr> {
                        auto p = x.as_constant(), q = y.as_constant();
                        if (!p || !q) return std::nullopt;
                        return DimExpr::constant(std::max(*p, *q));
                      });
  } else {
    return std::nullopt;
  }
  // A scalar side repeats against every element of a vector side. Two vectors must have equal
  // length, since no other broadcasting is tried. Example: Mul of vector [4, 6] by scalar 2 runs n
  // = 2 times, on the pairs (4, 2) and (6, 2).
  bool av = !a->is_scalar(), bv = !b->is_scalar();
  size_t n;
  if (av && bv) {
    if (a->values.size() != b->values.size()) return std::nullopt;
    n = a->values.size();
  } else {
    n = av ? a->values.size() : bv ? b->values.size() : 1;
  }
  // A scalar with no stored value would make values[0] out of range in the loop, so it ends the
  // fold here.
  if ((!av && a->values.empty()) || (!bv && b->values.empty())) return std::nullopt;
  std::vector<DimExpr> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto e = f(a->values[av ? i : 0], b->values[bv ? i : 0]);
    if (!e) return std::nullopt;
    out.push_back(std::move(*e));
  }
  ShapeData d;
  d.dtype = a->dtype;
  // The result is a 1-D vector of length n if either side was a vector; otherwise it stays a
  // scalar. Either way it takes a's dtype.
  if (av || bv) d.shape = {n};
  d.values = std::move(out);
  return d;
}

// Not keeps the input dims but writes Bool; with no input fact nothing is written.
HandlerResult infer_not(InferenceContext& ctx) {
  if (const TensorFact* x = ctx.input_fact(0)) ctx.set_output_fact(0, TensorFact{x->dims, DType::Bool});
  return {};
}

HandlerResult infer_comparison(InferenceContext& ctx) {
  const TensorFact* a = ctx.input_fact(0);
  const TensorFact* b = ctx.input_fact(1);
  // Broadcasting needs both facts, so a missing one leaves the output unset rather than failing.
  if (!a || !b) return {};
  auto dims = broadcast_shapes(ctx, a->dims, b->dims);
  if (!dims) return std::unexpected(dims.error());
  ctx.set_output_fact(0, TensorFact{std::move(*dims), DType::Bool});
  return {};
}

// The output fact needs both inputs and takes a's dtype. Folding runs regardless, so the output
// can carry shape data even when no fact was written.
HandlerResult infer_arithmetic(InferenceContext& ctx) {
  const TensorFact* a = ctx.input_fact(0);
  const TensorFact* b = ctx.input_fact(1);
  if (a && b) {
    auto dims = broadcast_shapes(ctx, a->dims, b->dims);
    if (!dims) return std::unexpected(dims.error());
    ctx.set_output_fact(0, TensorFact{std::move(*dims), a->dtype});
  }
  if (auto d = fold_shape_data(ctx.op(), ctx.input_data(0), ctx.input_data(1))) ctx.set_output_data(0, std::move(*d));
  return {};
}

HandlerResult infer_variadic(InferenceContext& ctx) {
  // running starts from the first known input and absorbs the dims of each later known one by
  // broadcasting. Unknown inputs are skipped, and the dtype stays that of the first known input.
  std::optional<TensorFact> running;
  for (size_t k = 0; k < ctx.inputs.size(); ++k) {
    const TensorFact* f = ctx.input_fact(k);
    if (!f) continue;
    if (!running) {
      running = *f;
      continue;
    }
    auto dims = broadcast_shapes(ctx, running->dims, f->dims);
    if (!dims) return std::unexpected(dims.error());
    running->dims = std::move(*dims);
  }
  if (running) ctx.set_output_fact(0, std::move(*running));
  // Folding is tried only for nodes with exactly two inputs. Of the ops routed here, only Min and
  // Max can fold, since fold_shape_data rejects Sum and Mean.
  if (ctx.node.inputs.size() == 2)
    if (auto d = fold_shape_data(ctx.op(), ctx.input_data(0), ctx.input_data(1))) ctx.set_output_data(0, std::move(*d));
  return {};
}

HandlerResult infer_where(InferenceContext& ctx) {
  const TensorFact* c = ctx.input_fact(0);
  const TensorFact* x = ctx.input_fact(1);
  const TensorFact* y = ctx.input_fact(2);
  if (!c || !x || !y) return {};
  // x and y are broadcast first, and that result is then broadcast with the condition. The output
  // dtype comes from x, not from the Bool condition.
  auto t = broadcast_shapes(ctx, x->dims, y->dims);
  if (!t) return std::unexpected(t.error());
  auto dims = broadcast_shapes(ctx, c->dims, *t);
  if (!dims) return std::unexpected(dims.error());
  ctx.set_output_fact(0, TensorFact{std::move(*dims), x->dtype});
  return {};
}

}  // namespace

void register_elementwise_handlers(ShapeInferenceRegistry& r) {
  for (const char* op : {"Relu", "Erf", "Tanh", "Sigmoid", "Sqrt", "Exp", "Log", "Neg", "Abs", "Sin", "Cos",
                         "Reciprocal", "Softplus", "Softsign", "Floor", "Ceil", "Round", "Sign"})
    r.register_handler("", op, 1, infer_same_shape);
  for (const char* op : {"Acos", "Asin", "Atan", "Tan"}) r.register_handler("", op, 7, infer_same_shape);
  for (const char* op : {"Acosh", "Asinh", "Atanh", "Cosh", "Sinh"}) r.register_handler("", op, 9, infer_same_shape);
  for (const char* op : {"Clip", "Elu", "HardSigmoid", "LeakyRelu"}) r.register_handler("", op, 1, infer_same_shape);
  r.register_handler("", "Gelu", 20, infer_same_shape);
  r.register_handler("", "Swish", 24, infer_same_shape);
  // Pow and Mod share the arithmetic rule for broadcasting only, since fold_shape_data has no case
  // for them.
  for (const char* op : {"Add", "Sub", "Mul", "Div", "Pow"}) r.register_handler("", op, 1, infer_arithmetic);
  r.register_handler("", "Mod", 10, infer_arithmetic);
  for (const char* op : {"Less", "Greater", "Equal", "And", "Or", "Xor"}) r.register_handler("", op, 1, infer_comparison);
  r.register_handler("", "LessOrEqual", 12, infer_comparison);
  r.register_handler("", "GreaterOrEqual", 12, infer_comparison);
  r.register_handler("", "Not", 1, infer_not);
  for (const char* op : {"Min", "Max", "Sum", "Mean"}) r.register_handler("", op, 1, infer_variadic);
  r.register_handler("", "Where", 1, infer_where);
  // These four ops in the second domain keep their input's fact unchanged.
  for (const char* op : {"Gelu", "FastGelu", "BiasGelu", "QuickGelu"})
    r.register_handler("com.microsoft", op, 1, infer_same_shape);
}

}  // namespace onnx_shape
