// A loaded model's image program bound to its inputs and placeholder tokens,
// and the expansion of a prompt's image placeholders into image token runs.
//
// `ImageProcessorBinding::create` runs once per model load: it compiles the
// program and reads the placeholder settings of `pipeline.vision`.
// `expand_image_placeholders` runs per request after the images were
// prepared: every check runs before any token is written, so a failure leaves
// the prompt untouched. A binding is immutable and may be shared by threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "inference-metadata/pipeline.h"
#include "inference-metadata/preprocessing.h"
#include "lib/base/error.h"
#include "sabrel-ort/binding/value.h"
#include "sabrel-preprocess/image.h"
#include "sabrel-preprocess/image_packed.h"

namespace sabrel::preprocess {

// One image output that the model consumes.
struct ImageEndpointBinding {
  std::string output_name;   // the preprocessing.image.outputs entry
  std::string endpoint;      // "component.input"
  std::string content;       // the output's content role
  std::vector<int64_t> declared_shape;  // negative: any size
  ort::ElementType element_type = ort::ElementType::Float32;
};

enum class TokenCountSource { PerTile, PerPatch, FromGrid };

// The prefill safety bound of image prompts, in tokens.
inline constexpr size_t kImagePrefillSafetyBound = 1048576;

class ImageProcessorBinding {
 public:
  static base::Result<ImageProcessorBinding> create(std::vector<ImageEndpointBinding> endpoints,
                                                    const metadata::ImagePreprocessingProgram& program,
                                                    std::span<const int64_t> vision_input_shape,
                                                    const metadata::PipelineVisionConfig& vision);

  const ImagePreprocessor& preprocessor() const { return preprocessor_; }
  const std::vector<ImageEndpointBinding>& endpoints() const { return endpoints_; }
  int64_t placeholder_token_id() const { return placeholder_token_id_; }
  int64_t image_token_id() const { return image_token_id_; }
  TokenCountSource token_count_source() const { return token_count_source_; }
  uint64_t tokens_per_unit() const { return tokens_per_unit_; }
  ThumbnailOrder thumbnail_order() const { return thumbnail_order_; }
  std::optional<int64_t> row_separator() const { return row_separator_; }
  std::optional<int64_t> column_separator() const { return column_separator_; }

 private:
  explicit ImageProcessorBinding(ImagePreprocessor p) : preprocessor_(std::move(p)) {}

  ImagePreprocessor preprocessor_;
  std::vector<ImageEndpointBinding> endpoints_;
  int64_t placeholder_token_id_ = 0;
  int64_t image_token_id_ = 0;
  TokenCountSource token_count_source_ = TokenCountSource::PerTile;
  uint64_t tokens_per_unit_ = 0;
  ThumbnailOrder thumbnail_order_ = ThumbnailOrder::None;
  std::optional<int64_t> row_separator_;
  std::optional<int64_t> column_separator_;
};

// Replaces the k-th placeholder of `prompt` with image k's token run. The
// final length may equal `prefill_limit` but not exceed it.
base::Result<std::vector<uint32_t>> expand_image_placeholders(const ImageProcessorBinding& binding,
                                                              std::span<const uint32_t> prompt,
                                                              const PreparedImageBatch& batch, size_t prefill_limit);

}  // namespace sabrel::preprocess
