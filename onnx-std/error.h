// The error of the ONNX tooling library: one display text per kind.
#pragma once

#include <cstdint>
#include <string>

namespace onnx_std {

class OnnxStdError {
 public:
  enum class Kind : uint8_t {
    TextProto,  // the text form of a model did not parse
  };

  static OnnxStdError text_proto(std::string message) { return OnnxStdError(Kind::TextProto, std::move(message)); }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // "ONNX TextProto error: {}"
  std::string to_string() const;

  friend bool operator==(const OnnxStdError&, const OnnxStdError&) = default;

 private:
  OnnxStdError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

}  // namespace onnx_std
