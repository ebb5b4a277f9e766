#include "onnx-runtime-shape-inference/handlers/handlers.h"

// No handlers in this family yet: its operators infer nothing and keep what
// the model declared.

namespace onnx_shape {

void register_norm_handlers(ShapeInferenceRegistry&) {}

}  // namespace onnx_shape
