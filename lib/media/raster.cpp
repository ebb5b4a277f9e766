/*
 * Implements the raster operations on owned row-major buffers and routes every allocation through
 * `allocate`, so a thrown allocation failure becomes an error result. Resampling is separable.
 * `contributions` builds, for each output sample on one axis, the first source index, the tap
 * count and normalised weights, using `kernel` and `support` for the chosen filter. `resize`
 * applies the horizontal table to every source row into a float buffer, then the vertical table to
 * that buffer, and rounds and clamps to bytes only at the end. `to_rgb8`, `crop`, `filled` and
 * `paste` are single passes over pixels.
 */
#include "lib/media/raster.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace media {
namespace {

// Catches what `resize` throws (std::bad_alloc, or std::length_error for an oversized n) and
// returns it as an error naming what was being allocated and how many elements.
template <class T>
base::Result<void> allocate(std::vector<T>& v, size_t n, const char* what) {
  try {
    v.resize(n);
  } catch (const std::exception& e) {
    return std::unexpected(base::Error(e.what()).context(fmt::format("failed to allocate {} with {} elements", what, n)));
  }
  return {};
}

// Takes the distance in source samples, already divided by filter_scale. Each kernel is 1 at 0 and
// 0 at every other integer inside its support (CatmullRom at a = 1 gives (2 - 4) + 2 = 0), which
// is why a same-size resize reproduces its input.
float kernel(ResampleFilter f, float x) {
  const float a = std::fabs(x);
  switch (f) {
    case ResampleFilter::Triangle:
      return a < 1.0f ? 1.0f - a : 0.0f;
    case ResampleFilter::CatmullRom:
      if (a < 1.0f) return (1.5f * a - 2.5f) * a * a + 1.0f;
      if (a < 2.0f) return ((-0.5f * a + 2.5f) * a - 4.0f) * a + 2.0f;
      return 0.0f;
    case ResampleFilter::Lanczos3: {
      if (a >= 3.0f) return 0.0f;
      // Avoids 0/0 at the centre, where the limit is 1.
      if (a < 1e-7f) return 1.0f;
      const float px = std::numbers::pi_v<float> * x;
      return 3.0f * std::sin(px) * std::sin(px / 3.0f) / (px * px);
    }
  }
  return 0.0f;
}

// Half-width in source samples at scale 1; `contributions` multiplies it by filter_scale.
float support(ResampleFilter f) {
  switch (f) {
    case ResampleFilter::Triangle: return 1.0f;
    case ResampleFilter::CatmullRom: return 2.0f;
    case ResampleFilter::Lanczos3: return 3.0f;
  }
  return 1.0f;
}

// The contributions of source samples to each output sample along one axis:
// output o reads source[first[o] .. first[o] + count[o]) with weights starting
// at weights[o * stride].
struct Contributions {
  std::vector<uint32_t> first;
  std::vector<uint32_t> count;
  std::vector<float> weights;
  // Weight slots reserved per output sample.
  size_t stride = 0;
};

base::Result<Contributions> contributions(uint32_t in, uint32_t out, ResampleFilter f) {
  Contributions c;
  // Example, 41 -> 17 with Triangle: scale = 2.41, filter_scale = 2.41, sup = 2.41, stride = 3 * 2
  // + 2 = 8. When enlarging, filter_scale stays 1, so the kernel keeps its own width.
  const float scale = static_cast<float>(in) / static_cast<float>(out);
  const float filter_scale = std::max(scale, 1.0f);
  const float sup = support(f) * filter_scale;
  // hi - lo is at most ceil(center + sup) - floor(center - sup) <= 2 * ceil(sup) + 2, so the
  // window fits the stride; the n < stride test in the loop bounds the writes regardless.
  c.stride = static_cast<size_t>(std::ceil(sup)) * 2 + 2;
  if (auto r = allocate(c.first, out, "resampling weights"); !r) return std::unexpected(r.error());
  if (auto r = allocate(c.count, out, "resampling weights"); !r) return std::unexpected(r.error());
  if (auto r = allocate(c.weights, static_cast<size_t>(out) * c.stride, "resampling weights"); !r) {
    return std::unexpected(r.error());
  }
  for (uint32_t o = 0; o < out; ++o) {
    // Sample centres sit at half-integers: output o maps to source position (o + 0.5) * scale, and
    // source sample i lies at i + 0.5.
    const float center = (static_cast<float>(o) + 0.5f) * scale;
    // The window is clipped to [0, in), so outputs near the edges get fewer taps.
    const int64_t lo = std::max<int64_t>(0, static_cast<int64_t>(std::floor(center - sup)));
    const int64_t hi = std::min<int64_t>(in, static_cast<int64_t>(std::ceil(center + sup)));
    float* w = c.weights.data() + static_cast<size_t>(o) * c.stride;
    float sum = 0.0f;
    uint32_t n = 0;
    for (int64_t i = lo; i < hi && n < c.stride; ++i, ++n) {
      w[n] = kernel(f, (static_cast<float>(i) + 0.5f - center) / filter_scale);
      sum += w[n];
    }
    // Normalising makes the taps sum to 1, also for clipped edge windows, so a flat image stays
    // flat. A zero sum leaves the weights unchanged.
    if (sum != 0.0f) {
      for (uint32_t k = 0; k < n; ++k) w[k] /= sum;
    }
    c.first[o] = static_cast<uint32_t>(lo);
    c.count[o] = n;
  }
  return c;
}

// CatmullRom and Lanczos3 have negative lobes, so filtered values can leave 0..255; they are
// rounded to nearest, then clamped.
uint8_t to_byte(float v) {
  const float r = std::round(v);
  return static_cast<uint8_t>(r < 0.0f ? 0.0f : r > 255.0f ? 255.0f : r);
}

}  // namespace

uint32_t channel_count(PixelFormat f) {
  switch (f) {
    case PixelFormat::Gray: return 1;
    case PixelFormat::GrayAlpha: return 2;
    case PixelFormat::Rgb: return 3;
    case PixelFormat::Rgba: return 4;
  }
  // Unreachable for the four enumerators; any other value counts as 3 channels.
  return 3;
}

base::Result<RgbImage> to_rgb8(const Image& image) {
  const uint32_t ch = channel_count(image.format);
  const size_t pixels = static_cast<size_t>(image.width) * image.height;
  const bool wide = image.bit_depth == 16;
  // Only 8 and 16 bits are accepted. The sample buffer must hold at least width * height *
  // channels values; any extra ones are ignored.
  if (image.bit_depth != 8 && !wide) return base::fail(fmt::format("unsupported bit depth {}", image.bit_depth));
  const size_t have = wide ? image.words.size() : image.bytes.size();
  if (have < pixels * ch) {
    return base::fail(fmt::format("image buffer holds {} samples, expected {} for {}x{}", have, pixels * ch,
                                  image.width, image.height));
  }
  RgbImage out{image.width, image.height, {}};
  if (auto r = allocate(out.data, pixels * 3, "RGB image"); !r) return std::unexpected(r.error());
  auto sample = [&](size_t i) -> uint8_t {
    if (!wide) return image.bytes[i];
    // Rounded scaling of 0..65535 to 0..255. Example: 32896 * 255 = 8388480 = 128 * 65535, and
    // adding 32767 still divides to 128; 65535 maps to 255.
    return static_cast<uint8_t>((static_cast<uint32_t>(image.words[i]) * 255u + 32767u) / 65535u);
  };
  uint8_t* d = out.data.data();
  for (size_t p = 0; p < pixels; ++p) {
    const size_t s = p * ch;
    // Gray and GrayAlpha replicate their first sample. The alpha sample of GrayAlpha and Rgba is
    // skipped by the stride ch.
    if (ch <= 2) {
      const uint8_t g = sample(s);
      d[3 * p] = d[3 * p + 1] = d[3 * p + 2] = g;
    } else {
      d[3 * p] = sample(s);
      d[3 * p + 1] = sample(s + 1);
      d[3 * p + 2] = sample(s + 2);
    }
  }
  return out;
}

base::Result<RgbImage> resize(const RgbImage& src, uint32_t width, uint32_t height, ResampleFilter filter) {
  if (width == 0 || height == 0 || src.width == 0 || src.height == 0) {
    return base::fail(fmt::format("cannot resample {}x{} to {}x{}", src.width, src.height, width, height));
  }
  auto hc = contributions(src.width, width, filter);
  if (!hc) return std::unexpected(hc.error());
  auto vc = contributions(src.height, height, filter);
  if (!vc) return std::unexpected(vc.error());

  // Horizontal pass: src.height rows of `width` pixels in float.
  std::vector<float> mid;
  // Values are not rounded between the passes; only the final vertical sums go through to_byte.
  if (auto r = allocate(mid, static_cast<size_t>(src.height) * width * 3, "resampling buffer"); !r) {
    return std::unexpected(r.error());
  }
  for (uint32_t y = 0; y < src.height; ++y) {
    const uint8_t* row = src.data.data() + static_cast<size_t>(y) * src.width * 3;
    float* mrow = mid.data() + static_cast<size_t>(y) * width * 3;
    for (uint32_t x = 0; x < width; ++x) {
      const float* w = hc->weights.data() + static_cast<size_t>(x) * hc->stride;
      // The table gives the first source pixel; the taps are consecutive pixels, three bytes
      // apart.
      const uint8_t* s = row + static_cast<size_t>(hc->first[x]) * 3;
      float r = 0, g = 0, b = 0;
      for (uint32_t k = 0; k < hc->count[x]; ++k) {
        r += w[k] * s[3 * k];
        g += w[k] * s[3 * k + 1];
        b += w[k] * s[3 * k + 2];
      }
      mrow[3 * x] = r;
      mrow[3 * x + 1] = g;
      mrow[3 * x + 2] = b;
    }
  }
  // Vertical pass, row by row of the output.
  RgbImage out{width, height, {}};
  if (auto r = allocate(out.data, static_cast<size_t>(width) * height * 3, "resized image"); !r) {
    return std::unexpected(r.error());
  }
  std::vector<float> acc(static_cast<size_t>(width) * 3);
  // Each output row sums count[y] rows of `mid`, starting at row first[y], into `acc`, which is
  // cleared for every row.
  for (uint32_t y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = vc->weights.data() + static_cast<size_t>(y) * vc->stride;
    for (uint32_t k = 0; k < vc->count[y]; ++k) {
      const float* mrow = mid.data() + static_cast<size_t>(vc->first[y] + k) * width * 3;
      const float wk = w[k];
      for (size_t i = 0; i < acc.size(); ++i) acc[i] += wk * mrow[i];
    }
    uint8_t* orow = out.data.data() + static_cast<size_t>(y) * width * 3;
    for (size_t i = 0; i < acc.size(); ++i) orow[i] = to_byte(acc[i]);
  }
  return out;
}

base::Result<RgbImage> crop(const RgbImage& src, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  // The sums are taken in 64 bits, so a large x plus width cannot wrap around and pass the check.
  if (static_cast<uint64_t>(x) + width > src.width || static_cast<uint64_t>(y) + height > src.height) {
    return base::fail(fmt::format("crop {}x{} at ({}, {}) lies outside the {}x{} image", width, height, x, y,
                                  src.width, src.height));
  }
  RgbImage out{width, height, {}};
  if (auto r = allocate(out.data, static_cast<size_t>(width) * height * 3, "cropped image"); !r) {
    return std::unexpected(r.error());
  }
  for (uint32_t row = 0; row < height; ++row) {
    // Each row is contiguous in both images, so one memcpy copies width pixels.
    std::memcpy(out.data.data() + static_cast<size_t>(row) * width * 3, src.pixel(x, y + row),
                static_cast<size_t>(width) * 3);
  }
  return out;
}

base::Result<RgbImage> filled(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b) {
  RgbImage out{width, height, {}};
  if (auto a = allocate(out.data, static_cast<size_t>(width) * height * 3, "canvas"); !a) {
    return std::unexpected(a.error());
  }
  // Steps by whole pixels; the buffer length is width * height * 3, a multiple of 3.
  for (size_t i = 0; i < out.data.size(); i += 3) {
    out.data[i] = r;
    out.data[i + 1] = g;
    out.data[i + 2] = b;
  }
  return out;
}

void paste(RgbImage& canvas, const RgbImage& src, uint32_t x, uint32_t y) {
  // An origin outside the canvas copies nothing; otherwise the block is clipped on the right and
  // bottom. Example: a 2x1 source at (3, 2) on a 4x3 canvas gives w = min(2, 1) = 1 and h = 1.
  if (x >= canvas.width || y >= canvas.height) return;
  const uint32_t w = std::min(src.width, canvas.width - x);
  const uint32_t h = std::min(src.height, canvas.height - y);
  for (uint32_t row = 0; row < h; ++row) {
    std::memcpy(canvas.data.data() + ((static_cast<size_t>(y) + row) * canvas.width + x) * 3, src.pixel(0, row),
                static_cast<size_t>(w) * 3);
  }
}

}  // namespace media
