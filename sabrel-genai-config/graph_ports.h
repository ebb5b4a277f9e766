// The inputs and outputs of component graphs as the compatibility synthesis
// sees them: a name, an element type name and dimensions (a size, or none for
// a symbolic dimension). The synthesis never guesses a tensor name; it works
// from these ports.
//
// Ports are built from an ONNX Runtime session's input and output lists, in
// the session's order, or from the values of a graph the ONNX loader built.
// Plain values that own their texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sabrel-ort/binding/session.h"

namespace onnx_ir {
struct Value;
}  // namespace onnx_ir

namespace sabrel::genai {

struct GraphPort {
  std::string name;
  std::string dtype;                          // "float16", "int64", ...
  std::vector<std::optional<uint64_t>> dims;  // none: symbolic

  // A session input or output: negative (symbolic) dimensions become none.
  static GraphPort from_io_tensor_info(const ort::IoTensorInfo& info);
  // A graph value of the loader's representation: known extents become
  // sizes, symbols none. An unnamed value is InvalidArgument "{label} ONNX
  // graph has an unnamed {kind}; compatibility loading requires explicit
  // graph-port names" (`kind` is "input" or "output").
  static ort::OrtResult<GraphPort> from_value_info(const onnx_ir::Value& value, std::string_view label,
                                                   std::string_view kind);
  friend bool operator==(const GraphPort&, const GraphPort&) = default;
};

struct ComponentGraphPorts {
  std::vector<GraphPort> inputs;   // in the graph's input order
  std::vector<GraphPort> outputs;  // in the graph's output order

  static ComponentGraphPorts from_session(const ort::OnnxSession& session);
  friend bool operator==(const ComponentGraphPorts&, const ComponentGraphPorts&) = default;
};

struct MultimodalGraphPorts {
  ComponentGraphPorts vision;
  ComponentGraphPorts embedding;
  ComponentGraphPorts decoder;
  friend bool operator==(const MultimodalGraphPorts&, const MultimodalGraphPorts&) = default;
};

// The name of an ONNX TensorProto element type number (0 "undefined", 1
// "float32", ... 26 "int2"); none for a number outside the ONNX range.
std::optional<std::string_view> onnx_dtype_name(int32_t onnx_type);

// The KV element type the decoder's inputs declare: that of the first input
// whose name, ASCII-lowercased, holds "past" and also "key" or "value", when
// it is "float32", "float16" or "bfloat16"; none otherwise.
std::optional<std::string> decoder_kv_dtype(const ComponentGraphPorts& decoder);

}  // namespace sabrel::genai
