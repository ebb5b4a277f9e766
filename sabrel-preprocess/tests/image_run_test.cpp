/*
 * Runs image preprocessing programs end to end. Each test builds a program with the builder
 * helpers, compiles it into an ImagePreprocessor for a declared input shape, and runs batches
 * through prepare_batch. The named output tensors, tile grids, masks and error texts are then
 * compared with fixture arrays or hand-worked values. Some tests instead call the geometry helpers
 * (resize_with_mode and the detail:: target and grid functions) directly, without a compiled
 * program. The local helpers build uniform RGB images, load fixture bytes, compile with an
 * expectation on failure, and reduce a batch result to a marker string or its error text.
 */
#include <gtest/gtest.h>

#include "sabrel-preprocess/image.h"
#include "sabrel-preprocess/image_geometry.h"
#include "sabrel-preprocess/image_packed.h"
#include "sabrel-preprocess/tests/fixtures.h"
#include "sabrel-preprocess/tests/program_builder.h"

namespace sabrel::preprocess {
namespace {

using namespace testing;

// Every byte is set to fill. The byte count is widened to size_t before multiplying, so large
// sides do not wrap in 32-bit arithmetic.
media::Image rgb_image(uint32_t w, uint32_t h, uint8_t fill = 128) {
  media::Image img;
  img.width = w;
  img.height = h;
  img.format = media::PixelFormat::Rgb;
  img.bytes.assign(static_cast<size_t>(w) * h * 3, fill);
  return img;
}

// Takes the RGB format and dimensions from rgb_image, then replaces the bytes with the fixture.
// The fixture's length is not checked against w*h*3 here.
media::Image fixture_image(const std::string& name, uint32_t w, uint32_t h) {
  media::Image img = rgb_image(w, h);
  img.bytes = media_fixture(name);
  return img;
}

// The default shape {-1, -1} leaves both dimensions free. gtest evaluates the streamed message
// only when the expectation fails, so r.error() is read only after a failed create.
ImagePreprocessor compile(const metadata::ImagePreprocessingProgram& p, std::vector<int64_t> shape = {-1, -1}) {
  auto r = ImagePreprocessor::create(shape, p);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return std::move(*r);
}

// Turns a run into one string so that error cases compare with EXPECT_EQ: "<prepared>" on success,
// otherwise the error text.
std::string run_error(const ImagePreprocessor& p, const std::vector<media::Image>& images) {
  auto r = p.prepare_batch(images);
  return r ? "<prepared>" : r.error().to_string();
}

// The whole program against the numpy reference: an identity stretch, rescale
// 1/255, normalize, and patchify with P=14, T=2, M=2, in both channel orders.
TEST(ImageProgram, NormalizeAndPatchifyMatchTheReference) {
  const media::Image src = fixture_image("src_28x28.rgb", 28, 28);
  // Both orders run against one source image, and each is compared with its own reference array.
  for (const char* order : {"channels_first", "channels_last"}) {
    SCOPED_TRACE(order);
    auto pt = patchify(14, 2, 2);
    pt.channel_order = order;
    // The patch coordinates are requested as a second output in int64. They are compared with the
    // yx reference at the end of the loop.
    auto coords = output("coords", "patch_coordinates", "int64");
    const ImagePreprocessor p = compile(program({step("decode_rgb"), step("convert_rgb"), resize(28), rescale(1.0 / 255.0),
                                                 normalize({0.5f, 0.4f, 0.3f}, {0.2f, 0.25f, 0.3f}), pt},
                                                {output("pixel_values", "pixels"), coords}));
    auto batch = p.prepare_batch(std::vector<media::Image>{src});
    ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
    const auto& got = std::get<std::vector<float>>(batch->output("pixel_values")->data);
    const auto want = media_array<float>(std::string(order) == "channels_first" ? "program_patches_chw.f32"
                                                                                  : "program_patches_hwc.f32");
    // 28/14 = 2 patches per side gives 4 rows. 1176 = 3 × 2 × 14 × 14, i.e. channels × temporal ×
    // patch × patch.
    EXPECT_EQ(batch->output("pixel_values")->shape, (std::vector<int64_t>{4, 1176}));
    // This is an exact float comparison with no tolerance, so the pipeline must match the
    // reference bit for bit.
    EXPECT_EQ(got, want);
    EXPECT_EQ(std::get<std::vector<int64_t>>(batch->output("coords")->data), media_array<int64_t>("program_coords_yx.i64"));
  }
}

TEST(ImageProgram, ValueOperationsApplyInOrder) {
  // One all-black and one all-white 2x1 image, so front() and back() of the output come from
  // different images.
  const std::vector<media::Image> img{rgb_image(2, 1, 0), rgb_image(2, 1, 255)};
  const auto norm = normalize({0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f});
  // Rescale comes before normalize here. 0 → 0 → (0 − 0.5)/0.5 = −1, and 255 → 1 → (1 − 0.5)/0.5 =
  // 1.
  const ImagePreprocessor fwd = compile(program({step("decode"), resize(2), rescale(1.0 / 255.0), norm}, {output("p", "pixels")}),
                                        {-1, 3, -1, -1});
  auto a = fwd.prepare_batch(img);
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  const auto& av = std::get<std::vector<float>>(a->output("p")->data);
  EXPECT_NEAR(av.front(), -1.0f, 1e-6);
  EXPECT_NEAR(av.back(), 1.0f, 1e-6);
  // The same two steps in reverse order. 255 → (255 − 0.5)/0.5 = 509, and then 509/255.
  const ImagePreprocessor rev = compile(program({step("decode"), resize(2), norm, rescale(1.0 / 255.0)}, {output("p", "pixels")}),
                                        {-1, 3, -1, -1});
  auto b = rev.prepare_batch(img);
  ASSERT_TRUE(b.has_value());
  EXPECT_NEAR(std::get<std::vector<float>>(b->output("p")->data).back(), 509.0f / 255.0f, 1e-6);
  // Batch 2, 3 channels, and 2x2, because resize(2) stretches each 2x1 source to a square.
  EXPECT_EQ(a->output("p")->shape, (std::vector<int64_t>{2, 3, 2, 2}));
}

TEST(ImageProgram, ResizeModesGiveTheirGeometry) {
  // 640x480 gradient: the geometry is what matters here.
  media::RgbImage src{640, 480, std::vector<uint8_t>(640 * 480 * 3, 200)};
  // Stretch ignores the aspect ratio, so 640 maps straight to 224.
  auto stretch = resize_with_mode(src, Interpolation::Bicubic, ResizeMode::Stretch, 224, 224);
  ASSERT_TRUE(stretch.has_value());
  EXPECT_EQ(stretch->width, 224u);
  // The scale is 224/640 = 0.35, so 480 becomes 168. The image is centred with (224 − 168)/2 = 28
  // rows above it, which puts the image in rows 28 to 195.
  auto pad = resize_with_mode(src, Interpolation::Bilinear, ResizeMode::Pad, 224, 224);
  ASSERT_TRUE(pad.has_value());
  // Resized to 224x168 and pasted at y = 28 on black.
  EXPECT_EQ(pad->pixel(100, 27)[0], 0);
  EXPECT_EQ(pad->pixel(100, 28)[0], 200);
  EXPECT_EQ(pad->pixel(100, 195)[0], 200);
  EXPECT_EQ(pad->pixel(100, 196)[0], 0);
  // Crop: intermediate 299x224, cut at x = 37. A bright column at source x=100
  // lands at 100 * 224/480 = 46.7 in the intermediate, 9.7 after the cut.
  media::RgbImage marked = src;
  // Only the first channel of columns 95 to 105 is zeroed. In the intermediate that 11-column band
  // spans about x 44.3 to 49.5, which is about 7.3 to 12.5 after the cut at 37.
  for (uint32_t y = 0; y < 480; ++y) {
    for (uint32_t x = 95; x < 106; ++x) marked.data[(y * 640 + x) * 3] = 0;
  }
  auto crop = resize_with_mode(marked, Interpolation::Bilinear, ResizeMode::Crop, 224, 224);
  ASSERT_TRUE(crop.has_value());
  // x = 9 falls inside the dimmed band. x = 20 lies well outside it and keeps the fill value 200.
  EXPECT_LT(crop->pixel(9, 100)[0], 100);
  EXPECT_EQ(crop->pixel(20, 100)[0], 200);
  EXPECT_EQ(resize_with_mode(src, Interpolation::Bicubic, ResizeMode::Stretch, 0, 5).error().to_string(),
            "resized image dimensions must be greater than zero, got 0x5");
}

TEST(ImageProgram, DynamicTargets) {
  auto pa = detail::pixel_area_target({3136, 1003520, 28}, 640, 480);
  ASSERT_TRUE(pa.has_value());
  // Both expected sides are multiples of 28: 644 = 23 × 28 and 476 = 17 × 28, the multiples
  // nearest to 640 and 480.
  EXPECT_EQ(*pa, (std::pair<uint32_t, uint32_t>{644, 476}));
  // The aspect ratio is 2500/10 = 250, which is above the 200 allowed.
  EXPECT_EQ(detail::pixel_area_target({3136, 1003520, 28}, 10, 2500).error().to_string(),
            "pixel_area resize requires absolute aspect ratio <= 200, got 250");
  auto shrink = detail::pixel_area_target({3136, 250000, 28}, 1000, 1000);
  ASSERT_TRUE(shrink.has_value());
  // 476² = 226576 fits under 250000, while the next multiple gives 504² = 254016, which does not.
  EXPECT_EQ(*shrink, (std::pair<uint32_t, uint32_t>{476, 476}));
  auto grow = detail::pixel_area_target({5000, 1003520, 28}, 20, 20);
  ASSERT_TRUE(grow.has_value());
  // 56² = 3136 is below 5000, while 84² = 7056 reaches it.
  EXPECT_EQ(*grow, (std::pair<uint32_t, uint32_t>{84, 84}));

  // Patch budget: 16 patches of 14 at pooling 2 on 640x480.
  auto pb = detail::patch_budget_target({14, 256, 2}, 640, 480);
  ASSERT_TRUE(pb.has_value());
  // 252 = 9 × 28 and 168 = 6 × 28, i.e. 18 × 12 = 216 patches of 14.
  EXPECT_EQ(*pb, (std::pair<uint32_t, uint32_t>{252, 168}));
  // A side that rounds to zero takes one multiple, the other side capped.
  EXPECT_EQ(*detail::patch_budget_target({14, 1, 1}, 100, 100000), (std::pair<uint32_t, uint32_t>{14, 14}));
  EXPECT_EQ(detail::patch_budget_target({14, 1, 2}, 100, 100).error().to_string(),
            "patch-budget resize for 100x100 rounded both dimensions to zero at size multiple 28");
}

TEST(ImageProgram, TileGrids) {
  auto any = tile(336);
  any.max_tiles = 4;
  const ImagePreprocessor p = compile(program({step("decode"), resize(336), any}, {output("p", "pixels")}));
  // anyres_grid reads the tile settings from the compiled program. dynamic_hd_grid below takes the
  // tile size and tile limit as arguments.
  auto g = detail::anyres_grid(p, 1000, 500);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(*g, (std::pair<uint32_t, uint32_t>{2, 1}));
  // `any` was copied into the first program, so this change reaches only the program compiled
  // next.
  any.max_tiles = 1;
  const ImagePreprocessor one = compile(program({step("decode"), resize(336), any}, {output("p", "pixels")}));
  EXPECT_EQ(*detail::anyres_grid(one, 1000, 500), (std::pair<uint32_t, uint32_t>{1, 1}));

  EXPECT_EQ(*detail::dynamic_hd_grid(448, 12, 1000, 1000), (std::pair<uint32_t, uint32_t>{3, 3}));
  EXPECT_EQ(*detail::dynamic_hd_grid(448, 12, 3000, 100), (std::pair<uint32_t, uint32_t>{7, 1}));
  // A 100:1 source still yields no more than 12 tiles.
  EXPECT_EQ(*detail::dynamic_hd_grid(448, 12, 10000, 100), (std::pair<uint32_t, uint32_t>{12, 1}));
}

TEST(ImageProgram, AnyresTilesWithThumbnails) {
  for (const char* order : {"prepend", "append"}) {
    SCOPED_TRACE(order);
    auto t = tile(16);
    t.max_tiles = 4;
    t.include_thumbnail = true;
    t.thumbnail_order = order;
    const ImagePreprocessor p =
        compile(program({step("decode"), resize(16), t}, {output("p", "pixels"), output("g", "transformed_size", "int64")}),
                {-1, 3, 16, 16});
    // Left half black, right half white: the two grid tiles differ, the thumbnail is mixed.
    media::Image img = rgb_image(40, 20, 0);
    for (uint32_t y = 0; y < 20; ++y) {
      for (uint32_t x = 20; x < 40; ++x) {
        for (int c = 0; c < 3; ++c) img.bytes[(y * 40 + x) * 3 + c] = 255;
      }
    }
    auto batch = p.prepare_batch(std::vector<media::Image>{img});
    ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
    // Two grid tiles plus one thumbnail give 3 entries of 3 × 16 × 16.
    EXPECT_EQ(batch->output("p")->shape, (std::vector<int64_t>{3, 3, 16, 16}));
    EXPECT_EQ(batch->tile_grids[0], (std::pair<uint32_t, uint32_t>{2, 1}));
    EXPECT_EQ(batch->thumbnail_order, std::string(order) == "prepend" ? ThumbnailOrder::Prepend : ThumbnailOrder::Append);
    // The 2x1 grid of 16-pixel tiles makes the transformed size 16 tall and 32 wide.
    EXPECT_EQ(std::get<std::vector<int64_t>>(batch->output("g")->data), (std::vector<int64_t>{16, 32}));
    const auto& v = std::get<std::vector<float>>(batch->output("p")->data);
    const size_t tile_len = 3 * 16 * 16;
    // With prepend the thumbnail takes index 0 and shifts the grid tiles to 1 and 2. With append
    // the thumbnail is last, at index 2.
    const size_t left = std::string(order) == "prepend" ? 1 : 0;
    const size_t thumb = std::string(order) == "prepend" ? 0 : 2;
    // No rescale step is in this program, so the pixel values stay 0 and 255 as floats. These
    // offsets lie in the first row of channel 0.
    EXPECT_EQ(v[left * tile_len + 3], 0.0f);
    EXPECT_EQ(v[(left + 1) * tile_len + 12], 255.0f);
    // The thumbnail squeezes the whole image into 16 columns, so x = 0 is black and x = 15 is
    // white.
    EXPECT_EQ(v[thumb * tile_len + 0], 0.0f);
    EXPECT_EQ(v[thumb * tile_len + 15], 255.0f);
  }
}

TEST(ImageProgram, DynamicHdMasks) {
  auto t = tile(28, "dynamic_hd");
  t.max_tiles = 12;
  t.mask_patch_size = 7;
  t.canvas_pad_value = 9.0;
  const ImagePreprocessor p = compile(program({step("decode"), resize(28), t},
                                              {output("p", "pixels"), output("m", "validity_mask", "uint8")}),
                                      {-1, 3, -1, -1});
  // 50x20 → grid 2x1, canvas 56x28; resized to 56x22: the bottom 6 rows are padding (no full cell row).
  auto batch = p.prepare_batch(std::vector<media::Image>{rgb_image(50, 20, 100), rgb_image(40, 40, 100)});
  ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
  EXPECT_EQ(batch->tile_grids[0], (std::pair<uint32_t, uint32_t>{2, 1}));
  EXPECT_EQ(batch->tile_grids[1], (std::pair<uint32_t, uint32_t>{2, 2}));
  // 28/7 gives 4x4 mask cells per tile. There are 6 tiles: 2 from the 2x1 grid and 4 from the 2x2
  // grid of the 40x40 image.
  EXPECT_EQ(batch->output("m")->shape, (std::vector<int64_t>{6, 4, 4}));
  const auto& px = std::get<std::vector<float>>(batch->output("p")->data);
  // Row 27, column 5 of the first tile's channel 0 lies in the padding rows, so it holds
  // canvas_pad_value.
  EXPECT_EQ(px[27 * 28 + 5], 9.0f);   // a pad pixel of the first tile's bottom row
  EXPECT_EQ(px[0], 100.0f);

  // 330x10 → grid 12x1, canvas 336x28; the width limits: 336x10, leaving 18
  // rows of padding, so the bottom 2 of 4 mask rows are 0.
  auto wide = p.prepare_batch(std::vector<media::Image>{rgb_image(330, 10, 100)});
  ASSERT_TRUE(wide.has_value()) << wide.error().to_string();
  const auto& m = std::get<std::vector<uint8_t>>(wide->output("m")->data);
  // Image rows 0 to 9 touch mask rows 0 and 1, while mask rows 2 and 3 cover only padding rows 14
  // to 27. The expected masks are 0 only where a whole 7-row band is padding.
  EXPECT_EQ(std::vector<uint8_t>(m.begin(), m.begin() + 16),
            (std::vector<uint8_t>{1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  // 2000/20 = 100:1 fills the 12-tile width of 336. That leaves 336 × 20/2000 ≈ 3 rows.
  EXPECT_EQ(run_error(p, {rgb_image(2000, 20, 1)}),
            "dynamic_hd resize produced extreme dimensions 336x3; provide a less extreme source image");
}

TEST(ImageBatch, LimitsAndSourceChecks) {
  const ImagePreprocessor p = compile(program({step("decode"), resize(2)}, {output("p", "pixels")}), {-1, 3, -1, -1});
  EXPECT_EQ(run_error(p, {}), "at least one image is required");
  // One image more than the 1024 limit is refused, while exactly 1024 is accepted on the next
  // line.
  EXPECT_EQ(run_error(p, std::vector<media::Image>(1025, rgb_image(1, 1))),
            "image batch contains 1025 images, exceeding the supported limit of 1024; split the request into smaller "
            "batches");
  EXPECT_EQ(run_error(p, std::vector<media::Image>(1024, rgb_image(1, 1))), "<prepared>");
  // The error names the source index, here 1, and the degenerate size.
  EXPECT_EQ(run_error(p, {rgb_image(1, 1), rgb_image(0, 10)}),
            "source image 1 has degenerate dimensions 0x10; provide an image with nonzero width and height");
  media::Image huge;
  huge.width = 5000;
  huge.height = 4000;
  // 5000 × 4000 = 20000000 pixels. The pixel-count error is reported even though this image has no
  // bytes at all.
  EXPECT_EQ(run_error(p, {huge}),
            "source image 0 dimensions 5000x4000 contain 20000000 pixels, exceeding the safety limit of 16777216; "
            "resize the image before preprocessing");
  // 4096 × 4096 = 16777216 is exactly the limit, so the check allows equality.
  EXPECT_EQ(run_error(p, {rgb_image(4096, 4096, 3)}), "<prepared>");
}

TEST(ImageBatch, NamedProgramRunsOncePerOutput) {
  auto r = named("resize", {"img"}, {"small"});
  r.size = metadata::ImageSizeSpec{4u};
  auto s = rescale(1.0 / 255.0);
  // The rescale and normalize steps have no inputs set. Only their outputs are named, and the
  // bindings below read them through source.
  s.outputs = std::vector<std::string>{"scaled"};
  auto n = normalize({0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f});
  n.outputs = std::vector<std::string>{"normalized"};
  const ImagePreprocessor p = compile(program({named("decode", {}, {"img"}), r, s, n},
                                              {sourced("scaled", "pixels", "scaled"), sourced("normalized", "pixels", "normalized"),
                                               sourced("raw", "pixels", "small")}),
                                      {-1, 3, -1, -1});
  // The first image is white and the second black, so the first and last values come from
  // different images.
  auto batch = p.prepare_batch(std::vector<media::Image>{rgb_image(4, 4, 255), rgb_image(8, 8, 0)});
  ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
  // The tensors follow the declared output order: scaled, normalized, raw.
  ASSERT_EQ(batch->tensors.size(), 3u);
  EXPECT_EQ(batch->tensors[0].name, "scaled");
  EXPECT_EQ(batch->tensors[2].name, "raw");
  EXPECT_NEAR(std::get<std::vector<float>>(batch->tensors[0].data)[0], 1.0f, 1e-6);
  EXPECT_NEAR(std::get<std::vector<float>>(batch->tensors[1].data)[0], 1.0f, 1e-6);
  // The normalized output starts from the scaled values, so black gives (0 − 0.5)/0.5 = −1 and
  // white gives 1.
  EXPECT_NEAR(std::get<std::vector<float>>(batch->tensors[1].data).back(), -1.0f, 1e-6);
  // "small" is taken before rescale, so it keeps the raw value 255.
  EXPECT_EQ(std::get<std::vector<float>>(batch->tensors[2].data)[0], 255.0f);
  EXPECT_EQ(batch->summaries.size(), 2u);

  // Together over the bundle limit though each fits: 2 x 3 x 3400 x 3400.
  auto big = named("resize", {"img"}, {"small"});
  // Each output alone is 2 × 3 × 3400 × 3400 / 2 = 34680000 elements, below the limit. Only their
  // sum of 69360000 exceeds it.
  big.size = metadata::ImageSizeSpec{3400u};
  const ImagePreprocessor q = compile(program({named("decode", {}, {"img"}), big, s},
                                              {sourced("a", "pixels", "scaled"), sourced("b", "pixels", "small")}),
                                      {-1, 3, -1, -1});
  EXPECT_EQ(run_error(q, {rgb_image(8, 8)}),
            "image output bundle requires 69360000 elements across declared tensors, exceeding the safety limit of "
            "67108864; reduce image dimensions, tile count, patch count, batch size, or duplicate pixel outputs");
}

}  // namespace
}  // namespace sabrel::preprocess
