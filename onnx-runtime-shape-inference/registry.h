// Shape handlers by (domain, op_type), each valid from an opset version on.
// The default domain is the empty text; "ai.onnx" is read as it.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "onnx-runtime-shape-inference/context.h"

namespace onnx_shape {

// One registered row; the default domain is the empty text.
struct Registration {
  std::string domain;
  std::string op_type;
  int64_t since_version = 0;
  friend auto operator<=>(const Registration&, const Registration&) = default;
};

class ShapeInferenceRegistry {
 public:
  // A registry holding every built-in handler.
  ShapeInferenceRegistry();
  static ShapeInferenceRegistry empty() { return ShapeInferenceRegistry(Empty{}); }

  // Adds a handler, replacing one registered for the same key and version.
  void register_handler(std::string_view domain, std::string_view op_type, int64_t since_version,
                        ShapeHandler handler);
  // The handler with the greatest since_version not above `version`.
  ShapeHandler lookup(std::string_view domain, std::string_view op_type, int64_t version) const;
  size_t registration_count() const;
  // Every row held, ordered by domain, op_type and since_version.
  std::vector<Registration> registrations() const;

 private:
  struct Empty {};
  explicit ShapeInferenceRegistry(Empty) {}
  struct KeyHash {
    size_t operator()(const std::pair<std::string, std::string>& k) const {
      return std::hash<std::string>()(k.first) * 131 ^ std::hash<std::string>()(k.second);
    }
  };
  std::unordered_map<std::pair<std::string, std::string>, std::vector<std::pair<int64_t, ShapeHandler>>, KeyHash>
      handlers_;
};

void register_default_handlers(ShapeInferenceRegistry& registry);

}  // namespace onnx_shape
