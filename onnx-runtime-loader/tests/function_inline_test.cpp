/*
 * Tests for `inline_model_functions`, which replaces each call to a model-local function with a
 * renamed copy of its body and returns a model with no functions left. The helpers build a model
 * from `relu_model` with its nodes swapped for given calls and given functions. `nodes_of`
 * flattens a graph into one comparable string. The cases cover per-call renaming, exact key
 * lookup, missing and extra arguments, attribute references, subgraph scoping and opset merging.
 * They also cover the bounds on nodes, bytes, calls and nesting depth that refuse a small file
 * describing a huge expansion.
 */
#include "onnx-runtime-loader/function_inline.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "onnx-runtime-loader/tests/test_models.h"

namespace onnx_loader {
namespace {

using namespace onnx_loader::testing;

// Builds a function from its key, formal inputs and outputs, and body. It sets no opset imports or
// attributes; callers add those afterwards.
onnx::FunctionProto function(const std::string& domain, const std::string& name, std::vector<std::string> in,
                             std::vector<std::string> out, std::vector<onnx::NodeProto> body) {
  onnx::FunctionProto f;
  f.set_domain(domain);
  f.set_name(name);
  for (auto& i : in) f.add_input(i);
  for (auto& o : out) f.add_output(o);
  for (auto& n : body) *f.add_node() = n;
  return f;
}

// Keeps `relu_model`'s inputs, outputs and opset imports but replaces all of its nodes. Functions
// are appended in the given order, which matters because the later of two functions with one key
// is the one expanded.
onnx::ModelProto model_calling(std::vector<onnx::NodeProto> nodes, std::vector<onnx::FunctionProto> functions) {
  onnx::ModelProto m = relu_model();
  auto* g = m.mutable_graph();
  g->clear_node();
  for (auto& n : nodes) *g->add_node() = n;
  for (auto& f : functions) *m.add_functions() = f;
  return m;
}

// "op(in,in)->(out)@name" per node, for compact comparisons.
std::string nodes_of(const onnx::GraphProto& g) {
  std::string s;
  for (const auto& n : g.node()) {
    if (!s.empty()) s += " ";
    s += n.op_type() + "(";
    // An empty input name prints as nothing, so an omitted argument shows as "Add(x,)".
    for (int i = 0; i < n.input_size(); ++i) s += (i ? "," : "") + n.input(i);
    s += ")->(";
    for (int i = 0; i < n.output_size(); ++i) s += (i ? "," : "") + n.output(i);
    // An unnamed node ends in a bare "@".
    s += ")@" + n.name();
  }
  return s;
}

// Renders imports as "domain:version" joined by spaces, so the default domain shows as ":17".
std::string opsets_of(const onnx::ModelProto& m) {
  std::string s;
  for (const auto& o : m.opset_import()) s += (s.empty() ? "" : " ") + o.domain() + ":" + std::to_string(o.version());
  return s;
}

// `t` is internal to the body and is renamed per call, while `b` maps to the caller's output. The
// Add node is named "add" and the Identity node is unnamed, which exercises both naming paths.
const onnx::FunctionProto kDouble =
    function("f", "Double", {"a"}, {"b"}, {node("Add", {"a", "a"}, {"t"}, "add"), node("Identity", {"t"}, {"b"})});

// With no functions the result wraps the caller's own model rather than a copy. This holds even
// once the graph is cleared; the Errors test shows that functions plus no graph fail instead.
TEST(InlineModelFunctions, WithoutFunctionsTheModelItselfComesBack) {
  onnx::ModelProto m = relu_model();
  auto r = inline_model_functions(m);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->is_copy());
  EXPECT_EQ(&r->get(), &m);
  m.clear_graph();
  EXPECT_EQ(&inline_model_functions(m)->get(), &m);
}

// Each expansion k prefixes internal values and node names with "__fn<k>_". Unnamed nodes become
// "n<index in the body>". The caller's `Neg` reads "__fn0_t", which forces the first expansion's
// clash suffix.
TEST(InlineModelFunctions, TwoCallsGetFreshNames) {
  onnx::ModelProto m = model_calling(
      {node("Double", {"x"}, {"m"}, "first", "f"), node("Double", {"m"}, {"y"}, "", "f"), node("Neg", {"__fn0_t"}, {"z"})},
      {kDouble});
  auto r = inline_model_functions(m);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(r->is_copy());
  // After inlining, the copy's function list is empty.
  EXPECT_EQ(r->get().functions_size(), 0);
  // The model already uses "__fn0_t", so the first expansion takes "__fn0_t__1".
  EXPECT_EQ(nodes_of(r->get().graph()),
            "Add(x,x)->(__fn0_t__1)@__fn0_add Identity(__fn0_t__1)->(m)@__fn0_n1 "
            "Add(m,m)->(__fn1_t)@__fn1_add Identity(__fn1_t)->(y)@__fn1_n1 Neg(__fn0_t)->(z)@");
}

// A function in domain "" does not match a call in "ai.onnx": lookup compares the strings exactly,
// so the call is left as it stands.
TEST(InlineModelFunctions, KeysCompareExactly) {
  onnx::FunctionProto in_default = kDouble;
  in_default.set_domain("");
  onnx::ModelProto m = model_calling({node("Double", {"x"}, {"y"}, "call", "ai.onnx")}, {in_default});
  auto r = inline_model_functions(m);
  ASSERT_TRUE(r);
  EXPECT_EQ(nodes_of(r->get().graph()), "Double(x)->(y)@call");
  // The later of two functions with one key is the one expanded.
  onnx::FunctionProto neg = function("f", "Double", {"a"}, {"b"}, {node("Neg", {"a"}, {"b"})});
  // `kDouble` and `neg` share the key f::Double; the later `neg` wins, giving a single Neg.
  auto later = inline_model_functions(model_calling({node("Double", {"x"}, {"y"}, "", "f")}, {kDouble, neg}));
  ASSERT_TRUE(later);
  EXPECT_EQ(nodes_of(later->get().graph()), "Neg(x)->(y)@__fn0_n0");
}

// A call may pass fewer inputs and outputs than the formals. A missing input binds to the empty
// name, and an unmatched formal output becomes an empty output name.
TEST(InlineModelFunctions, MissingArgumentsAndPassThroughOutputs) {
  onnx::FunctionProto two = function("f", "Two", {"a", "opt"}, {"o1", "o2"},
                                     {node("Add", {"a", "opt"}, {"o1"}), node("Neg", {"o1"}, {"o2"})});
  auto fewer = inline_model_functions(model_calling({node("Two", {"x"}, {"y"}, "", "f")}, {two}));
  ASSERT_TRUE(fewer);
  EXPECT_EQ(nodes_of(fewer->get().graph()), "Add(x,)->(y)@__fn0_n0 Neg(y)->()@__fn0_n1");

  // `Pass` returns its own input. The caller's output then gets an Identity named "__fn0_alias0"
  // copying the bound input.
  onnx::FunctionProto pass = function("f", "Pass", {"a"}, {"a"}, {node("Neg", {"a"}, {"n"})});
  auto aliased = inline_model_functions(model_calling({node("Pass", {"x"}, {"y"}, "", "f")}, {pass}));
  ASSERT_TRUE(aliased);
  EXPECT_EQ(nodes_of(aliased->get().graph()), "Neg(x)->(__fn0_n)@__fn0_n0 Identity(x)->(y)@__fn0_alias0");
  // `relu_model` already imports the default domain, so the Identity needs no new import.
  EXPECT_EQ(opsets_of(aliased->get()), ":17");
  onnx::ModelProto custom_only = model_calling({node("Pass", {"x"}, {"y"}, "", "f")}, {pass});
  custom_only.mutable_opset_import(0)->set_domain("f");
  // When the model imports only domain "f", inlining appends a default-domain import at version 17
  // for the added Identity.
  EXPECT_EQ(opsets_of(inline_model_functions(custom_only)->get()), "f:17 :17");
  // When the caller's output is the very name bound to the input, no Identity is added.
  auto same = inline_model_functions(model_calling({node("Pass", {"x"}, {"x"}, "", "f")}, {pass}));
  EXPECT_EQ(nodes_of(same->get().graph()), "Neg(x)->(__fn0_n)@__fn0_n0");
}

// The inner call's output `q` resolves to the outer expansion's renamed "__fn0_q", and the inner
// body gets its own prefix "__fn1_". The inner nodes land where the inner call stood, between Neg
// and Relu.
TEST(InlineModelFunctions, NestedCallsExpandInPlace) {
  onnx::FunctionProto outer = function("f", "Outer", {"a"}, {"b"},
                                       {node("Neg", {"a"}, {"p"}), node("Double", {"p"}, {"q"}, "", "f"),
                                        node("Relu", {"q"}, {"b"})});
  auto r = inline_model_functions(model_calling({node("Outer", {"x"}, {"y"}, "", "f")}, {outer, kDouble}));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(nodes_of(r->get().graph()),
            "Neg(x)->(__fn0_p)@__fn0_n0 Add(__fn0_p,__fn0_p)->(__fn1_t)@__fn1_add Identity(__fn1_t)->(__fn0_q)@__fn1_n1 "
            "Relu(__fn0_q)->(y)@__fn0_n2");
}

// `field(1)` of a recursion error is the call chain.
TEST(InlineModelFunctions, Errors) {
  onnx::FunctionProto self = function("f", "Self", {"a"}, {"b"}, {node("Self", {"a"}, {"b"}, "", "f")});
  auto rec = inline_model_functions(model_calling({node("Self", {"x"}, {"y"}, "", "f")}, {self}));
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().kind(), LoadError::Kind::RecursiveFunction);
  EXPECT_EQ(rec.error().field(1), "f::Self -> f::Self");

  // Shows recursion through two functions. The overload appears in the key as "f::H:v2", and the
  // default domain is printed as "ai.onnx" in the message.
  onnx::FunctionProto g1 = function("", "G", {"a"}, {"b"}, {node("H", {"a"}, {"b"}, "", "f")});
  onnx::FunctionProto h1 = function("f", "H", {"a"}, {"b"}, {node("G", {"a"}, {"b"})});
  h1.set_overload("v2");
  g1.mutable_node(0)->set_overload("v2");
  auto cycle = inline_model_functions(model_calling({node("G", {"x"}, {"y"})}, {g1, h1}));
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error().to_string(),
            "illegal ONNX model: model-local function ai.onnx::G is recursive (call chain: ai.onnx::G -> f::H:v2 -> "
            "ai.onnx::G). RULES #1: ONNX function bodies may reference other model-local functions but MUST NOT be "
            "recursive — inlining cannot terminate. Expected: break the cycle so no function transitively calls itself");

  // More inputs than formals is refused. An unnamed call node is named "<f::Double (unnamed)>" in
  // the message.
  auto inputs = inline_model_functions(model_calling({node("Double", {"x", "x"}, {"y"}, "", "f")}, {kDouble}));
  ASSERT_FALSE(inputs);
  EXPECT_EQ(inputs.error().to_string(),
            "illegal ONNX model: call to model-local function f::Double at node <f::Double (unnamed)> passes 2 "
            "input(s) but the function declares only 1. RULES #1: a function call may omit trailing optional inputs "
            "but must not supply more than are declared. Expected: remove the extra input(s) or fix the function "
            "signature");
  // For an arity error, `field(1)` is the node name and `field(2)` says whether inputs or outputs
  // overflowed.
  auto outputs = inline_model_functions(model_calling({node("Double", {"x"}, {"y", "z"}, "dd", "f")}, {kDouble}));
  ASSERT_FALSE(outputs);
  EXPECT_EQ(outputs.error().field(2), "output");
  EXPECT_EQ(outputs.error().field(1), "dd");

  // Unlike the no-function case, a model that has functions but no graph fails with `GraphBuild`.
  onnx::ModelProto no_graph = model_calling({}, {kDouble});
  no_graph.clear_graph();
  EXPECT_EQ(inline_model_functions(no_graph).error().to_string(), "graph construction failed: ModelProto has no graph");
}

// A FLOAT attribute that holds no value of its own but refers to the function attribute named
// `to`.
onnx::AttributeProto ref(const std::string& name, const std::string& to) {
  onnx::AttributeProto a;
  a.set_name(name);
  a.set_type(onnx::AttributeProto::FLOAT);
  a.set_ref_attr_name(to);
  return a;
}

// `alpha` refers to `slope`, which has a default of 0.5. `unknown_ref` refers to a name the
// function never declares. `required` is declared with no default.
TEST(InlineModelFunctions, AttributeReferences) {
  onnx::FunctionProto f = function("f", "Leaky", {"a"}, {"b"}, {node("LeakyRelu", {"a"}, {"b"})});
  *f.mutable_node(0)->add_attribute() = ref("alpha", "slope");
  *f.mutable_node(0)->add_attribute() = ref("unknown_ref", "nowhere");
  f.add_attribute("required");
  auto* def = f.add_attribute_proto();
  def->set_name("slope");
  def->set_type(onnx::AttributeProto::FLOAT);
  def->set_f(0.5f);

  auto with_default = inline_model_functions(model_calling({node("Leaky", {"x"}, {"y"}, "", "f")}, {f}));
  ASSERT_TRUE(with_default);
  const onnx::NodeProto& n = with_default->get().graph().node(0);
  ASSERT_EQ(n.attribute_size(), 1) << "a reference to an undeclared name is dropped";
  EXPECT_EQ(n.attribute(0).name(), "alpha");
  // The referenced value is copied in and the reference is cleared, leaving a plain FLOAT
  // attribute.
  EXPECT_EQ(n.attribute(0).f(), 0.5f);
  EXPECT_TRUE(n.attribute(0).ref_attr_name().empty());

  onnx::NodeProto call = node("Leaky", {"x"}, {"y"}, "", "f");
  auto* given = call.add_attribute();
  given->set_name("slope");
  given->set_type(onnx::AttributeProto::FLOAT);
  given->set_f(0.25f);
  // A value given at the call site overrides the function's default: 0.25 rather than 0.5.
  auto from_call = inline_model_functions(model_calling({call}, {f}));
  EXPECT_EQ(from_call->get().graph().node(0).attribute(0).f(), 0.25f);

  *f.mutable_node(0)->add_attribute() = ref("beta", "required");
  // Only once a reference points at the default-less `required` does an unsupplied attribute fail.
  // `field(2)` names that attribute.
  auto missing = inline_model_functions(model_calling({node("Leaky", {"x"}, {"y"}, "", "f")}, {f}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), LoadError::Kind::MissingRequiredFunctionAttribute);
  EXPECT_EQ(missing.error().field(2), "required");
}

// The then-branch reads the formal `a` from the enclosing scope, so it resolves to the caller's
// `x`. The else-branch declares its own input `a`, which shadows the formal and stays unrenamed.
// Values defined inside the branches, like `t` and `e`, keep their names.
TEST(InlineModelFunctions, SubgraphsAndScopes) {
  // A body If whose then-branch reads the formal input and whose else-branch
  // defines its own "a".
  onnx::GraphProto then_g;
  *then_g.add_node() = node("Neg", {"a"}, {"t"});
  *then_g.add_output() = tensor_info("t", 1, {2});
  onnx::GraphProto else_g;
  *else_g.add_input() = tensor_info("a", 1, {2});
  *else_g.add_node() = node("Neg", {"a"}, {"e"});
  *else_g.add_output() = tensor_info("e", 1, {2});
  onnx::NodeProto body_if = node("If", {"c"}, {"b"});
  auto* then_attr = body_if.add_attribute();
  then_attr->set_name("then_branch");
  *then_attr->mutable_g() = then_g;
  auto* else_attr = body_if.add_attribute();
  else_attr->set_name("else_branch");
  *else_attr->mutable_g() = else_g;
  onnx::FunctionProto f = function("f", "Pick", {"a", "c"}, {"b"}, {body_if});

  // The call itself sits inside a branch of the main graph.
  onnx::GraphProto main_then;
  *main_then.add_node() = node("Pick", {"x", "cond"}, {"r"}, "", "f");
  *main_then.add_output() = tensor_info("r", 1, {2});
  onnx::NodeProto outer_if = node("If", {"cond"}, {"y"});
  auto* attr = outer_if.add_attribute();
  attr->set_name("then_branch");
  *attr->mutable_g() = main_then;
  // The call sits inside a branch of the main graph, so inlining must also reach calls nested in
  // subgraphs. The If node takes the call's place, named "__fn0_n0" and producing `r`.
  auto r = inline_model_functions(model_calling({outer_if}, {f}));
  ASSERT_TRUE(r) << r.error().to_string();
  const onnx::GraphProto& branch = r->get().graph().node(0).attribute(0).g();
  EXPECT_EQ(nodes_of(branch), "If(cond)->(r)@__fn0_n0");
  EXPECT_EQ(nodes_of(branch.node(0).attribute(0).g()), "Neg(x)->(t)@");
  EXPECT_EQ(nodes_of(branch.node(0).attribute(1).g()), "Neg(a)->(e)@");
}

// Wrap(cond) is an If whose then-branch is the graph its call binds to "branch".
onnx::FunctionProto wrap_function() {
  onnx::NodeProto body_if = node("If", {"c"}, {"b"});
  *body_if.add_attribute() = ref("then_branch", "branch");
  body_if.mutable_attribute(0)->set_type(onnx::AttributeProto::GRAPH);
  onnx::FunctionProto wrap = function("f", "Wrap", {"c"}, {"b"}, {body_if});
  wrap.add_attribute("branch");
  return wrap;
}
const onnx::FunctionProto kWrap = wrap_function();

// Supplies the given nodes as the GRAPH attribute `branch` that `kWrap`'s If reads.
onnx::NodeProto wrap_call(const std::vector<onnx::NodeProto>& branch_nodes) {
  onnx::NodeProto call = node("Wrap", {"cond"}, {"y"}, "", "f");
  auto* branch = call.add_attribute();
  branch->set_name("branch");
  branch->set_type(onnx::AttributeProto::GRAPH);
  for (const onnx::NodeProto& n : branch_nodes) *branch->mutable_g()->add_node() = n;
  return call;
}

// F0 calls F1 twice, F1 calls F2 twice, ... and the last is one Neg.
std::vector<onnx::FunctionProto> doubling_chain(int depth) {
  std::vector<onnx::FunctionProto> chain;
  for (int i = 0; i < depth; ++i) {
    const std::string name = "F" + std::to_string(i), callee = "F" + std::to_string(i + 1);
    chain.push_back(i + 1 < depth ? function("f", name, {"a"}, {"b"},
                                             {node(callee, {"a"}, {"t"}, "", "f"), node(callee, {"t"}, {"b"}, "", "f")})
                                  : function("f", name, {"a"}, {"b"}, {node("Neg", {"a"}, {"b"})}));
  }
  return chain;
}

TEST(InlineModelFunctions, ExpansionThatSwellsIsRefused) {
  // 40 functions deep: a file of about 2 KB that describes 2^39 nodes.
  onnx::ModelProto swelling = model_calling({node("F0", {"x"}, {"y"}, "", "f")}, doubling_chain(40));
  // The serialized model stays under 2,500 bytes even though it expands to 2^39 nodes.
  EXPECT_LT(bytes_of(swelling).size(), 2500u);
  const std::string refused = fmt::format(
      "graph construction failed: inlining model-local function f::F0 produces more than {} nodes, the most a model "
      "may expand to",
      kMaxInlinedNodes);
  auto r = inline_model_functions(swelling);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), refused);
  // The full load path reports the same refusal text as the inliner.
  auto loaded = load(swelling);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().to_string(), refused);

  // The count is exact: 10 deep is 2^9 nodes, refused only below that. Nodes
  // of earlier calls count towards the limit as well.
  onnx::ModelProto small = model_calling({node("F0", {"x"}, {"y"}, "", "f")}, doubling_chain(10));
  // The second argument is the node bound, and only strictly more than it is refused: 512 nodes
  // fit a bound of 512, and 511 fails.
  auto fits = inline_model_functions(small, 512);
  ASSERT_TRUE(fits) << fits.error().to_string();
  EXPECT_EQ(fits->get().graph().node_size(), 512);
  EXPECT_EQ(inline_model_functions(small, 511).error().to_string(),
            "graph construction failed: inlining model-local function f::F0 produces more than 511 nodes, the most a "
            "model may expand to");
  // F5 in a 10-deep chain expands to 2^4 = 16 nodes. Two calls make 32, so a bound of 31 fails
  // even though each call alone fits. `field(0)` is the message without the "graph construction
  // failed: " prefix.
  onnx::ModelProto twice = model_calling({node("F5", {"x"}, {"m"}, "", "f"), node("F5", {"m"}, {"y"}, "", "f")},
                                         doubling_chain(10));
  EXPECT_TRUE(inline_model_functions(twice, 32));
  EXPECT_EQ(inline_model_functions(twice, 31).error().field(0),
            "inlining model-local function f::F5 produces more than 31 nodes, the most a model may expand to");

  // A graph bound from the call's attributes is only known while expanding;
  // its nodes count all the same.
  std::vector<onnx::NodeProto> branch;
  for (int i = 0; i < 3; ++i) branch.push_back(node("Neg", {"x"}, {"n" + std::to_string(i)}));
  // The If plus three branch nodes make 4, so a bound of 4 fits and 3 is refused.
  onnx::ModelProto bound = model_calling({wrap_call(branch)}, {kWrap});
  EXPECT_TRUE(inline_model_functions(bound, 4));
  EXPECT_EQ(inline_model_functions(bound, 3).error().field(0),
            "inlining model-local function f::Wrap produces more than 3 nodes, the most a model may expand to");
}

// F0 calls F1 once, F1 calls F2, ... and the last is one Neg.
std::vector<onnx::FunctionProto> calling_chain(int depth) {
  std::vector<onnx::FunctionProto> chain;
  for (int i = 0; i < depth; ++i) {
    const std::string name = "F" + std::to_string(i), callee = "F" + std::to_string(i + 1);
    chain.push_back(i + 1 < depth ? function("f", name, {"a"}, {"b"}, {node(callee, {"a"}, {"b"}, "", "f")})
                                  : function("f", name, {"a"}, {"b"}, {node("Neg", {"a"}, {"b"})}));
  }
  return chain;
}

TEST(InlineModelFunctions, CallsThatMakeNothingOrNestDeepAreBounded) {
  const auto calling_f0 = [](std::vector<onnx::FunctionProto> functions) {
    return model_calling({node("F0", {"x"}, {"y"}, "", "f")}, std::move(functions));
  };
  // Calls nested deeper than the bound are refused before anything is
  // expanded: 10,000 of them (a file of 400 KB) overflowed the stack.
  const std::string too_deep = fmt::format(
      "graph construction failed: model-local function f::F{} is called more than {} functions deep",
      kMaxFunctionDepth, kMaxFunctionDepth);
  // A chain exactly `kMaxFunctionDepth` long expands. Its Neg carries the last expansion's prefix,
  // `kMaxFunctionDepth - 1`.
  auto at_bound = inline_model_functions(calling_f0(calling_chain(kMaxFunctionDepth)));
  ASSERT_TRUE(at_bound) << at_bound.error().to_string();
  EXPECT_EQ(nodes_of(at_bound->get().graph()), fmt::format("Neg(x)->(y)@__fn{}_n0", kMaxFunctionDepth - 1));
  // One more level is refused, and the message names the function just past the bound.
  EXPECT_EQ(inline_model_functions(calling_f0(calling_chain(kMaxFunctionDepth + 1))).error().to_string(), too_deep);
  EXPECT_EQ(inline_model_functions(calling_f0(calling_chain(10000))).error().to_string(), too_deep);
  // Deeper than the bound only inside a graph bound from a call's attribute,
  // which the estimate cannot see: refused while expanding.
  std::vector<onnx::FunctionProto> functions = calling_chain(kMaxFunctionDepth);
  // Wrap itself takes one level, so the chain nested in its bound branch goes over at
  // F{kMaxFunctionDepth - 1}.
  functions.push_back(kWrap);
  EXPECT_EQ(inline_model_functions(model_calling({wrap_call({node("F0", {"x"}, {"n"}, "", "f")})}, functions))
                .error()
                .to_string(),
            fmt::format("graph construction failed: model-local function f::F{} is called more than {} functions deep",
                        kMaxFunctionDepth - 1, kMaxFunctionDepth));

  // Functions that make no node still cost a call each: 40 deep, each
  // calling the next twice, is 2^40 calls (it ran for hours).
  std::vector<onnx::FunctionProto> empty_leaf = doubling_chain(40);
  empty_leaf.back().clear_node();
  auto r = inline_model_functions(calling_f0(empty_leaf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            fmt::format("graph construction failed: inlining model-local function f::F0 expands more than {} calls, "
                        "the most a model may expand",
                        kMaxInlinedNodes));
  // 20 deep is 2 + 4 + ... + 2^19 calls below the first (1,048,574), past
  // the bound: refused before expanding. 19 deep expands.
  empty_leaf = doubling_chain(20);
  empty_leaf.back().clear_node();
  EXPECT_EQ(inline_model_functions(calling_f0(empty_leaf)).error().to_string(),
            fmt::format("graph construction failed: inlining model-local function f::F0 expands more than {} calls, "
                        "the most a model may expand",
                        kMaxInlinedNodes));
  // Ten levels with an empty leaf fit the call bound and leave a graph with no nodes.
  empty_leaf = doubling_chain(10);
  empty_leaf.back().clear_node();
  auto fits = inline_model_functions(calling_f0(empty_leaf));
  ASSERT_TRUE(fits) << fits.error().to_string();
  EXPECT_EQ(fits->get().graph().node_size(), 0);
}

// A Constant node whose value is `bytes` bytes of raw data.
onnx::NodeProto constant_of(size_t bytes, const std::string& out) {
  onnx::NodeProto c = node("Constant", {}, {out});
  onnx::AttributeProto* value = c.add_attribute();
  value->set_name("value");
  value->set_type(onnx::AttributeProto::TENSOR);
  value->mutable_t()->set_data_type(onnx::TensorProto::UINT8);
  value->mutable_t()->add_dims(static_cast<int64_t>(bytes));
  value->mutable_t()->set_raw_data(std::string(bytes, '\x01'));
  return c;
}

// 19 levels give 2^18 copies of the leaf. At 8,192 bytes each that is 2 GiB, checked against
// `kMaxInlinedBytes`.
TEST(InlineModelFunctions, ExpansionsAreBoundedInBytesAsWellAsNodes) {
  // A doubling chain whose leaf holds 8 KiB: a file of 9 KB that described
  // 2 GiB of nodes, well under the node bound. Refused before copying.
  std::vector<onnx::FunctionProto> heavy = doubling_chain(19);
  *heavy.back().mutable_node(0) = constant_of(8192, "b");
  onnx::ModelProto swelling = model_calling({node("F0", {"x"}, {"y"}, "", "f")}, heavy);
  EXPECT_LT(bytes_of(swelling).size(), 10000u);
  EXPECT_EQ(inline_model_functions(swelling).error().to_string(),
            fmt::format("graph construction failed: inlining model-local function f::F0 produces more than {} bytes of "
                        "nodes, the most this model may expand to",
                        kMaxInlinedBytes));

  // The same bytes handed down as a call's attribute are only known while
  // expanding: counted as they are made.
  onnx::NodeProto leaf_constant = node("Constant", {}, {"b"});
  *leaf_constant.add_attribute() = ref("value", "payload");
  leaf_constant.mutable_attribute(0)->set_type(onnx::AttributeProto::TENSOR);
  // `Leaf` reads its tensor through the `payload` attribute, so the size is known only when a call
  // binds it.
  onnx::FunctionProto leaf = function("f", "Leaf", {"a"}, {"b"}, {leaf_constant});
  leaf.add_attribute("payload");
  onnx::NodeProto leaf_call = node("Leaf", {"a"}, {"b"}, "", "f");
  *leaf_call.add_attribute() = constant_of(8192, "unused").attribute(0);
  leaf_call.mutable_attribute(0)->set_name("payload");
  // F10 becomes a single call to Leaf with an 8 KiB payload, expanded 2^10 = 1,024 times: about 8
  // MiB. That fits a byte bound of 16 MiB (the third argument) and is refused at 1 MiB.
  std::vector<onnx::FunctionProto> handed = doubling_chain(11);
  handed.back() = function("f", "F10", {"a"}, {"b"}, {leaf_call});
  handed.push_back(leaf);
  onnx::ModelProto handed_down = model_calling({node("F0", {"x"}, {"y"}, "", "f")}, handed);
  EXPECT_TRUE(inline_model_functions(handed_down, kMaxInlinedNodes, 16 << 20));
  EXPECT_EQ(inline_model_functions(handed_down, kMaxInlinedNodes, 1 << 20).error().field(0),
            "inlining model-local function f::F0 produces more than 1048576 bytes of nodes, the most this model may "
            "expand to");

  // A model may copy its own constants a few times over, however small the
  // bound: twice fits, five times is more than four times the file.
  onnx::FunctionProto holder = function("f", "Holder", {"a"}, {"b"}, {constant_of(8192, "b")});
  const auto calls = [](int n) {
    std::vector<onnx::NodeProto> nodes;
    for (int i = 0; i < n; ++i) nodes.push_back(node("Holder", {"x"}, {"y" + std::to_string(i)}, "", "f"));
    return nodes;
  };
  EXPECT_TRUE(inline_model_functions(model_calling(calls(2), {holder}), kMaxInlinedNodes, 1024));
  EXPECT_FALSE(inline_model_functions(model_calling(calls(5), {holder}), kMaxInlinedNodes, 1024));
}

// The function imports "" at 18 and "c" at 1, while the model imports "ai.onnx" at 13. The result
// keeps the model's "ai.onnx" spelling at the higher version 18 and adds c:1, so for opsets "" and
// "ai.onnx" merge as one domain.
TEST(InlineModelFunctions, OpsetMerge) {
  onnx::FunctionProto f = kDouble;
  auto* o1 = f.add_opset_import();
  o1->set_domain("");
  o1->set_version(18);
  auto* o2 = f.add_opset_import();
  o2->set_domain("c");
  o2->set_version(1);
  onnx::ModelProto m = model_calling({node("Relu", {"x"}, {"y"})}, {f});
  m.mutable_opset_import(0)->set_domain("ai.onnx");
  m.mutable_opset_import(0)->set_version(13);
  EXPECT_EQ(opsets_of(inline_model_functions(m)->get()), "ai.onnx:18 c:1");
  m.clear_opset_import();
  // With no model imports, the function's imports are taken as they are, with the default domain
  // left empty.
  EXPECT_EQ(opsets_of(inline_model_functions(m)->get()), ":18 c:1");
}

}  // namespace
}  // namespace onnx_loader
