#include "onnx-std/error.h"

namespace onnx_std {

std::string OnnxStdError::to_string() const {
  switch (kind_) {
    case Kind::TextProto: return "ONNX TextProto error: " + message_;
  }
  return message_;
}

}  // namespace onnx_std
