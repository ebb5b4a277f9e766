// Decoding of PNG and JPEG bytes into an `Image` (8-bit samples).
//
// The format is recognised by its signature. PNG keeps its channel layout
// (grey, grey with alpha, RGB, RGBA; palettes expand to RGB or RGBA, 16-bit
// samples become 8-bit); JPEG gives grey or RGB. Data that ends early is an
// error in both formats, never rows filled in. Before any pixel memory is
// reserved, the decoded size is checked against `memory_limit` bytes; the
// decoders' own working memory is bounded by it too. Errors name the format
// and the decoder's message. Thread-safe: every call has its own decoder.
#pragma once

#include <cstdint>
#include <span>

#include "lib/base/error.h"
#include "lib/media/raster.h"

namespace media {

inline constexpr uint64_t kDefaultDecodeMemoryLimit = 536870912;

base::Result<Image> decode_image(std::span<const uint8_t> bytes, uint64_t memory_limit = kDefaultDecodeMemoryLimit);

struct ImageSize {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 0;  // of the decoded image, as its format says

  // The bytes of the decoded pixels (8-bit samples); below 2^64 for any header.
  uint64_t decoded_bytes() const { return uint64_t{width} * height * channels; }
};

// The size an image's header states, read without decoding or reserving any
// pixel memory, so callers can refuse an image by its size, or a batch by the
// sum of its sizes, before decoding any of it. Errors are those
// `decode_image` gives for the same header.
base::Result<ImageSize> read_image_size(std::span<const uint8_t> bytes);

}  // namespace media
