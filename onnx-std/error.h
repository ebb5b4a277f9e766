// The error of the ONNX tooling library: one display text per kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "onnx-runtime-loader/error.h"

namespace onnx_std {

class OnnxStdError {
 public:
  enum class Kind : uint8_t {
    ReadModelFile,   // a model file could not be read
    WriteModelFile,  // a model file could not be written
    Load,            // the loader refused the model
    TextParse,       // a text form did not parse, at a line
    Json,            // a parsed model could not be turned into a ModelProto
    TextProto,       // the text form of a model did not parse
  };

  static OnnxStdError read_model_file(std::string path, std::error_code source);
  static OnnxStdError write_model_file(std::string path, std::error_code source);
  static OnnxStdError load(onnx_loader::LoadError error);
  static OnnxStdError text_parse(uint64_t line, std::string message);
  static OnnxStdError json(std::string message);
  static OnnxStdError text_proto(std::string message) { return OnnxStdError(Kind::TextProto, std::move(message)); }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The loader's error of `Load`.
  const std::optional<onnx_loader::LoadError>& load_error() const { return load_; }
  // "ONNX TextProto error: {}", "failed to read model file {}: {}", the
  // loader's own text, ...
  std::string to_string() const;

 private:
  OnnxStdError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;  // or the path
  std::error_code io_;
  uint64_t line_ = 0;
  std::optional<onnx_loader::LoadError> load_;
};

}  // namespace onnx_std
