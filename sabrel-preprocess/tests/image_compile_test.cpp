/*
 * These tests check how ImagePreprocessor::create compiles an ImagePreprocessingProgram against
 * the vision model's declared pixel-input shape. An empty program takes the legacy path, where the
 * shape alone decides size, layout and scaling. A typed linear program of steps and outputs, and a
 * program of explicitly named values, are each checked two ways: by the fields of the compiled
 * preprocessor and by the exact text of the first error. compile_error folds success and failure
 * into one string, so tables of cases can be compared with a single EXPECT_EQ. The program, step,
 * resize, named and sourced builders come from program_builder.h.
 */
#include <gtest/gtest.h>

#include "sabrel-preprocess/image.h"
#include "sabrel-preprocess/tests/program_builder.h"

namespace sabrel::preprocess {
namespace {

using namespace testing;
using metadata::ImagePreprocessingProgram;

// Fixed batch-1, 3-channel, 224x224 NCHW shape; programs without a resize take their target size
// from it.
const std::vector<int64_t> kNchw{1, 3, 224, 224};
// Height and width of -1 mark dynamic dimensions, so any program compiled against this shape must
// supply a resize size or be rejected.
const std::vector<int64_t> kDynamic{1, 3, -1, -1};

// Returns the "<compiled>" marker on success and the error text otherwise, so success and failure
// cases share one string comparison.
std::string compile_error(const ImagePreprocessingProgram& p, const std::vector<int64_t>& shape = kNchw) {
  // The shape defaults to kNchw, so callers pass a shape only when the case depends on it.
  auto r = ImagePreprocessor::create(shape, p);
  if (r) return "<compiled>";
  return r.error().to_string();
}

// Only the resize of 224 gives the size here because the input is dynamic. Both target sides
// become 224, and vision_input_shape is rebuilt as 1,3,224,224 in place of the declared -1
// dimensions.
TEST(ImageCompile, ResizeOnlyProgramHasDefaults) {
  auto p = ImagePreprocessor::create(kDynamic, program({step("decode"), resize(224)}, {output("pixels", "pixels")}));
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  EXPECT_EQ(p->target_width, 224u);
  EXPECT_EQ(p->target_height, 224u);
  EXPECT_EQ(p->resize_mode, ResizeMode::Stretch);
  EXPECT_EQ(p->interpolation, Interpolation::Bicubic);
  EXPECT_TRUE(p->pixel_ops.empty());
  EXPECT_EQ(p->tile_mode, TileMode::None);
  // With no tile step there is a single 1x1 grid, and the tile size matches the resize target.
  EXPECT_EQ(p->candidate_grids, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}}));
  EXPECT_EQ(p->tile_size, 224u);
  EXPECT_EQ(p->vision_input_shape, (std::vector<int64_t>{1, 3, 224, 224}));
  // Plain steps without input or output names compile with named_dataflow off.
  EXPECT_FALSE(p->named_dataflow);
}

// An empty program takes the legacy path. The NHWC shape {1,224,224,3} sets channels_last, crop
// mode and one divide-by-255 op, and produces a single fp32 output named "pixels".
TEST(ImageCompile, LegacyDefaultReadsTheVisionInput) {
  auto p = ImagePreprocessor::create(std::vector<int64_t>{1, 224, 224, 3}, ImagePreprocessingProgram{});
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->channels_last);
  EXPECT_EQ(p->target_width, 224u);
  EXPECT_EQ(p->resize_mode, ResizeMode::Crop);
  ASSERT_EQ(p->pixel_ops.size(), 1u);
  EXPECT_EQ(p->pixel_ops[0].kind, PixelOp::Kind::Divide);
  EXPECT_EQ(p->pixel_ops[0].factor, 255.0f);
  ASSERT_EQ(p->outputs.size(), 1u);
  EXPECT_EQ(p->outputs[0].name, "pixels");
  EXPECT_EQ(p->outputs[0].dtype, ImageOutputDtype::Fp32);

  // Each case pairs a declared shape with the exact error the legacy path gives for it.
  struct Case {
    std::vector<int64_t> shape;
    const char* message;
  } cases[] = {
      {{}, "vision pixel input shape must not be empty"},
      {{1, 3, 0, 224}, "vision pixel input shape contains an invalid dimension: [1, 3, 0, 224]"},
      {{1, -2, 3, 3}, "vision pixel input shape contains an invalid dimension: [1, -2, 3, 3]"},
      {{1, 4, 224, 224}, "vision input must declare an RGB channel dimension, but the model declares [1, 4, 224, 224]"},
      {{3, 224, 224},
       "legacy image preprocessing requires a rank-4 vision input, but the model declares [3, 224, 224]; packed inputs "
       "require preprocessing.image.transforms and outputs"},
      {{1, 3, -1, 224}, "dynamic vision input height requires preprocessing.image.resize.size metadata"},
      {{1, 3, 224, 4294967296}, "vision input width dimension 4294967296 is too large"},
  };
  // The program stays empty, so only the shape can decide each result. 4294967296 is 2^32, the
  // first value past the 32-bit unsigned range.
  for (const Case& c : cases) EXPECT_EQ(compile_error(ImagePreprocessingProgram{}, c.shape), c.message);
}

// A typed program with no resize reads its target size from the shape. A dynamic height or width
// is therefore an error that names the resize.size field.
TEST(ImageCompile, TypedProgramsUseTheVisionInputWhenTheyDoNotResize) {
  EXPECT_EQ(compile_error(program({step("decode")}, {output("pixels", "pixels")}), kDynamic),
            "dynamic vision input width requires preprocessing.image.resize.size metadata");
  // Rank 3 with a resize compiles; without one it is treated as dynamic.
  EXPECT_EQ(compile_error(program({step("decode"), resize(32)}, {output("pixels", "pixels")}), {3, 32, 32}),
            "<compiled>");
  EXPECT_EQ(compile_error(program({step("decode")}, {output("pixels", "pixels")}), {3, 32, 32}),
            "dynamic vision input width requires preprocessing.image.resize.size metadata");
  // With fixed 224x224 dimensions and no resize, the target is 224 and the mode defaults to
  // Stretch.
  auto p = ImagePreprocessor::create(kNchw, program({step("decode")}, {output("pixels", "pixels")}));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->target_width, 224u);
  EXPECT_EQ(p->resize_mode, ResizeMode::Stretch);
}

// Several spellings map to each ResizeMode. For example, both "fixed" and "fixed_size" become
// Stretch.
TEST(ImageCompile, ModeSpellingsAndValueOperations) {
  struct Mode {
    const char* text;
    ResizeMode mode;
  } modes[] = {{"shortest_edge", ResizeMode::Crop},
               {"shortest_edge_center_crop", ResizeMode::Crop},
               {"longest_edge_pad", ResizeMode::Pad},
               {"fixed", ResizeMode::Stretch},
               {"fixed_size", ResizeMode::Stretch}};
  for (const Mode& m : modes) {
    // The output name "p" is arbitrary; only its content "pixels" matters to these checks.
    auto p = ImagePreprocessor::create(kNchw, program({step("decode"), resize(224, m.text)}, {output("p", "pixels")}));
    ASSERT_TRUE(p.has_value()) << m.text;
    EXPECT_EQ(p->resize_mode, m.mode) << m.text;
  }
  // Pixel ops keep their program order and are not merged. Two rescales around a normalize give
  // three entries: Rescale, Normalize, then the second rescale with factor 2.
  auto p = ImagePreprocessor::create(
      kNchw, program({step("decode"), resize(224), rescale(0.5), normalize({1, 2, 3}, {4, 5, 6}), rescale(2.0)},
                     {output("p", "pixels")}));
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->pixel_ops.size(), 3u);
  EXPECT_EQ(p->pixel_ops[0].kind, PixelOp::Kind::Rescale);
  EXPECT_EQ(p->pixel_ops[1].kind, PixelOp::Kind::Normalize);
  // std_dev[2] is the third std value passed to normalize, so 6.
  EXPECT_EQ(p->pixel_ops[1].std_dev[2], 6.0f);
  EXPECT_EQ(p->pixel_ops[2].factor, 2.0f);
}

// Each case: a program and the first error its compilation reports.
TEST(ImageCompile, RejectionsNameTheOffendingField) {
  // Takes the transform by value, applies the edit and returns the copy, so each variant leaves
  // its base transform unchanged.
  auto with = [](metadata::ImageTransform t, auto&& edit) {
    edit(t);
    return t;
  };
  // 65 entries is one past the limit of 64 named by the expected messages.
  std::vector<metadata::ImageTransform> many(65, step("decode"));
  std::vector<metadata::ImageOutputBinding> outs(65, output("p", "pixels"));
  // A valid pixel_area base with 0 < 10 <= 100 and a multiple of 28. Each case below breaks
  // exactly one of its fields.
  auto pixel_area = with(step("resize"), [](auto& t) {
    t.mode = "pixel_area";
    t.min_pixels = 10;
    t.max_pixels = 100;
    t.size_multiple = 28;
  });
  // The pad value 127.5 is not an integer, so hd is itself a failing case; hd256 is an integer but
  // lies outside 0..=255.
  auto hd = with(tile(448, "dynamic_hd"), [](auto& t) {
    t.mask_patch_size = 14;
    t.canvas_pad_value = 127.5;
  });
  auto hd256 = with(hd, [](auto& t) { t.canvas_pad_value = 256.0; });
  // A patchify with flatten=false and no flatten step after it.
  auto unflat = with(patchify(14), [](auto& t) { t.flatten = false; });
  struct Case {
    ImagePreprocessingProgram program;
    std::string message;
  } cases[] = {
      {program(many, {output("p", "pixels")}),
       "preprocessing.image.transforms contains 65 entries, exceeding the supported limit of 64"},
      {program({step("decode")}, outs), "preprocessing.image.outputs contains 65 entries, exceeding the supported limit of 64"},
      {program({}, {output("p", "pixels")}),
       "preprocessing.image.transforms must not be empty when typed image outputs are declared"},
      {program({step("decode")}, {}), "preprocessing.image.outputs must not be empty when typed image transforms are declared"},
      {program({step("decode"), resize(224), step("decode")}, {output("p", "pixels")}),
       "decode_rgb must be the first image transform"},
      {program({step("convert_rgb")}, {output("p", "pixels")}), "convert_rgb must follow decode and precede image transforms"},
      {program({step("decode"), tile(336), resize(224)}, {output("p", "pixels")}),
       "resize must occur once and before tile, rescale, normalize, patchify, or pad"},
      {program({step("decode"), patchify(14), rescale(1.0)}, {output("p", "pixels")}),
       "rescale must occur before patchify or pad"},
      {program({step("decode"), patchify(14), step("flatten")}, {output("p", "pixels")}),
       "flatten must follow one unflattened patchify transform and precede pad"},
      {program({step("decode"), unflat}, {output("p", "pixels")}),
       "image patchify flatten=false requires a following flatten transform before packed output"},
      {program({step("decode"), step("pad")}, {output("p", "pixels")}),
       "image pad transform requires a preceding patchify transform"},
      {program({step("decode"), step("sharpen")}, {output("p", "pixels")}),
       "unsupported required image transform 'sharpen'; supported operations are decode, decode_rgb, convert_rgb, "
       "resize, rescale, normalize, tile, patchify, flatten, emit_original_size, emit_transformed_size, "
       "emit_validity_mask, emit_patch_coordinates, emit_grid_coordinates, and pad"},
      {program({step("decode"), resize(224, "zoom")}, {output("p", "pixels")}),
       "unsupported image resize transform mode 'zoom'; expected stretch, crop, pad, pixel_area, or "
       "aspect_ratio_patch_budget"},
      {program({step("decode"), step("resize")}, {output("p", "pixels")}), "image resize transform requires size metadata"},
      {program({step("decode"), with(pixel_area, [](auto& t) { t.size = metadata::ImageSizeSpec{224u}; })},
               {output("p", "pixels")}),
       "pixel_area resize computes its target from the source image and must not declare size"},
      {program({step("decode"), with(pixel_area, [](auto& t) { t.min_pixels = 1000; })}, {output("p", "pixels")}),
       "pixel_area resize requires 0 < min_pixels <= max_pixels and size_multiple > 0"},
      {program({step("decode"), with(resize(224), [](auto& t) { t.interpolation = "nearest"; })}, {output("p", "pixels")}),
       "unsupported image interpolation 'nearest'"},
      {program({step("decode"), rescale(1e39)}, {output("p", "pixels")}),
       "image rescale scale must be finite and representable as fp32"},
      {program({step("decode"), normalize({0.5f, 0.5f, 0.5f, 0.5f}, {1, 1, 1})}, {output("p", "pixels")}),
       "image normalize transform mean must contain 3 RGB values, got 4"},
      {program({step("decode"), normalize({0.5f, 0.5f, 0.5f}, {1, 0, 1})}, {output("p", "pixels")}),
       "image normalization mean/std values must be finite and std must be greater than zero"},
      {program({step("decode"), with(tile(336), [](auto& t) { t.include_thumbnail = true; })}, {output("p", "pixels")}),
       "image tile include_thumbnail=true conflicts with thumbnail_order=None"},
      {program({step("decode"), with(tile(336), [](auto& t) { t.thumbnail_order = "append"; })}, {output("p", "pixels")}),
       "image tile include_thumbnail=false conflicts with thumbnail_order=Append"},
      {program({step("decode"), with(tile(336), [](auto& t) { t.max_tiles = 4097; })}, {output("p", "pixels")}),
       "image tile transform max_tiles 4097 exceeds the supported limit of 4096; reduce max_tiles"},
      {program({step("decode"), hd}, {output("p", "pixels")}),
       "dynamic_hd canvas_pad_value must be an integer in the range 0..=255, got 127.5"},
      {program({step("decode"), hd256}, {output("p", "pixels")}),
       "dynamic_hd canvas_pad_value must be an integer in the range 0..=255, got 256"},
      {program({step("decode"), with(hd, [](auto& t) { t.mask_patch_size = 15; })}, {output("p", "pixels")}),
       "dynamic_hd mask_patch_size must be greater than zero and divide tile_size"},
      {program({step("decode"), resize(224)}, {output("p", "pixels", "float64")}),
       "image output declares unsupported dtype 'float64'; supported dtypes are fp32, fp16, bf16, int64, int32, int8, "
       "uint8, and bool"},
      {program({step("decode"), with(step("resize"), [](auto& t) {
                  // 5000x4000 gives 20,000,000 pixels, above the 16,777,216 limit (4096x4096).
                  // That is why resize(4096) is accepted below and this size is not.
                  t.size = metadata::ImageSizeSpec{metadata::ImageSizeSpec::Dimensions{5000, 4000}};
                })},
               {output("p", "pixels")}),
       "image resize dimensions 5000x4000 require 20000000 pixels, exceeding the safety limit of 16777216; reduce the "
       "configured image size"},
  };
  // All cases use the dynamic shape. Each one must fail on the check it targets before any shape
  // rule is reached, which also shows the order of the checks.
  for (const Case& c : cases) EXPECT_EQ(compile_error(c.program, kDynamic), c.message);
}

// Values that sit exactly on each limit and must still compile.
TEST(ImageCompile, AcceptedBoundaries) {
  auto hd = tile(448, "dynamic_hd");
  hd.mask_patch_size = 14;
  auto big_tiles = tile(336);
  // 4096 is the largest max_tiles the rejection table allows.
  big_tiles.max_tiles = 4096;
  auto flat = patchify(14);
  // An unflattened patchify is accepted when a flatten step follows it.
  flat.flatten = false;
  auto fixed = tile(336, "fixed_grid");
  const ImagePreprocessingProgram accepted[] = {
      program({step("decode"), resize(4096)}, {output("p", "pixels")}),
      program({step("decode"), resize(336), big_tiles}, {output("p", "pixels")}),
      program({step("decode"), resize(28), flat, step("flatten")}, {output("p", "pixels")}),
  };
  // resize(4096) reaches the 16,777,216-pixel limit exactly and compiles.
  for (const auto& p : accepted) EXPECT_EQ(compile_error(p, kDynamic), "<compiled>");
  // Tiles are not counted by the decode rule; a resize is.
  EXPECT_EQ(compile_error(program({fixed, step("decode")}, {output("p", "pixels")}), {1, 3, 336, 336}), "<compiled>");
  EXPECT_EQ(compile_error(program({resize(336), step("decode")}, {output("p", "pixels")}), {1, 3, 336, 336}),
            "decode_rgb must be the first image transform");
  // 0 and 255 are the two ends of the allowed pad range, and each converts to uint8_t without
  // change.
  for (double g : {0.0, 255.0}) {
    hd.canvas_pad_value = g;
    auto p = ImagePreprocessor::create(kDynamic, program({step("decode"), resize(448), hd}, {output("p", "pixels")}));
    ASSERT_TRUE(p.has_value()) << p.error().to_string();
    EXPECT_EQ(p->canvas_pad_value, static_cast<uint8_t>(g));
    EXPECT_EQ(p->tile_mode, TileMode::DynamicHd);
    // dynamic_hd with tile size 448 yields six candidate grids, where no tiling yields the single
    // 1x1 grid.
    EXPECT_EQ(p->candidate_grids.size(), 6u);
  }
}

// In a named program, a transform with no declared inputs takes the previous transform's output.
// value_chains maps each named value to the pixel ops applied after its last structural step:
// "scaled" has one Rescale and "small" has none.
TEST(NamedDataflow, AcceptsBranchesOfValueOperations) {
  auto r = named("resize", {"img"}, {"small"});
  r.size = metadata::ImageSizeSpec{224u};
  auto s = rescale(1.0 / 255.0);  // implicit input: the resized value
  s.outputs = std::vector<std::string>{"scaled"};
  // Two outputs branch from the same resized value, one scaled and one raw.
  auto q = ImagePreprocessor::create(kDynamic, program({named("decode", {}, {"img"}), r, s},
                                                       {sourced("scaled_pixels", "pixels", "scaled"),
                                                        sourced("raw", "pixels", "small")}));
  ASSERT_TRUE(q.has_value()) << q.error().to_string();
  EXPECT_TRUE(q->named_dataflow);
  ASSERT_EQ(q->value_chains.at("scaled").size(), 1u);
  EXPECT_EQ(q->value_chains.at("scaled")[0].kind, PixelOp::Kind::Rescale);
  EXPECT_TRUE(q->value_chains.at("small").empty());
}

// Each case must report this exact first error. Both repeated-decode cases give the same message,
// so the check that rejects a second decode runs before names are checked for uniqueness.
TEST(NamedDataflow, RejectionsInTheirOrder) {
  // Gives a resize the size of 28, so the resize size check passes and later rules are reached.
  auto sized = [](metadata::ImageTransform t) {
    t.size = metadata::ImageSizeSpec{28u};
    return t;
  };
  auto pad = named("pad", {"patches", "coords"}, {"pp"});
  pad.target_length = 8;
  // Tiling a value that is already Tiles is a kind error.
  auto tiles_of_tiles = named("tile", {"t"}, {"tt"});
  tiles_of_tiles.tile_size = 14;
  // Tiles the resized "small" value in 14-pixel tiles, producing the value "t".
  auto t = named("tile", {"small"}, {"t"});
  t.tile_size = 14;
  struct Case {
    ImagePreprocessingProgram program;
    std::string message;
  } cases[] = {
      {program({named("resize", {}, {"x"})}, {sourced("p", "pixels", "x")}),
       "image transform 0 ('resize') must declare inputs because the preceding transform produced 0 values"},
      {program({named("decode", {}, {"img"}), named("decode", {}, {"again"})}, {sourced("p", "pixels", "img")}),
       "image transform 1 ('decode') must not declare inputs"},
      {program({named("decode", {}, {"img"}), named("decode", {}, {"img"})}, {sourced("p", "pixels", "img")}),
       "image transform 1 ('decode') must not declare inputs"},
      {program({named("decode", {}, {"img"}), named("resize", {"nope"}, {"x"})}, {sourced("p", "pixels", "img")}),
       "image transform 1 ('resize') consumes unknown value 'nope'; declare a preceding transform output with that "
       "name"},
      {program({named("decode", {}, {"img"}), sized(named("resize", {"img"}, {"img"}))}, {sourced("p", "pixels", "img")}),
       "image transform 1 ('resize') redefines value 'img'; transform output names must be unique"},
      {program({named("decode", {}, {"img"}), sized(named("resize", {"img"}, {"small"})), t, tiles_of_tiles},
               {sourced("p", "pixels", "t")}),
       "image transform 3 ('tile') received incompatible input Tiles"},
      {program({named("decode", {}, {"img"}), named("resize", {"img", "img"}, {"x"})}, {sourced("p", "pixels", "img")}),
       "image transform 1 ('resize') expects one input, got 2"},
      {program({named("decode", {}, {"img"}), named("pad", {"img"}, {"x"})}, {sourced("p", "pixels", "img")}),
       "image transform 1 ('pad') cannot pad input Raster; expected patches or coordinates"},
      {program({named("decode", {}, {"img"}), named("blur", {"img"}, {"x"})}, {sourced("p", "pixels", "img")}),
       "unsupported required image transform 'blur' at preprocessing.image.transforms[1]"},
      {program({named("decode", {}, {"img"}), step("convert_rgb")}, {sourced("p", "pixels", "img")}),
       "image transform 1 ('convert_rgb') must declare outputs in an explicitly named preprocessing program"},
      {program({named("decode", {}, {"img", "b"})}, {sourced("p", "pixels", "img")}),
       "image transform 0 ('decode') declares 2 outputs, but this operation produces 1; fix "
       "preprocessing.image.transforms[0].outputs"},
      {program({named("decode", {}, {""})}, {sourced("p", "pixels", "img")}),
       "image transform 0 declares an empty output name"},
      {program({named("decode", {}, {"img"})}, {output("p", "pixels")}),
       "image output 'p' must declare source in an explicitly named preprocessing program"},
      {program({named("decode", {}, {"img"})}, {sourced("p", "pixels", "other")}),
       "image output 'p' selects unknown source 'other'; choose a declared transform output"},
      {program({named("decode", {}, {"img"}), sized(named("resize", {"img"}, {"small"})), t},
               {sourced("p", "pixels", "small")}),
       "image output 'p' selects source 'small' from a structural branch that the current packer cannot execute "
       "independently; resize, tile, patchify, flatten, and pad must follow the output's selected dataflow path"},
      {program({named("decode", {}, {"img"}), sized(named("resize", {"img"}, {"small"})),
                named("patchify", {"small"}, {"patches"}), named("emit_patch_coordinates", {"patches"}, {"coords"})},
               {sourced("g", "grid_dimensions", "coords")}),
       "image output 'g' declares content 'grid_dimensions' but source 'coords' carries Coordinates; bind the output "
       "to a compatible transform value"},
      {program({named("decode", {}, {"img"}), sized(named("resize", {"img"}, {"small"})),
                named("patchify", {"small"}, {"patches"}), named("emit_patch_coordinates", {"patches"}, {"coords"}),
                named("pad", {"patches", "coords"}, {"pp", "pc"})},
               {sourced("c", "patch_coordinates", "coords")}),
       "image output 'c' declares content 'patch_coordinates' but source 'coords' carries Coordinates; bind the "
       "output to a compatible transform value"},
      {program({named("decode", {}, {"img"})}, {sourced("p", "thumbnail", "img")}),
       "image output 'p' declares content 'thumbnail' but source 'img' carries Raster; bind the output to a "
       "compatible transform value"},
      {program({named("decode", {}, {"img"}), named("rescale", {"img"}, {"r"})}, {sourced("p", "pixels", "r")}),
       "image rescale transform requires scale metadata"},
  };
  // Every case uses the dynamic shape, so only the program decides the outcome.
  for (const Case& c : cases) EXPECT_EQ(compile_error(c.program, kDynamic), c.message);
  // The same tiled program passes when the output selects the tiles value.
  EXPECT_EQ(compile_error(program({named("decode", {}, {"img"}), sized(named("resize", {"img"}, {"small"})), t},
                                  {sourced("p", "pixels", "t")}),
                          kDynamic),
            "<compiled>");
}

// A pad with two inputs declares one output per input, so the padded patches and padded
// coordinates can be bound separately.
TEST(NamedDataflow, PadProducesOnePaddedValuePerInput) {
  auto sized = named("resize", {"img"}, {"small"});
  sized.size = metadata::ImageSizeSpec{28u};
  auto pt = named("patchify", {"small"}, {"patches"});
  pt.patch_size = 14;
  auto pad = named("pad", {"patches", "coords"}, {"pp", "pc"});
  pad.target_length = 8;
  auto p = ImagePreprocessor::create(
      kDynamic, program({named("decode", {}, {"img"}), sized, pt, named("emit_patch_coordinates", {"patches"}, {"coords"}), pad},
                        {sourced("pixels", "pixels", "pp"), sourced("coords", "patch_coordinates", "pc")}));
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  ASSERT_TRUE(p->pad.has_value());
  // The pad target length of 8 is carried into the compiled pad settings.
  EXPECT_EQ(p->pad->target_length, 8u);
  // Selecting the padded coordinates as pixels is a kind error.
  auto q = ImagePreprocessor::create(
      kDynamic, program({named("decode", {}, {"img"}), sized, pt, named("emit_patch_coordinates", {"patches"}, {"coords"}), pad},
                        {sourced("pixels", "pixels", "pc")}));
  // "pc" carries PaddedCoordinates, which cannot feed a "pixels" output, so the bind fails.
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().to_string(),
            "image output 'pixels' declares content 'pixels' but source 'pc' carries PaddedCoordinates; bind the "
            "output to a compatible transform value");
}

}  // namespace
}  // namespace sabrel::preprocess
