/*
 * Tests the raster functions. Resize is checked against precomputed double-precision references
 * for each kernel, shrinking 41x29 to 17x13 and enlarging it to 64x48, and must reproduce its
 * input exactly at the same size. Each pixel layout and bit depth is converted to 8-bit RGB. Crop,
 * filled and paste are checked for their clipping and bounds rules.
 */
#include "lib/media/raster.h"

#include <gtest/gtest.h>

#include "lib/media/tests/fixture.h"

#include <fstream>
#include <iterator>
#include <string>

namespace {

using media::testing::fixture;

// Builds an RgbImage from a sample buffer, taking ownership of it.
media::RgbImage rgb(uint32_t w, uint32_t h, std::vector<uint8_t> data) { return {w, h, std::move(data)}; }

// The reference is the same separable resampling in double precision (numpy):
// every channel value must agree within one step of rounding.
TEST(Resize, MatchesReferenceForEachKernelUpAndDown) {
  const auto src = rgb(41, 29, fixture("src_41x29.rgb"));
  struct Case {
    media::ResampleFilter filter;
    const char* name;
  } filters[] = {{media::ResampleFilter::Triangle, "triangle"},
                 {media::ResampleFilter::CatmullRom, "catmull_rom"},
                 {media::ResampleFilter::Lanczos3, "lanczos3"}};
  for (const auto& f : filters) {
    for (auto [w, h] : {std::pair{17u, 13u}, std::pair{64u, 48u}}) {
      SCOPED_TRACE(std::string(f.name) + " " + std::to_string(w) + "x" + std::to_string(h));
      const auto want = fixture(std::string("resize_") + f.name + "_" + std::to_string(w) + "x" + std::to_string(h) + ".rgb");
      auto got = media::resize(src, w, h, f.filter);
      ASSERT_TRUE(got.has_value());
      ASSERT_EQ(got->data.size(), want.size());
      int worst = 0;
      for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(int(got->data[i]) - int(want[i])));
      // One step lets the float result and the double reference round to neighbouring integers.
      EXPECT_LE(worst, 1);
    }
  }
}

TEST(Resize, SameSizeIsExactForEveryKernel) {
  const auto src = rgb(41, 29, fixture("src_41x29.rgb"));
  for (auto f : {media::ResampleFilter::Triangle, media::ResampleFilter::CatmullRom, media::ResampleFilter::Lanczos3}) {
    auto got = media::resize(src, 41, 29, f);
    ASSERT_TRUE(got.has_value());
    // At scale 1 every kernel is 1 at a pixel's own centre and 0 at its neighbours, so the output
    // must equal the input byte for byte.
    EXPECT_EQ(got->data, src.data);
  }
  // A zero target dimension is refused.
  EXPECT_FALSE(media::resize(src, 0, 5, media::ResampleFilter::Triangle).has_value());
}

TEST(Raster, ConvertsEveryLayoutToRgb8) {
  media::Image gray{2, 1, media::PixelFormat::Gray, 8, {10, 200}, {}};
  media::Image ga{1, 1, media::PixelFormat::GrayAlpha, 8, {77, 0}, {}};
  media::Image rgba{1, 1, media::PixelFormat::Rgba, 8, {1, 2, 3, 4}, {}};
  media::Image rgb16{1, 1, media::PixelFormat::Rgb, 16, {}, {0, 65535, 32896}};
  EXPECT_EQ(media::to_rgb8(gray)->data, (std::vector<uint8_t>{10, 10, 10, 200, 200, 200}));
  EXPECT_EQ(media::to_rgb8(ga)->data, (std::vector<uint8_t>{77, 77, 77}));
  EXPECT_EQ(media::to_rgb8(rgba)->data, (std::vector<uint8_t>{1, 2, 3}));
  // By (v * 255 + 32767) / 65535, 65535 scales to 255 and 32896 to 128.
  EXPECT_EQ(media::to_rgb8(rgb16)->data, (std::vector<uint8_t>{0, 255, 128}));
  media::Image short_buffer{2, 2, media::PixelFormat::Rgb, 8, {1, 2, 3}, {}};
  // A 2x2 RGB image needs 12 samples, and only 3 are given.
  EXPECT_EQ(media::to_rgb8(short_buffer).error().to_string(), "image buffer holds 3 samples, expected 12 for 2x2");
}

TEST(Raster, CropFillAndPaste) {
  auto canvas = media::filled(4, 3, 9, 8, 7);
  ASSERT_TRUE(canvas.has_value());
  const auto dot = rgb(2, 1, {1, 2, 3, 4, 5, 6});
  media::paste(*canvas, dot, 3, 2);  // the second pixel falls outside and is cut off
  EXPECT_EQ(std::vector<uint8_t>(canvas->pixel(3, 2), canvas->pixel(3, 2) + 3), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(std::vector<uint8_t>(canvas->pixel(2, 2), canvas->pixel(2, 2) + 3), (std::vector<uint8_t>{9, 8, 7}));
  // Crops the pasted pixel at (3, 2) back out; a crop 2 wide there would end at x = 5, past the
  // width of 4.
  auto part = media::crop(*canvas, 3, 2, 1, 1);
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->data, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(media::crop(*canvas, 3, 2, 2, 1).error().to_string(), "crop 2x1 at (3, 2) lies outside the 4x3 image");
}

}  // namespace
