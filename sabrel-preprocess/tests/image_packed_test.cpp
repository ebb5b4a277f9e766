/*
 * Checks how pack_image_outputs turns a batch of prepared images into named output tensors for
 * each declared content role, such as pixels, patch coordinates, grid dimensions, sizes and
 * validity masks. The image helper builds tiles whose values encode their position, so tests can
 * trace patch contents back to pixels. Packer holds the declared outputs plus optional patchify
 * and pad steps, and turns them into PackSettings on every run. error() flattens a run into one
 * string, so success and each failure can be compared directly. The tests cover declaration
 * checks, patch order, padding, size limits, shape matching, half-precision rounding, metadata
 * dtype conversion and per-tile masks.
 */
#include <gtest/gtest.h>

#include "sabrel-preprocess/image_packed.h"

namespace sabrel::preprocess {
namespace {

// An image of `tiles` tiles of w x h whose value at (channel, y, x) of tile t
// encodes its position, so that patch contents can be checked.
PreparedImage image(size_t tiles, uint32_t w, uint32_t h) {
  PreparedImage p;
  for (size_t t = 0; t < tiles; ++t) {
    std::vector<float> v(3 * static_cast<size_t>(w) * h);
    // Index i is channel*w*h + y*w + x, so in a 336-wide tile the red value at (1, 14) is 336 + 14
    // = 350, and tile 1 starts at 1000000.
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(t * 1000000 + i);
    p.tiles.push_back(std::move(v));
  }
  p.tile_width = w;
  p.tile_height = h;
  // These fixed sizes are what original_size reports, as height then width: {480, 640}.
  p.original_width = 640;
  p.original_height = 480;
  p.transformed_width = w;
  p.transformed_height = h;
  // All tiles sit in a single row of the grid.
  p.grid_columns = static_cast<uint32_t>(tiles);
  p.grid_rows = 1;
  return p;
}

CompiledImageOutput out(std::string name, std::string content, ImageOutputDtype dtype = ImageOutputDtype::Fp32) {
  // The trailing fields start empty or false, so the output is required and has no pad value of
  // its own until a test sets optional or pad_value.
  return CompiledImageOutput{std::move(name), std::move(content), dtype, std::nullopt, false, std::nullopt};
}

struct Packer {
  explicit Packer(std::vector<CompiledImageOutput> o) : outputs(std::move(o)) {}
  std::vector<CompiledImageOutput> outputs;
  std::optional<PatchifySettings> patchify;
  std::optional<PadSettings> pad;
  // The rank-2 dynamic default matches patchified pixels, [patches, features]; tests without
  // patchify set a rank-4 shape instead.
  std::vector<int64_t> pixel_shape{-1, -1};
  bool channels_last = false;

  base::Result<PreparedImageBatch> run(const std::vector<PreparedImage>& images) const {
    PackSettings s;
    s.outputs = outputs;
    s.patchify = patchify;
    s.pad = pad;
    s.pixel_shape = pixel_shape;
    s.channels_last = channels_last;
    return pack_image_outputs(images, s);
  }
  std::string error(const std::vector<PreparedImage>& images) const {
    auto r = run(images);
    // "<packed>" stands for success, so table cases can expect either outcome as one string.
    return r ? "<packed>" : r.error().to_string();
  }
};

PatchifySettings patches(uint64_t p, uint64_t t = 1, uint64_t m = 1, CoordinateOrder order = CoordinateOrder::Yx) {
  return PatchifySettings{p, t, m, ChannelOrder::ChannelsFirst, order};
}

template <class T>
const std::vector<T>& values(const ImageOutputTensor* t) {
  // std::get throws if the tensor stores a vector of another element type, so this also checks the
  // stored dtype.
  EXPECT_NE(t, nullptr);
  return std::get<std::vector<T>>(t->data);
}

TEST(PackImageOutputs, OutputChecksComeBeforeAnyImage) {
  std::vector<PreparedImage> broken{image(1, 4, 4)};
  // A 5-value tile would fail the tile-size check, so each expected message below shows that
  // output declarations are validated before any image.
  broken[0].tiles[0].resize(5);
  Packer p{{out("a", "pixels"), out("a", "pixels")}};
  EXPECT_EQ(p.error(broken), "image output binding name 'a' is duplicated");
  p.outputs = {out("", "pixels")};
  EXPECT_EQ(p.error(broken), "image output binding name must not be empty");
  p.outputs = {out("px", "pixels", ImageOutputDtype::Int64)};
  EXPECT_EQ(p.error(broken), "pixel output 'px' must declare fp32, fp16, or bf16, not Int64");
  auto nan_pad = out("c", "patch_coordinates");
  nan_pad.pad_value = std::numeric_limits<double>::infinity();
  p.outputs = {nan_pad};
  EXPECT_EQ(p.error(broken), "image output 'c' declares a non-finite pad value");
}

TEST(PackImageOutputs, PatchifyOrderFeaturesAndCoordinates) {
  Packer p{{out("px", "pixels"), out("c", "patch_coordinates", ImageOutputDtype::Int64),
            out("g", "grid_dimensions", ImageOutputDtype::Int64)}};
  p.patchify = patches(14, 2, 2);
  auto batch = p.run({image(2, 336, 336)});
  ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
  const ImageOutputTensor* px = batch->output("px");
  ASSERT_NE(px, nullptr);
  // 336 / 14 = 24 patches per side, so 576 per tile and 1152 for two tiles; features are 3
  // channels * 2 temporal * 14 * 14 = 1176.
  EXPECT_EQ(px->shape, (std::vector<int64_t>{1152, 1176}));
  const auto& c = values<int64_t>(batch->output("c"));
  // Two coordinates per patch: 1152 * 2 = 2304.
  ASSERT_EQ(c.size(), 2304u);
  // The first block of 2x2 patches in (row, column) order.
  EXPECT_EQ(std::vector<int64_t>(c.begin(), c.begin() + 8), (std::vector<int64_t>{0, 0, 0, 1, 1, 0, 1, 1}));
  // The second tile's first patch sits at row 24.
  EXPECT_EQ(c[2 * 576], 24);
  EXPECT_EQ(c[2 * 576 + 1], 0);
  // 336 / 14 gives 24 patch rows and 24 patch columns; the leading 2 equals both the tile count
  // and the temporal size here.
  EXPECT_EQ(values<int64_t>(batch->output("g")), (std::vector<int64_t>{2, 24, 24}));

  // Patch 1 covers rows 0..13 and columns 14..27 of tile 0; channels first
  // repeats each channel's 14 rows twice (temporal patch size 2).
  const auto& f = values<float>(px);
  // Within a patch the feature index is channel*392 + temporal*196 + row*14 + column, and patch 1
  // in merge order is block (0, 1), which starts at pixel column 14.
  EXPECT_EQ(f[1176 + 0], 14.0f);                       // red (0, 14)
  EXPECT_EQ(f[1176 + 14], 336.0f + 14.0f);             // red (1, 14)
  EXPECT_EQ(f[1176 + 196], 14.0f);                     // red again, second temporal copy
  EXPECT_EQ(f[1176 + 392], 336.0f * 336.0f + 14.0f);   // green (0, 14)
  ASSERT_EQ(batch->summaries.size(), 1u);
  // expansion_count is the patch count of the whole image, across both tiles.
  EXPECT_EQ(batch->summaries[0].expansion_count, 1152u);
  EXPECT_EQ(batch->summaries[0].tile_count, 2u);

  p.patchify = patches(14, 2, 2, CoordinateOrder::Xy);
  auto xy = p.run({image(1, 336, 336)});
  ASSERT_TRUE(xy.has_value());
  const auto& cx = values<int64_t>(xy->output("c"));
  // Xy swaps each pair, so the same 2x2 block reads (0,0), (1,0), (0,1), (1,1).
  EXPECT_EQ(std::vector<int64_t>(cx.begin(), cx.begin() + 8), (std::vector<int64_t>{0, 0, 1, 0, 0, 1, 1, 1}));
}

TEST(PackImageOutputs, PatchifyRejectsMisfits) {
  Packer p{{out("px", "pixels")}};
  p.patchify = patches(14, 1, 2);
  // 30 is not a multiple of 14; the message gives width then height.
  EXPECT_EQ(p.error({image(1, 30, 28)}), "image dimensions 30x28 are not divisible by declared patch_size 14");
  // 42 / 14 = 3 patch columns, and 3 is not a multiple of merge size 2.
  EXPECT_EQ(p.error({image(1, 42, 28)}), "image patch grid 3x2 is not divisible by merge_size 2");
  auto bad = image(1, 28, 28);
  bad.tiles[0].pop_back();
  // 3 * 28 * 28 = 2352 values are required per tile.
  EXPECT_EQ(p.error({bad}), "normalized image tile has 2351 values, expected 2352 for RGB 28x28");
  p.patchify = patches(14, 2, 2);
  p.pad = PadSettings{0.0, 500};
  // One 336 tile yields 24 * 24 = 576 patches, which does not fit a target length of 500.
  EXPECT_EQ(p.error({image(1, 336, 336)}), "image pad target_length 500 is smaller than the produced patch count 576");
}

TEST(PackImageOutputs, ConcatenatedAndPaddedBatches) {
  Packer p{{out("px", "pixels"), out("m", "validity_mask", ImageOutputDtype::Bool)}};
  p.patchify = patches(2);
  const std::vector<PreparedImage> two{image(1, 20, 20), image(1, 16, 20)};  // 100 and 80 patches, F = 12
  auto plain = p.run(two);
  ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
  // Without padding, both images are concatenated along the patch axis: 100 + 80 = 180 rows.
  EXPECT_EQ(plain->output("px")->shape, (std::vector<int64_t>{180, 12}));
  EXPECT_EQ(plain->output("m")->shape, (std::vector<int64_t>{180}));
  EXPECT_EQ(plain->summaries[1].tensor_offset, 100u);
  EXPECT_EQ(plain->summaries[1].tensor_length, 80u);

  // Every image is padded to 128 patches with -7, so the pixel shape becomes [images, 128,
  // features].
  p.pad = PadSettings{-7.0, 128};
  p.pixel_shape = {-1, 128, 12};
  auto padded = p.run(two);
  ASSERT_TRUE(padded.has_value()) << padded.error().to_string();
  EXPECT_EQ(padded->output("px")->shape, (std::vector<int64_t>{2, 128, 12}));
  const auto& f = values<float>(padded->output("px"));
  const size_t second = 128 * 12;
  // Patch 79 is the second image's last real patch; padding starts at patch 80.
  EXPECT_NE(f[second + 79 * 12], -7.0f);
  for (size_t i = second + 80 * 12; i < 2 * second; ++i) ASSERT_EQ(f[i], -7.0f) << i;
  const auto& m = values<uint8_t>(padded->output("m"));
  // The first image has only 100 real patches, so mask entries 100 to 127 are zero.
  EXPECT_EQ(m[127], 0);
  EXPECT_EQ(m[99], 1);
  EXPECT_EQ(m[100], 0);
  EXPECT_EQ(m[128 + 79], 1);
  EXPECT_EQ(m[128 + 80], 0);
  EXPECT_EQ(padded->summaries[1].tensor_offset, 128u);
  // With padding, the offset and length describe the padded block, while expansion_count keeps the
  // real count of 80.
  EXPECT_EQ(padded->summaries[1].tensor_length, 128u);
  EXPECT_EQ(padded->summaries[1].expansion_count, 80u);

  // The output's own pad value overrides the pad step's.
  p.outputs[0].pad_value = 3.0;
  auto own = p.run(two);
  ASSERT_TRUE(own.has_value());
  // The last element is padding from the second image, now filled with the output's own value.
  EXPECT_EQ(values<float>(own->output("px")).back(), 3.0f);
}

TEST(PackImageOutputs, BundleLimitCountsEveryDeclaredTensor) {
  // 3 x 3652 x 3652 = 40,011,312 elements per pixel output; preflight runs
  // before any values are copied, so the tiles need no data.
  PreparedImage big;
  // One tile with no values is enough, because the element count is computed from the sizes alone.
  big.tiles.resize(1);
  big.tile_width = big.tile_height = 3652;
  Packer p{{out("a", "pixels"), out("b", "pixels")}};
  p.pixel_shape = {-1, 3, -1, -1};
  // Two pixel outputs need 2 * 40,011,312 = 80,022,624 elements together, which exceeds
  // 67,108,864.
  EXPECT_EQ(p.error({big}),
            "image output bundle requires 80022624 elements across declared tensors, exceeding the safety limit of "
            "67108864; reduce image dimensions, tile count, patch count, batch size, or duplicate pixel outputs");
  big.tile_width = big.tile_height = 5000;
  p.outputs.pop_back();
  // With one output, 3 * 5000 * 5000 = 75,000,000 fails the per-output check, which has its own
  // message.
  EXPECT_EQ(p.error({big}),
            "rank-4 pixel output 'a' requires 75000000 elements, exceeding the safety limit of 67108864; reduce image "
            "dimensions, tile count, patch count, or batch size");
}

TEST(PackImageOutputs, PixelShapeIsCheckedAgainstTheModel) {
  Packer p{{out("px", "pixels")}};
  struct Case {
    std::vector<int64_t> declared;
    size_t tiles;
    std::string message;
  } cases[] = {
      {{-1, 3, -1, -1}, 2, "<packed>"},
      {{1, 3, 224, 224}, 1,
       "image pixel output 'px' produced shape [1, 3, 336, 336], but the model declares [1, 3, 224, 224]; axis 2 "
       "expected 224, got 336"},
      {{1, 3, 224, 224}, 2,
       "image pixel output 'px' produced shape [2, 3, 336, 336], but the model declares [1, 3, 224, 224]; axis 0 "
       "expected 1, got 2"},
      {{3, 336, 336}, 1,
       "image pixel output 'px' produced rank 4 shape [1, 3, 336, 336], but the model declares rank 3 shape [3, 336, "
       "336]"},
      {{1, 3, -2, 336}, 1, "image pixel output 'px' has invalid declared dimension -2 at axis 2"},
  };
  // -1 accepts any size, -2 is rejected, and a mismatch reports the first differing axis in order:
  // the two-tile case shows axis 0 although axis 2 also differs.
  for (const Case& c : cases) {
    p.pixel_shape = c.declared;
    EXPECT_EQ(p.error({image(c.tiles, 336, 336)}), c.message);
  }
  p.pixel_shape = {-1, -1, -1, 3};
  p.channels_last = true;
  auto hwc = p.run({image(1, 2, 1)});
  ASSERT_TRUE(hwc.has_value());
  EXPECT_EQ(hwc->output("px")->shape, (std::vector<int64_t>{1, 1, 2, 3}));
  // The CHW values 0..5 of a 2x1 tile become HWC: pixel (0,0) takes 0, 2, 4 and pixel (0,1) takes
  // 1, 3, 5.
  EXPECT_EQ(values<float>(hwc->output("px")), (std::vector<float>{0, 2, 4, 1, 3, 5}));
  p.channels_last = false;
  p.pixel_shape = {-1, 3, -1, -1};
  // Tiles of heights 4 and 2 cannot be stacked into one rank-4 tensor.
  EXPECT_EQ(p.error({image(1, 4, 4), image(1, 4, 2)}),
            "rank-4 pixel output 'px' requires a common tile size across the image batch");
}

TEST(PackImageOutputs, HalfPrecisionPixels) {
  PreparedImage one = image(1, 1, 1);
  // 65520 lies halfway between fp16's largest finite value and the next step, so it rounds to
  // infinity (0x7C00); -0.0 keeps its sign bit (0x8000).
  one.tiles[0] = {65520.0f, 1.0f, -0.0f};
  Packer p{{out("h", "pixels", ImageOutputDtype::Fp16), out("b", "pixels", ImageOutputDtype::Bf16)}};
  p.pixel_shape = {-1, 3, -1, -1};
  auto batch = p.run({one});
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(values<uint16_t>(batch->output("h")), (std::vector<uint16_t>{0x7C00, 0x3C00, 0x8000}));
  EXPECT_EQ(values<uint16_t>(batch->output("b"))[1], 0x3F80);
  // The discarded low half is exactly 0x8000, a tie, so the even upper half 0x3F80 stays.
  EXPECT_EQ(pixel_f32_to_bf16(std::bit_cast<float>(0x3F808000u)), 0x3F80);  // tie to even
  // Here the upper half 0x3F81 is odd, so the tie rounds up to 0x3F82.
  EXPECT_EQ(pixel_f32_to_bf16(std::bit_cast<float>(0x3F818000u)), 0x3F82);
}

TEST(ImageMetadataOutputs, RolesAndConversions) {
  auto c = out("c", "patch_coordinates", ImageOutputDtype::Int64);
  Packer none{{out("px", "pixels"), c}};
  none.pixel_shape = {-1, 3, -1, -1};
  // Without a patchify step there are no patches to describe, so a required coordinate output
  // fails.
  EXPECT_EQ(none.error({image(1, 4, 4)}),
            "required image output 'c' with content patch_coordinates requires a patchify transform");
  // An optional output whose role cannot be produced is left out of the tensors.
  none.outputs[1].optional = true;
  auto skipped = none.run({image(1, 4, 4)});
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(skipped->output("c"), nullptr);
  EXPECT_EQ(skipped->tensors.size(), 1u);

  Packer sizes{{out("o", "original_size", ImageOutputDtype::Int32), out("t", "transformed_size", ImageOutputDtype::Int64),
                out("v", "validity_mask", ImageOutputDtype::Uint8)}};
  auto s = sizes.run({image(2, 4, 3)});
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  // Sizes come from the image fields, height first.
  EXPECT_EQ(values<int32_t>(s->output("o")), (std::vector<int32_t>{480, 640}));
  EXPECT_EQ(values<int64_t>(s->output("t")), (std::vector<int64_t>{3, 4}));
  // Without patches, the mask has one entry per tile, and both tiles are valid.
  EXPECT_EQ(values<uint8_t>(s->output("v")), (std::vector<uint8_t>{1, 1}));

  Packer padded{{c, out("m", "validity_mask", ImageOutputDtype::Int64)}};
  padded.patchify = patches(2);
  padded.pad = PadSettings{0.0, 4};
  // A 2-wide, 6-high tile gives 1x3 = 3 patches of size 2, and a 2x2 tile gives 1.
  const std::vector<PreparedImage> small{image(1, 2, 6), image(1, 2, 2)};  // 3 and 1 patches
  auto b = padded.run(small);
  ASSERT_TRUE(b.has_value()) << b.error().to_string();
  EXPECT_EQ(values<int64_t>(b->output("m")), (std::vector<int64_t>{1, 1, 1, 0, 1, 0, 0, 0}));
  EXPECT_EQ(b->output("c")->shape, (std::vector<int64_t>{2, 4, 2}));
  // Coordinate padding is -1 rather than the pad step's 0.0; real entries read (row, column).
  EXPECT_EQ(values<int64_t>(b->output("c")), (std::vector<int64_t>{0, 0, 1, 0, 2, 0, -1, -1, 0, 0, -1, -1, -1, -1, -1, -1}));

  padded.outputs[0].dtype = ImageOutputDtype::Uint8;
  // The pad value -1 cannot be stored as uint8.
  EXPECT_EQ(padded.error(small),
            "image output 'c' value -1 does not fit declared uint8: number too small to fit in target type");
  padded.outputs[0].dtype = ImageOutputDtype::Bool;
  // Values are checked in order, so the row value 2 fails before any -1 padding is reached.
  EXPECT_EQ(padded.error(small),
            "image output 'c' value 2 cannot be represented as bool; expected 0 or 1: number too large to fit in target "
            "type");
  padded.outputs[0].dtype = ImageOutputDtype::Int8;
  padded.outputs[0].pad_value = 0.5;
  EXPECT_EQ(padded.error(small), "image output 'c' pad value 0.5 cannot be represented as an integer");
  padded.pad.reset();
  // The pad value is rejected even with no pad step, so it is validated whether or not padding
  // happens.
  EXPECT_EQ(padded.error(small), "image output 'c' pad value 0.5 cannot be represented as an integer");

  Packer unknown{{out("x", "depth_map")}};
  EXPECT_EQ(unknown.error({image(1, 2, 2)}), "required image output 'x' uses unsupported content role 'depth_map'");
}

TEST(ImageMetadataOutputs, DynamicMasks) {
  Packer p{{out("v", "validity_mask", ImageOutputDtype::Bool)}};
  auto a = image(1, 4, 4), b = image(1, 4, 4);
  a.masks = std::vector<std::vector<uint8_t>>{std::vector<uint8_t>(16, 1)};
  b.masks = std::vector<std::vector<uint8_t>>{std::vector<uint8_t>(9, 1)};
  // 16 cells form a 4x4 mask and 9 cells a 3x3 mask, so the two images disagree.
  EXPECT_EQ(p.error({a, b}), "dynamic validity masks for output 'v' have inconsistent shapes");
  auto c = image(1, 4, 4);
  c.masks = std::vector<std::vector<uint8_t>>{std::vector<uint8_t>(15, 1)};
  EXPECT_EQ(p.error({c}), "dynamic validity mask cells must form a square");
  // Once any image has masks, every image must have them.
  EXPECT_EQ(p.error({a, image(1, 4, 4)}), "image output 'v' requires validity masks for every image");
  a.masks->push_back(std::vector<uint8_t>{1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0});
  // A second mask and a second tile give one mask per tile, stacked as [tiles, side, side].
  a.tiles.push_back(a.tiles[0]);
  auto ok = p.run({a});
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(ok->output("v")->shape, (std::vector<int64_t>{2, 4, 4}));
  // Index 16 + 2 is row 0, column 2 of the second mask, which is 0.
  EXPECT_EQ(values<uint8_t>(ok->output("v"))[16 + 2], 0);
}

}  // namespace
}  // namespace sabrel::preprocess
