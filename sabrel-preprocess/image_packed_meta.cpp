// Metadata outputs of the packer: patch coordinates, grid dimensions, image
// sizes and validity masks, and their integer conversions.
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "lib/base/display.h"
#include "lib/base/half.h"
#include "sabrel-preprocess/image_packed.h"

namespace sabrel::preprocess::detail {
namespace {

bool requires_patchify(std::string_view content) {
  return content == "patch_coordinates" || content == "grid_dimensions";
}

base::Result<void> missing_patchify(const CompiledImageOutput& out) {
  return base::fail(fmt::format("required image output '{}' with content {} requires a patchify transform", out.name,
                                out.content));
}

enum class MaskCase { Dynamic, PerTile, Padded, PerPatch };

// Masks are all or nothing: if every image carries masks (and there is at least one image), the
// case is Dynamic, and if only some do, that is an error. Otherwise, without patchify there is one
// value per tile, and with patchify the case is padded [N, L] or one value per patch. An empty
// batch has zero images with masks, so it falls through to the non-dynamic cases. Both
// metadata_output_count and pack_validity_mask call this, so the count and the tensor agree on the
// case.
base::Result<MaskCase> mask_case(const PackState& s, const CompiledImageOutput& out) {
  size_t with_masks = 0;
  for (const PreparedImage& img : s.images) with_masks += img.masks ? 1 : 0;
  if (with_masks == s.images.size() && with_masks > 0) return MaskCase::Dynamic;
  if (with_masks > 0) return base::fail(fmt::format("image output '{}' requires validity masks for every image", out.name));
  if (!s.settings->patchify) return MaskCase::PerTile;
  return s.padded ? MaskCase::Padded : MaskCase::PerPatch;
}

// With no pad_value the default is -1. NaN, infinities, fractions such as 2.5 and magnitudes above
// 2^63 are rejected. The double literal 9223372036854775808.0 is exactly 2^63, so -2^63 passes,
// because fabs equals the bound but does not exceed it.
base::Result<int64_t> coordinate_pad(const CompiledImageOutput& out) {
  const double v = out.pad_value.value_or(-1.0);
  if (!std::isfinite(v) || v != std::trunc(v) || std::fabs(v) > 9223372036854775808.0) {
    return base::fail(fmt::format("image output '{}' pad value {} cannot be represented as an integer", out.name,
                                  base::float_display(v)));
  }
  // -2^63 is representable; +2^63 saturates to the largest value.
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  // At this point v is an integer in [-2^63, 2^63), so the cast is exact.
  return static_cast<int64_t>(v);
}

// Turns the int64 working values into the declared dtype, passing the shape through unchanged. A
// range error from convert_integer_values becomes this output's error.
base::Result<ImageOutputTensor> finish(const CompiledImageOutput& out, std::vector<int64_t>&& values,
                                       std::vector<int64_t> shape) {
  auto data = convert_integer_values(values, out.dtype, out.name);
  if (!data) return std::unexpected(data.error());
  return ImageOutputTensor{out.name, out.content, std::move(*data), std::move(shape), out.dtype};
}

// Without patchify, an optional output is skipped and a required one fails. With padding, the
// layout is [N, L, 2], prefilled with the pad value. Image i's coordinates start at 2 * L * i, so
// each image's coordinate run must fit in its 2 * L slot. Example: 2 images with L = 4 give 16
// values; an image with 3 patches writes 6 of its 8 slots, leaving 2 pad values.
base::Result<std::optional<ImageOutputTensor>> pack_patch_coordinates(const PackState& s, const CompiledImageOutput& out) {
  if (!s.settings->patchify) {
    if (out.optional) return std::nullopt;
    return std::unexpected(missing_patchify(out).error());
  }
  auto pad = coordinate_pad(out);
  if (!pad) return std::unexpected(pad.error());
  std::vector<int64_t> values;
  if (s.padded) {
    const std::string label = fmt::format("padded coordinate output '{}'", out.name);
    auto n = checked_mul(s.images.size(), s.padded_length, label);
    if (!n) return std::unexpected(n.error());
    // Comparing n against half the limit stops the doubling from overflowing, while the message
    // still reports the doubled count.
    if (*n > kMaxImageElements / 2) return base::fail(safety_message(label, *n * 2));
    if (auto r = allocate(values, *n * 2, label, *pad); !r) return std::unexpected(r.error());
    for (size_t i = 0; i < s.patched.size(); ++i) {
      const auto& c = s.patched[i].coordinates;
      std::copy(c.begin(), c.end(), values.begin() + static_cast<ptrdiff_t>(2 * s.padded_length * i));
    }
    return finish(out, std::move(values),
                  {static_cast<int64_t>(s.images.size()), static_cast<int64_t>(s.padded_length), 2});
  }
  // Without padding, all images' coordinates are laid end to end in batch order as [total_patches,
  // 2]. `at` advances by each image's coordinate length, so those lengths must add up to 2 *
  // total_patches.
  const std::string label = fmt::format("coordinate output '{}'", out.name);
  if (auto r = check_elements(2 * static_cast<uint64_t>(s.total_patches), label); !r) return std::unexpected(r.error());
  if (auto r = allocate(values, 2 * s.total_patches, label); !r) return std::unexpected(r.error());
  size_t at = 0;
  for (const auto& p : s.patched) {
    std::copy(p.coordinates.begin(), p.coordinates.end(), values.begin() + static_cast<ptrdiff_t>(at));
    at += p.coordinates.size();
  }
  return finish(out, std::move(values), {static_cast<int64_t>(s.total_patches), 2});
}

// Each image gives one row (tile_count, grid_rows, grid_columns), so the shape is [N, 3]. The
// element bound for this output is checked in metadata_output_count, not here.
base::Result<std::optional<ImageOutputTensor>> pack_grid_dimensions(const PackState& s, const CompiledImageOutput& out) {
  if (!s.settings->patchify) {
    if (out.optional) return std::nullopt;
    return std::unexpected(missing_patchify(out).error());
  }
  std::vector<int64_t> values;
  if (auto r = allocate(values, 3 * s.patched.size(), fmt::format("grid output '{}'", out.name)); !r) {
    return std::unexpected(r.error());
  }
  for (size_t i = 0; i < s.patched.size(); ++i) {
    values[3 * i] = static_cast<int64_t>(s.patched[i].tile_count);
    values[3 * i + 1] = static_cast<int64_t>(s.patched[i].grid_rows);
    values[3 * i + 2] = static_cast<int64_t>(s.patched[i].grid_columns);
  }
  return finish(out, std::move(values), {static_cast<int64_t>(s.patched.size()), 3});
}

// Each image gives (height, width) from either its original or its transformed fields, so the
// shape is [N, 2]. The uint32 values widen losslessly to int64, but a narrow dtype can still
// reject them, for example a width of 300 declared as uint8.
base::Result<std::optional<ImageOutputTensor>> pack_size(const PackState& s, const CompiledImageOutput& out,
                                                         bool original) {
  std::vector<int64_t> values;
  const std::string label =
      fmt::format("{} output '{}'", original ? "original-size" : "transformed-size", out.name);
  if (auto r = allocate(values, 2 * s.images.size(), label); !r) return std::unexpected(r.error());
  for (size_t i = 0; i < s.images.size(); ++i) {
    const PreparedImage& img = s.images[i];
    values[2 * i] = original ? img.original_height : img.transformed_height;
    values[2 * i + 1] = original ? img.original_width : img.transformed_width;
  }
  return finish(out, std::move(values), {static_cast<int64_t>(s.images.size()), 2});
}

base::Result<std::optional<ImageOutputTensor>> pack_validity_mask(const PackState& s, const CompiledImageOutput& out) {
  auto which = mask_case(s, out);
  if (!which) return std::unexpected(which.error());
  std::vector<int64_t> values;
  switch (*which) {
    case MaskCase::Dynamic: {
      // The cell count comes from the first image's first mask and must be a perfect square. For
      // example, 16 cells give side 4, while 15 cells round to side 4, and 16 != 15 fails. Every
      // mask of every image must then have the same cell count. The masks are concatenated in
      // image order into [count, side, side].
      const auto& first = *s.images[0].masks;
      if (first.empty()) return base::fail("dynamic validity mask output requires at least one mask");
      const size_t cells = first[0].size();
      const auto side = static_cast<size_t>(std::llround(std::sqrt(static_cast<double>(cells))));
      if (side * side != cells) return base::fail("dynamic validity mask cells must form a square");
      size_t count = 0;
      for (const PreparedImage& img : s.images) {
        for (const auto& m : *img.masks) {
          if (m.size() != cells) {
            return base::fail(fmt::format("dynamic validity masks for output '{}' have inconsistent shapes", out.name));
          }
          ++count;
        }
      }
      const std::string label = fmt::format("dynamic validity mask '{}'", out.name);
      auto n = checked_mul(count, cells, label);
      if (!n) return std::unexpected(n.error());
      if (auto r = check_elements(*n, label); !r) return std::unexpected(r.error());
      if (auto r = allocate(values, *n, label); !r) return std::unexpected(r.error());
      size_t at = 0;
      for (const PreparedImage& img : s.images) {
        for (const auto& m : *img.masks) {
          for (uint8_t v : m) values[at++] = v;
        }
      }
      return finish(out, std::move(values),
                    {static_cast<int64_t>(count), static_cast<int64_t>(side), static_cast<int64_t>(side)});
    }
    // Without patchify each tile is entirely valid, so the output is a run of ones of length
    // total_tiles.
    case MaskCase::PerTile: {
      if (auto r = allocate(values, s.total_tiles, fmt::format("validity mask '{}'", out.name), int64_t{1}); !r) {
        return std::unexpected(r.error());
      }
      return finish(out, std::move(values), {static_cast<int64_t>(s.total_tiles)});
    }
    // The values start at zero, and each image row gets patch_count leading ones. Example: with L
    // = 4 and 3 patches, the row is 1,1,1,0. The shape is [N, L].
    case MaskCase::Padded: {
      const std::string label = fmt::format("padded validity mask '{}'", out.name);
      auto n = checked_mul(s.images.size(), s.padded_length, label);
      if (!n) return std::unexpected(n.error());
      if (auto r = check_elements(*n, label); !r) return std::unexpected(r.error());
      if (auto r = allocate(values, *n, label); !r) return std::unexpected(r.error());
      for (size_t i = 0; i < s.patched.size(); ++i) {
        std::fill_n(values.begin() + static_cast<ptrdiff_t>(s.padded_length * i), s.patched[i].patch_count, 1);
      }
      return finish(out, std::move(values),
                    {static_cast<int64_t>(s.images.size()), static_cast<int64_t>(s.padded_length)});
    }
    // Each patch is valid, so the output is a run of ones of length total_patches with no padding.
    case MaskCase::PerPatch: {
      if (auto r = allocate(values, s.total_patches, fmt::format("validity mask '{}'", out.name), int64_t{1}); !r) {
        return std::unexpected(r.error());
      }
      return finish(out, std::move(values), {static_cast<int64_t>(s.total_patches)});
    }
  }
  // Every enumerator returns above, so this is reached only for a MaskCase value outside the enum.
  return base::fail("unreachable validity mask case");
}

// Each value is checked against the inclusive range [lo, hi], and the first one outside it aborts
// the conversion. The cause says whether the value was too large or too small. Bool gets its own
// message naming 0 or 1. Example: 300 declared as int8 fails as too large.
template <class T>
base::Result<ImageTensorData> narrow(std::span<const int64_t> values, std::string_view name, const char* dtype,
                                     int64_t lo, int64_t hi) {
  std::vector<T> out;
  if (auto r = allocate(out, values.size(), fmt::format("{} image output '{}'", dtype, name)); !r) {
    return std::unexpected(r.error());
  }
  for (size_t i = 0; i < values.size(); ++i) {
    const int64_t v = values[i];
    if (v < lo || v > hi) {
      base::Error cause(v > hi ? "number too large to fit in target type" : "number too small to fit in target type");
      if (std::string_view(dtype) == "bool") {
        return std::unexpected(std::move(cause).context(fmt::format(
            "image output '{}' value {} cannot be represented as bool; expected 0 or 1", name, v)));
      }
      return std::unexpected(
          std::move(cause).context(fmt::format("image output '{}' value {} does not fit declared {}", name, v, dtype)));
    }
    out[i] = static_cast<T>(v);
  }
  return ImageTensorData(std::move(out));
}

}  // namespace

// Int64 is copied as is, and the narrower integer types and Bool go through narrow with range
// checks. The float types have no range check: the int64 to float cast can round any value whose
// magnitude is above 2^24. Fp16 and Bf16 then convert that float to a 16-bit pattern.
base::Result<ImageTensorData> convert_integer_values(std::span<const int64_t> values, ImageOutputDtype dtype,
                                                     std::string_view name) {
  switch (dtype) {
    case ImageOutputDtype::Int64:
      return ImageTensorData(std::vector<int64_t>(values.begin(), values.end()));
    case ImageOutputDtype::Int32:
      return narrow<int32_t>(values, name, "int32", INT32_MIN, INT32_MAX);
    case ImageOutputDtype::Int8:
      return narrow<int8_t>(values, name, "int8", INT8_MIN, INT8_MAX);
    case ImageOutputDtype::Uint8:
      return narrow<uint8_t>(values, name, "uint8", 0, UINT8_MAX);
    case ImageOutputDtype::Bool:
      return narrow<uint8_t>(values, name, "bool", 0, 1);
    case ImageOutputDtype::Fp32: {
      std::vector<float> out;
      if (auto r = allocate(out, values.size(), fmt::format("fp32 image output '{}'", name)); !r) {
        return std::unexpected(r.error());
      }
      for (size_t i = 0; i < values.size(); ++i) out[i] = static_cast<float>(values[i]);
      return ImageTensorData(std::move(out));
    }
    case ImageOutputDtype::Fp16:
    case ImageOutputDtype::Bf16: {
      const bool half = dtype == ImageOutputDtype::Fp16;
      std::vector<uint16_t> out;
      if (auto r = allocate(out, values.size(), fmt::format("{} image output '{}'", half ? "fp16" : "bf16", name)); !r) {
        return std::unexpected(r.error());
      }
      for (size_t i = 0; i < values.size(); ++i) {
        const float f = static_cast<float>(values[i]);
        out[i] = half ? base::f32_to_f16(f) : pixel_f32_to_bf16(f);
      }
      return ImageTensorData(std::move(out));
    }
  }
  // Reached only for a dtype value not handled by the cases above.
  return base::fail("unknown image output dtype");
}

// Reports the size each builder would produce and makes the same skip decisions, so the packer can
// check bounds before building anything. Optional patchify roles without patchify count 0, and so
// does any optional role this file does not know. A required role of either kind fails with the
// same message the builder gives.
base::Result<uint64_t> metadata_output_count(const PackState& s, const CompiledImageOutput& out) {
  const std::string_view c = out.content;
  if (requires_patchify(c) && !s.settings->patchify) {
    if (out.optional) return 0;
    return std::unexpected(missing_patchify(out).error());
  }
  if (c == "patch_coordinates") {
    // The padded coordinate count is 2 * N * L. Two checked products bound it here, whereas the
    // builder compares against half the limit.
    if (s.padded) {
      const std::string label = fmt::format("padded coordinate output '{}'", out.name);
      auto n = checked_mul(s.images.size(), s.padded_length, label);
      if (!n) return n;
      auto n2 = checked_mul(*n, 2, label);
      if (!n2) return n2;
      if (auto r = check_elements(*n2, label); !r) return std::unexpected(r.error());
      return *n2;
    }
    const std::string label = fmt::format("coordinate output '{}'", out.name);
    auto n = checked_mul(s.total_patches, 2, label);
    if (!n) return n;
    if (auto r = check_elements(*n, label); !r) return std::unexpected(r.error());
    return *n;
  }
  // The builder allocates 3 * N without its own bound check, so the check is made here.
  if (c == "grid_dimensions") {
    auto n = checked_mul(s.images.size(), 3, fmt::format("grid output '{}'", out.name));
    if (!n) return n;
    if (auto r = check_elements(*n, fmt::format("grid output '{}'", out.name)); !r) return std::unexpected(r.error());
    return *n;
  }
  if (c == "original_size" || c == "transformed_size") {
    const std::string label =
        fmt::format("{} output '{}'", c == "original_size" ? "original-size" : "transformed-size", out.name);
    auto n = checked_mul(s.images.size(), 2, label);
    if (!n) return n;
    if (auto r = check_elements(*n, label); !r) return std::unexpected(r.error());
    return *n;
  }
  if (c == "validity_mask") {
    auto which = mask_case(s, out);
    if (!which) return std::unexpected(which.error());
    uint64_t n = 0;
    std::string label;
    switch (*which) {
      // The Dynamic count sums the actual mask sizes, with an overflow check. The builder
      // additionally requires equal, square masks, so a count that succeeds here can still fail
      // there.
      case MaskCase::Dynamic:
        label = fmt::format("dynamic validity mask '{}'", out.name);
        for (const PreparedImage& img : s.images) {
          for (const auto& m : *img.masks) {
            // __builtin_add_overflow returns true when the sum does not fit in n.
            if (__builtin_add_overflow(n, m.size(), &n)) {
              return base::fail(fmt::format("{} element count overflowed", label));
            }
          }
        }
        break;
      case MaskCase::PerTile:
        label = fmt::format("validity mask '{}'", out.name);
        n = s.total_tiles;
        break;
      case MaskCase::Padded: {
        label = fmt::format("padded validity mask '{}'", out.name);
        auto p = checked_mul(s.images.size(), s.padded_length, label);
        if (!p) return p;
        n = *p;
        break;
      }
      case MaskCase::PerPatch:
        label = fmt::format("validity mask '{}'", out.name);
        n = s.total_patches;
        break;
    }
    if (auto r = check_elements(n, label); !r) return std::unexpected(r.error());
    return n;
  }
  if (out.optional) return 0;
  return base::fail(fmt::format("required image output '{}' uses unsupported content role '{}'", out.name, out.content));
}

// Dispatches on the content string to the builder for that role. Any other content is skipped when
// optional and is an error otherwise, matching metadata_output_count.
base::Result<std::optional<ImageOutputTensor>> pack_metadata_output(const PackState& s, const CompiledImageOutput& out) {
  const std::string_view c = out.content;
  if (c == "patch_coordinates") return pack_patch_coordinates(s, out);
  if (c == "grid_dimensions") return pack_grid_dimensions(s, out);
  if (c == "original_size") return pack_size(s, out, true);
  if (c == "transformed_size") return pack_size(s, out, false);
  if (c == "validity_mask") return pack_validity_mask(s, out);
  if (out.optional) return std::nullopt;
  return base::fail(fmt::format("required image output '{}' uses unsupported content role '{}'", out.name, out.content));
}

}  // namespace sabrel::preprocess::detail
