/*
 * Turns ONNX Runtime session port lists and ONNX loader graph values into GraphPort values.
 * Element type numbers are mapped to names through one fixed table, and negative or unknown
 * dimensions become none. The session path runs from_session, then ports_of, then
 * from_io_tensor_info for each port, keeping the session's order. decoder_kv_dtype then reads the
 * built decoder ports to choose the KV element type.
 */
#include "sabrel-genai-config/graph_ports.h"

#include <fmt/format.h>

#include <array>

#include "onnx-runtime-ir/graph.h"
#include "sabrel-ort/decode/kv.h"

namespace sabrel::genai {

namespace {

// Indexed by ONNX element type number; onnx_dtype_name checks the bounds before any lookup.
constexpr std::array<std::string_view, 27> kDtypeNames = {
    "undefined", "float32",    "uint8",     "int8",          "uint16",          "int16",
    "int32",     "int64",      "string",    "bool",          "float16",         "float64",
    "uint32",    "uint64",     "complex64", "complex128",    "bfloat16",        "float8_e4m3fn",
    "float8_e4m3fnuz", "float8_e5m2", "float8_e5m2fnuz", "uint4", "int4", "float4_e2m1",
    "float8_e8m0", "uint2",    "int2",
};

std::vector<GraphPort> ports_of(const std::vector<ort::IoTensorInfo>& infos) {
  std::vector<GraphPort> ports;
  ports.reserve(infos.size());
  for (const auto& info : infos) ports.push_back(GraphPort::from_io_tensor_info(info));
  return ports;
}

}  // namespace

std::optional<std::string_view> onnx_dtype_name(int32_t onnx_type) {
  // Both negative numbers and numbers of 27 or more fall outside the table and give none.
  if (onnx_type < 0 || onnx_type >= static_cast<int32_t>(kDtypeNames.size())) return std::nullopt;
  return kDtypeNames[static_cast<size_t>(onnx_type)];
}

GraphPort GraphPort::from_io_tensor_info(const ort::IoTensorInfo& info) {
  GraphPort port;
  port.name = info.name;
  // Every element type the binding knows has an ONNX number in range.
  port.dtype = std::string(onnx_dtype_name(ort::onnx_number(info.element_type)).value_or("undefined"));
  port.dims.reserve(info.dims.size());
  for (int64_t d : info.dims) {
    // For example, a dimension of -1 becomes none and 128 stays 128.
    port.dims.push_back(d < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(d)));
  }
  return port;
}

ort::OrtResult<GraphPort> GraphPort::from_value_info(const onnx_ir::Value& value, std::string_view label,
                                                     std::string_view kind) {
  if (!value.name) {
    return ort::invalid_argument(fmt::format(
        "{} ONNX graph has an unnamed {}; compatibility loading requires explicit graph-port names", label, kind));
  }
  GraphPort port;
  port.name = *value.name;
  // A type code outside the table falls back to "undefined" rather than failing the port.
  port.dtype = std::string(onnx_dtype_name(onnx_ir::dtype_code(value.dtype)).value_or("undefined"));
  port.dims.reserve(value.shape.size());
  for (const onnx_ir::Dim& d : value.shape) {
    // A dimension becomes a size only when it is known and non-negative; a symbolic or negative
    // extent becomes none.
    port.dims.push_back(d.is_known() && d.extent >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(d.extent))
                                                      : std::nullopt);
  }
  return port;
}

ComponentGraphPorts ComponentGraphPorts::from_session(const ort::OnnxSession& session) {
  return ComponentGraphPorts{ports_of(session.inputs()), ports_of(session.outputs())};
}

std::optional<std::string> decoder_kv_dtype(const ComponentGraphPorts& decoder) {
  for (const auto& port : decoder.inputs) {
    // Matching is by substring after lowercasing, so "past_key_values.0.key" and "PAST_VALUE_3"
    // both qualify.
    const std::string name = ort::ascii_lower(port.name);
    if (name.find("past") == std::string::npos) continue;
    if (name.find("key") == std::string::npos && name.find("value") == std::string::npos) continue;
    if (port.dtype == "float32" || port.dtype == "float16" || port.dtype == "bfloat16") return port.dtype;
    // The first matching input decides the result. If its dtype is, say, "int8", the result is
    // none even when later past inputs are float16.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace sabrel::genai
