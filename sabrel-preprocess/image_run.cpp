// Running a compiled image program over decoded images: geometry (resize,
// dynamic resize, tiling with thumbnails and masks), fp32 conversion through
// the value operations, then packing; and the batch entry point.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "lib/base/display.h"
#include "sabrel-preprocess/image.h"
#include "sabrel-preprocess/image_geometry.h"
#include "sabrel-preprocess/image_packed.h"

namespace sabrel::preprocess {
namespace {

constexpr uint64_t kU32Limit = uint64_t{1} << 32;

// A 256-entry table per channel gives every byte value its result through the
// operation list, exactly as applying the list to each pixel would.
std::array<std::array<float, 256>, 3> value_tables(std::span<const PixelOp> ops) {
  std::array<std::array<float, 256>, 3> lut{};
  for (size_t c = 0; c < 3; ++c) {
    for (int b = 0; b < 256; ++b) {
      float v = static_cast<float>(b);
      for (const PixelOp& op : ops) {
        switch (op.kind) {
          case PixelOp::Kind::Divide: v = v / op.factor; break;
          case PixelOp::Kind::Rescale: v = v * op.factor; break;
          case PixelOp::Kind::Normalize: v = (v - op.mean[c]) / op.std_dev[c]; break;
        }
      }
      lut[c][static_cast<size_t>(b)] = v;
    }
  }
  return lut;
}

std::string tile_limit_message(uint64_t count) {
  return fmt::format("{} requires {} elements, exceeding the safety limit of {}; reduce image dimensions",
                     "normalized image tile", count, kMaxImageElements);
}

}  // namespace

base::Result<void> check_source_image(size_t index, uint64_t width, uint64_t height) {
  if (width == 0 || height == 0) {
    return base::fail(fmt::format(
        "source image {} has degenerate dimensions {}x{}; provide an image with nonzero width and height", index,
        width, height));
  }
  const unsigned __int128 pixels = static_cast<unsigned __int128>(width) * height;
  if (pixels > kMaxImagePixels) {
    return base::fail(fmt::format(
        "source image {} dimensions {}x{} contain {} pixels, exceeding the safety limit of {}; resize the image "
        "before preprocessing",
        index, width, height, static_cast<uint64_t>(pixels > UINT64_MAX ? UINT64_MAX : pixels), kMaxImagePixels));
  }
  return {};
}

base::Result<PreparedImageBatch> ImagePreprocessor::prepare_image(std::span<const media::Image> images,
                                                                  std::span<const PixelOp> ops,
                                                                  std::span<const CompiledImageOutput> specs) const {
  std::vector<PreparedImage> prepared;
  try {
    prepared.reserve(images.size());
  } catch (const std::exception& e) {
    return std::unexpected(base::Error(e.what()).context("failed to allocate prepared image batch"));
  }
  const auto lut = value_tables(ops);
  uint64_t batch_elements = 0;
  for (size_t i = 0; i < images.size(); ++i) {
    const media::Image& image = images[i];
    if (auto checked = check_source_image(i, image.width, image.height); !checked) {
      return std::unexpected(checked.error());
    }
    auto rgb = media::to_rgb8(image);
    if (!rgb) return std::unexpected(rgb.error().context(fmt::format("failed to convert image {} to RGB", i)));
    auto geometry = detail::image_geometry(*this, *rgb);
    if (!geometry) return std::unexpected(geometry.error());
    detail::Geometry& g = *geometry;
    if (g.tiles.size() > kMaxTilesPerImage) {
      return base::fail(fmt::format("image {} produced {} tiles, exceeding the supported limit of {}; reduce max_tiles",
                                    i, g.tiles.size(), kMaxTilesPerImage));
    }
    uint64_t image_elements = 0;
    for (const media::RgbImage& tile : g.tiles) {
      uint64_t n = 0;
      if (__builtin_mul_overflow(static_cast<uint64_t>(tile.width) * tile.height, uint64_t{3}, &n)) {
        return base::fail("normalized image tile element count overflowed");
      }
      if (n > kMaxImageElements) return base::fail(tile_limit_message(n));
      if (__builtin_add_overflow(image_elements, n, &image_elements)) {
        return base::fail("prepared image element count overflowed");
      }
    }
    if (__builtin_add_overflow(batch_elements, image_elements, &batch_elements)) {
      return base::fail("prepared image batch element count overflowed");
    }
    if (batch_elements > kMaxImageElements) {
      return base::fail(fmt::format(
          "prepared image batch requires {} fp32 elements, exceeding the safety limit of {}; reduce image dimensions, "
          "tile count, or batch size",
          batch_elements, kMaxImageElements));
    }

    PreparedImage p;
    try {
      p.tiles.reserve(g.tiles.size());
    } catch (const std::exception& e) {
      return std::unexpected(base::Error(e.what()).context("failed to allocate normalized image tiles"));
    }
    for (const media::RgbImage& tile : g.tiles) {
      const size_t plane = static_cast<size_t>(tile.width) * tile.height;
      std::vector<float> values;
      try {
        values.resize(plane * 3);
      } catch (const std::exception& e) {
        return std::unexpected(base::Error(e.what()).context("failed to allocate normalized image tile"));
      }
      const uint8_t* src = tile.data.data();
      for (size_t c = 0; c < 3; ++c) {
        const float* table = lut[c].data();
        float* dst = values.data() + c * plane;
        for (size_t k = 0; k < plane; ++k) dst[k] = table[src[3 * k + c]];
      }
      p.tiles.push_back(std::move(values));
    }
    p.masks = std::move(g.masks);
    p.original_width = image.width;
    p.original_height = image.height;
    p.transformed_width = g.transformed_width;
    p.transformed_height = g.transformed_height;
    p.grid_columns = g.columns;
    p.grid_rows = g.rows;
    p.tile_width = g.tiles.empty() ? 0 : g.tiles[0].width;
    p.tile_height = g.tiles.empty() ? 0 : g.tiles[0].height;
    prepared.push_back(std::move(p));
  }
  PackSettings settings;
  settings.outputs = specs;
  settings.patchify = patchify;
  settings.pad = pad;
  settings.channels_last = channels_last;
  settings.pixel_shape = vision_input_shape;
  settings.thumbnail_order = thumbnail_order;
  return pack_image_outputs(prepared, settings);
}

base::Result<PreparedImageBatch> ImagePreprocessor::prepare_batch(std::span<const media::Image> images) const {
  if (images.empty()) return base::fail("at least one image is required");
  if (images.size() > kMaxImagesPerBatch) {
    return base::fail(fmt::format(
        "image batch contains {} images, exceeding the supported limit of {}; split the request into smaller batches",
        images.size(), kMaxImagesPerBatch));
  }
  if (!named_dataflow) return prepare_image(images, pixel_ops, outputs);

  std::optional<PreparedImageBatch> kept;
  uint64_t total = 0;
  for (const CompiledImageOutput& out : outputs) {
    static const std::vector<PixelOp> kNone;
    const std::vector<PixelOp>* chain = &kNone;
    if (out.source) {
      auto it = value_chains.find(*out.source);
      if (it != value_chains.end()) chain = &it->second;
    }
    auto run = prepare_image(images, *chain, std::span<const CompiledImageOutput>(&out, 1));
    if (!run) return std::unexpected(run.error());
    for (const ImageOutputTensor& t : run->tensors) {
      if (__builtin_add_overflow(total, static_cast<uint64_t>(t.element_count()), &total)) {
        return base::fail("total image output element count overflowed");
      }
    }
    if (total > kMaxImageElements) {
      return base::fail(fmt::format(
          "image output bundle requires {} elements across declared tensors, exceeding the safety limit of {}; reduce "
          "image dimensions, tile count, patch count, batch size, or duplicate pixel outputs",
          total, kMaxImageElements));
    }
    if (!kept) {
      kept = std::move(*run);
      continue;
    }
    if (run->summaries != kept->summaries || run->total_tiles != kept->total_tiles ||
        run->tile_counts != kept->tile_counts || run->tile_grids != kept->tile_grids ||
        run->thumbnail_order != kept->thumbnail_order) {
      return base::fail(fmt::format("image output '{}' selects a branch with incompatible image ordering or geometry",
                                    out.name));
    }
    for (ImageOutputTensor& t : run->tensors) kept->tensors.push_back(std::move(t));
  }
  return std::move(*kept);
}

}  // namespace sabrel::preprocess
