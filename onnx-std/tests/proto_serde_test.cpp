/*
 * Checks text_proto_to_binary three ways. It must match a fixture's binary twin byte for byte, and
 * it must turn empty input into empty output. For three malformed texts the error text must carry
 * the parser's line:column position.
 */
#include "onnx-std/proto_serde.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace onnx_std {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file reads as an empty string, which the assertion on the text below catches.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TextProtoToBinary, EncodesTheSameBytesAsTheBinaryTwin) {
  const std::string text = read_file(SABREL_FIXTURE_DIR "/text_form.onnx.textproto");
  const std::string binary = read_file(SABREL_FIXTURE_DIR "/text_form.onnx");
  ASSERT_FALSE(text.empty());
  auto bytes = text_proto_to_binary(text);
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), binary);
}

TEST(TextProtoToBinary, EmptyTextIsAnEmptyModel) {
  auto bytes = text_proto_to_binary("");
  // An empty text is a valid message with no fields set, which encodes to no bytes.
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->empty());
}

TEST(TextProtoToBinary, ParseFailuresCarryThePosition) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The second case runs out of text where a field name is expected, so nothing follows "got:".
  const Case cases[] = {
      {"ir_version: 8\nbogus: 1\n", "ONNX TextProto error: 2:6: Message type \"onnx.ModelProto\" has no field named \"bogus\"."},
      {"graph { node { op_type: \"Add\" }", "ONNX TextProto error: 1:32: Expected identifier, got: "},
      {"ir_version: \"eight\"", "ONNX TextProto error: 1:13: Expected integer, got: \"eight\""},
  };
  for (const Case& c : cases) {
    auto r = text_proto_to_binary(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), OnnxStdError::Kind::TextProto);
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

}  // namespace
}  // namespace onnx_std
