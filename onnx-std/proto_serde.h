// Conversions between the text and binary forms of ONNX models.
//
// The ONNX schema is embedded in the library; the descriptor pool built from
// it on first use is process-wide, read-only afterwards, and safe to use from
// any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "onnx-std/error.h"

namespace onnx_std {

// Parses the protobuf text format of an `onnx.ModelProto` and returns its
// binary encoding. Reads no file. A text that does not parse gives
// `OnnxStdError::TextProto` with the parser's message ("line:column: what").
std::expected<std::vector<uint8_t>, OnnxStdError> text_proto_to_binary(std::string_view text);

}  // namespace onnx_std
