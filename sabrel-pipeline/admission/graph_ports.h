// What package admission knows of one component's ONNX graph: the names,
// element types and dimensions of its inputs and outputs, and which inputs
// carry an initializer of the same name (a built-in default).
//
// `inspect_component_graph` opens a component's model once (text form for a
// ".textproto" file name in any letter case, binary otherwise) and reduces it
// to these facts. Inputs are described as the file declares them; outputs as
// the loaded graph (with its shape inference) holds them. Only fixed sizes
// are ever compared: a dynamic dimension matches anything.
//
// Element types are read and printed through one vocabulary: each `DType`
// code has one canonical name ("float32", "bfloat16", ...) and a few aliases.
//
// Every failure is an `OrtError` InvalidArgument carrying the complete
// message. Plain functions; nothing is cached; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "onnx-runtime-ir/dtype.h"
#include "onnx-std/model.h"
#include "sabrel-ort/binding/error.h"

namespace sabrel::pipeline {

struct PortDim {
  enum class Kind : uint8_t { Fixed, Dynamic };
  Kind kind = Kind::Dynamic;
  int64_t size = 0;  // Fixed only

  static PortDim fixed(int64_t size) { return PortDim{Kind::Fixed, size}; }
  static PortDim dynamic() { return PortDim{}; }
  bool is_fixed() const { return kind == Kind::Fixed; }
  friend bool operator==(const PortDim&, const PortDim&) = default;
};

struct PortSignature {
  std::vector<PortDim> dims;  // one per dimension: the rank is its length
  onnx_ir::DType dtype = onnx_ir::DType::Undefined;
  friend bool operator==(const PortSignature&, const PortSignature&) = default;
};

struct ComponentGraphPorts {
  std::map<std::string, PortSignature, std::less<>> inputs;
  std::map<std::string, PortSignature, std::less<>> outputs;
  std::set<std::string, std::less<>> initialized_inputs;
};

// The ports of the component's model file at `model_path`.
ort::OrtResult<ComponentGraphPorts> inspect_component_graph(std::string_view component,
                                                            const std::filesystem::path& model_path);

// The same for a model already read from `model_path`: its retained record
// gives the inputs, its graph the outputs. The loader refuses some of what is
// checked here (element types outside 1..26, a record without a graph)
// before a model reaches this step; the checks stay for models built by
// other means.
ort::OrtResult<ComponentGraphPorts> inspect_loaded_model(std::string_view component,
                                                         const std::filesystem::path& model_path,
                                                         const onnx_std::Model& model);

// The type a metadata text names, after trimming white space and folding
// ASCII case: a canonical name or an alias ("fp16", "f32", "bf16", ...).
// "undefined", an empty text and every other text name none.
std::optional<onnx_ir::DType> parse_dtype_name(std::string_view text);

// The canonical name: "undefined", "float32", "uint8", ...
std::string_view dtype_name(onnx_ir::DType dtype);

// "package admission rejected component '{c}': {reason} at model path
// '{path}'. How to fix: regenerate the package with a valid ONNX graph and
// native sidecar for component '{c}'".
ort::OrtError component_admission_error(std::string_view component, const std::filesystem::path& model_path,
                                        std::string_view reason);

}  // namespace sabrel::pipeline
