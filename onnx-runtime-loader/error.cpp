/*
 * Builds and renders the loader's single error value. Every named constructor goes through `make`,
 * which stores a kind, up to five text fields in declaration order and one signed number. A few
 * constructors then fill extra slots: the I/O error code, the actual count of an arity mismatch,
 * or the nested shape-inference or IR error. `to_string` turns a value into the fixed message of
 * its kind, and `debug` builds "Name { field: value, ... }" from the `kRows` table. `source`
 * exposes the nested cause of `Io` and `ShapeInference`. `kRows` must list its rows in the same
 * order as the `Kind` enum, because `debug` indexes it by the kind's numeric value.
 */
#include "onnx-runtime-loader/error.h"

#include <fmt/format.h>

#include "lib/base/display.h"
#include "lib/base/error.h"

namespace onnx_loader {

namespace {

// How `debug` names one kind and its stored values. Text fields map by position onto `f_`, and the
// number maps onto `n_`.
struct KindRow {
  const char* name;
  // A null entry ends the list, so a kind with fewer than five names leaves the rest null. `debug`
  // stops at the first null.
  const char* fields[5];  // names of the text fields, in order
  // Null when the kind carries no number; `n_` is then left out of `debug` even though it holds 0.
  const char* number;     // name of the numeric field, if any
};

// Indexed by LoadError::Kind.
constexpr KindRow kRows[] = {
    {"Io", {"path"}, nullptr},
    {"ProtobufParse", {"message"}, nullptr},
    {"TextProtoParse", {"message"}, nullptr},
    {"UnsupportedOpset", {"domain"}, "version"},
    {"MissingOpsetImport", {"op_type", "node", "domain"}, nullptr},
    {"UnsupportedControlFlow", {"op_type", "node", "domain", "attr"}, nullptr},
    {"DanglingTensorRef", {"op_type", "node", "domain", "tensor"}, nullptr},
    {"InitializerHasProducer", {"tensor", "node"}, nullptr},
    {"DuplicateValueProducer", {"tensor", "first", "second"}, nullptr},
    {"RefAttributeOutsideFunction", {"op_type", "node", "domain", "attr", "ref_attr_name"}, nullptr},
    {"InvalidIrVersion", {}, "ir_version"},
    {"MissingModelOpsetImport", {}, "ir_version"},
    {"SubgraphInputShadowsInitializer", {"tensor"}, nullptr},
    {"GraphOutputMissingProducer", {"tensor"}, nullptr},
    {"ExternalDataNotFound", {"path"}, nullptr},
    {"ExternalDataPath", {"path", "reason"}, nullptr},
    {"Mmap", {"message"}, nullptr},
    {"EpContext", {"message"}, nullptr},
    {"EpContextPath", {"path", "reason"}, nullptr},
    {"GraphBuild", {"message"}, nullptr},
    {"RecursiveFunction", {"function", "chain"}, nullptr},
    {"FunctionArityMismatch", {"function", "node", "kind"}, "formal"},
    {"MissingRequiredFunctionAttribute", {"function", "node", "attribute"}, nullptr},
    {"UnsupportedDataType", {"context"}, "raw"},
    {"ShapeInference", {}, nullptr},
    {"Ir", {}, nullptr},
};

}  // namespace

// Copies the given strings into `f_` in order; slots past the last one stay empty. Callers pass at
// most five, the size of `f_`. The number defaults to 0 for kinds that have none.
LoadError LoadError::make(Kind kind, std::initializer_list<std::string> fields, int64_t number) {
  LoadError e;
  e.kind_ = kind;
  size_t i = 0;
  for (const std::string& f : fields) e.f_[i++] = f;
  e.n_ = number;
  return e;
}

// The error code goes into `io_`, not into `f_`. `to_string` and `debug` render it through
// `os_error_text`, and `source` returns it.
LoadError LoadError::io(std::string path, std::error_code source) {
  LoadError e = make(Kind::Io, {std::move(path)});
  e.io_ = source;
  return e;
}
LoadError LoadError::protobuf_parse(std::string m) { return make(Kind::ProtobufParse, {std::move(m)}); }
LoadError LoadError::text_proto_parse(std::string m) { return make(Kind::TextProtoParse, {std::move(m)}); }
// The version lands in `n_` and is rendered as "version=" after the domain.
LoadError LoadError::unsupported_opset(std::string domain, int64_t version) {
  return make(Kind::UnsupportedOpset, {std::move(domain)}, version);
}
LoadError LoadError::missing_opset_import(std::string op_type, std::string node, std::string domain) {
  return make(Kind::MissingOpsetImport, {std::move(op_type), std::move(node), std::move(domain)});
}
LoadError LoadError::unsupported_control_flow(std::string op_type, std::string node, std::string domain,
                                              std::string attr) {
  return make(Kind::UnsupportedControlFlow, {std::move(op_type), std::move(node), std::move(domain), std::move(attr)});
}
LoadError LoadError::dangling_tensor_ref(std::string op_type, std::string node, std::string domain,
                                         std::string tensor) {
  return make(Kind::DanglingTensorRef, {std::move(op_type), std::move(node), std::move(domain), std::move(tensor)});
}
LoadError LoadError::initializer_has_producer(std::string tensor, std::string node) {
  return make(Kind::InitializerHasProducer, {std::move(tensor), std::move(node)});
}
LoadError LoadError::duplicate_value_producer(std::string tensor, std::string first, std::string second) {
  return make(Kind::DuplicateValueProducer, {std::move(tensor), std::move(first), std::move(second)});
}
LoadError LoadError::ref_attribute_outside_function(std::string op_type, std::string node, std::string domain,
                                                    std::string attr, std::string ref_attr_name) {
  return make(Kind::RefAttributeOutsideFunction,
              {std::move(op_type), std::move(node), std::move(domain), std::move(attr), std::move(ref_attr_name)});
}
// Carries only the number, so `debug` prints just "ir_version: N".
LoadError LoadError::invalid_ir_version(int64_t v) { return make(Kind::InvalidIrVersion, {}, v); }
LoadError LoadError::missing_model_opset_import(int64_t v) { return make(Kind::MissingModelOpsetImport, {}, v); }
LoadError LoadError::subgraph_input_shadows_initializer(std::string t) {
  return make(Kind::SubgraphInputShadowsInitializer, {std::move(t)});
}
LoadError LoadError::graph_output_missing_producer(std::string t) {
  return make(Kind::GraphOutputMissingProducer, {std::move(t)});
}
LoadError LoadError::external_data_not_found(std::string path) {
  return make(Kind::ExternalDataNotFound, {std::move(path)});
}
LoadError LoadError::external_data_path(std::string path, std::string reason) {
  return make(Kind::ExternalDataPath, {std::move(path), std::move(reason)});
}
LoadError LoadError::mmap(std::string m) { return make(Kind::Mmap, {std::move(m)}); }
LoadError LoadError::ep_context(std::string m) { return make(Kind::EpContext, {std::move(m)}); }
LoadError LoadError::ep_context_path(std::string path, std::string reason) {
  return make(Kind::EpContextPath, {std::move(path), std::move(reason)});
}
LoadError LoadError::graph_build(std::string m) { return make(Kind::GraphBuild, {std::move(m)}); }
LoadError LoadError::recursive_function(std::string function, std::string chain) {
  return make(Kind::RecursiveFunction, {std::move(function), std::move(chain)});
}
// The declared count goes into `n_` through a signed cast, so `number()` reports it. The passed
// count goes into `m_`, which no other kind sets. Example: a function declares 2 inputs and the
// call passes 3, giving n_=2, m_=3 and the text "passes 3 input(s) but the function declares only
// 2".
LoadError LoadError::function_arity_mismatch(std::string function, std::string node, std::string kind,
                                             uint64_t formal, uint64_t actual) {
  LoadError e = make(Kind::FunctionArityMismatch, {std::move(function), std::move(node), std::move(kind)},
                     static_cast<int64_t>(formal));
  e.m_ = actual;
  return e;
}
LoadError LoadError::missing_required_function_attribute(std::string function, std::string node,
                                                         std::string attribute) {
  return make(Kind::MissingRequiredFunctionAttribute, {std::move(function), std::move(node), std::move(attribute)});
}
// The raw type code is widened from int32 into `n_`; the context text is the only field.
LoadError LoadError::unsupported_data_type(int32_t raw, std::string context) {
  return make(Kind::UnsupportedDataType, {std::move(context)}, raw);
}
// Has no text fields. The nested error is kept in `shape_`, where `to_string`, `debug` and
// `source` read it.
LoadError LoadError::shape_inference(onnx_shape::ShapeInferenceError error) {
  LoadError e = make(Kind::ShapeInference, {});
  e.shape_ = std::move(error);
  return e;
}
// The nested error is kept in `ir_`. `to_string` returns its text with no prefix, and `source`
// reports nothing for this kind.
LoadError LoadError::ir(onnx_ir::IrError error) {
  LoadError e = make(Kind::Ir, {});
  e.ir_ = std::move(error);
  return e;
}

std::string LoadError::to_string() const {
  // Shorthand for the text slots the format strings read.
  const std::string* f = f_;
  switch (kind_) {
    case Kind::Io: return fmt::format("failed to read model file {}: {}", f[0], base::os_error_text(io_));
    case Kind::ProtobufParse: return fmt::format("failed to parse ONNX protobuf: {}", f[0]);
    case Kind::TextProtoParse: return fmt::format("failed to parse ONNX protobuf TextFormat: {}", f[0]);
    case Kind::UnsupportedOpset: return fmt::format("unsupported opset: domain={}, version={}", f[0], n_);
    // The fields are stored as op_type, node, domain, but the message leads with the domain. The
    // positional indices reorder them so that {0}=f[2]. Example: op_type "Foo", node "n1", domain
    // "com.x" gives "operator com.x::Foo at node n1 uses domain 'com.x'".
    case Kind::MissingOpsetImport:
      return fmt::format(
          "illegal ONNX model: operator {0}::{1} at node {2} uses domain '{0}' but no corresponding opset_import is "
          "declared. RULES #1: the model must declare an opset_import for domain '{0}'; if you built this graph "
          "programmatically, add it before loading; if this is a file, the model is malformed/invalid per the ONNX spec",
          f[2], f[0], f[1]);
    // Same reordering as above, with {3} as the subgraph attribute name, f[3].
    case Kind::UnsupportedControlFlow:
      return fmt::format(
          "unsupported ONNX model: operator {0}::{1} at node {2} carries a subgraph attribute '{3}' (control-flow / "
          "nested-graph op) that this runtime cannot execute. RULES #1: ep-cpu recursively executes the standard "
          "control-flow ops If/Loop/Scan (ai.onnx), but not {1}, so the model cannot be run as-is. Expected: express "
          "control flow with If/Loop/Scan, lower/unroll {1} into supported ops, or register a kernel able to execute "
          "its subgraph body",
          f[2], f[0], f[1], f[3]);
    // Same reordering, with {3} as the consumed tensor, f[3].
    case Kind::DanglingTensorRef:
      return fmt::format(
          "illegal ONNX model: operator {0}::{1} at node {2} consumes tensor '{3}', but no producer exists — it is not "
          "a graph input, not an initializer, and not produced by any upstream node. RULES #1: every consumed tensor "
          "must be sourced; the graph is structurally malformed. Expected: add '{3}' as a graph input or initializer, "
          "or add a node that produces it; if this is a file, the model is invalid per the ONNX spec",
          f[2], f[0], f[1], f[3]);
    case Kind::InitializerHasProducer:
      return fmt::format(
          "illegal ONNX model: tensor '{}' is declared as an initializer but is also produced as an output of node {} "
          "— an initializer must be a constant source with no producer. RULES #1: initializer names must be unique and "
          "must not collide with any node output name; a producer-backed initializer would let a kernel write through "
          "read-only weight storage. Expected: rename the node output or the initializer so they no longer share a "
          "name; if this is a file, the model is malformed per the ONNX spec",
          f[0], f[1]);
    case Kind::DuplicateValueProducer:
      return fmt::format(
          "illegal ONNX model: value '{}' has multiple producers ({} and {}). RULES #1: ONNX graphs are in SSA form, "
          "so a value name may be assigned only once. Expected: give each graph input and node output a unique name",
          f[0], f[1], f[2]);
    // Uses implicit positions, so the arguments themselves are reordered: domain f[2] comes first
    // to read as domain::op_type, then node, attr and ref_attr_name.
    case Kind::RefAttributeOutsideFunction:
      return fmt::format(
          "illegal ONNX model: operator {}::{} at node {} has attribute '{}' referring to function attribute '{}' "
          "outside a FunctionProto. RULES #1: ref_attr_name is only bound while inlining a FunctionProto; it has no "
          "executable value in a main graph or control-flow subgraph. Expected: replace it with a concrete attribute "
          "value or move the node into a FunctionProto",
          f[2], f[0], f[1], f[3], f[4]);
    // The value of `n_` is whatever ir_version was rejected, for example 0 or a negative number.
    case Kind::InvalidIrVersion:
      return fmt::format(
          "illegal ONNX model: ir_version {} is invalid. RULES #1: ir_version is required and ONNX IR versions start "
          "at 1. Expected: emit a model with ir_version >= 1",
          n_);
    case Kind::MissingModelOpsetImport:
      return fmt::format(
          "illegal ONNX model: ir_version {} requires at least one opset_import (ONNX IR>=3). Expected: add an "
          "opset_import for every operator domain used by the model",
          n_);
    case Kind::SubgraphInputShadowsInitializer:
      return fmt::format(
          "illegal ONNX model: initializer '{}' in an outer graph is shadowed by a subgraph input of the same name. "
          "RULES #1: this runtime does not permit ambiguous initializer/subgraph binding. Expected: rename the "
          "subgraph formal input or the outer initializer",
          f[0]);
    case Kind::GraphOutputMissingProducer:
      return fmt::format(
          "illegal ONNX model: graph output '{0}' has no producer in its graph. RULES #1: every output must be a graph "
          "input, initializer, or node output in the same scope. Expected: produce '{0}' locally or declare it as an "
          "input/initializer",
          f[0]);
    case Kind::ExternalDataNotFound: return fmt::format("external data file not found: {}", f[0]);
    // The reason f[1] is printed before the path f[0], although they are stored path first.
    case Kind::ExternalDataPath: return fmt::format("external data path rejected ({}): {}", f[1], f[0]);
    case Kind::Mmap: return fmt::format("weight mmap failed: {}", f[0]);
    case Kind::EpContext: return fmt::format("EPContext node error: {}", f[0]);
    // Same layout as ExternalDataPath: reason in parentheses, then the path.
    case Kind::EpContextPath: return fmt::format("EPContext external path rejected ({}): {}", f[1], f[0]);
    case Kind::GraphBuild: return fmt::format("graph construction failed: {}", f[0]);
    case Kind::RecursiveFunction:
      return fmt::format(
          "illegal ONNX model: model-local function {} is recursive (call chain: {}). RULES #1: ONNX function bodies "
          "may reference other model-local functions but MUST NOT be recursive — inlining cannot terminate. Expected: "
          "break the cycle so no function transitively calls itself",
          f[0], f[1]);
    // {2} is `m_`, the count passed; {4} is `n_`, the count declared; {3} is f[2], the word
    // "input" or "output".
    case Kind::FunctionArityMismatch:
      return fmt::format(
          "illegal ONNX model: call to model-local function {0} at node {1} passes {2} {3}(s) but the function "
          "declares only {4}. RULES #1: a function call may omit trailing optional {3}s but must not supply more than "
          "are declared. Expected: remove the extra {3}(s) or fix the function signature",
          f[0], f[1], m_, f[2], n_);
    case Kind::MissingRequiredFunctionAttribute:
      return fmt::format(
          "illegal ONNX model: call to model-local function {0} at node {1} is missing required attribute '{2}', and "
          "the function declares no default for it. RULES #1: an attribute listed in FunctionProto.attribute has no "
          "default and must be supplied at every call site. Expected: set '{2}' on the call node, or give the "
          "function a default via attribute_proto",
          f[0], f[1], f[2]);
    case Kind::UnsupportedDataType: return fmt::format("unsupported ONNX data_type {} at {}", n_, f[0]);
    // Falls back to the prefix alone when no nested error is held.
    case Kind::ShapeInference: return "shape inference failed: " + (shape_ ? shape_->to_string() : std::string());
    case Kind::Ir: return ir_ ? ir_->to_string() : std::string();
  }
  // Reached only if `kind_` holds a value outside the enum; the result is then an empty string.
  return {};
}

std::string LoadError::debug() const {
  // Relies on `kRows` matching the enum order. Adding a Kind without adding its row would misalign
  // every later kind.
  const KindRow& row = kRows[static_cast<size_t>(kind_)];
  std::vector<std::string> parts;
  // Pairs each declared field name with the same slot of `f_`, and quotes the value with
  // `base::quoted`.
  for (size_t i = 0; i < 5 && row.fields[i]; ++i) parts.push_back(fmt::format("{}: {}", row.fields[i], base::quoted(f_[i])));
  if (row.number) parts.push_back(fmt::format("{}: {}", row.number, n_));
  // The actual count has no `kRows` entry, so it is appended by hand for this one kind.
  if (kind_ == Kind::FunctionArityMismatch) parts.push_back(fmt::format("actual: {}", m_));
  // The OS error text of `io_` is shown quoted after the path.
  if (kind_ == Kind::Io) parts.push_back(fmt::format("source: {}", base::quoted(base::os_error_text(io_))));
  if (shape_) parts.push_back(fmt::format("error: {}", base::quoted(shape_->to_string())));
  if (ir_) parts.push_back(fmt::format("error: {}", base::quoted(ir_->to_string())));
  // A kind with no field names and no nested error prints its bare name, for example
  // "ShapeInference".
  if (parts.empty()) return row.name;
  // "{{" and "}}" are escaped braces. Example: `UnsupportedOpset { domain: <quoted domain>,
  // version: 3 }`.
  return fmt::format("{} {{ {} }}", row.name, base::join(parts, ", "));
}

// Only Io and ShapeInference report a source. Ir holds a nested error but returns none here.
std::optional<LoadError::Source> LoadError::source() const {
  if (kind_ == Kind::Io) return Source{io_, std::nullopt};
  if (kind_ == Kind::ShapeInference && shape_) return Source{std::nullopt, shape_};
  return std::nullopt;
}

}  // namespace onnx_loader
