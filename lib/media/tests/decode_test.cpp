/*
 * Tests `decode_image` and `read_image_size` against generated fixtures and against JPEG data
 * encoded on the spot. They check the channel layout each PNG colour type decodes to, and the
 * exact error text for memory-limit refusals, corrupt data, unknown signatures and data that ends
 * early. They also check that header-only reads agree with decoding, both on sizes and on
 * refusals. One death test runs the decoder in a child with capped address space, so the size
 * check must refuse the image before any large reservation.
 */
#include "lib/media/decode.h"

#include <gtest/gtest.h>

#include "lib/media/tests/fixture.h"

#include <string>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace {

using media::testing::fixture;

TEST(DecodePng, KeepsTheLayoutOfEachColorType) {
  struct Case {
    const char* file;
    uint32_t w, h;
    media::PixelFormat format;
    // All expected samples are 8-bit: the 16-bit RGB fixture must come back scaled, and the
    // palette fixture expanded to RGB triples.
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"gray_3x2.png", 3, 2, media::PixelFormat::Gray, {0, 100, 255, 1, 2, 3}},
      {"rgba_2x1.png", 2, 1, media::PixelFormat::Rgba, {10, 20, 30, 40, 50, 60, 70, 80}},
      {"rgb16_1x1.png", 1, 1, media::PixelFormat::Rgb, {0, 255, 128}},
      {"palette_2x1.png", 2, 1, media::PixelFormat::Rgb, {200, 100, 50, 9, 8, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto img = media::decode_image(fixture(c.file));
    ASSERT_TRUE(img.has_value()) << img.error().to_string();
    EXPECT_EQ(img->width, c.w);
    EXPECT_EQ(img->height, c.h);
    EXPECT_EQ(img->format, c.format);
    EXPECT_EQ(img->bit_depth, 8);
    EXPECT_EQ(img->bytes, c.bytes);
  }
}

TEST(DecodeImage, RefusesWhatItCannotDecode) {
  EXPECT_EQ(media::decode_image(fixture("huge_header.png")).error().to_string(),
            "PNG image 30000x30000 needs more than the decoding memory limit of 536870912 bytes");
  // A 3x2 grey image needs 6 bytes, one more than the limit of 5, so even a tiny image is refused
  // by its stated size.
  EXPECT_EQ(media::decode_image(fixture("gray_3x2.png"), 5).error().to_string(),
            "PNG image 3x2 needs more than the decoding memory limit of 5 bytes");
  auto corrupt = media::decode_image(fixture("corrupt.png"));
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_EQ(corrupt.error().to_string().rfind("invalid PNG image: ", 0), 0u) << corrupt.error().to_string();
  const std::vector<uint8_t> gif{'G', 'I', 'F', '8', '9', 'a'};
  EXPECT_EQ(media::decode_image(gif).error().to_string(), "unsupported image format: expected PNG or JPEG data");
  // Starts like JPEG data, so it reaches the JPEG decoder, whose error must carry the format
  // prefix.
  const std::vector<uint8_t> torn_jpeg{0xFF, 0xD8, 0xFF, 0xE0, 0x00};
  auto j = media::decode_image(torn_jpeg);
  ASSERT_FALSE(j.has_value());
  EXPECT_EQ(j.error().to_string().rfind("invalid JPEG image: ", 0), 0u) << j.error().to_string();
}

// A header claiming one row 2^31-1 pixels wide is refused before the decoder
// reserves memory for its rows; a reservation of gigabytes would fail in the
// child with another message.
TEST(DecodePngDeathTest, RefusesAWideRowBeforeReservingIt) {
#if defined(__SANITIZE_ADDRESS__)
  // The test is skipped under the sanitizer, since the address-space cap would make its own
  // reservations fail.
  GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#else
  const auto bytes = fixture("wide_header.png");
  // Returns the error text, or "decoded" on success, so the child exits 0 only on the exact
  // refusal message.
  const auto decode = [&] {
    auto img = media::decode_image(bytes);
    return img ? std::string("decoded") : img.error().to_string();
  };
  EXPECT_EXIT(media::testing::exit_on_message_with_little_memory(
                  "PNG image 2147483647x1 needs more than the decoding memory limit of 536870912 bytes", decode),
              ::testing::ExitedWithCode(0), "");
#endif
}

std::vector<uint8_t> encode_jpeg(uint32_t w, uint32_t h, int components, const std::vector<uint8_t>& pixels) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  // The standard error manager is used as is, so an encoding error ends the process instead of
  // returning.
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // libjpeg allocates the output buffer and sets out and size when compression finishes; the
  // buffer is released with free below.
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = components;
  // The input colour space must be set before jpeg_set_defaults, which picks its defaults from it.
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 95, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < h) {
    // Rows are written one at a time from the interleaved buffer; next_scanline advances with each
    // call.
    JSAMPROW row = const_cast<uint8_t*>(pixels.data()) + static_cast<size_t>(cinfo.next_scanline) * w * components;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<uint8_t> bytes(out, out + size);
  free(out);
  return bytes;
}

TEST(DecodeJpeg, RgbAndGrayRoundTripClosely) {
  const uint32_t w = 16, h = 8;
  std::vector<uint8_t> rgb(w * h * 3);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      // A horizontal ramp in red, a vertical ramp in green and constant blue.
      rgb[(y * w + x) * 3] = static_cast<uint8_t>(x * 16);
      rgb[(y * w + x) * 3 + 1] = static_cast<uint8_t>(y * 32);
      rgb[(y * w + x) * 3 + 2] = 128;
    }
  }
  auto img = media::decode_image(encode_jpeg(w, h, 3, rgb));
  ASSERT_TRUE(img.has_value()) << img.error().to_string();
  EXPECT_EQ(img->format, media::PixelFormat::Rgb);
  ASSERT_EQ(img->bytes.size(), rgb.size());
  int worst = 0;
  for (size_t i = 0; i < rgb.size(); ++i) worst = std::max(worst, std::abs(int(img->bytes[i]) - int(rgb[i])));
  EXPECT_LE(worst, 24);  // quality 95 with chroma subsampling

  // The test expects a flat grey image to come back exactly, with no coding error.
  std::vector<uint8_t> gray(w * h, 77);
  auto g = media::decode_image(encode_jpeg(w, h, 1, gray));
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->format, media::PixelFormat::Gray);
  EXPECT_EQ(g->bytes, gray);
  // The grey 16x8 image needs 128 bytes, above the limit of 100.
  EXPECT_EQ(media::decode_image(encode_jpeg(w, h, 1, gray), 100).error().to_string(),
            "JPEG image 16x8 needs more than the decoding memory limit of 100 bytes");
}

TEST(DecodeJpeg, DataThatEndsEarlyIsAnError) {
  const uint32_t w = 64, h = 64;
  std::vector<uint8_t> rgb(w * h * 3);
  // Multiplying by a prime and shifting gives busy pixel data, so the compressed scan fills most
  // of the file and each cut point lands inside it.
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>((i * 7919) >> 3);
  const std::vector<uint8_t> whole = encode_jpeg(w, h, 3, rgb);
  ASSERT_TRUE(media::decode_image(whole).has_value());
  // Cut inside the scan: libjpeg warns and fills the missing rows in.
  for (int percent : {25, 50, 75, 90}) {
    SCOPED_TRACE(percent);
    // Keeps the first percent of the bytes; the product is taken before dividing, so no fraction
    // is lost.
    const std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(whole.size() * percent / 100));
    auto img = media::decode_image(cut);
    ASSERT_FALSE(img.has_value());
    EXPECT_EQ(img.error().to_string(), "invalid JPEG image: Premature end of JPEG file");
  }
}

TEST(ReadImageSize, ReadsOnlyTheHeader) {
  struct Case {
    const char* file;
    uint32_t w, h, channels;
  } cases[] = {
      {"gray_3x2.png", 3, 2, 1},
      {"rgba_2x1.png", 2, 1, 4},
      {"rgb16_1x1.png", 1, 1, 3},
      {"palette_2x1.png", 2, 1, 3},
      // Headers without pixel data: their size is read all the same.
      {"gray_20000x20000_header.png", 20000, 20000, 1},
      {"gray_20000x20000_header.jpg", 20000, 20000, 1},
      {"wide_header.png", 2147483647, 1, 3},
      {"huge_header.png", 30000, 30000, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto size = media::read_image_size(fixture(c.file));
    ASSERT_TRUE(size.has_value()) << size.error().to_string();
    EXPECT_EQ(size->width, c.w);
    EXPECT_EQ(size->height, c.h);
    EXPECT_EQ(size->channels, c.channels);
    // decoded_bytes works in 64 bits; 2147483647 x 1 x 3 would not fit in 32.
    EXPECT_EQ(size->decoded_bytes(), uint64_t{c.w} * c.h * c.channels);
  }
  auto jpeg = media::read_image_size(encode_jpeg(16, 8, 3, std::vector<uint8_t>(16 * 8 * 3, 5)));
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error().to_string();
  EXPECT_EQ(jpeg->width, 16u);
  EXPECT_EQ(jpeg->height, 8u);
  EXPECT_EQ(jpeg->channels, 3u);

  // A refused header gives the message decoding it gives.
  const std::vector<uint8_t> gif{'G', 'I', 'F', '8', '9', 'a'};
  const std::vector<uint8_t> torn_jpeg{0xFF, 0xD8, 0xFF, 0xE0, 0x00};
  // Each refused header must fail read_image_size with the text decode_image gives, so a caller
  // sees one message whichever it calls first.
  for (const std::vector<uint8_t>& bytes : {gif, torn_jpeg, fixture("zero_width_header.png")}) {
    auto size = media::read_image_size(bytes);
    ASSERT_FALSE(size.has_value());
    EXPECT_EQ(size.error().to_string(), media::decode_image(bytes).error().to_string());
  }
}

}  // namespace
