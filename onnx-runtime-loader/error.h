// The one error type of the ONNX model loader.
//
// Each kind has a fixed display text; model-rule texts follow the pattern
// "illegal ONNX model: " (or "unsupported ONNX model: ") with what was found,
// "RULES #1: " with the rule and "Expected: " with the remedy. `source()`
// names the underlying error of `Io` (the operating system's) and of
// `ShapeInference`. Plain value; copyable and safe to hand between threads.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <system_error>

#include "onnx-runtime-ir/graph.h"
#include "onnx-runtime-shape-inference/infer.h"

namespace onnx_loader {

class LoadError {
 public:
  enum class Kind : uint8_t {
    Io,
    ProtobufParse,
    TextProtoParse,
    UnsupportedOpset,
    MissingOpsetImport,
    UnsupportedControlFlow,
    DanglingTensorRef,
    InitializerHasProducer,
    DuplicateValueProducer,
    RefAttributeOutsideFunction,
    InvalidIrVersion,
    MissingModelOpsetImport,
    SubgraphInputShadowsInitializer,
    GraphOutputMissingProducer,
    ExternalDataNotFound,
    ExternalDataPath,
    Mmap,
    EpContext,
    EpContextPath,
    GraphBuild,
    RecursiveFunction,
    FunctionArityMismatch,
    MissingRequiredFunctionAttribute,
    UnsupportedDataType,
    ShapeInference,
    Ir,
  };

  static LoadError io(std::string path, std::error_code source);
  static LoadError protobuf_parse(std::string message);
  static LoadError text_proto_parse(std::string message);
  static LoadError unsupported_opset(std::string domain, int64_t version);
  static LoadError missing_opset_import(std::string op_type, std::string node, std::string domain);
  static LoadError unsupported_control_flow(std::string op_type, std::string node, std::string domain, std::string attr);
  static LoadError dangling_tensor_ref(std::string op_type, std::string node, std::string domain, std::string tensor);
  static LoadError initializer_has_producer(std::string tensor, std::string node);
  static LoadError duplicate_value_producer(std::string tensor, std::string first, std::string second);
  static LoadError ref_attribute_outside_function(std::string op_type, std::string node, std::string domain,
                                                  std::string attr, std::string ref_attr_name);
  static LoadError invalid_ir_version(int64_t ir_version);
  static LoadError missing_model_opset_import(int64_t ir_version);
  static LoadError subgraph_input_shadows_initializer(std::string tensor);
  static LoadError graph_output_missing_producer(std::string tensor);
  static LoadError external_data_not_found(std::string path);
  static LoadError external_data_path(std::string path, std::string reason);
  static LoadError mmap(std::string message);
  static LoadError ep_context(std::string message);
  static LoadError ep_context_path(std::string path, std::string reason);
  static LoadError graph_build(std::string message);
  static LoadError recursive_function(std::string function, std::string chain);
  static LoadError function_arity_mismatch(std::string function, std::string node, std::string kind, uint64_t formal,
                                           uint64_t actual);
  static LoadError missing_required_function_attribute(std::string function, std::string node, std::string attribute);
  static LoadError unsupported_data_type(int32_t raw, std::string context);
  static LoadError shape_inference(onnx_shape::ShapeInferenceError error);
  static LoadError ir(onnx_ir::IrError error);

  Kind kind() const { return kind_; }
  // The display text of the kind.
  std::string to_string() const;
  // The variant name and its named fields.
  std::string debug() const;

  // The underlying error: the I/O error of `Io`, the inference error of
  // `ShapeInference`; none for every other kind.
  struct Source {
    std::optional<std::error_code> io;
    std::optional<onnx_shape::ShapeInferenceError> shape_inference;
  };
  std::optional<Source> source() const;

  // Fields, by the name the kinds give them; empty when the kind has none.
  // Text fields in the order the kind declares them (message, path, tensor,
  // op_type, ...), and the kind's number (version, ir_version, raw type, or
  // the formal count of an arity mismatch).
  const std::string& field(size_t i) const { return f_[i]; }
  int64_t number() const { return n_; }

 private:
  static LoadError make(Kind kind, std::initializer_list<std::string> fields, int64_t number = 0);

  Kind kind_ = Kind::GraphBuild;
  std::string f_[5];
  int64_t n_ = 0;
  uint64_t m_ = 0;
  std::error_code io_;
  std::optional<onnx_shape::ShapeInferenceError> shape_;
  std::optional<onnx_ir::IrError> ir_;
};

}  // namespace onnx_loader
