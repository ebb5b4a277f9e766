// Compilation of an image preprocessing program into an `ImagePreprocessor`.
#include <fmt/format.h>

#include <cmath>

#include "lib/base/display.h"
#include "sabrel-preprocess/image.h"

namespace sabrel::preprocess {
namespace {

using metadata::ImageTransform;

constexpr uint64_t kU32Limit = uint64_t{1} << 32;

// Maps a resize mode string to a ResizeMode, accepting several aliases per mode; for example
// "shortest_edge" yields Crop and "fixed_size" yields Stretch. Matching is exact and
// case-sensitive, so any other string fails with a message that lists only the canonical names.
base::Result<ResizeMode> parse_resize_mode(std::string_view s) {
  if (s == "crop" || s == "shortest_edge" || s == "shortest_edge_center_crop") return ResizeMode::Crop;
  if (s == "stretch" || s == "fixed" || s == "fixed_size") return ResizeMode::Stretch;
  if (s == "pad" || s == "longest_edge_pad") return ResizeMode::Pad;
  if (s == "pixel_area") return ResizeMode::PixelArea;
  if (s == "aspect_ratio_patch_budget") return ResizeMode::AspectRatioPatchBudget;
  return base::fail(fmt::format(
      "unsupported image resize transform mode '{}'; expected stretch, crop, pad, pixel_area, or "
      "aspect_ratio_patch_budget",
      s));
}

// Only bicubic, bilinear and lanczos3 are accepted, with "lanczos" as an alias of lanczos3; any
// other name, including an empty one, fails.
base::Result<Interpolation> parse_interpolation(std::string_view s) {
  if (s == "bicubic") return Interpolation::Bicubic;
  if (s == "bilinear") return Interpolation::Bilinear;
  if (s == "lanczos3" || s == "lanczos") return Interpolation::Lanczos3;
  return base::fail(fmt::format("unsupported image interpolation '{}'", s));
}

base::Result<TileMode> parse_tile_mode(std::string_view s) {
  if (s == "fixed_grid") return TileMode::FixedGrid;
  if (s == "dynamic_anyres") return TileMode::DynamicAnyres;
  if (s == "dynamic_hd") return TileMode::DynamicHd;
  return base::fail(fmt::format(
      "unsupported image tile transform mode '{}'; expected dynamic_anyres, fixed_grid, or dynamic_hd", s));
}

// The parsed order must later agree with include_thumbnail, which Compiler::tile checks.
base::Result<ThumbnailOrder> parse_thumbnail_order(std::string_view s) {
  if (s == "none") return ThumbnailOrder::None;
  if (s == "prepend") return ThumbnailOrder::Prepend;
  if (s == "append") return ThumbnailOrder::Append;
  return base::fail(fmt::format("unsupported image thumbnail_order '{}'; expected none, prepend, or append", s));
}

// Which structural and value steps appeared earlier in the list.
struct Seen {
  // create sets these flags only after a transform's handler succeeds, and check_order reads them
  // before the next transform, so each check sees only the steps that came before it.
  bool decode = false, resize = false, tile = false, rescale = false, normalize = false, patchify = false,
       pad = false, flatten = false;
  // True only while the single patchify step was declared with flatten=false; a later flatten step
  // is allowed only in that case.
  bool unflattened_patchify = false;
};

// Rejects an op whose required predecessors are missing or whose forbidden predecessors already
// appeared. Ops not listed here, such as emit_* or unknown names, pass and are judged by create.
// For example [decode, resize, normalize, resize] fails at the second resize because s.resize is
// already set.
base::Result<void> check_order(std::string_view op, const Seen& s) {
  if (op == "decode" || op == "decode_rgb") {
    if (s.decode || s.resize || s.rescale || s.normalize || s.patchify || s.pad) {
      return base::fail("decode_rgb must be the first image transform");
    }
  } else if (op == "convert_rgb") {
    // convert_rgb needs a prior decode and no pixel-changing step yet; nothing records it in Seen,
    // so it may repeat.
    if (!s.decode || s.resize || s.rescale || s.normalize || s.patchify || s.pad) {
      return base::fail("convert_rgb must follow decode and precede image transforms");
    }
  } else if (op == "resize") {
    if (s.resize || s.tile || s.rescale || s.normalize || s.patchify || s.pad) {
      return base::fail("resize must occur once and before tile, rescale, normalize, patchify, or pad");
    }
  } else if (op == "tile") {
    if (s.tile || s.patchify || s.pad) return base::fail("tile must occur once and before patchify or pad");
  } else if (op == "rescale") {
    if (s.patchify || s.pad) return base::fail("rescale must occur before patchify or pad");
  } else if (op == "normalize") {
    if (s.patchify || s.pad) return base::fail("normalize must occur before patchify or pad");
  } else if (op == "patchify") {
    if (s.patchify || s.pad) return base::fail("patchify must occur once and before pad");
  } else if (op == "flatten") {
    // flatten may appear once, only after a patchify with flatten=false and before pad.
    if (!s.unflattened_patchify || s.flatten || s.pad) {
      return base::fail("flatten must follow one unflattened patchify transform and precede pad");
    }
  } else if (op == "pad") {
    // pad depends on patchify having produced patches, and it may appear only once.
    if (!s.patchify) return base::fail("image pad transform requires a preceding patchify transform");
    if (s.pad) return base::fail("image pad transform may occur only once");
  }
  return {};
}

// Holds a reference to the preprocessor being built and writes each step's settings into it as
// create walks the transforms. resize_target and has_tile record what create still needs after the
// loop to choose the target size and the tiling defaults.
struct Compiler {
  ImagePreprocessor& p;
  // Width and height pair. For the pixel_area and aspect_ratio_patch_budget modes it holds the
  // alignment rather than a real image size.
  std::optional<std::pair<uint32_t, uint32_t>> resize_target;
  bool has_tile = false;

  // The mode defaults to "stretch" and the interpolation defaults to "bicubic" when the transform
  // omits them.
  base::Result<void> resize(const ImageTransform& t) {
    auto mode = parse_resize_mode(t.mode.value_or("stretch"));
    if (!mode) return std::unexpected(mode.error());
    p.resize_mode = *mode;
    // pixel_area needs all three bounds. min_pixels must be positive and no larger than
    // max_pixels, and size_multiple must be nonzero.
    if (*mode == ResizeMode::PixelArea) {
      if (!t.min_pixels) return base::fail("pixel_area resize requires min_pixels metadata");
      if (!t.max_pixels) return base::fail("pixel_area resize requires max_pixels metadata");
      if (!t.size_multiple) return base::fail("pixel_area resize requires size_multiple metadata");
      if (!(*t.min_pixels > 0 && *t.min_pixels <= *t.max_pixels && *t.size_multiple > 0)) {
        return base::fail("pixel_area resize requires 0 < min_pixels <= max_pixels and size_multiple > 0");
      }
      p.pixel_area = PixelAreaSettings{*t.min_pixels, *t.max_pixels, *t.size_multiple};
    } else if (*mode == ResizeMode::AspectRatioPatchBudget) {
      if (!t.patch_size) return base::fail("aspect_ratio_patch_budget resize requires patch_size metadata");
      if (!t.max_patches) return base::fail("aspect_ratio_patch_budget resize requires max_patches metadata");
      if (!t.pooling_kernel_size) {
        return base::fail("aspect_ratio_patch_budget resize requires pooling_kernel_size metadata");
      }
      // A zero value in any of these parameters is rejected.
      if (*t.patch_size == 0 || *t.max_patches == 0 || *t.pooling_kernel_size == 0) {
        return base::fail("aspect_ratio_patch_budget resize parameters must be greater than zero");
      }
      p.patch_budget = PatchBudgetSettings{*t.patch_size, *t.max_patches, *t.pooling_kernel_size};
    }
    // These two modes derive their size from each source image, so a declared size is an error.
    // Because the mode parsed, *t.mode is present when the error message uses it.
    if (*mode == ResizeMode::PixelArea || *mode == ResizeMode::AspectRatioPatchBudget) {
      if (t.size) {
        return base::fail(
            fmt::format("{} resize computes its target from the source image and must not declare size", *t.mode));
      }
      // The alignment is size_multiple when given; otherwise it is patch_size times
      // pooling_kernel_size, with a missing factor counting as 1. The 64-bit product is checked
      // for overflow and then for the 32-bit bound.
      uint64_t alignment = 0;
      if (t.size_multiple) {
        alignment = *t.size_multiple;
      } else {
        const uint64_t a = t.patch_size.value_or(1), b = t.pooling_kernel_size.value_or(1);
        if (__builtin_mul_overflow(a, b, &alignment)) return base::fail("dynamic resize alignment is too large");
      }
      if (alignment >= kU32Limit) return base::fail("dynamic resize alignment is too large");
      // The alignment is stored for both sides, so patch_size 16 with pooling_kernel_size 2 gives
      // 32x32. It is nonzero because the earlier checks rejected zero parameters. create later
      // copies it into target_width and target_height.
      resize_target = {static_cast<uint32_t>(alignment), static_cast<uint32_t>(alignment)};
    } else {
      if (!t.size) return base::fail("image resize transform requires size metadata");
      // A scalar size means a square, so 224 gives 224x224; otherwise the explicit width and
      // height are used.
      if (const auto* n = std::get_if<uint32_t>(&t.size->value)) {
        resize_target = {*n, *n};
      } else {
        const auto& d = std::get<metadata::ImageSizeSpec::Dimensions>(t.size->value);
        resize_target = {d.width, d.height};
      }
    }
    auto interp = parse_interpolation(t.interpolation.value_or("bicubic"));
    if (!interp) return std::unexpected(interp.error());
    p.interpolation = *interp;
    return {};
  }

  // has_tile is set before validation. A failure here makes create return at once, so the flag
  // only matters on success.
  base::Result<void> tile(const ImageTransform& t) {
    has_tile = true;
    if (!t.tile_size) return base::fail("image tile transform requires tile_size metadata");
    if (*t.tile_size == 0) return base::fail("image tile transform tile_size must be greater than zero");
    if (*t.tile_size >= kU32Limit) return base::fail("image tile_size is too large");
    p.tile_size = static_cast<uint32_t>(*t.tile_size);
    // max_tiles defaults to 6 and must lie in 1..kMaxTilesSetting.
    const uint64_t max_tiles = t.max_tiles.value_or(6);
    if (max_tiles == 0) return base::fail("image tile transform max_tiles must be greater than zero");
    if (max_tiles > kMaxTilesSetting) {
      return base::fail(fmt::format("image tile transform max_tiles {} exceeds the supported limit of {}; reduce max_tiles",
                                    max_tiles, kMaxTilesSetting));
    }
    p.max_tiles = max_tiles;
    auto mode = parse_tile_mode(t.mode.value_or("dynamic_anyres"));
    if (!mode) return std::unexpected(mode.error());
    p.tile_mode = *mode;
    auto order = parse_thumbnail_order(t.thumbnail_order.value_or("none"));
    if (!order) return std::unexpected(order.error());
    p.thumbnail_order = *order;
    // include_thumbnail and thumbnail_order must agree. true requires Prepend or Append, and false
    // requires None. The defaults (false, "none") agree.
    const bool include = t.include_thumbnail.value_or(false);
    if (include != (*order != ThumbnailOrder::None)) {
      return base::fail(fmt::format("image tile include_thumbnail={} conflicts with thumbnail_order={}",
                                    include ? "true" : "false", thumbnail_order_name(*order)));
    }
    p.include_thumbnail = include;
    // dynamic_hd needs a mask_patch_size that divides tile_size; for example tile_size 336 with
    // mask 14 passes (24 masks per side), while mask 16 fails.
    if (*mode == TileMode::DynamicHd) {
      if (!t.mask_patch_size) return base::fail("dynamic_hd tile requires mask_patch_size metadata");
      if (*t.mask_patch_size == 0 || *t.tile_size % *t.mask_patch_size != 0) {
        return base::fail("dynamic_hd mask_patch_size must be greater than zero and divide tile_size");
      }
      p.mask_patch_size = *t.mask_patch_size;
      if (!t.canvas_pad_value) return base::fail("dynamic_hd tile requires canvas_pad_value metadata");
      const double g = *t.canvas_pad_value;
      // Rejects NaN, infinities, fractions and values outside 0..255, so the uint8_t cast below is
      // exact; for example 127.0 passes and 127.5 fails.
      if (!std::isfinite(g) || g != std::floor(g) || g < 0.0 || g > 255.0) {
        return base::fail(fmt::format("{} must be an integer in the range 0..=255, got {}",
                                      "dynamic_hd canvas_pad_value", base::float_display(g)));
      }
      p.canvas_pad_value = static_cast<uint8_t>(g);
      // The thumbnail interpolation is parsed only in dynamic_hd mode and defaults to bicubic.
      auto interp = parse_interpolation(t.thumbnail_interpolation.value_or("bicubic"));
      if (!interp) return std::unexpected(interp.error());
      p.thumbnail_interpolation = *interp;
    }
    // The same six layouts of at most four tiles are set whatever the mode or max_tiles.
    p.candidate_grids = {{1, 1}, {1, 2}, {2, 1}, {1, 3}, {3, 1}, {2, 2}};
    return {};
  }

  // Returns the flatten flag, which defaults to true, instead of storing it; create uses it to
  // require a later flatten step.
  base::Result<bool> patchify(const ImageTransform& t) {
    const bool flatten = t.flatten.value_or(true);
    if (!t.patch_size) return base::fail("image patchify transform requires patch_size metadata");
    if (*t.patch_size == 0) return base::fail("image patchify patch_size must be greater than zero");
    PatchifySettings s;
    s.patch_size = *t.patch_size;
    // temporal_patch_size and merge_size default to 1, and an explicit zero is rejected.
    s.temporal_patch_size = t.temporal_patch_size.value_or(1);
    s.merge_size = t.merge_size.value_or(1);
    if (s.temporal_patch_size == 0 || s.merge_size == 0) {
      return base::fail("image patchify temporal_patch_size and merge_size must be greater than zero");
    }
    // "chw" and "hwc" are aliases of channels_first and channels_last.
    const std::string channel = t.channel_order.value_or("channels_first");
    if (channel == "channels_first" || channel == "chw") {
      s.channel_order = ChannelOrder::ChannelsFirst;
    } else if (channel == "channels_last" || channel == "hwc") {
      s.channel_order = ChannelOrder::ChannelsLast;
    } else {
      return base::fail(fmt::format(
          "unsupported image patchify channel_order '{}'; expected channels_first or channels_last", channel));
    }
    const std::string coords = t.coordinate_order.value_or("yx");
    if (coords == "yx") {
      s.coordinate_order = CoordinateOrder::Yx;
    } else if (coords == "xy") {
      s.coordinate_order = CoordinateOrder::Xy;
    } else {
      return base::fail(fmt::format("unsupported image patchify coordinate_order '{}'; expected yx or xy", coords));
    }
    // Written only after every field validates, so a failing patchify leaves p.patchify untouched.
    p.patchify = s;
    return flatten;
  }

  base::Result<void> pad(const ImageTransform& t) {
    // pad_value defaults to 0 and must be finite. target_length is required but is not
    // range-checked here.
    const double v = t.pad_value.value_or(0.0);
    if (!std::isfinite(v)) return base::fail("image pad transform pad_value must be finite");
    if (!t.target_length) return base::fail("image pad transform requires target_length metadata");
    p.pad = PadSettings{v, *t.target_length};
    return {};
  }
};

// Reads a fixed side length from the model input shape. Axis -1 (no spatial axis known) and
// dimension -1 (dynamic) both fail with a request for resize size metadata. Values at or above
// 2^32 fail before narrowing.
base::Result<uint32_t> declared_side(std::span<const int64_t> shape, int axis, const char* what) {
  const int64_t d = axis < 0 ? -1 : shape[static_cast<size_t>(axis)];
  if (d < 0) return base::fail(fmt::format("dynamic vision input {} requires preprocessing.image.resize.size metadata", what));
  if (static_cast<uint64_t>(d) >= kU32Limit) return base::fail(fmt::format("vision input {} dimension {} is too large", what, d));
  return static_cast<uint32_t>(d);
}

}  // namespace

// Used in error messages such as the include_thumbnail conflict. An out-of-range enum value falls
// back to "None".
std::string_view thumbnail_order_name(ThumbnailOrder o) {
  switch (o) {
    case ThumbnailOrder::None: return "None";
    case ThumbnailOrder::Prepend: return "Prepend";
    case ThumbnailOrder::Append: return "Append";
  }
  return "None";
}

// An out-of-range enum value falls back to "Fp32".
std::string_view image_output_dtype_name(ImageOutputDtype d) {
  switch (d) {
    case ImageOutputDtype::Fp32: return "Fp32";
    case ImageOutputDtype::Fp16: return "Fp16";
    case ImageOutputDtype::Bf16: return "Bf16";
    case ImageOutputDtype::Int64: return "Int64";
    case ImageOutputDtype::Int32: return "Int32";
    case ImageOutputDtype::Int8: return "Int8";
    case ImageOutputDtype::Uint8: return "Uint8";
    case ImageOutputDtype::Bool: return "Bool";
  }
  return "Fp32";
}

// Accepts lowercase names plus the aliases float32, half, float16 and bfloat16; anything else
// fails with the supported list.
base::Result<ImageOutputDtype> parse_image_output_dtype(std::string_view s) {
  if (s == "fp32" || s == "float32") return ImageOutputDtype::Fp32;
  if (s == "fp16" || s == "half" || s == "float16") return ImageOutputDtype::Fp16;
  if (s == "bf16" || s == "bfloat16") return ImageOutputDtype::Bf16;
  if (s == "int64") return ImageOutputDtype::Int64;
  if (s == "int32") return ImageOutputDtype::Int32;
  if (s == "int8") return ImageOutputDtype::Int8;
  if (s == "uint8") return ImageOutputDtype::Uint8;
  if (s == "bool") return ImageOutputDtype::Bool;
  return base::fail(fmt::format(
      "image output declares unsupported dtype '{}'; supported dtypes are fp32, fp16, bf16, int64, int32, int8, "
      "uint8, and bool",
      s));
}

// Rejects a zero side and any area above kMaxImagePixels. The area is multiplied in 128 bits so
// two large 64-bit sides cannot wrap, and it is clamped to UINT64_MAX only for display. For
// example, 4096x4096 is 16777216 pixels.
base::Result<void> check_image_dimensions(std::string_view label, uint64_t width, uint64_t height) {
  if (width == 0 || height == 0) {
    return base::fail(fmt::format("{} dimensions must be greater than zero, got {}x{}", label, width, height));
  }
  unsigned __int128 pixels = static_cast<unsigned __int128>(width) * height;
  if (pixels > kMaxImagePixels) {
    return base::fail(fmt::format(
        "{} dimensions {}x{} require {} pixels, exceeding the safety limit of {}; reduce the configured image size",
        label, width, height, static_cast<uint64_t>(pixels > UINT64_MAX ? UINT64_MAX : pixels), kMaxImagePixels));
  }
  return {};
}

// Builds a preprocessor from the model's vision input shape and the program. With no transforms
// and no outputs, a legacy setup is derived from a rank-4 shape. Otherwise transforms are checked
// in order and compiled, then the target size, tiling defaults and outputs are set. Any failure
// returns an error, and no partial preprocessor is returned.
base::Result<ImagePreprocessor> ImagePreprocessor::create(std::span<const int64_t> shape,
                                                          const metadata::ImagePreprocessingProgram& program) {
  ImagePreprocessor p;
  // The program counts as typed if either list is non-empty; the typed path then requires both to
  // be non-empty.
  const bool typed = !program.transforms.empty() || !program.outputs.empty();
  const std::vector<int64_t> shape_list(shape.begin(), shape.end());

  // Vision input checks.
  if (shape.empty()) return base::fail("vision pixel input shape must not be empty");
  for (int64_t d : shape) {
    // Each dimension must be positive or -1 (dynamic). [1,3,-1,-1] passes, while [1,3,0,224]
    // fails.
    if (d == 0 || d < -1) {
      return base::fail(fmt::format("vision pixel input shape contains an invalid dimension: {}",
                                    base::int_list(shape_list)));
    }
  }
  int height_axis = -1, width_axis = -1;
  // For rank 4, a size-3 axis at index 1 means NCHW, and otherwise one at index 3 means NHWC.
  // Index 1 is tested first, so [1,3,3,3] is read as NCHW. Typed programs without a size-3 axis
  // fall back to the NCHW positions.
  if (shape.size() == 4) {
    if (shape[1] == 3) {
      height_axis = 2, width_axis = 3;
    } else if (shape[3] == 3) {
      height_axis = 1, width_axis = 2;
      p.channels_last = true;
    } else if (typed) {
      height_axis = 2, width_axis = 3;
    } else {
      return base::fail(fmt::format("vision input must declare an RGB channel dimension, but the model declares {}",
                                    base::int_list(shape_list)));
    }
  } else if (!typed) {
    return base::fail(fmt::format(
        "legacy image preprocessing requires a rank-4 vision input, but the model declares {}; packed inputs require "
        "preprocessing.image.transforms and outputs",
        base::int_list(shape_list)));
  }
  p.vision_input_shape = shape_list;

  // Overwrites the spatial dimensions of the recorded shape with the final target size. It only
  // applies to rank-4 shapes and must run after target_width and target_height are final.
  auto finish_shape = [&] {
    if (shape.size() == 4) {
      p.vision_input_shape[static_cast<size_t>(height_axis)] = p.target_height;
      p.vision_input_shape[static_cast<size_t>(width_axis)] = p.target_width;
    }
  };

  // Legacy setup: the target is the declared height and width, with crop resize, bicubic
  // interpolation, one 1x1 tile as wide as the target, division by 255 and a single fp32 "pixels"
  // output. Dynamic dimensions fail here.
  if (!typed) {
    auto w = declared_side(shape, width_axis, "width");
    if (!w) return std::unexpected(w.error());
    auto h = declared_side(shape, height_axis, "height");
    if (!h) return std::unexpected(h.error());
    if (auto r = check_image_dimensions("image resize", *w, *h); !r) return std::unexpected(r.error());
    p.target_width = *w;
    p.target_height = *h;
    p.resize_mode = ResizeMode::Crop;
    p.interpolation = Interpolation::Bicubic;
    p.tile_mode = TileMode::None;
    p.candidate_grids = {{1, 1}};
    p.max_tiles = 1;
    p.tile_size = *w;
    p.pixel_ops = {PixelOp{PixelOp::Kind::Divide, 255.0f, {}, {}}};
    p.outputs = {CompiledImageOutput{"pixels", "pixels", ImageOutputDtype::Fp32, std::nullopt, false, std::nullopt}};
    finish_shape();
    return p;
  }

  // Typed program.
  if (program.transforms.size() > kMaxImageTransforms) {
    return base::fail(fmt::format("preprocessing.image.transforms contains {} entries, exceeding the supported limit of {}",
                                  program.transforms.size(), kMaxImageTransforms));
  }
  if (program.outputs.size() > kMaxImageOutputs) {
    return base::fail(fmt::format("preprocessing.image.outputs contains {} entries, exceeding the supported limit of {}",
                                  program.outputs.size(), kMaxImageOutputs));
  }
  if (program.transforms.empty()) {
    return base::fail("preprocessing.image.transforms must not be empty when typed image outputs are declared");
  }
  if (program.outputs.empty()) {
    return base::fail("preprocessing.image.outputs must not be empty when typed image transforms are declared");
  }
  // Named dataflow applies as soon as any transform declares inputs or outputs, or any output
  // declares a source. check_named_dataflow then requires names everywhere and returns per-value
  // pixel-op chains, while the ordered checks below still run.
  bool named = false;
  for (const auto& t : program.transforms) named = named || t.inputs || t.outputs;
  for (const auto& o : program.outputs) named = named || o.source;
  if (named) {
    auto chains = detail::check_named_dataflow(program.transforms, program.outputs);
    if (!chains) return std::unexpected(chains.error());
    p.named_dataflow = true;
    p.value_chains = std::move(*chains);
  }

  Compiler c{p, std::nullopt, false};
  Seen seen;
  bool patchify_flatten = true;
  // Each transform is checked against the steps before it and then handled; a Seen flag is set
  // only after its handler succeeds.
  for (const ImageTransform& t : program.transforms) {
    const std::string_view op = t.op;
    if (auto r = check_order(op, seen); !r) return std::unexpected(r.error());
    if (op == "decode" || op == "decode_rgb") {
      seen.decode = true;
    } else if (op == "convert_rgb") {
    } else if (op == "resize") {
      if (auto r = c.resize(t); !r) return std::unexpected(r.error());
      seen.resize = true;
    } else if (op == "rescale") {
      // true turns on the finiteness checks. pixel_ops keeps program order, so rescale and
      // normalize apply in the order declared.
      auto px = detail::rescale_op(t, true);
      if (!px) return std::unexpected(px.error());
      p.pixel_ops.push_back(*px);
      seen.rescale = true;
    } else if (op == "normalize") {
      auto px = detail::normalize_op(t, true);
      if (!px) return std::unexpected(px.error());
      p.pixel_ops.push_back(*px);
      seen.normalize = true;
    } else if (op == "tile") {
      if (auto r = c.tile(t); !r) return std::unexpected(r.error());
      seen.tile = true;
    } else if (op == "patchify") {
      auto f = c.patchify(t);
      if (!f) return std::unexpected(f.error());
      patchify_flatten = *f;
      seen.patchify = true;
      // Records whether this patchify left its patches unflattened, which is what a later flatten
      // needs.
      seen.unflattened_patchify = !*f;
    } else if (op == "flatten") {
      seen.flatten = true;
    } else if (op == "pad") {
      if (auto r = c.pad(t); !r) return std::unexpected(r.error());
      seen.pad = true;
    } else if (op == "emit_original_size" || op == "emit_transformed_size" || op == "emit_validity_mask" ||
               op == "emit_patch_coordinates" || op == "emit_grid_coordinates") {
    } else {
      return base::fail(fmt::format(
          "unsupported required image transform '{}'; supported operations are decode, decode_rgb, convert_rgb, "
          "resize, rescale, normalize, tile, patchify, flatten, emit_original_size, emit_transformed_size, "
          "emit_validity_mask, emit_patch_coordinates, emit_grid_coordinates, and pad",
          op));
    }
  }
  // The pad check only needs patchify, so [decode, resize, patchify(flatten=false), pad] passes
  // the loop and fails here.
  if (seen.patchify && !patchify_flatten && !seen.flatten) {
    return base::fail("image patchify flatten=false requires a following flatten transform before packed output");
  }

  // Target size.
  if (c.resize_target) {
    p.target_width = c.resize_target->first;
    p.target_height = c.resize_target->second;
  } else {
    auto w = declared_side(shape, width_axis, "width");
    if (!w) return std::unexpected(w.error());
    auto h = declared_side(shape, height_axis, "height");
    if (!h) return std::unexpected(h.error());
    p.target_width = *w;
    p.target_height = *h;
    p.resize_mode = ResizeMode::Stretch;
    p.interpolation = Interpolation::Bicubic;
  }
  // Also bounds sizes that come from resize, such as a declared size of 0 or one above the pixel
  // limit.
  if (auto r = check_image_dimensions("image resize", p.target_width, p.target_height); !r) {
    return std::unexpected(r.error());
  }
  // Without a tile step, a single 1x1 tile as wide as the target is used and thumbnails are off,
  // replacing any defaults in p.
  if (!c.has_tile) {
    p.tile_mode = TileMode::None;
    p.candidate_grids = {{1, 1}};
    p.max_tiles = 1;
    p.tile_size = p.target_width;
    p.include_thumbnail = false;
    p.thumbnail_order = ThumbnailOrder::None;
  }

  // Reserving up front turns an allocation failure into an error result rather than a thrown
  // exception.
  try {
    p.outputs.reserve(program.outputs.size());
  } catch (const std::exception&) {
    return base::fail("failed to allocate image output descriptions");
  }
  // The first unknown dtype fails the whole compilation. optional defaults to false, and pad_value
  // and source are copied as declared.
  for (const auto& o : program.outputs) {
    auto dtype = parse_image_output_dtype(o.dtype);
    if (!dtype) return std::unexpected(dtype.error());
    p.outputs.push_back(
        CompiledImageOutput{o.name, o.content, *dtype, o.pad_value, o.optional.value_or(false), o.source});
  }
  finish_shape();
  return p;
}

}  // namespace sabrel::preprocess
