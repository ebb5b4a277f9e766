// Packing of preprocessed images into the tensors a model package declares.
//
// `pack_image_outputs` takes every image of a batch as fp32 tiles (planar RGB)
// and builds one `ImageOutputTensor` per declared output, in declaration
// order: pixels (rank-4 tiles, concatenated patches, or padded patches), patch
// coordinates, grid dimensions, original and transformed sizes and validity
// masks, each converted to its declared element type. It also gives one
// `ImageExpansionSummary` per image, which sizes the image's placeholder token
// run. Every tensor and named buffer is bounded by 67,108,864 elements and
// reserved at its final size before it is filled; a failed reservation is an
// error ("failed to allocate ...").
//
// Plain functions over values: no state, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/base/error.h"
#include "sabrel-preprocess/image.h"

namespace sabrel::preprocess {

// One image after the program's geometry and value operations.
struct PreparedImage {
  std::vector<std::vector<float>> tiles;                  // each 3 * W * H values, planar RGB
  std::optional<std::vector<std::vector<uint8_t>>> masks;  // one per tile (dynamic_hd)
  uint32_t original_width = 0, original_height = 0;
  uint32_t transformed_width = 0, transformed_height = 0;
  uint32_t grid_columns = 1, grid_rows = 1;
  uint64_t tile_width = 0, tile_height = 0;
};

using ImageTensorData = std::variant<std::vector<float>, std::vector<uint16_t>, std::vector<int64_t>,
                                     std::vector<int32_t>, std::vector<int8_t>, std::vector<uint8_t>>;

struct ImageOutputTensor {
  std::string name;
  std::string content;
  // Float32 for Fp32; 16-bit patterns for Fp16 and Bf16; int64, int32, int8;
  // bytes for Uint8 and Bool (0 or 1).
  ImageTensorData data;
  std::vector<int64_t> shape;
  ImageOutputDtype dtype = ImageOutputDtype::Fp32;

  size_t element_count() const;
};

struct ImageExpansionSummary {
  size_t index = 0;
  uint32_t original_width = 0, original_height = 0;
  uint32_t grid_columns = 0, grid_rows = 0;
  size_t tile_count = 0;
  size_t expansion_count = 0;
  size_t tensor_offset = 0;
  size_t tensor_length = 0;
  friend bool operator==(const ImageExpansionSummary&, const ImageExpansionSummary&) = default;
};

struct PreparedImageBatch {
  std::vector<ImageOutputTensor> tensors;  // declaration order
  std::vector<ImageExpansionSummary> summaries;
  std::vector<size_t> tile_counts;
  std::vector<std::pair<uint32_t, uint32_t>> tile_grids;  // (columns, rows)
  size_t total_tiles = 0;
  ThumbnailOrder thumbnail_order = ThumbnailOrder::None;

  // The tensor whose binding name equals `name` byte for byte.
  const ImageOutputTensor* output(std::string_view name) const;
};

// What the packer reads of a compiled program.
struct PackSettings {
  std::span<const CompiledImageOutput> outputs;
  std::optional<PatchifySettings> patchify;
  std::optional<PadSettings> pad;
  bool channels_last = false;
  std::span<const int64_t> pixel_shape;  // the model's declared pixel input
  ThumbnailOrder thumbnail_order = ThumbnailOrder::None;
};

base::Result<PreparedImageBatch> pack_image_outputs(std::span<const PreparedImage> images, const PackSettings& settings);

// fp32 to bfloat16 by adding 0x7FFF plus the lowest kept bit (no NaN case).
uint16_t pixel_f32_to_bf16(float v);

namespace detail {

// One image after patchify.
struct PatchedImage {
  std::vector<float> features;       // patch_count * F
  std::vector<int64_t> coordinates;  // two per patch, in the configured order
  size_t patch_count = 0;
  size_t tile_count = 0;
  size_t grid_rows = 0, grid_columns = 0;
};

// Everything the per-role builders read.
struct PackState {
  std::span<const PreparedImage> images;
  const PackSettings* settings = nullptr;
  std::vector<PatchedImage> patched;  // empty without patchify
  size_t feature_size = 0;             // F
  size_t total_tiles = 0;
  size_t total_patches = 0;
  size_t padded_length = 0;  // L
  bool padded = false;
};

std::string safety_message(std::string_view label, uint64_t count);
base::Result<uint64_t> checked_mul(uint64_t a, uint64_t b, std::string_view label);
base::Result<void> check_elements(uint64_t count, std::string_view label);
std::string allocation_message(std::string_view label, uint64_t count);
// Resizes `v` to n elements, reporting failure as "failed to allocate {label} with {n} elements".
template <class T>
base::Result<void> allocate(std::vector<T>& v, size_t n, std::string_view label, T fill = T{}) {
  try {
    v.assign(n, fill);
  } catch (const std::exception& e) {
    return std::unexpected(base::Error(e.what()).context(allocation_message(label, n)));
  }
  return {};
}

// Element count of a metadata output (not pixels) as its builder will make
// it; 0 for an optional output that will be skipped.
base::Result<uint64_t> metadata_output_count(const PackState& s, const CompiledImageOutput& out);
// Builds a metadata output, or nothing for a skipped optional one.
base::Result<std::optional<ImageOutputTensor>> pack_metadata_output(const PackState& s, const CompiledImageOutput& out);
base::Result<ImageTensorData> convert_integer_values(std::span<const int64_t> values, ImageOutputDtype dtype,
                                                     std::string_view name);

}  // namespace detail

}  // namespace sabrel::preprocess
