#include "sabrel-preprocess/image_binding.h"

#include <gtest/gtest.h>

#include "sabrel-preprocess/tests/program_builder.h"

namespace sabrel::preprocess {
namespace {

using namespace testing;

const std::vector<int64_t> kShape{-1, 3, 336, 336};

std::vector<ImageEndpointBinding> endpoints() {
  return {ImageEndpointBinding{"pixels", "vision.pixel_values", "pixels", {-1, 3, 336, 336}, ort::ElementType::Float32}};
}

metadata::ImagePreprocessingProgram tiled(const char* order) {
  auto t = tile(336);
  t.max_tiles = 4;
  if (std::string(order) != "none") {
    t.include_thumbnail = true;
    t.thumbnail_order = order;
  }
  return program({step("decode"), resize(336), t}, {output("pixels", "pixels")});
}

metadata::PipelineVisionConfig vision(int64_t placeholder, uint64_t per_tile) {
  metadata::PipelineVisionConfig v;
  v.image_placeholder_token_id = placeholder;
  v.tokens_per_tile = per_tile;
  return v;
}

std::string bind_error(const metadata::PipelineVisionConfig& v,
                       const metadata::ImagePreprocessingProgram& p = tiled("none")) {
  auto r = ImageProcessorBinding::create(endpoints(), p, kShape, v);
  return r ? "<bound>" : r.error().to_string();
}

PreparedImageBatch batch_of(std::vector<std::tuple<uint32_t, uint32_t, size_t, size_t>> grids,
                            ThumbnailOrder order = ThumbnailOrder::None) {
  PreparedImageBatch b;
  b.thumbnail_order = order;
  for (size_t i = 0; i < grids.size(); ++i) {
    auto [cols, rows, tiles, patches] = grids[i];
    ImageExpansionSummary s;
    s.index = i;
    s.grid_columns = cols;
    s.grid_rows = rows;
    s.tile_count = tiles;
    s.expansion_count = patches;
    b.summaries.push_back(s);
  }
  return b;
}

TEST(ImageProcessorBinding, BuildChecksInOrder) {
  auto with = [](metadata::PipelineVisionConfig v, auto&& edit) {
    edit(v);
    return v;
  };
  EXPECT_EQ(ImageProcessorBinding::create({}, tiled("none"), kShape, vision(5, 4)).error().to_string(),
            "What: image processor binding discovery produced no pipeline endpoints. Why: preprocessing.image.outputs "
            "did not resolve to any ONNX input. How: bind each required image output to an exact component.input "
            "endpoint in typed metadata.");
  EXPECT_EQ(bind_error(vision(5, 4), program({step("decode")}, {output("p", "pixels", "f64")})),
            "What: the typed image preprocessing program could not be initialized. Why: its declared transforms or "
            "pixel shape are invalid. How: correct preprocessing.image transforms and outputs in inference metadata.: "
            "image output declares unsupported dtype 'f64'; supported dtypes are fp32, fp16, bf16, int64, int32, int8, "
            "uint8, and bool");
  struct Case {
    metadata::PipelineVisionConfig v;
    std::string message;
  } cases[] = {
      {with(vision(5, 4), [](auto& v) { v.image_placeholder_token_id.reset(); }),
       "What: image placeholder expansion metadata is incomplete. Why: pipeline.vision.image_placeholder_token_id is "
       "missing. How: declare the token ID that marks each image position in the tokenized prompt."},
      {with(vision(5, 4), [](auto& v) { v.placeholder_per_image = false; }),
       "What: image placeholder expansion metadata is unsupported. Why: placeholder_per_image=false does not define "
       "how multiple prompt images map to placeholders. How: declare placeholder_per_image=true or add a typed "
       "grouping operation before serving this package."},
      {with(vision(5, 4), [](auto& v) { v.tokens_per_tile.reset(); }),
       "What: per-tile image expansion metadata is incomplete. Why: pipeline.vision.tokens_per_tile is missing. How: "
       "declare the number of image tokens emitted for each preprocessed tile."},
      {with(vision(5, 4), [](auto& v) { v.token_count_source = "per_patch"; }),
       "What: per-patch image expansion metadata is incomplete. Why: pipeline.vision.tokens_per_patch is missing. "
       "How: declare the number of image tokens emitted for each real patch."},
      {vision(5, 0),
       "What: image placeholder expansion metadata is invalid. Why: the declared tokens-per-unit value is zero. How: "
       "set tokens_per_tile or tokens_per_patch to at least 1."},
      {with(vision(5, 4), [](auto& v) { v.token_count_source = "per_image"; }),
       "What: image placeholder expansion metadata is unsupported. Why: token_count_source 'per_image' has no "
       "registered server operation. How: use per_tile, per_patch, or from_grid, or add that typed metadata "
       "operation."},
      {with(vision(5, 4), [](auto& v) { v.thumbnail_order = "Prepend"; }),
       "What: image thumbnail ordering metadata is unsupported. Why: thumbnail_order 'Prepend' has no registered "
       "preprocessing operation. How: use none, prepend, or append."},
      {with(vision(5, 4), [](auto& v) {
         v.token_count_source = "from_grid";
         v.row_separator_token_id = 9;
       }),
       "What: image separator expansion metadata is incomplete. Why: from_grid expansion declares row/column "
       "separators, but the per-image summary has no patch-grid row/column operation. How: emit a typed patch-grid "
       "summary operation or remove the separator token IDs."},
  };
  for (const Case& c : cases) EXPECT_EQ(bind_error(c.v), c.message);
  auto b = ImageProcessorBinding::create(endpoints(), tiled("none"), kShape, vision(5, 4));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->image_token_id(), 5);  // absent image_token_id repeats the placeholder
  EXPECT_EQ(b->token_count_source(), TokenCountSource::PerTile);
}

TEST(ExpandImagePlaceholders, PerTileRunsWithThumbnailAndSeparators) {
  auto v = vision(5, 64);
  v.image_token_id = 7;
  v.thumbnail_order = "prepend";
  auto plain = ImageProcessorBinding::create(endpoints(), tiled("prepend"), kShape, v);
  ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
  const std::vector<uint32_t> prompt{1, 5, 2};
  auto out = expand_image_placeholders(*plain, prompt, batch_of({{2, 2, 5, 0}}, ThumbnailOrder::Prepend), 1000);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  ASSERT_EQ(out->size(), 322u);
  EXPECT_EQ(out->front(), 1u);
  EXPECT_EQ(out->back(), 2u);
  EXPECT_EQ(std::count(out->begin(), out->end(), 7u), 320);

  v.row_separator_token_id = 8;
  v.column_separator_token_id = 9;
  auto seps = ImageProcessorBinding::create(endpoints(), tiled("prepend"), kShape, v);
  ASSERT_TRUE(seps.has_value());
  auto run = expand_image_placeholders(*seps, std::vector<uint32_t>{5}, batch_of({{2, 2, 5, 0}}, ThumbnailOrder::Prepend), 1000);
  ASSERT_TRUE(run.has_value());
  ASSERT_EQ(run->size(), 323u);
  // 64 I (thumbnail), 64 I, C, 64 I, R, 64 I, C, 64 I.
  EXPECT_EQ((*run)[128], 9u);
  EXPECT_EQ((*run)[193], 8u);
  EXPECT_EQ((*run)[258], 9u);
  EXPECT_EQ(std::count(run->begin(), run->end(), 7u), 320);

  // A 3x1 grid: two column separators and no row separator.
  v.thumbnail_order.reset();
  auto flat = ImageProcessorBinding::create(endpoints(), tiled("none"), kShape, v);
  ASSERT_TRUE(flat.has_value());
  auto row = expand_image_placeholders(*flat, std::vector<uint32_t>{5}, batch_of({{3, 1, 3, 0}}), 1000);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(std::count(row->begin(), row->end(), 9u), 2);
  EXPECT_EQ(std::count(row->begin(), row->end(), 8u), 0);
  EXPECT_EQ(row->size(), 194u);
}

TEST(ExpandImagePlaceholders, PerPatchAndFromGrid) {
  auto v = vision(5, 0);
  v.tokens_per_tile.reset();
  v.token_count_source = "per_patch";
  v.tokens_per_patch = 1;
  auto b = ImageProcessorBinding::create(endpoints(), tiled("none"), kShape, v);
  ASSERT_TRUE(b.has_value()) << b.error().to_string();
  auto out = expand_image_placeholders(*b, std::vector<uint32_t>{5, 5}, batch_of({{1, 1, 1, 576}, {2, 1, 2, 10}}), 10000);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->size(), 586u);

  v.token_count_source = "from_grid";
  auto g = ImageProcessorBinding::create(endpoints(), tiled("none"), kShape, v);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(expand_image_placeholders(*g, std::vector<uint32_t>{5}, batch_of({{1, 1, 1, 1}}), 100).error().to_string(),
            "What: grid-derived image expansion metadata is incomplete. Why: token_count_source='from_grid' does not "
            "name the processor-summary endpoint whose dtype/shape supplies each image grid. How: add a typed "
            "grid-summary endpoint operation to pipeline.vision, then bind it to the declared preprocessing output.");
}

TEST(ExpandImagePlaceholders, RefusalsLeaveThePromptAlone) {
  auto b = ImageProcessorBinding::create(endpoints(), tiled("none"), kShape, vision(5, 2));
  ASSERT_TRUE(b.has_value());
  const std::vector<uint32_t> prompt{5, 1, 5};
  EXPECT_EQ(expand_image_placeholders(*b, prompt, batch_of({{1, 1, 1, 0}}), 100).error().to_string(),
            "What: image placeholder expansion count mismatch. Why: the tokenized prompt contains 2 placeholder(s) for "
            "endpoint token ID 5, but preprocessing produced 1 image summary record(s). How: include exactly one "
            "matching placeholder for every image content part, in prompt order.");
  EXPECT_EQ(expand_image_placeholders(*b, prompt, batch_of({{1, 1, 1, 0}, {2, 1, 3, 0}}), 100).error().to_string(),
            "What: image tile expansion summary is inconsistent. Why: image 1 reports 3 tile(s), but its 2x1 grid and "
            "None thumbnail metadata require 2. How: make preprocessing.image tile/thumbnail operations match "
            "pipeline.vision.thumbnail_order.");
  EXPECT_EQ(expand_image_placeholders(*b, prompt, batch_of({{1, 1, 1, 0}, {1, 1, 1, 0}}, ThumbnailOrder::Append), 100)
                .error()
                .to_string(),
            "What: image thumbnail ordering validation failed. Why: pipeline.vision.thumbnail_order declares None, but "
            "preprocessing emitted tensors with Append thumbnail ordering. How: make pipeline.vision.thumbnail_order "
            "match the preprocessing.image tile layout.");
  // Final length 1 + 2 + 2 = 5: equal to the limit passes, one above fails.
  EXPECT_TRUE(expand_image_placeholders(*b, prompt, batch_of({{1, 1, 1, 0}, {1, 1, 1, 0}}), 5).has_value());
  EXPECT_EQ(expand_image_placeholders(*b, prompt, batch_of({{1, 1, 1, 0}, {1, 1, 1, 0}}), 4).error().to_string(),
            "What: image placeholder expansion exceeds the allowed prompt length. Why: the final prefill length would "
            "be 5 tokens, above the pre-allocation limit of 4 tokens derived from the model context and the server "
            "safety bound (1048576). How: reduce the prompt, image count, tiles, patches, or tokens-per-unit metadata.");

  struct Case {
    metadata::PipelineVisionConfig v;
    std::string message;
  } ranges[] = {
      {vision(-1, 2),
       "What: image placeholder expansion could not start. Why: placeholder token ID -1 is outside u32. How: declare "
       "a non-negative tokenizer token ID."},
      {vision(4294967296, 2),
       "What: image placeholder expansion could not start. Why: placeholder token ID 4294967296 is outside u32. How: "
       "declare a non-negative tokenizer token ID."},
  };
  for (const Case& c : ranges) {
    auto bad = ImageProcessorBinding::create(endpoints(), tiled("none"), kShape, c.v);
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(expand_image_placeholders(*bad, prompt, batch_of({}), 100).error().to_string(), c.message);
  }
  auto v = vision(5, 2);
  v.image_token_id = -3;
  auto bad_image = ImageProcessorBinding::create(endpoints(), tiled("none"), kShape, v);
  ASSERT_TRUE(bad_image.has_value());
  EXPECT_EQ(expand_image_placeholders(*bad_image, prompt, batch_of({}), 100).error().to_string(),
            "What: image placeholder expansion could not start. Why: emitted image token ID -3 is outside u32. How: "
            "declare a non-negative tokenizer token ID.");
  v = vision(5, 2);
  v.column_separator_token_id = -4;
  auto bad_sep = ImageProcessorBinding::create(endpoints(), tiled("none"), kShape, v);
  ASSERT_TRUE(bad_sep.has_value());
  EXPECT_EQ(expand_image_placeholders(*bad_sep, std::vector<uint32_t>{5}, batch_of({{1, 1, 1, 0}}), 100).error().to_string(),
            "What: image column separator expansion failed. Why: token ID -4 is outside u32. How: declare a valid "
            "tokenizer token ID.");
}

}  // namespace
}  // namespace sabrel::preprocess
