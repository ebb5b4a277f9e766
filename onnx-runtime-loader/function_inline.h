// Expansion of model-local functions into plain graphs.
//
// Every call of a model-local function (in the main graph, in subgraph
// attributes at any depth and inside other function bodies) is replaced by a
// copy of the body under fresh value names "__fn{call}_{name}", with the
// function's attribute references bound from the call or the function's
// defaults. The result declares no functions and imports every opset the
// bodies need. A model without functions is passed through uncopied.
// Recursion, calls with too many inputs or outputs and missing required
// attributes are load errors, and so is an expansion that grows past
// `kMaxInlinedNodes` nodes or calls, or past `kMaxInlinedBytes` (or four
// times the model's own size) bytes of nodes, or nests calls deeper than
// `kMaxFunctionDepth`. A pure function of the model.
#pragma once

#include <cstddef>
#include <cstdint>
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

// The most nodes that function expansions may produce in one model. Calls
// nest, so a file of a few kilobytes can describe billions of nodes; real
// models expand to well under a hundred thousand.
inline constexpr uint64_t kMaxInlinedNodes = 1'000'000;

// The most bytes of nodes that function expansions may produce in a model
// smaller than a quarter of it: a node can carry a large constant, and each
// expansion copies it.
inline constexpr uint64_t kMaxInlinedBytes = uint64_t{256} << 20;

// The deepest that calls of model-local functions may nest. Each level is a
// frame of the inliner's recursion; real models nest a handful.
inline constexpr size_t kMaxFunctionDepth = 256;

// `max_nodes` and `max_bytes` are lowered only by tests; the calls expanded
// are bounded by `kMaxInlinedNodes` as well.
std::expected<InlinedModel, LoadError> inline_model_functions(const onnx::ModelProto& model,
                                                              uint64_t max_nodes = kMaxInlinedNodes,
                                                              uint64_t max_bytes = kMaxInlinedBytes);

}  // namespace onnx_loader
