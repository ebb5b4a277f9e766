// Registration functions of the operator families, in the order the default
// registry calls them.
#pragma once

#include "onnx-runtime-shape-inference/registry.h"

namespace onnx_shape {

void register_contributed_handlers(ShapeInferenceRegistry& r);
void register_elementwise_handlers(ShapeInferenceRegistry& r);
void register_linalg_handlers(ShapeInferenceRegistry& r);
void register_norm_handlers(ShapeInferenceRegistry& r);
void register_movement_handlers(ShapeInferenceRegistry& r);
// Shape, Size, Constant, ConstantOfShape, Cast, CastLike, Identity and the
// quantization operators.
void register_data_handlers(ShapeInferenceRegistry& r);
// Conv, pooling and Pad.
void register_pooling_handlers(ShapeInferenceRegistry& r);
void register_selection_handlers(ShapeInferenceRegistry& r);
// Tile, Range and CumSum.
void register_data_tail_handlers(ShapeInferenceRegistry& r);

// Within the movement family, defined in resize_blocks.cpp: Expand and Resize
// (registered after Unsqueeze), and Trilu, DepthToSpace and SpaceToDepth
// (registered last).
void register_resize_expand_handlers(ShapeInferenceRegistry& r);
void register_block_handlers(ShapeInferenceRegistry& r);

// Fails with InvalidRank when input `index` is present, known and not 1-D.
HandlerResult require_1d_input(InferenceContext& ctx, size_t index, const char* op);

// Output 0 takes input 0's fact unchanged; shared by several families.
HandlerResult infer_same_shape(InferenceContext& ctx);

}  // namespace onnx_shape
