// Finding control-flow operators (If, Loop, Scan) in a decoder model without
// building the model.
//
// CUDA graph capture in ONNX Runtime may fail or run much slower on graphs
// with control flow, so before a decoder is opened with capture explicitly
// on, the engine looks at the node list of its main graph (the guard of
// control_flow_guard.h). The scanner reads the protobuf wire format directly: ModelProto field 7 (graph), GraphProto
// field 1 (node), NodeProto fields 4 (op_type) and 7 (domain); everything
// else (initializers with their weights, attributes, nested graphs, local
// functions) is stepped over by its length, so a model of gigabytes costs one
// pass and no copy. Decode errors carry the protobuf runtime's texts and the
// fields they passed through. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sabrel::engine {

struct ScanNode {
  std::string op_type;
  std::string domain;
  friend bool operator==(const ScanNode&, const ScanNode&) = default;
};

class ProtoDecodeError {
 public:
  explicit ProtoDecodeError(std::string description) : description_(std::move(description)) {}
  // Records a known field the error passed through (innermost first).
  void push(std::string_view message, std::string_view field);
  const std::string& description() const { return description_; }
  // "failed to decode Protobuf message: ScanNodeProto.op_type: ...: {description}"
  std::string to_string() const;

 private:
  std::string description_;
  std::vector<std::pair<std::string_view, std::string_view>> stack_;
};

// The nodes of the main graph in file order; none when the model has no
// graph field at all.
std::expected<std::optional<std::vector<ScanNode>>, ProtoDecodeError> scan_control_flow_nodes(
    std::span<const std::byte> model_bytes);

// An If, Loop or Scan node of the default ONNX domain ("" or "ai.onnx").
bool is_control_flow_node(const ScanNode& node);

}  // namespace sabrel::engine
