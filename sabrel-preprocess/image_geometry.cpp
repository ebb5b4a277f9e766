/*
 * Computes the resized image, tiles and optional masks that a preprocessor configuration asks for,
 * dispatching on the tile mode in `image_geometry`. Untiled mode picks a target size (fixed,
 * pixel-area or patch-budget) and resizes once. Anyres and fixed-grid modes pick a column×row
 * grid, resize the image to that canvas and cut square tiles. dynamic_hd picks a grid from the
 * aspect ratio, pads the resized image onto a canvas and also builds per-tile validity masks.
 * Sizes are checked against the uint32 range and `check_image_dimensions` before the resizes that
 * use them.
 */
#include "sabrel-preprocess/image_geometry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "lib/base/display.h"

namespace sabrel::preprocess {
namespace {

// Sizes at or above 2^32 cannot be stored in the uint32 image dimensions.
constexpr uint64_t kU32Limit = uint64_t{1} << 32;

// Maps the configured interpolation to the resampler's filter; the trailing return covers an enum
// value outside the cases.
media::ResampleFilter filter_of(Interpolation i) {
  switch (i) {
    case Interpolation::Bicubic: return media::ResampleFilter::CatmullRom;
    case Interpolation::Bilinear: return media::ResampleFilter::Triangle;
    case Interpolation::Lanczos3: return media::ResampleFilter::Lanczos3;
  }
  return media::ResampleFilter::CatmullRom;
}

// Clamps a double into uint32: NaN, zero and negatives give 0, and anything from UINT32_MAX up
// saturates, e.g. 5e9 gives 4294967295.
uint32_t saturate_u32(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(v);
}

// A square crop at (x, y); `order_tiles` passes multiples of the tile size, so the tiles cover the
// canvas without overlap.
base::Result<media::RgbImage> crop_tile(const media::RgbImage& canvas, uint32_t x, uint32_t y, uint32_t size) {
  return media::crop(canvas, x, y, size, size);
}

}  // namespace

// Always returns exactly tw×th. Crop scales the image to cover the target and cuts the center:
// 400×200 to 224×224 scales by 1.12 to 448×224 and crops from x 112. Pad scales the image to fit
// inside and centers it on black: 400×200 becomes 224×112, pasted at y 56. The remaining modes
// stretch.
base::Result<media::RgbImage> resize_with_mode(const media::RgbImage& image, Interpolation interpolation,
                                               ResizeMode mode, uint32_t tw, uint32_t th) {
  if (auto r = check_image_dimensions("resized image", tw, th); !r) return std::unexpected(r.error());
  const auto filter = filter_of(interpolation);
  const double w = image.width, h = image.height;
  switch (mode) {
    case ResizeMode::Crop: {
      const double s = std::max(tw / w, th / h);
      // Taking the max with tw and th keeps the intermediate at least as large as the target if
      // rounding lands one pixel short, so the crop offsets below cannot wrap.
      const uint64_t iw = std::max<uint64_t>(static_cast<uint64_t>(std::round(w * s)), tw);
      const uint64_t ih = std::max<uint64_t>(static_cast<uint64_t>(std::round(h * s)), th);
      if (auto r = check_image_dimensions("center-crop intermediate image", iw, ih); !r) return std::unexpected(r.error());
      auto mid = media::resize(image, static_cast<uint32_t>(iw), static_cast<uint32_t>(ih), filter);
      if (!mid) return mid;
      return media::crop(*mid, static_cast<uint32_t>((iw - tw) / 2), static_cast<uint32_t>((ih - th) / 2), tw, th);
    }
    case ResizeMode::Pad: {
      const double s = std::min(tw / w, th / h);
      // Clamping to [1, target] keeps the inner image non-empty and within the canvas, so both
      // paste offsets stay non-negative.
      const auto iw = static_cast<uint32_t>(std::clamp<double>(std::round(w * s), 1.0, tw));
      const auto ih = static_cast<uint32_t>(std::clamp<double>(std::round(h * s), 1.0, th));
      auto inner = media::resize(image, iw, ih, filter);
      if (!inner) return inner;
      auto canvas = media::filled(tw, th, 0, 0, 0);
      if (!canvas) return canvas;
      media::paste(*canvas, *inner, (tw - iw) / 2, (th - ih) / 2);
      return canvas;
    }
    case ResizeMode::Stretch:
    case ResizeMode::PixelArea:
    case ResizeMode::AspectRatioPatchBudget:
      return media::resize(image, tw, th, filter);
  }
  return base::fail("unknown resize mode");
}

namespace detail {

// Rounds each side to the nearest size_multiple. If the area then falls outside [min_pixels,
// max_pixels], both sides are rescaled by the square root of the area ratio: floored when
// shrinking and ceiled when growing, each side at least one multiple. For example, with multiple
// 28 and max 1,000,000, 2000×1000 rounds to 1988×1008, which has too many pixels. Beta is then √2,
// giving floor(50.5)×28 = 1400 by floor(25.25)×28 = 700.
base::Result<std::pair<uint32_t, uint32_t>> pixel_area_target(const PixelAreaSettings& s, uint32_t W, uint32_t H) {
  // Longer side over shorter side, so 1×300 and 300×1 both give 300 and fail.
  const double ratio = static_cast<double>(std::max(W, H)) / static_cast<double>(std::min(W, H));
  if (ratio > 200.0) {
    return base::fail(fmt::format("pixel_area resize requires absolute aspect ratio <= 200, got {}",
                                  base::float_display(ratio)));
  }
  // Checked before the conversion so the multiple stays in the same range as the uint32 sides.
  if (s.size_multiple >= kU32Limit) return base::fail("pixel_area size_multiple is too large");
  const double f = static_cast<double>(s.size_multiple);
  // Nearest multiple, ties to the even quotient (the default rounding mode).
  uint64_t h = static_cast<uint64_t>(saturate_u32(std::nearbyint(H / f) * f));
  uint64_t w = static_cast<uint64_t>(saturate_u32(std::nearbyint(W / f) * f));
  const double area = static_cast<double>(W) * static_cast<double>(H);
  // `h * w` cannot overflow, because `saturate_u32` capped each side at UINT32_MAX.
  if (h * w > s.max_pixels) {
    const double beta = std::sqrt(area / static_cast<double>(s.max_pixels));
    h = std::max(1.0, std::floor(H / beta / f)) * f;
    w = std::max(1.0, std::floor(W / beta / f)) * f;
  } else if (h * w < s.min_pixels) {
    const double beta = std::sqrt(static_cast<double>(s.min_pixels) / area);
    h = static_cast<uint64_t>(std::max(1.0, std::ceil(H * beta / f)) * f);
    w = static_cast<uint64_t>(std::max(1.0, std::ceil(W * beta / f)) * f);
  }
  if (auto r = check_image_dimensions("pixel_area resize", w, h); !r) return std::unexpected(r.error());
  return std::pair{static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
}

// Scales the image so its area is about max_patches × patch_size², then floors each side to a
// multiple q = patch_size × pooling_kernel_size. For example, with patch 16, kernel 2 and max 256,
// the budget is 65,536 and q is 32. A 640×480 image then gives sc ≈ 0.4619, w = 32×9 = 288 and h =
// 32×6 = 192, an area of 55,296 within the budget.
base::Result<std::pair<uint32_t, uint32_t>> patch_budget_target(const PatchBudgetSettings& s, uint32_t W, uint32_t H) {
  const uint64_t p = s.patch_size, m = s.max_patches, k = s.pooling_kernel_size;
  uint64_t p2 = 0, budget = 0, q = 0, k2 = 0, side = 0;
  if (__builtin_mul_overflow(p, p, &p2) || __builtin_mul_overflow(m, p2, &budget)) {
    return base::fail("patch-budget target pixel count overflowed");
  }
  if (__builtin_mul_overflow(p, k, &q)) return base::fail("patch-budget size multiple overflowed");
  const double sc = std::sqrt(static_cast<double>(budget) / (static_cast<double>(W) * static_cast<double>(H)));
  const double qd = static_cast<double>(q);
  uint64_t h = q * static_cast<uint64_t>(std::floor(H * sc / qd));
  uint64_t w = q * static_cast<uint64_t>(std::floor(W * sc / qd));
  // Both sides floored to zero leave no aspect ratio to rebuild from, so this is an error.
  if (h == 0 && w == 0) {
    return base::fail(fmt::format("patch-budget resize for {}x{} rounded both dimensions to zero at size multiple {}", W,
                                  H, q));
  }
  if (__builtin_mul_overflow(k, k, &k2)) return base::fail("patch-budget pooling area overflowed");
  // `k2 == 0` also keeps a zero pooling kernel from dividing by zero.
  if (k2 == 0 || __builtin_mul_overflow(m / k2, q, &side)) return base::fail("patch-budget maximum side length overflowed");
  // A very wide or tall image floors one side to zero. That side becomes one multiple, and the
  // other keeps the aspect ratio up to `side`. For example, W/H = 40 with q 32 gives w 1280, and
  // with max 256 and kernel 2, `side` is 64×32 = 2048.
  if (h == 0) {
    h = q;
    w = std::min<uint64_t>(side, q * (W / H));
  } else if (w == 0) {
    w = q;
    h = std::min<uint64_t>(side, q * (H / W));
  }
  uint64_t area = 0;
  // The fallback above can exceed the budget, so the area is checked again with overflow
  // detection.
  if (__builtin_mul_overflow(w, h, &area) || area > budget) {
    return base::fail(fmt::format("patch-budget resize {}x{} exceeds max_patches {} at patch_size {}", w, h, m, p));
  }
  if (w >= kU32Limit) return base::fail("patch-budget width is too large");
  if (h >= kU32Limit) return base::fail("patch-budget height is too large");
  if (auto r = check_image_dimensions("patch-budget resize", w, h); !r) return std::unexpected(r.error());
  return std::pair{static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
}

// FixedGrid always takes the first candidate. Otherwise each grid within max_tiles is scored by
// the source pixels kept when the image is scaled to fit its canvas, capped at the source area so
// upscaling earns nothing. Ties go to less empty canvas, and an exact tie keeps the earlier grid.
// For example, with tile 336 and a 1000×500 source, 2×1 keeps 672×336 = 225,792 pixels. 3×2 keeps
// 1008×504, capped to 500,000, so 3×2 wins.
base::Result<std::pair<uint32_t, uint32_t>> anyres_grid(const ImagePreprocessor& p, uint32_t W, uint32_t H) {
  if (p.tile_mode == TileMode::FixedGrid) return p.candidate_grids.front();
  const uint64_t T = p.tile_size;
  const uint64_t source_area = static_cast<uint64_t>(W) * H;
  std::optional<std::pair<uint32_t, uint32_t>> best;
  uint64_t best_effective = 0, best_waste = 0;
  for (const auto& [c, r] : p.candidate_grids) {
    if (static_cast<uint64_t>(c) * r > p.max_tiles) continue;
    // Grids whose canvas side would not fit uint32 are skipped rather than failing the call.
    if (c * T >= kU32Limit || r * T >= kU32Limit) continue;
    const double s = std::min(static_cast<double>(c * T) / W, static_cast<double>(r * T) / H);
    const auto w2 = static_cast<uint64_t>(std::floor(W * s));
    const auto h2 = static_cast<uint64_t>(std::floor(H * s));
    const uint64_t effective = std::min(w2 * h2, source_area);
    const uint64_t canvas = c * T * r * T;
    const uint64_t waste = canvas > effective ? canvas - effective : 0;
    if (!best || effective > best_effective || (effective == best_effective && waste < best_waste)) {
      best = std::pair{c, r};
      best_effective = effective;
      best_waste = waste;
    }
  }
  if (!best) return base::fail("no image tiling aspect ratio fits max_tiles");
  return *best;
}

// Starts from the grid that covers the image at T pixels per tile, e.g. 1000×500 with T 448 gives
// 3×2. If that exceeds M tiles, every i×j with i·j ≤ M is ordered by tile count, then i, then j.
// The grid whose i/j is closest to W/H wins. On an equal difference, a later grid replaces the
// current best when half its canvas area is below the image area.
base::Result<std::pair<uint32_t, uint32_t>> dynamic_hd_grid(uint64_t T, uint64_t M, uint32_t W, uint32_t H) {
  uint64_t c = (W + T - 1) / T, r = (H + T - 1) / T;
  if (c * r > M) {
    struct Cand {
      uint64_t i, j;
    };
    std::vector<Cand> cands;
    for (uint64_t i = 1; i <= M; ++i) {
      for (uint64_t j = 1; j <= M / i; ++j) cands.push_back({i, j});
    }
    std::sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) {
      if (a.i * a.j != b.i * b.j) return a.i * a.j < b.i * b.j;
      if (a.i != b.i) return a.i < b.i;
      return a.j < b.j;
    });
    // Reached only when M is 0, since any M of 1 or more yields the 1×1 candidate.
    if (cands.empty()) return base::fail("dynamic_hd could not resolve a tile grid");
    const double aspect = static_cast<double>(W) / static_cast<double>(H);
    const unsigned __int128 area = static_cast<unsigned __int128>(W) * H;
    const Cand* best = nullptr;
    double best_diff = std::numeric_limits<double>::infinity();
    for (const Cand& cd : cands) {
      const double diff = std::fabs(static_cast<double>(cd.i) / static_cast<double>(cd.j) - aspect);
      if (diff < best_diff) {
        best = &cd;
        best_diff = diff;
      } else if (diff == best_diff) {
        // `cd.i * cd.j` is at most M; multiplying by T² in 128 bits keeps large tiles from
        // overflowing.
        const unsigned __int128 half = static_cast<unsigned __int128>(cd.i * cd.j) * T * T / 2;
        if (half < area) best = &cd;
      }
    }
    c = best->i;
    r = best->j;
  }
  if (c >= kU32Limit) return base::fail("dynamic_hd grid width is too large");
  if (r >= kU32Limit) return base::fail("dynamic_hd grid height is too large");
  return std::pair{static_cast<uint32_t>(c), static_cast<uint32_t>(r)};
}

namespace {

// Uses target_width×target_height unless the mode is PixelArea or AspectRatioPatchBudget and its
// settings are present. Without settings, those modes stretch to the fixed target. The single
// resized image is the only tile.
base::Result<Geometry> untiled(const ImagePreprocessor& p, const media::RgbImage& image) {
  std::pair<uint32_t, uint32_t> target{p.target_width, p.target_height};
  if (p.resize_mode == ResizeMode::PixelArea && p.pixel_area) {
    auto t = pixel_area_target(*p.pixel_area, image.width, image.height);
    if (!t) return std::unexpected(t.error());
    target = *t;
  } else if (p.resize_mode == ResizeMode::AspectRatioPatchBudget && p.patch_budget) {
    auto t = patch_budget_target(*p.patch_budget, image.width, image.height);
    if (!t) return std::unexpected(t.error());
    target = *t;
  }
  auto resized = resize_with_mode(image, p.interpolation, p.resize_mode, target.first, target.second);
  if (!resized) return std::unexpected(resized.error());
  Geometry g;
  g.transformed_width = resized->width;
  g.transformed_height = resized->height;
  g.tiles.push_back(std::move(*resized));
  return g;
}

// Places the thumbnail and the row-major tiles in the program's order.
base::Result<void> order_tiles(const ImagePreprocessor& p, Geometry& g, const media::RgbImage& canvas,
                               std::optional<media::RgbImage> thumbnail) {
  // `canvas` must measure columns×T by rows×T, and tiles are cut from it left to right, top to
  // bottom. The thumbnail goes first only for Prepend and last for any other order.
  const uint32_t T = p.tile_size;
  try {
    // Reserving up front turns an allocation failure into an error result instead of an exception
    // escaping to the caller.
    g.tiles.reserve(static_cast<size_t>(g.columns) * g.rows + (thumbnail ? 1 : 0));
  } catch (const std::exception& e) {
    return std::unexpected(base::Error(e.what()).context("failed to allocate image tile batch"));
  }
  if (thumbnail && p.thumbnail_order == ThumbnailOrder::Prepend) g.tiles.push_back(std::move(*thumbnail));
  // Row-major order: in a 3×2 grid with T 336, the tile at row 1, column 2 starts at (672, 336).
  for (uint32_t row = 0; row < g.rows; ++row) {
    for (uint32_t col = 0; col < g.columns; ++col) {
      auto t = crop_tile(canvas, col * T, row * T, T);
      if (!t) return std::unexpected(t.error());
      g.tiles.push_back(std::move(*t));
    }
  }
  if (thumbnail && p.thumbnail_order != ThumbnailOrder::Prepend) g.tiles.push_back(std::move(*thumbnail));
  return {};
}

// Computes columns × rows, plus one for a thumbnail, with overflow checks; `thumb_overflow` lets
// each caller word the second overflow.
base::Result<uint64_t> tile_count(const ImagePreprocessor& p, uint64_t c, uint64_t r, const char* thumb_overflow) {
  uint64_t n = 0;
  if (__builtin_mul_overflow(c, r, &n)) return base::fail("image tile grid is too large");
  if (p.include_thumbnail && __builtin_add_overflow(n, uint64_t{1}, &n)) return base::fail(thumb_overflow);
  return n;
}

// The canvas is the grid times the tile size, e.g. 3×2 tiles of 336 give 1008×672. The whole image
// is resized to it with the configured resize mode, so Crop or Pad decide how it fills the tiles.
// The thumbnail is a separate resize of the source to one tile. The size and count limits are
// checked before either resize runs.
base::Result<Geometry> anyres(const ImagePreprocessor& p, const media::RgbImage& image) {
  auto grid = anyres_grid(p, image.width, image.height);
  if (!grid) return std::unexpected(grid.error());
  const uint64_t T = p.tile_size;
  const uint64_t cw = grid->first * T, ch = grid->second * T;
  if (cw >= kU32Limit) return base::fail("tiled image width is too large");
  if (ch >= kU32Limit) return base::fail("tiled image height is too large");
  if (auto r = check_image_dimensions("tiled image canvas", cw, ch); !r) return std::unexpected(r.error());
  auto count = tile_count(p, grid->first, grid->second, "image tile grid is too large");
  if (!count) return std::unexpected(count.error());
  if (*count > kMaxTilesPerImage) {
    return base::fail(fmt::format(
        "image tiling produces {} tiles, exceeding the supported limit of {}; reduce max_tiles or the configured grid",
        *count, kMaxTilesPerImage));
  }
  auto canvas = resize_with_mode(image, p.interpolation, p.resize_mode, static_cast<uint32_t>(cw), static_cast<uint32_t>(ch));
  if (!canvas) return std::unexpected(canvas.error());
  std::optional<media::RgbImage> thumbnail;
  if (p.include_thumbnail) {
    auto t = resize_with_mode(image, p.interpolation, p.resize_mode, p.tile_size, p.tile_size);
    if (!t) return std::unexpected(t.error());
    thumbnail = std::move(*t);
  }
  Geometry g;
  g.columns = grid->first;
  g.rows = grid->second;
  g.transformed_width = static_cast<uint32_t>(cw);
  g.transformed_height = static_cast<uint32_t>(ch);
  if (auto r = order_tiles(p, g, *canvas, std::move(thumbnail)); !r) return std::unexpected(r.error());
  return g;
}

// The image keeps its aspect ratio: it is scaled to fit the grid canvas along the tighter side,
// pasted at the top left, and the rest is filled with canvas_pad_value. For example, 1000×500 on a
// 3×2 grid of 448 (1344×896) has sw 1.344 < sh 1.792, so it becomes 1344×672 with 224 padding rows
// at the bottom.
base::Result<Geometry> dynamic_hd(const ImagePreprocessor& p, const media::RgbImage& image) {
  const uint64_t T = p.tile_size, P = p.mask_patch_size;
  auto grid = dynamic_hd_grid(T, p.max_tiles, image.width, image.height);
  if (!grid) return std::unexpected(grid.error());
  const uint64_t c = grid->first, r = grid->second;
  uint64_t cw = 0, ch = 0;
  if (__builtin_mul_overflow(c, T, &cw) || cw >= kU32Limit) return base::fail("dynamic_hd canvas width is too large");
  if (__builtin_mul_overflow(r, T, &ch) || ch >= kU32Limit) return base::fail("dynamic_hd canvas height is too large");
  if (auto e = check_image_dimensions("dynamic_hd canvas", cw, ch); !e) return std::unexpected(e.error());
  const double W = image.width, H = image.height;
  const double sw = static_cast<double>(cw) / W, sh = static_cast<double>(ch) / H;
  uint64_t nw = 0, nh = 0;
  if (sw < sh) {
    nw = cw;
    nh = static_cast<uint64_t>(std::floor(H * sw));
  } else {
    nh = ch;
    nw = static_cast<uint64_t>(std::floor(W * sh));
  }
  // A side under 10 pixels fails instead of being resized to a sliver.
  if (nw < 10 || nh < 10) {
    return base::fail(fmt::format(
        "dynamic_hd resize produced extreme dimensions {}x{}; provide a less extreme source image", nw, nh));
  }
  if (auto e = check_image_dimensions("resized image", nw, nh); !e) return std::unexpected(e.error());
  auto resized = media::resize(image, static_cast<uint32_t>(nw), static_cast<uint32_t>(nh), filter_of(p.interpolation));
  if (!resized) return std::unexpected(resized.error());
  const uint8_t g8 = p.canvas_pad_value;
  auto canvas = media::filled(static_cast<uint32_t>(cw), static_cast<uint32_t>(ch), g8, g8, g8);
  if (!canvas) return std::unexpected(canvas.error());
  media::paste(*canvas, *resized, 0, 0);

  // The global mask: cells entirely in the padding (right and bottom) are 0.
  const uint64_t mw = cw / P, mh = ch / P;
  // Only whole padding cells count. Continuing the example with P 14, 224 padding rows give
  // zero_rows 16 of mh 64, while padding narrower than P leaves its cell marked 1.
  const uint64_t zero_cols = (cw - nw) / P, zero_rows = (ch - nh) / P;
  auto count = tile_count(p, c, r, "dynamic_hd tile count overflowed");
  if (!count) return std::unexpected(count.error());
  if (*count > kMaxTilesPerImage) {
    return base::fail(fmt::format(
        "image tiling produces {} tiles, exceeding the supported limit of {}; reduce max_tiles or the configured grid",
        *count, kMaxTilesPerImage));
  }
  std::optional<media::RgbImage> thumbnail;
  if (p.include_thumbnail) {
    // Taken from the padded canvas, not the source, so the thumbnail shows the same padding as the
    // tiles.
    auto t = media::resize(*canvas, p.tile_size, p.tile_size, filter_of(p.thumbnail_interpolation));
    if (!t) return std::unexpected(t.error());
    thumbnail = std::move(*t);
  }
  Geometry g;
  g.columns = static_cast<uint32_t>(c);
  g.rows = static_cast<uint32_t>(r);
  g.transformed_width = static_cast<uint32_t>(cw);
  g.transformed_height = static_cast<uint32_t>(ch);
  if (auto e = order_tiles(p, g, *canvas, thumbnail ? std::optional(std::move(*thumbnail)) : std::nullopt); !e) {
    return std::unexpected(e.error());
  }
  // Each tile has (T/P)² mask cells, and gx and gy place a cell within the whole canvas's mask; T
  // 448 with P 14 gives 32×32 cells per tile.
  const uint64_t cells = T / P;
  std::vector<std::vector<uint8_t>> masks;
  try {
    masks.reserve(*count);
    auto tile_mask = [&](uint64_t col, uint64_t row) {
      std::vector<uint8_t> m(cells * cells);
      for (uint64_t y = 0; y < cells; ++y) {
        for (uint64_t x = 0; x < cells; ++x) {
          const uint64_t gx = col * cells + x, gy = row * cells + y;
          // A cell is 0 when it lies in the all-padding columns at the right or the all-padding
          // rows at the bottom.
          m[y * cells + x] = (gx >= mw - zero_cols || gy >= mh - zero_rows) ? 0 : 1;
        }
      }
      return m;
    };
    const bool thumb_first = p.include_thumbnail && p.thumbnail_order == ThumbnailOrder::Prepend;
    // The thumbnail's mask is all ones and sits in the same position as the thumbnail in
    // `g.tiles`, so masks and tiles stay index-aligned.
    if (thumb_first) masks.emplace_back(cells * cells, uint8_t{1});
    for (uint64_t row = 0; row < r; ++row) {
      for (uint64_t col = 0; col < c; ++col) masks.push_back(tile_mask(col, row));
    }
    if (p.include_thumbnail && !thumb_first) masks.emplace_back(cells * cells, uint8_t{1});
  } catch (const std::exception& e) {
    return std::unexpected(base::Error(e.what()).context("failed to allocate dynamic_hd masks"));
  }
  g.masks = std::move(masks);
  return g;
}

}  // namespace

// FixedGrid and DynamicAnyres share the anyres path, where `anyres_grid` tells them apart. An enum
// value outside the cases fails with an error.
base::Result<Geometry> image_geometry(const ImagePreprocessor& p, const media::RgbImage& image) {
  switch (p.tile_mode) {
    case TileMode::None: return untiled(p, image);
    case TileMode::FixedGrid:
    case TileMode::DynamicAnyres: return anyres(p, image);
    case TileMode::DynamicHd: return dynamic_hd(p, image);
  }
  return base::fail("unknown tile mode");
}

}  // namespace detail
}  // namespace sabrel::preprocess
