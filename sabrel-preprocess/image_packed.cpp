// The packer's frame: output checks, patchify, preflight, pixel outputs and
// expansion summaries. Metadata roles are in image_packed_meta.cpp.
#include "sabrel-preprocess/image_packed.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <set>

#include "lib/base/display.h"
#include "lib/base/half.h"

namespace sabrel::preprocess {
namespace detail {

// Shared message for any count over kMaxImageElements. It names the label and the count so the
// caller can see which tensor exceeded the limit.
std::string safety_message(std::string_view label, uint64_t count) {
  return fmt::format(
      "{} requires {} elements, exceeding the safety limit of {}; reduce image dimensions, tile count, patch count, or "
      "batch size",
      label, count, kMaxImageElements);
}

std::string allocation_message(std::string_view label, uint64_t count) {
  return fmt::format("failed to allocate {} with {} elements", label, count);
}

// Uses the compiler's overflow builtin, so an overflowing product becomes an error instead of
// wrapping.
base::Result<uint64_t> checked_mul(uint64_t a, uint64_t b, std::string_view label) {
  uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return base::fail(fmt::format("{} element count overflowed", label));
  return out;
}

base::Result<void> check_elements(uint64_t count, std::string_view label) {
  if (count > kMaxImageElements) return base::fail(safety_message(label, count));
  return {};
}

}  // namespace detail

using namespace detail;

namespace {

// Multiplies left to right and fails on the first overflow, then checks the final product against
// kMaxImageElements. An empty list gives 1. For example, {2, 3, 336, 336} goes 6, 2016, 677376.
base::Result<uint64_t> checked_product(std::initializer_list<uint64_t> factors, std::string_view label) {
  uint64_t out = 1;
  for (uint64_t f : factors) {
    auto r = checked_mul(out, f, label);
    if (!r) return r;
    out = *r;
  }
  if (auto r = check_elements(out, label); !r) return std::unexpected(r.error());
  return out;
}

// Splits each tile into P×P patches in merge-block order. For each M×M block of the patch grid,
// its M² patches are emitted row by row, so patches that merge later sit next to each other. Each
// patch holds 3·T·P² floats, and the same spatial patch is repeated T times. Example: a 448×448
// tile with P=14, M=2 and T=2 gives a 32×32 grid, 1024 patches and 1176 floats per patch.
base::Result<PatchedImage> patchify_image(const PreparedImage& img, const PatchifySettings& ps, size_t feature_size) {
  const uint64_t P = ps.patch_size, T = ps.temporal_patch_size, M = ps.merge_size;
  const uint64_t W = img.tile_width, H = img.tile_height;
  if (W % P != 0 || H % P != 0) {
    return base::fail(fmt::format("image dimensions {}x{} are not divisible by declared patch_size {}", W, H, P));
  }
  const uint64_t gw = W / P, gh = H / P;
  if (gw % M != 0 || gh % M != 0) {
    return base::fail(fmt::format("image patch grid {}x{} is not divisible by merge_size {}", gw, gh, M));
  }
  // n counts patches over all tiles of this image. Both it and the feature total are limit-checked
  // before anything is allocated.
  auto n = checked_product({gw, gh, img.tiles.size()}, "image patch count");
  if (!n) return std::unexpected(n.error());
  auto nf = checked_product({*n, feature_size}, "packed image pixel output");
  if (!nf) return std::unexpected(nf.error());
  // Each tile must be planar RGB, one full W×H plane per channel.
  const uint64_t expected = 3 * W * H;
  for (const auto& tile : img.tiles) {
    if (tile.size() != expected) {
      return base::fail(fmt::format("normalized image tile has {} values, expected {} for RGB {}x{}", tile.size(),
                                    expected, W, H));
    }
  }
  PatchedImage out;
  if (auto r = allocate(out.features, *nf, "packed image pixels"); !r) return std::unexpected(r.error());
  if (auto r = allocate(out.coordinates, *n * 2, "packed image coordinates"); !r) return std::unexpected(r.error());
  out.patch_count = *n;
  out.tile_count = img.tiles.size();
  out.grid_rows = gh;
  out.grid_columns = gw;

  float* f = out.features.data();
  int64_t* c = out.coordinates.data();
  const size_t plane = W * H;
  for (size_t tile = 0; tile < img.tiles.size(); ++tile) {
    const float* src = img.tiles[tile].data();
    for (uint64_t br = 0; br < gh / M; ++br) {
      for (uint64_t bc = 0; bc < gw / M; ++bc) {
        for (uint64_t r = 0; r < M; ++r) {
          for (uint64_t cc = 0; cc < M; ++cc) {
            const uint64_t R = br * M + r, C = bc * M + cc;
            const size_t y0 = R * P, x0 = C * P;
            // Channels-first writes each channel's T repeats as P rows of P floats, each row
            // copied straight out of its plane.
            if (ps.channel_order == ChannelOrder::ChannelsFirst) {
              for (size_t ch = 0; ch < 3; ++ch) {
                for (uint64_t t = 0; t < T; ++t) {
                  for (uint64_t y = 0; y < P; ++y) {
                    std::memcpy(f, src + ch * plane + (y0 + y) * W + x0, P * sizeof(float));
                    f += P;
                  }
                }
              }
            } else {
              // Otherwise the channels are interleaved per pixel, as R, G, B for each position.
              for (uint64_t t = 0; t < T; ++t) {
                for (uint64_t y = 0; y < P; ++y) {
                  for (uint64_t x = 0; x < P; ++x) {
                    const size_t at = (y0 + y) * W + x0 + x;
                    *f++ = src[at];
                    *f++ = src[plane + at];
                    *f++ = src[2 * plane + at];
                  }
                }
              }
            }
            // Rows are offset by tile·gh, so the tiles stack vertically in one coordinate space.
            // With gh=32, row 0 of tile 1 becomes row 32.
            const int64_t row = static_cast<int64_t>(tile * gh + R), col = static_cast<int64_t>(C);
            if (ps.coordinate_order == CoordinateOrder::Yx) {
              *c++ = row;
              *c++ = col;
            } else {
              *c++ = col;
              *c++ = row;
            }
          }
        }
      }
    }
  }
  return out;
}

// The layout of the pixels role for this batch: its label, shape and element count.
struct PixelLayout {
  std::string label;
  // NCHW or NHWC for whole tiles; [images, padded length, features] when padded; otherwise [total
  // patches, features].
  std::vector<int64_t> shape;
  uint64_t count = 0;
};

// The tile size is taken from the first image. pack_pixel_output refuses a batch whose tiles
// differ before it fills the tensor. Example: 2 images of 5 tiles at 336×336 give a rank-4 layout
// of [10, 3, 336, 336].
base::Result<PixelLayout> pixel_layout(const PackState& s, const CompiledImageOutput& out) {
  PixelLayout l;
  if (s.patched.empty() && !s.settings->patchify) {
    l.label = fmt::format("rank-4 pixel output '{}'", out.name);
    const uint64_t W = s.images[0].tile_width, H = s.images[0].tile_height;
    auto n = checked_product({s.total_tiles, 3, W, H}, l.label);
    if (!n) return std::unexpected(n.error());
    l.count = *n;
    const auto t = static_cast<int64_t>(s.total_tiles);
    l.shape = s.settings->channels_last
                  ? std::vector<int64_t>{t, static_cast<int64_t>(H), static_cast<int64_t>(W), 3}
                  : std::vector<int64_t>{t, 3, static_cast<int64_t>(H), static_cast<int64_t>(W)};
  } else if (s.padded) {
    l.label = fmt::format("padded pixel output '{}'", out.name);
    auto n = checked_product({s.images.size(), s.padded_length, s.feature_size}, l.label);
    if (!n) return std::unexpected(n.error());
    l.count = *n;
    l.shape = {static_cast<int64_t>(s.images.size()), static_cast<int64_t>(s.padded_length),
               static_cast<int64_t>(s.feature_size)};
  } else {
    l.label = fmt::format("concatenated pixel output '{}'", out.name);
    auto n = checked_product({s.total_patches, s.feature_size}, l.label);
    if (!n) return std::unexpected(n.error());
    l.count = *n;
    l.shape = {static_cast<int64_t>(s.total_patches), static_cast<int64_t>(s.feature_size)};
  }
  return l;
}

// Compares rank, then each axis. A declared -1 accepts any size, 0 or a value below -1 is invalid,
// and a positive size must match exactly. The spans are copied into vectors only so int_list can
// format them.
base::Result<void> check_pixel_output_shape(std::string_view name, std::span<const int64_t> produced,
                                            std::span<const int64_t> declared) {
  const std::vector<int64_t> p(produced.begin(), produced.end()), d(declared.begin(), declared.end());
  if (p.size() != d.size()) {
    return base::fail(fmt::format("image pixel output '{}' produced rank {} shape {}, but the model declares rank {} shape {}",
                                  name, p.size(), base::int_list(p), d.size(), base::int_list(d)));
  }
  for (size_t axis = 0; axis < d.size(); ++axis) {
    if (d[axis] == 0 || d[axis] < -1) {
      return base::fail(fmt::format("image pixel output '{}' has invalid declared dimension {} at axis {}", name, d[axis], axis));
    }
    if (d[axis] > 0 && d[axis] != p[axis]) {
      return base::fail(fmt::format("image pixel output '{}' produced shape {}, but the model declares {}; axis {} expected {}, got {}",
                                    name, base::int_list(p), base::int_list(d), axis, d[axis], p[axis]));
    }
  }
  return {};
}

// Fp32 values are moved through without conversion. Any other dtype becomes 16-bit storage, and
// pack_image_outputs has already limited pixel outputs to fp32, fp16 or bf16.
base::Result<ImageTensorData> convert_pixel_values(std::vector<float>&& values, ImageOutputDtype dtype,
                                                   std::string_view name) {
  if (dtype == ImageOutputDtype::Fp32) return ImageTensorData(std::move(values));
  std::vector<uint16_t> out;
  const bool half = dtype == ImageOutputDtype::Fp16;
  if (auto r = allocate(out, values.size(), fmt::format("{} pixel output '{}'", half ? "fp16" : "bf16", name)); !r) {
    return std::unexpected(r.error());
  }
  if (half) {
    base::f32_to_f16(values.data(), out.data(), values.size());
  } else {
    for (size_t i = 0; i < values.size(); ++i) out[i] = pixel_f32_to_bf16(values[i]);
  }
  return ImageTensorData(std::move(out));
}

base::Result<ImageOutputTensor> pack_pixel_output(const PackState& s, const CompiledImageOutput& out) {
  auto layout = pixel_layout(s, out);
  if (!layout) return std::unexpected(layout.error());
  std::vector<float> values;
  if (!s.settings->patchify) {
    const uint64_t W = s.images[0].tile_width, H = s.images[0].tile_height;
    for (const PreparedImage& img : s.images) {
      if (img.tile_width != W || img.tile_height != H) {
        return base::fail(fmt::format("rank-4 pixel output '{}' requires a common tile size across the image batch", out.name));
      }
    }
    if (auto r = allocate(values, layout->count, layout->label); !r) return std::unexpected(r.error());
    float* dst = values.data();
    const size_t plane = W * H;
    for (const PreparedImage& img : s.images) {
      for (const auto& tile : img.tiles) {
        if (tile.size() != 3 * plane) {
          return base::fail(fmt::format("normalized image tile has {} values, expected {} for RGB {}x{}", tile.size(),
                                        3 * plane, W, H));
        }
        if (!s.settings->channels_last) {
          std::memcpy(dst, tile.data(), tile.size() * sizeof(float));
          dst += tile.size();
        } else {
          for (size_t i = 0; i < plane; ++i) {
            *dst++ = tile[i];
            *dst++ = tile[plane + i];
            *dst++ = tile[2 * plane + i];
          }
        }
      }
    }
  } else if (s.padded) {
    // The pad value comes from the output's own setting first, then the pad settings, then 0.
    const float pad = static_cast<float>(out.pad_value ? *out.pad_value : s.settings->pad ? s.settings->pad->pad_value : 0.0);
    if (auto r = allocate(values, layout->count, layout->label, pad); !r) return std::unexpected(r.error());
    // Image i fills the start of its block at i·padded_length·feature_size. The rest of the block
    // keeps the pad value.
    const size_t block = s.padded_length * s.feature_size;
    for (size_t i = 0; i < s.patched.size(); ++i) {
      const auto& f = s.patched[i].features;
      std::copy(f.begin(), f.end(), values.begin() + static_cast<ptrdiff_t>(i * block));
    }
  } else {
    if (auto r = allocate(values, layout->count, layout->label); !r) return std::unexpected(r.error());
    float* dst = values.data();
    for (const auto& p : s.patched) {
      std::memcpy(dst, p.features.data(), p.features.size() * sizeof(float));
      dst += p.features.size();
    }
  }
  // The produced layout is checked against the model's pixel_shape before the dtype conversion.
  if (auto r = check_pixel_output_shape(out.name, layout->shape, s.settings->pixel_shape); !r) {
    return std::unexpected(r.error());
  }
  auto data = convert_pixel_values(std::move(values), out.dtype, out.name);
  if (!data) return std::unexpected(data.error());
  return ImageOutputTensor{out.name, out.content, std::move(*data), std::move(layout->shape), out.dtype};
}

}  // namespace

// Rounds to nearest, ties to even. It adds 0x7FFF plus the lowest kept bit, then keeps the top 16
// bits. 0x3F808000 (a tie, kept bit 0) becomes 0x3F80, while 0x3F818000 (kept bit 1) carries to
// 0x3F820000 and becomes 0x3F82.
uint16_t pixel_f32_to_bf16(float v) {
  const uint32_t x = std::bit_cast<uint32_t>(v);
  return static_cast<uint16_t>((x + 0x7FFFu + ((x >> 16) & 1u)) >> 16);
}

size_t ImageOutputTensor::element_count() const {
  return std::visit([](const auto& v) { return v.size(); }, data);
}

// Linear search returning the first match. Output names are unique, since pack_image_outputs
// refuses duplicates.
const ImageOutputTensor* PreparedImageBatch::output(std::string_view name) const {
  for (const auto& t : tensors) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// Runs in order: validate the outputs, record tiles, patchify and total the patches, preflight
// every output's element count, build the tensors, then write the per-image summaries. No output
// tensor is allocated until the preflight has passed.
base::Result<PreparedImageBatch> pack_image_outputs(std::span<const PreparedImage> images, const PackSettings& settings) {
  // 1. Outputs.
  std::set<std::string_view> names;
  for (const CompiledImageOutput& out : settings.outputs) {
    if (out.name.empty()) return base::fail("image output binding name must not be empty");
    if (!names.insert(out.name).second) return base::fail(fmt::format("image output binding name '{}' is duplicated", out.name));
    if (out.content == "pixels" && out.dtype != ImageOutputDtype::Fp32 && out.dtype != ImageOutputDtype::Fp16 &&
        out.dtype != ImageOutputDtype::Bf16) {
      return base::fail(fmt::format("pixel output '{}' must declare fp32, fp16, or bf16, not {}", out.name,
                                    image_output_dtype_name(out.dtype)));
    }
    if (out.pad_value && !std::isfinite(*out.pad_value)) {
      return base::fail(fmt::format("image output '{}' declares a non-finite pad value", out.name));
    }
  }
  // Outputs are validated first, so a bad binding is reported even when no images are given.
  if (images.empty()) return base::fail("at least one image is required");

  PreparedImageBatch batch;
  batch.thumbnail_order = settings.thumbnail_order;
  // 2. Tiles.
  if (auto r = allocate(batch.tile_counts, images.size(), "image tile counts"); !r) return std::unexpected(r.error());
  if (auto r = allocate(batch.tile_grids, images.size(), "image tile grids"); !r) return std::unexpected(r.error());
  PackState s;
  s.images = images;
  s.settings = &settings;
  for (size_t i = 0; i < images.size(); ++i) {
    batch.tile_counts[i] = images[i].tiles.size();
    batch.tile_grids[i] = {images[i].grid_columns, images[i].grid_rows};
    s.total_tiles += images[i].tiles.size();
  }
  batch.total_tiles = s.total_tiles;

  // 3-5. Patchify, totals, padded length.
  if (settings.patchify) {
    const PatchifySettings& ps = *settings.patchify;
    // Feature size is 3·P·T·P. With P=14 and T=2 that is 1176.
    auto f = checked_product({3, ps.patch_size, ps.temporal_patch_size, ps.patch_size}, "image patch feature dimension");
    if (!f) return std::unexpected(f.error());
    s.feature_size = *f;
    try {
      s.patched.reserve(images.size());
    } catch (const std::exception& e) {
      return std::unexpected(base::Error(e.what()).context(allocation_message("packed image batch", images.size())));
    }
    for (const PreparedImage& img : images) {
      auto p = patchify_image(img, ps, s.feature_size);
      if (!p) return std::unexpected(p.error());
      s.patched.push_back(std::move(*p));
    }
    uint64_t total = 0;
    for (const auto& p : s.patched) {
      total += p.patch_count;
      // padded_length starts as the longest image's patch count and is replaced by the target
      // length only when padding is set.
      s.padded_length = std::max(s.padded_length, p.patch_count);
    }
    s.total_patches = total;
    // Each image was checked on its own, so this checks the concatenated total.
    if (auto r = checked_product({total, s.feature_size}, "packed image pixel storage"); !r) return std::unexpected(r.error());
    if (settings.pad) {
      // The target must cover the longest image. With patch counts 1024 and 256 and a target of
      // 1200, both images are padded to 1200.
      if (s.padded_length > settings.pad->target_length) {
        return base::fail(fmt::format("image pad target_length {} is smaller than the produced patch count {}",
                                      settings.pad->target_length, s.padded_length));
      }
      s.padded_length = settings.pad->target_length;
      s.padded = true;
    }
  }

  // 6. Preflight.
  uint64_t sum = 0;
  // Every declared output, including duplicated pixel outputs, adds to one running sum, so the
  // bundle as a whole stays under kMaxImageElements.
  for (const CompiledImageOutput& out : settings.outputs) {
    uint64_t count = 0;
    if (out.content == "pixels") {
      auto l = pixel_layout(s, out);
      if (!l) return std::unexpected(l.error());
      count = l->count;
    } else {
      auto c = metadata_output_count(s, out);
      if (!c) return std::unexpected(c.error());
      count = *c;
    }
    sum += count;  // each count is at most the limit, so this cannot overflow
    if (sum > kMaxImageElements) {
      return base::fail(fmt::format(
          "image output bundle requires {} elements across declared tensors, exceeding the safety limit of {}; reduce "
          "image dimensions, tile count, patch count, batch size, or duplicate pixel outputs",
          sum, kMaxImageElements));
    }
  }

  // 7. Outputs.
  try {
    batch.tensors.reserve(settings.outputs.size());
  } catch (const std::exception& e) {
    return std::unexpected(base::Error(e.what()).context(allocation_message("image output tensor list", settings.outputs.size())));
  }
  for (const CompiledImageOutput& out : settings.outputs) {
    if (out.content == "pixels") {
      auto t = pack_pixel_output(s, out);
      if (!t) return std::unexpected(t.error());
      batch.tensors.push_back(std::move(*t));
    } else {
      auto t = pack_metadata_output(s, out);
      if (!t) return std::unexpected(t.error());
      // A metadata role may produce no tensor, and then nothing is added.
      if (*t) batch.tensors.push_back(std::move(**t));
    }
  }

  // 8. Summaries.
  try {
    batch.summaries.reserve(images.size());
  } catch (const std::exception& e) {
    return std::unexpected(base::Error(e.what()).context(allocation_message("image expansion summaries", images.size())));
  }
  // offset is the running sum of tensor_length, so image i owns rows [offset, offset + length).
  // Padded to 1200, the offsets are 0 and 1200. Unpadded with 1024 and 256 patches, they are 0 and
  // 1024.
  size_t offset = 0;
  for (size_t i = 0; i < images.size(); ++i) {
    ImageExpansionSummary sm;
    sm.index = i;
    sm.original_width = images[i].original_width;
    sm.original_height = images[i].original_height;
    sm.grid_columns = images[i].grid_columns;
    sm.grid_rows = images[i].grid_rows;
    sm.tile_count = images[i].tiles.size();
    // Counts patches when patchifying, otherwise tiles.
    sm.expansion_count = settings.patchify ? s.patched[i].patch_count : sm.tile_count;
    sm.tensor_offset = offset;
    sm.tensor_length = s.padded ? s.padded_length : sm.expansion_count;
    if (__builtin_add_overflow(offset, sm.tensor_length, &offset)) {
      return base::fail("image expansion tensor offset overflowed");
    }
    batch.summaries.push_back(sm);
  }
  return batch;
}

}  // namespace sabrel::preprocess
