/*
 * Binds a compiled image program to a model's endpoints and placeholder settings, then replaces
 * each image placeholder of a tokenized prompt with that image's run of image tokens. `create`
 * compiles the program and checks `pipeline.vision` once. `expand_image_placeholders` reads the
 * binding together with the per-image summaries of a PreparedImageBatch. It checks order, token
 * IDs, placeholder count and every length before it writes the new prompt. Each length sum uses
 * checked arithmetic, so an overflow becomes an error instead of wrapping.
 */
#include "sabrel-preprocess/image_binding.h"

#include <fmt/format.h>

namespace sabrel::preprocess {
namespace {

// The largest uint32_t value, held as int64_t so that token IDs declared as int64 compare without
// conversion.
constexpr int64_t kU32Max = 4294967295;

// Token IDs are int64 in metadata but uint32 in the prompt. A negative ID or one above 4294967295
// fails here, before any cast.
bool fits_u32(int64_t v) { return v >= 0 && v <= kU32Max; }

}  // namespace

base::Result<ImageProcessorBinding> ImageProcessorBinding::create(std::vector<ImageEndpointBinding> endpoints,
                                                                  const metadata::ImagePreprocessingProgram& program,
                                                                  std::span<const int64_t> vision_input_shape,
                                                                  const metadata::PipelineVisionConfig& vision) {
  // Checked before compiling, so a binding with no endpoints fails without the cost of compiling
  // the program.
  if (endpoints.empty()) {
    return base::fail(
        "What: image processor binding discovery produced no pipeline endpoints. Why: preprocessing.image.outputs did "
        "not resolve to any ONNX input. How: bind each required image output to an exact component.input endpoint in "
        "typed metadata.");
  }
  // A program error keeps its own message; the context added here names the stage that failed.
  auto compiled = ImagePreprocessor::create(vision_input_shape, program);
  if (!compiled) {
    return std::unexpected(compiled.error().context(
        "What: the typed image preprocessing program could not be initialized. Why: its declared transforms or pixel "
        "shape are invalid. How: correct preprocessing.image transforms and outputs in inference metadata."));
  }
  // The binding's fields are filled as each setting below checks out. Any later failure discards
  // the whole binding.
  ImageProcessorBinding b(std::move(*compiled));
  b.endpoints_ = std::move(endpoints);
  if (!vision.image_placeholder_token_id) {
    return base::fail(
        "What: image placeholder expansion metadata is incomplete. Why: pipeline.vision.image_placeholder_token_id is "
        "missing. How: declare the token ID that marks each image position in the tokenized prompt.");
  }
  b.placeholder_token_id_ = *vision.image_placeholder_token_id;
  // Without a separate image_token_id, the placeholder token itself fills each run: placeholder
  // 32000 expands to a run of 32000s.
  b.image_token_id_ = vision.image_token_id.value_or(b.placeholder_token_id_);
  // An optional compared with false holds only when the value is present and false, so an absent
  // setting is accepted like true.
  if (vision.placeholder_per_image == false) {
    return base::fail(
        "What: image placeholder expansion metadata is unsupported. Why: placeholder_per_image=false does not define "
        "how multiple prompt images map to placeholders. How: declare placeholder_per_image=true or add a typed "
        "grouping operation before serving this package.");
  }
  // An absent token_count_source means per_tile.
  const std::string source = vision.token_count_source.value_or("per_tile");
  if (source == "per_tile" || source == "per_patch") {
    const bool per_tile = source == "per_tile";
    // Only the count that matches the chosen source is required. The other one is ignored even
    // when declared.
    const auto& count = per_tile ? vision.tokens_per_tile : vision.tokens_per_patch;
    if (!count) {
      return base::fail(per_tile
                            ? "What: per-tile image expansion metadata is incomplete. Why: pipeline.vision.tokens_per_tile "
                              "is missing. How: declare the number of image tokens emitted for each preprocessed tile."
                            : "What: per-patch image expansion metadata is incomplete. Why: "
                              "pipeline.vision.tokens_per_patch is missing. How: declare the number of image tokens "
                              "emitted for each real patch.");
    }
    // A zero count is refused here, so the per-tile and per-patch runs in expansion are computed
    // from a count of at least 1.
    if (*count == 0) {
      return base::fail(
          "What: image placeholder expansion metadata is invalid. Why: the declared tokens-per-unit value is zero. "
          "How: set tokens_per_tile or tokens_per_patch to at least 1.");
    }
    b.token_count_source_ = per_tile ? TokenCountSource::PerTile : TokenCountSource::PerPatch;
    b.tokens_per_unit_ = *count;
  } else if (source == "from_grid") {
    b.token_count_source_ = TokenCountSource::FromGrid;
    // from_grid carries no per-unit count. Expansion fails for it as soon as a request holds an
    // image.
    b.tokens_per_unit_ = 0;
  } else {
    return base::fail(fmt::format(
        "What: image placeholder expansion metadata is unsupported. Why: token_count_source '{}' has no registered "
        "server operation. How: use per_tile, per_patch, or from_grid, or add that typed metadata operation.",
        source));
  }
  // An absent thumbnail_order means no thumbnail. The text is matched case-sensitively against the
  // three lowercase names.
  const std::string order = vision.thumbnail_order.value_or("none");
  if (order == "none") {
    b.thumbnail_order_ = ThumbnailOrder::None;
  } else if (order == "prepend") {
    b.thumbnail_order_ = ThumbnailOrder::Prepend;
  } else if (order == "append") {
    b.thumbnail_order_ = ThumbnailOrder::Append;
  } else {
    return base::fail(fmt::format(
        "What: image thumbnail ordering metadata is unsupported. Why: thumbnail_order '{}' has no registered "
        "preprocessing operation. How: use none, prepend, or append.",
        order));
  }
  // Only the per-tile branch of expansion places separators between grid cells, so separators
  // declared for per_patch or from_grid are refused at load.
  if (b.token_count_source_ != TokenCountSource::PerTile &&
      (vision.row_separator_token_id || vision.column_separator_token_id)) {
    return base::fail(fmt::format(
        "What: image separator expansion metadata is incomplete. Why: {} expansion declares row/column separators, "
        "but the per-image summary has no patch-grid row/column operation. How: emit a typed patch-grid summary "
        "operation or remove the separator token IDs.",
        source));
  }
  // Stored as declared. Their u32 range is checked per request, during expansion.
  b.row_separator_ = vision.row_separator_token_id;
  b.column_separator_ = vision.column_separator_token_id;
  return b;
}

base::Result<std::vector<uint32_t>> expand_image_placeholders(const ImageProcessorBinding& b,
                                                              std::span<const uint32_t> prompt,
                                                              const PreparedImageBatch& batch, size_t prefill_limit) {
  // 1-2. Orders and token ranges.
  if (batch.thumbnail_order != b.thumbnail_order()) {
    // The per-tile run length below counts the thumbnail from the binding's order, so the batch
    // must have been tiled with that same order.
    return base::fail(fmt::format(
        "What: image thumbnail ordering validation failed. Why: pipeline.vision.thumbnail_order declares {}, but "
        "preprocessing emitted tensors with {} thumbnail ordering. How: make pipeline.vision.thumbnail_order match the "
        "preprocessing.image tile layout.",
        thumbnail_order_name(b.thumbnail_order()), thumbnail_order_name(batch.thumbnail_order)));
  }
  if (!fits_u32(b.placeholder_token_id())) {
    return base::fail(fmt::format(
        "What: image placeholder expansion could not start. Why: placeholder token ID {} is outside u32. How: declare "
        "a non-negative tokenizer token ID.",
        b.placeholder_token_id()));
  }
  if (!fits_u32(b.image_token_id())) {
    return base::fail(fmt::format(
        "What: image placeholder expansion could not start. Why: emitted image token ID {} is outside u32. How: "
        "declare a non-negative tokenizer token ID.",
        b.image_token_id()));
  }
  // After the two range checks these casts keep the value unchanged.
  const auto placeholder = static_cast<uint32_t>(b.placeholder_token_id());
  const auto image_token = static_cast<uint32_t>(b.image_token_id());

  // 3. Placeholder count.
  size_t placeholders = 0;
  // Every token equal to the placeholder counts, wherever it stands in the prompt.
  for (uint32_t t : prompt) placeholders += t == placeholder ? 1 : 0;
  // One summary per image, in batch order. This equality ties the k-th placeholder to summary k,
  // and the build step depends on it.
  if (placeholders != batch.summaries.size()) {
    return base::fail(fmt::format(
        "What: image placeholder expansion count mismatch. Why: the tokenized prompt contains {} placeholder(s) for "
        "endpoint token ID {}, but preprocessing produced {} image summary record(s). How: include exactly one "
        "matching placeholder for every image content part, in prompt order.",
        placeholders, placeholder, batch.summaries.size()));
  }

  // 4. Separators.
  std::optional<uint32_t> row_sep, col_sep;
  // A separator is range-checked only when it is declared. An absent one stays empty and is never
  // emitted.
  if (auto r = b.row_separator()) {
    if (!fits_u32(*r)) {
      return base::fail(fmt::format(
          "What: image row separator expansion failed. Why: token ID {} is outside u32. How: declare a valid "
          "tokenizer token ID.",
          *r));
    }
    row_sep = static_cast<uint32_t>(*r);
  }
  if (auto c = b.column_separator()) {
    if (!fits_u32(*c)) {
      return base::fail(fmt::format(
          "What: image column separator expansion failed. Why: token ID {} is outside u32. How: declare a valid "
          "tokenizer token ID.",
          *c));
    }
    col_sep = static_cast<uint32_t>(*c);
  }

  // 5. Run lengths.
  const size_t K = b.tokens_per_unit();
  // runs[k] is image k's expanded length. It is computed once here and reused by the per-patch
  // build.
  std::vector<size_t> runs(batch.summaries.size());
  size_t sum = 0;
  for (size_t k = 0; k < batch.summaries.size(); ++k) {
    const ImageExpansionSummary& s = batch.summaries[k];
    size_t run = 0;
    switch (b.token_count_source()) {
      case TokenCountSource::PerTile: {
        // Example: a 3x2 grid with a prepended thumbnail needs 3*2+1 = 7 tiles.
        const size_t expected =
            static_cast<size_t>(s.grid_columns) * s.grid_rows + (b.thumbnail_order() != ThumbnailOrder::None ? 1 : 0);
        if (s.tile_count != expected) {
          return base::fail(fmt::format(
              "What: image tile expansion summary is inconsistent. Why: image {} reports {} tile(s), but its {}x{} "
              "grid and {} thumbnail metadata require {}. How: make preprocessing.image tile/thumbnail operations "
              "match pipeline.vision.thumbnail_order.",
              s.index, s.tile_count, s.grid_columns, s.grid_rows, thumbnail_order_name(b.thumbnail_order()), expected));
        }
        // Each tile, the thumbnail included, takes K tokens. With 7 tiles and K = 64 the run is
        // 448.
        if (__builtin_mul_overflow(s.tile_count, K, &run)) {
          return base::fail(
              "What: per-image tile expansion length overflowed. Why: tile count multiplied by tokens_per_tile "
              "exceeds usize. How: reduce the tile count or tokens_per_tile metadata.");
        }
        size_t separators = 0;
        // Column separators go between neighbouring cells of a row, (columns-1) per row. Row
        // separators go between rows, rows-1 in all. A 3x2 grid with both adds 2*2+1 = 5, so the
        // run becomes 453. The > 0 guards keep columns-1 and rows-1 from wrapping at zero.
        if (col_sep && s.grid_columns > 0) separators += static_cast<size_t>(s.grid_columns - 1) * s.grid_rows;
        if (row_sep && s.grid_rows > 0) separators += s.grid_rows - 1;
        if (__builtin_add_overflow(run, separators, &run)) {
          return base::fail(
              "What: per-image tile expansion length overflowed. Why: image tokens plus row/column separators exceeds "
              "usize. How: reduce the tile grid, tokens_per_tile, or separator usage.");
        }
        break;
      }
      case TokenCountSource::PerPatch:
        // Per-patch runs have no separators, because `create` refuses them for this source.
        if (__builtin_mul_overflow(s.expansion_count, K, &run)) {
          return base::fail(
              "What: per-image patch expansion length overflowed. Why: expansion_count multiplied by tokens_per_patch "
              "exceeds usize. How: reduce the patch count or tokens_per_patch metadata.");
        }
        break;
      // Reached only when the batch holds at least one image. With no images the loop never runs
      // and the prompt is returned unchanged.
      case TokenCountSource::FromGrid:
        return base::fail(
            "What: grid-derived image expansion metadata is incomplete. Why: token_count_source='from_grid' does not "
            "name the processor-summary endpoint whose dtype/shape supplies each image grid. How: add a typed "
            "grid-summary endpoint operation to pipeline.vision, then bind it to the declared preprocessing output.");
    }
    // sum is the total length of all runs, checked after each image so the failing image can be
    // named.
    if (__builtin_add_overflow(sum, run, &sum)) {
      return base::fail(fmt::format(
          "What: image placeholder expansion length overflowed. Why: adding image {}'s {} tokens made the aggregate "
          "replacement length exceed usize. How: reduce image count, tiles, patches, or tokens-per-unit metadata.",
          k, run));
    }
    runs[k] = run;
  }

  // 6. Final length.
  size_t final_length = 0;
  // The subtraction cannot wrap, because the placeholders were counted in this prompt. Example: 20
  // tokens with one placeholder and a 453-token run give 19+453 = 472.
  if (__builtin_add_overflow(prompt.size() - placeholders, sum, &final_length)) {
    return base::fail(
        "What: image placeholder expansion overflowed. Why: the final prefill length does not fit usize. How: reduce "
        "image count, tiles, patches, or expansion tokens.");
  }
  // A length equal to prefill_limit passes; only a larger one fails.
  if (final_length > prefill_limit) {
    return base::fail(fmt::format(
        "What: image placeholder expansion exceeds the allowed prompt length. Why: the final prefill length would be "
        "{} tokens, above the pre-allocation limit of {} tokens derived from the model context and the server safety "
        "bound ({}). How: reduce the prompt, image count, tiles, patches, or tokens-per-unit metadata.",
        final_length, prefill_limit, kImagePrefillSafetyBound));
  }

  // 7-8. Build.
  std::vector<uint32_t> out;
  // Reserving the exact final length lets the inserts below fill the buffer without reallocating.
  // An exception from the allocation becomes an error instead of leaving the function.
  try {
    out.reserve(final_length);
  } catch (const std::exception&) {
    return base::fail(
        "What: image placeholder expansion allocation failed. Why: memory could not be reserved for the validated "
        "final prefill token bundle. How: reduce the prompt, image count, or image expansion size.");
  }
  size_t k = 0;
  for (uint32_t t : prompt) {
    if (t != placeholder) {
      out.push_back(t);
      continue;
    }
    // The count check ensures k stays below summaries.size() for every placeholder met.
    const ImageExpansionSummary& s = batch.summaries[k];
    // Per patch, the run is the flat count computed in step 5.
    if (b.token_count_source() == TokenCountSource::PerPatch) {
      out.insert(out.end(), runs[k], image_token);
    } else {
      // The order written here matches the length of step 5. It is an optional leading thumbnail,
      // then the grid row by row with column separators between cells and a row separator after
      // every row but the last, then an optional trailing thumbnail. The tile check makes
      // rows*columns*K plus the thumbnail's K equal tile_count*K.
      if (b.thumbnail_order() == ThumbnailOrder::Prepend) out.insert(out.end(), K, image_token);
      for (uint32_t row = 0; row < s.grid_rows; ++row) {
        for (uint32_t col = 0; col < s.grid_columns; ++col) {
          out.insert(out.end(), K, image_token);
          if (col_sep && col + 1 < s.grid_columns) out.push_back(*col_sep);
        }
        if (row_sep && row + 1 < s.grid_rows) out.push_back(*row_sep);
      }
      if (b.thumbnail_order() == ThumbnailOrder::Append) out.insert(out.end(), K, image_token);
    }
    ++k;
  }
  // out now holds exactly final_length tokens.
  return out;
}

}  // namespace sabrel::preprocess
