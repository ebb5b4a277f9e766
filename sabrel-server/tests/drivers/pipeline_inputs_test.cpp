// Checking and building the named input tensors of a pipeline generation.
#include "sabrel-server/drivers/pipeline_inputs.h"

#include <gtest/gtest.h>

namespace sabrel::server {
namespace {

using ort::ElementType;

// The declared endpoint shape (shape, which may hold -1) and the produced shape (actual) are
// passed in that order but stored the other way round: MediaTensor holds the produced shape before
// the declared one, as the error texts below confirm.
PipelineTensor typed(std::string endpoint, ElementType type, std::vector<int64_t> shape,
                     std::vector<int64_t> actual, preprocess::ImageTensorData data) {
  return preprocess::MediaTensor{std::move(endpoint), std::move(data), std::move(actual), std::move(shape), type};
}

// The length must equal the product of the produced shape, e.g. 21 for [7, 3].
std::vector<float> floats(size_t n) { return std::vector<float>(n, 0.5f); }

// Only index is set; the indexes must run 0, 1, ... in prompt order.
std::vector<preprocess::ImageExpansionSummary> summaries(std::vector<size_t> indexes) {
  std::vector<preprocess::ImageExpansionSummary> out(indexes.size());
  for (size_t i = 0; i < indexes.size(); ++i) out[i].index = indexes[i];
  return out;
}

// Covers each data kind that has a constructor: Float32 from floats, Float16 and BFloat16 from raw
// 16-bit words, Int64, and a legacy float input. A -1 in the declared shape accepts any size, so
// the built tensor takes the produced shape [7, 3].
TEST(InjectPipelineInputs, BuildsEveryKindWithAConstructor) {
  PipelineInputs inputs;
  inputs.tensors.push_back(typed("vision.pixels", ElementType::Float32, {-1, 3}, {7, 3}, floats(21)));
  inputs.tensors.push_back(typed("vision.half", ElementType::Float16, {2}, {2}, std::vector<uint16_t>{0x3c00, 0}));
  inputs.tensors.push_back(typed("vision.brain", ElementType::BFloat16, {1}, {1}, std::vector<uint16_t>{0x3f80}));
  inputs.tensors.push_back(typed("vision.grid", ElementType::Int64, {-1}, {3}, std::vector<int64_t>{1, 2, 3}));
  // Legacy fields are endpoint, tile count (none), data and shape; 4 values fill [2, 2].
  inputs.tensors.push_back(LegacyImageInput{"vision.legacy", std::nullopt, std::vector<float>(4, 1.0f), {2, 2}});
  // Two summaries sit beside five tensors: their count is not tied to the tensors, only their
  // order is checked.
  inputs.summaries = summaries({0, 1});
  auto named = inject_pipeline_inputs(std::move(inputs));
  ASSERT_TRUE(named) << named.error().to_string();
  // The result is keyed by endpoint, one entry per input.
  ASSERT_EQ(named->size(), 5u);
  EXPECT_EQ(named->at("vision.pixels").element_type(), ElementType::Float32);
  EXPECT_EQ(named->at("vision.pixels").shape(), (std::vector<int64_t>{7, 3}));
  EXPECT_EQ(named->at("vision.half").element_type(), ElementType::Float16);
  EXPECT_EQ(named->at("vision.brain").element_type(), ElementType::BFloat16);
  EXPECT_EQ(named->at("vision.grid").element_type(), ElementType::Int64);
  EXPECT_EQ(named->at("vision.legacy").shape(), (std::vector<int64_t>{2, 2}));
  // No inputs at all is fine: the request runs on its prompt alone.
  EXPECT_TRUE(inject_pipeline_inputs(PipelineInputs{}));
}

// Each case trips one check. A width or rank mismatch is caught against the declared shape, where
// -1 stands for one dimension of any size, so [7, 3, 1] still fails. The reported dtype comes from
// the data, so floats declared Float16 read as Float32. Bool and Int32 pass the shape check but
// have no constructor. Length errors compare the data count with the produced shape. A legacy
// input with a tile count is refused outright.
TEST(InjectPipelineInputs, Failures) {
  struct Case {
    const char* name;
    // Aggregate order is tensors, then summaries. A duplicate endpoint is refused even when one
    // copy is typed and the other legacy.
    PipelineInputs inputs;
    std::string message;  // the outermost text
  } cases[] = {
      {"summaries out of order",
       {{}, summaries({0, 2})},
       "What: pipeline image admission ordering is inconsistent. Why: prompt image 1 carries expansion summary index "
       "2. How: preserve image content parts, tensor packing, and summaries in prompt order."},
      {"duplicate endpoint",
       {{typed("v.p", ElementType::Float32, {1}, {1}, floats(1)), LegacyImageInput{"v.p", std::nullopt, {1.0f}, {1}}},
        {}},
       "What: pipeline tensor injection rejected a duplicate endpoint. Why: 'v.p' was supplied more than once. How: "
       "declare each preprocessing output endpoint exactly once."},
      {"wrong width",
       {{typed("v.p", ElementType::Float32, {-1, 3}, {7, 4}, floats(28))}, {}},
       "What: pipeline endpoint 'v.p' could not be injected. Why: expected dtype Float32 shape [-1, 3], got dtype "
       "Float32 shape [7, 4]. How: correct the typed preprocessing output and its endpoint binding."},
      {"wrong rank",
       {{typed("v.p", ElementType::Float32, {-1, 3}, {7, 3, 1}, floats(21))}, {}},
       "What: pipeline endpoint 'v.p' could not be injected. Why: expected dtype Float32 shape [-1, 3], got dtype "
       "Float32 shape [7, 3, 1]. How: correct the typed preprocessing output and its endpoint binding."},
      {"wrong data kind",
       {{typed("v.p", ElementType::Float16, {1}, {1}, floats(1))}, {}},
       "What: pipeline endpoint 'v.p' could not be injected. Why: expected dtype Float16 shape [1], got dtype "
       "Float32 shape [1]. How: correct the typed preprocessing output and its endpoint binding."},
      {"bytes for a Bool input",
       {{typed("v.b", ElementType::Bool, {2}, {2}, std::vector<uint8_t>{0, 1})}, {}},
       "What: pipeline endpoint 'v.b' could not be materialized. Why: expected dtype Bool shape [2], but sabrel-ort "
       "has no owned Value constructor for this typed processor output. How: add the matching Value constructor "
       "operation before serving this metadata contract."},
      {"no constructor",
       {{typed("v.i", ElementType::Int32, {2}, {2}, std::vector<int32_t>{1, 2})}, {}},
       "What: pipeline endpoint 'v.i' could not be materialized. Why: expected dtype Int32 shape [2], but sabrel-ort "
       "has no owned Value constructor for this typed processor output. How: add the matching Value constructor "
       "operation before serving this metadata contract."},
      {"data length",
       {{typed("v.p", ElementType::Float32, {-1}, {3}, floats(2))}, {}},
       "What: pipeline endpoint 'v.p' tensor construction failed. Why: expected dtype Float32 shape [-1], received "
       "shape [3]. How: correct the processor output shape/data length."},
      {"legacy tiles",
       {{LegacyImageInput{"v.l", 4, {1.0f}, {1}}}, {}},
       "What: legacy aggregate image input 'v.l' was rejected. Why: num_tiles cannot preserve per-image placeholder "
       "ordering. How: use the typed image tensor bundle and expansion summaries."},
      {"legacy length",
       {{LegacyImageInput{"v.l", std::nullopt, {1.0f, 2.0f}, {3}}}, {}},
       "What: pipeline endpoint 'v.l' tensor construction failed. Why: expected Float32 shape [3]. How: correct the "
       "processor output shape/data length."},
  };
  // Cases are taken by non-const reference so their inputs can be moved into the call; message()
  // is compared rather than to_string().
  for (Case& c : cases) {
    auto r = inject_pipeline_inputs(std::move(c.inputs));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace sabrel::server
