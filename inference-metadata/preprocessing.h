// The `preprocessing` section: a typed image preprocessing program (transform
// steps in order, and the tensors it hands to the model). Reading checks
// shapes only; the program's compiler checks what each step needs. Plain
// values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lib/json/schema.h"

namespace sabrel::metadata {

// A target size: one number, or a width and a height. Written untagged.
struct ImageSizeSpec {
  struct Dimensions {
    uint32_t width;
    uint32_t height;
    friend bool operator==(const Dimensions&, const Dimensions&) = default;
  };
  std::variant<uint32_t, Dimensions> value;  // Single or Dimensions

  friend bool operator==(const ImageSizeSpec&, const ImageSizeSpec&) = default;
};

struct ImageTransform {
  std::string op;
  std::optional<std::vector<std::string>> inputs;
  std::optional<std::vector<std::string>> outputs;
  std::optional<ImageSizeSpec> size;
  std::optional<std::string> mode;
  std::optional<std::string> interpolation;
  std::optional<uint64_t> min_pixels;
  std::optional<uint64_t> max_pixels;
  std::optional<uint64_t> size_multiple;
  std::optional<uint64_t> max_patches;
  std::optional<uint64_t> pooling_kernel_size;
  std::optional<double> scale;
  std::optional<std::vector<float>> mean;
  std::optional<std::vector<float>> std_;  // key "std"
  std::optional<uint64_t> tile_size;
  std::optional<uint64_t> max_tiles;
  std::optional<bool> include_thumbnail;
  std::optional<std::string> thumbnail_order;
  std::optional<std::string> thumbnail_interpolation;
  std::optional<double> canvas_pad_value;
  std::optional<uint64_t> mask_patch_size;
  std::optional<uint64_t> patch_size;
  std::optional<uint64_t> temporal_patch_size;
  std::optional<uint64_t> merge_size;
  std::optional<std::string> channel_order;
  std::optional<std::string> coordinate_order;
  std::optional<bool> flatten;
  std::optional<double> pad_value;
  std::optional<uint64_t> target_length;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const ImageTransform&, const ImageTransform&) = default;
};

struct ImageOutputBinding {
  std::optional<std::string> source;
  std::string name;
  std::string content;
  std::string dtype;
  std::optional<double> pad_value;
  std::optional<bool> optional;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const ImageOutputBinding&, const ImageOutputBinding&) = default;
};

struct ImagePreprocessingProgram {
  std::vector<ImageTransform> transforms;
  std::vector<ImageOutputBinding> outputs;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const ImagePreprocessingProgram&, const ImagePreprocessingProgram&) = default;
};

struct PreprocessingSpec {
  std::optional<ImagePreprocessingProgram> image;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const PreprocessingSpec&, const PreprocessingSpec&) = default;
};

}  // namespace sabrel::metadata
