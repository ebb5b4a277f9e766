// Expansion of model-local functions into plain graphs.
//
// Every call of a model-local function (in the main graph, in subgraph
// attributes at any depth and inside other function bodies) is replaced by a
// copy of the body under fresh value names "__fn{call}_{name}", with the
// function's attribute references bound from the call or the function's
// defaults. The result declares no functions and imports every opset the
// bodies need. A model without functions is passed through uncopied.
// Recursion, calls with too many inputs or outputs and missing required
// attributes are load errors. A pure function of the model.
#pragma once

#include <expected>
#include <functional>
#include <memory>

#include "onnx-runtime-loader/error.h"

namespace onnx {
class ModelProto;
}  // namespace onnx

namespace onnx_loader {

// The model itself when nothing needed inlining, else the inlined copy.
class InlinedModel {
 public:
  explicit InlinedModel(const onnx::ModelProto& same) : model_(&same) {}
  explicit InlinedModel(std::shared_ptr<onnx::ModelProto> owned) : owned_(std::move(owned)), model_(owned_.get()) {}
  const onnx::ModelProto& get() const { return *model_; }
  bool is_copy() const { return owned_ != nullptr; }

 private:
  std::shared_ptr<onnx::ModelProto> owned_;
  const onnx::ModelProto* model_;
};

std::expected<InlinedModel, LoadError> inline_model_functions(const onnx::ModelProto& model);

}  // namespace onnx_loader
