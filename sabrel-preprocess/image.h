// Compiled image preprocessing programs.
//
// A model package describes how a raw image becomes the tensors of its vision
// component with a declarative program (`preprocessing.image`: transform steps
// and output bindings). `ImagePreprocessor::create` compiles such a program
// once per loaded model: it checks every step and its order, resolves the
// resize target, tiling scheme, per-channel value operations, patchify and pad
// settings and the output descriptions, and rejects what it cannot execute
// with a message naming the offending field. A program that names its values
// (transform `inputs`/`outputs`, output `source`) has its dataflow type-checked
// first and keeps one chain of value operations per named value.
//
// `prepare_batch` runs the compiled program over the decoded images of one
// request and packs the declared output tensors (see image_packed.h).
//
// A compiled program is immutable: any number of threads may run it at once.
// Errors are `base::Error` values carrying one message (the first failure).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "inference-metadata/preprocessing.h"
#include "lib/base/error.h"
#include "lib/media/raster.h"

namespace sabrel::preprocess {

enum class ResizeMode { Crop, Stretch, Pad, PixelArea, AspectRatioPatchBudget };
enum class Interpolation { Bicubic, Bilinear, Lanczos3 };
enum class TileMode { None, FixedGrid, DynamicAnyres, DynamicHd };
enum class ThumbnailOrder { None, Prepend, Append };
enum class ChannelOrder { ChannelsFirst, ChannelsLast };
enum class CoordinateOrder { Yx, Xy };

// "None", "Prepend", "Append".
std::string_view thumbnail_order_name(ThumbnailOrder o);

enum class ImageOutputDtype { Fp32, Fp16, Bf16, Int64, Int32, Int8, Uint8, Bool };
// "Fp32", "Fp16", ...
std::string_view image_output_dtype_name(ImageOutputDtype d);
base::Result<ImageOutputDtype> parse_image_output_dtype(std::string_view text);

// One per-channel value operation applied to each byte value v of channel c.
struct PixelOp {
  enum class Kind { Divide, Rescale, Normalize };
  Kind kind = Kind::Rescale;
  float factor = 1.0f;                // Divide: divisor; Rescale: multiplier
  std::array<float, 3> mean{};        // Normalize
  std::array<float, 3> std_dev{};     // Normalize
  friend bool operator==(const PixelOp&, const PixelOp&) = default;
};

struct CompiledImageOutput {
  std::string name;
  std::string content;
  ImageOutputDtype dtype = ImageOutputDtype::Fp32;
  std::optional<double> pad_value;
  bool optional = false;
  std::optional<std::string> source;  // named programs
};

struct PixelAreaSettings {
  uint64_t min_pixels = 0;
  uint64_t max_pixels = 0;
  uint64_t size_multiple = 0;
};

struct PatchBudgetSettings {
  uint64_t patch_size = 0;
  uint64_t max_patches = 0;
  uint64_t pooling_kernel_size = 0;
};

struct PatchifySettings {
  uint64_t patch_size = 0;
  uint64_t temporal_patch_size = 1;
  uint64_t merge_size = 1;
  ChannelOrder channel_order = ChannelOrder::ChannelsFirst;
  CoordinateOrder coordinate_order = CoordinateOrder::Yx;
};

struct PadSettings {
  double pad_value = 0.0;
  uint64_t target_length = 0;
};

struct PreparedImageBatch;  // image_packed.h

class ImagePreprocessor {
 public:
  // Compiles `program` for a vision input of the given declared shape (-1 for
  // a dynamic dimension).
  static base::Result<ImagePreprocessor> create(std::span<const int64_t> vision_input_shape,
                                                const metadata::ImagePreprocessingProgram& program);

  // Runs the program over 1 to 1024 decoded images, in batch order.
  base::Result<PreparedImageBatch> prepare_batch(std::span<const media::Image> images) const;

  // One run over the images with the given value operations, producing the
  // given outputs.
  base::Result<PreparedImageBatch> prepare_image(std::span<const media::Image> images,
                                                 std::span<const PixelOp> pixel_ops,
                                                 std::span<const CompiledImageOutput> outputs) const;

  // The compiled settings, read-only.
  std::vector<int64_t> vision_input_shape;  // rank 4: height and width replaced by the target
  bool channels_last = false;
  bool named_dataflow = false;
  std::map<std::string, std::vector<PixelOp>, std::less<>> value_chains;
  uint32_t target_width = 0;
  uint32_t target_height = 0;
  ResizeMode resize_mode = ResizeMode::Stretch;
  Interpolation interpolation = Interpolation::Bicubic;
  std::optional<PixelAreaSettings> pixel_area;
  std::optional<PatchBudgetSettings> patch_budget;
  TileMode tile_mode = TileMode::None;
  std::vector<std::pair<uint32_t, uint32_t>> candidate_grids;  // (columns, rows)
  uint64_t max_tiles = 1;
  uint32_t tile_size = 0;
  bool include_thumbnail = false;
  ThumbnailOrder thumbnail_order = ThumbnailOrder::None;
  uint64_t mask_patch_size = 0;
  uint8_t canvas_pad_value = 0;
  Interpolation thumbnail_interpolation = Interpolation::Bicubic;
  std::vector<PixelOp> pixel_ops;
  std::optional<PatchifySettings> patchify;
  std::optional<PadSettings> pad;
  std::vector<CompiledImageOutput> outputs;

 private:
  ImagePreprocessor() = default;
};

// Safety limits of image work.
inline constexpr uint64_t kMaxImagePixels = 16777216;
inline constexpr uint64_t kMaxImageElements = 67108864;
inline constexpr size_t kMaxImagesPerBatch = 1024;
inline constexpr size_t kMaxImageTransforms = 64;
inline constexpr size_t kMaxImageOutputs = 64;
inline constexpr uint64_t kMaxTilesSetting = 4096;
inline constexpr uint64_t kMaxTilesPerImage = 4097;

// Checks a target size: "{label} dimensions must be greater than zero, got
// {w}x{h}" and the pixel safety limit.
base::Result<void> check_image_dimensions(std::string_view label, uint64_t width, uint64_t height);

// Checks source image `index` of a batch, decoded or as its header states it:
// a zero side and the pixel safety limit.
base::Result<void> check_source_image(size_t index, uint64_t width, uint64_t height);

namespace detail {
// The dataflow check of a named program; returns each value's chain.
base::Result<std::map<std::string, std::vector<PixelOp>, std::less<>>> check_named_dataflow(
    std::span<const metadata::ImageTransform> transforms, std::span<const metadata::ImageOutputBinding> outputs);
// The value operation of a rescale or normalize step. Without `check_values`
// only presence and list lengths are checked.
base::Result<PixelOp> rescale_op(const metadata::ImageTransform& t, bool check_values);
base::Result<PixelOp> normalize_op(const metadata::ImageTransform& t, bool check_values);
}  // namespace detail

}  // namespace sabrel::preprocess
