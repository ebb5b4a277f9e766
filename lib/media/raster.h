// Raster images and the operations image preprocessing needs: conversion of a
// decoded image to 8-bit RGB, separable resampling with three kernels,
// cropping, a filled canvas and pasting.
//
// Images are plain values that own their pixels (row-major, channels
// interleaved). Every operation allocates its result and reports a failed
// allocation as an error ("failed to allocate ..."), never by aborting; sizes
// are the caller's to bound. All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/base/error.h"

namespace media {

enum class PixelFormat { Gray, GrayAlpha, Rgb, Rgba };

// Channels per pixel of a format: 1, 2, 3 or 4.
uint32_t channel_count(PixelFormat f);

// A decoded image as its decoder produced it: 8-bit samples in `bytes`, or
// 16-bit samples in `words` (bit_depth 16).
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  PixelFormat format = PixelFormat::Rgb;
  uint8_t bit_depth = 8;
  std::vector<uint8_t> bytes;
  std::vector<uint16_t> words;
};

// 8-bit RGB, three bytes per pixel.
struct RgbImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> data;

  const uint8_t* pixel(uint32_t x, uint32_t y) const { return data.data() + (static_cast<size_t>(y) * width + x) * 3; }
};

// Grey is replicated, alpha dropped, 16-bit samples scaled to 0..255 with
// rounding. Fails when the sample buffer is shorter than the size says.
base::Result<RgbImage> to_rgb8(const Image& image);

enum class ResampleFilter {
  CatmullRom,  // cubic, support 2
  Triangle,    // linear, support 1
  Lanczos3,    // windowed sinc, support 3
};

// Resamples to width x height (both > 0): horizontal then vertical pass in
// single precision; when shrinking the kernel widens by the scale factor.
// Results are rounded to nearest and clamped to 0..255.
base::Result<RgbImage> resize(const RgbImage& src, uint32_t width, uint32_t height, ResampleFilter filter);

// The width x height rectangle at (x, y); it must lie inside the image.
base::Result<RgbImage> crop(const RgbImage& src, uint32_t x, uint32_t y, uint32_t width, uint32_t height);

// A canvas of one colour.
base::Result<RgbImage> filled(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b);

// Copies `src` onto `canvas` at (x, y); parts outside the canvas are cut off.
void paste(RgbImage& canvas, const RgbImage& src, uint32_t x, uint32_t y);

}  // namespace media
