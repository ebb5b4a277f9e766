// Decoding of PNG and JPEG bytes into an `Image` (8-bit samples).
//
// The format is recognised by its signature. PNG keeps its channel layout
// (grey, grey with alpha, RGB, RGBA; palettes expand to RGB or RGBA, 16-bit
// samples become 8-bit); JPEG gives grey or RGB. Before any pixel memory is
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
};

// The size an image's header states, read without decoding or reserving any
// pixel memory, so callers can refuse an image by its size before decoding it.
// Errors are those `decode_image` gives for the same header.
base::Result<ImageSize> read_image_size(std::span<const uint8_t> bytes);

}  // namespace media
