// The working geometry of one image under a compiled program: its resize
// target (fixed or computed from the source), its tile grid with an optional
// thumbnail, and for dynamic_hd the validity masks of the tiles.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/media/raster.h"
#include "sabrel-preprocess/image.h"

namespace sabrel::preprocess {

// Brings an RGB image to exactly width x height: Stretch (and the dynamic
// modes) resample straight; Crop fills and cuts the centre; Pad fits inside a
// black canvas.
base::Result<media::RgbImage> resize_with_mode(const media::RgbImage& image, Interpolation interpolation,
                                               ResizeMode mode, uint32_t width, uint32_t height);

namespace detail {

struct Geometry {
  std::vector<media::RgbImage> tiles;
  std::optional<std::vector<std::vector<uint8_t>>> masks;
  uint32_t transformed_width = 0, transformed_height = 0;
  uint32_t columns = 1, rows = 1;
};

base::Result<Geometry> image_geometry(const ImagePreprocessor& p, const media::RgbImage& image);

// (width, height) targets of the dynamic resize modes for a source of w x h.
base::Result<std::pair<uint32_t, uint32_t>> pixel_area_target(const PixelAreaSettings& s, uint32_t w, uint32_t h);
base::Result<std::pair<uint32_t, uint32_t>> patch_budget_target(const PatchBudgetSettings& s, uint32_t w, uint32_t h);
// The (columns, rows) grid chosen by dynamic_anyres and dynamic_hd.
base::Result<std::pair<uint32_t, uint32_t>> anyres_grid(const ImagePreprocessor& p, uint32_t w, uint32_t h);
base::Result<std::pair<uint32_t, uint32_t>> dynamic_hd_grid(uint64_t tile_size, uint64_t max_tiles, uint32_t w,
                                                            uint32_t h);

}  // namespace detail
}  // namespace sabrel::preprocess
