// The ONNX schema for the text format: a descriptor pool built once per
// process from the embedded descriptor set, read-only afterwards and safe to
// use from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace onnx_loader::schema {

// The prototype of a dynamic `onnx.ModelProto`.
const google::protobuf::Message& model_prototype();

// The binary encoding of `text` parsed as the text format of onnx.ModelProto,
// or the parser's message ("line:column: what").
std::expected<std::string, std::string> text_to_binary(std::string_view text);

}  // namespace onnx_loader::schema
