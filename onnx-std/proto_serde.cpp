/*
 * Turns the protobuf text form of a model into its binary bytes, reporting any parse failure as a
 * TextProto error.
 */
#include "onnx-std/proto_serde.h"

#include "onnx-runtime-loader/schema.h"

namespace onnx_std {

std::expected<std::vector<uint8_t>, OnnxStdError> text_proto_to_binary(std::string_view text) {
  auto bytes = onnx_loader::schema::text_to_binary(text);
  if (!bytes) return std::unexpected(OnnxStdError::text_proto(std::move(bytes.error())));
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

}  // namespace onnx_std
