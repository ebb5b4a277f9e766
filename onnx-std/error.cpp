/*
 * Builds OnnxStdError values, each factory setting the kind and only the payload that kind uses,
 * and renders them as display text. A read or write failure keeps the path in message_ and the OS
 * error in io_, a text parse keeps its line, and a load keeps the loader's own error, whose text
 * is used unchanged.
 */
#include "onnx-std/error.h"

#include <fmt/format.h>

#include "lib/base/error.h"

namespace onnx_std {

OnnxStdError OnnxStdError::read_model_file(std::string path, std::error_code source) {
  OnnxStdError e(Kind::ReadModelFile, std::move(path));
  e.io_ = source;
  return e;
}

OnnxStdError OnnxStdError::write_model_file(std::string path, std::error_code source) {
  OnnxStdError e(Kind::WriteModelFile, std::move(path));
  e.io_ = source;
  return e;
}

OnnxStdError OnnxStdError::load(onnx_loader::LoadError error) {
  OnnxStdError e(Kind::Load, {});
  e.load_ = std::move(error);
  return e;
}

OnnxStdError OnnxStdError::text_parse(uint64_t line, std::string message) {
  OnnxStdError e(Kind::TextParse, std::move(message));
  e.line_ = line;
  return e;
}

OnnxStdError OnnxStdError::json(std::string message) { return OnnxStdError(Kind::Json, std::move(message)); }

std::string OnnxStdError::to_string() const {
  switch (kind_) {
    case Kind::ReadModelFile: return fmt::format("failed to read model file {}: {}", message_, base::os_error_text(io_));
    case Kind::WriteModelFile: return fmt::format("failed to write model file {}: {}", message_, base::os_error_text(io_));
    case Kind::Load: return load_ ? load_->to_string() : std::string();
    case Kind::TextParse: return fmt::format("text parse error at line {}: {}", line_, message_);
    case Kind::Json: return "ONNX JSON error: " + message_;
    case Kind::TextProto: return "ONNX TextProto error: " + message_;
  }
  // Reached only for a value outside the enumerators, since every case above returns.
  return message_;
}

}  // namespace onnx_std
