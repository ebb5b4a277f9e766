// The device sampler's selection, run through its host build: what the
// kernels pick for the rows that matter (empty, NaN, infinite, tied, clamped
// arguments) and how they widen 16-bit elements.
#include "sabrel-ort/device/host_selection.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "lib/base/half.h"
#include "sabrel-ort/tests/test_util.h"

namespace sabrel::ort {
namespace {

using testing::error_text;
using testing::ok;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Arguments are in field order: top_k, temperature, top_p, min_p, then the uniform draw. The
// trailing false is fixed for every case.
DeviceSamplingParams sampling(size_t top_k, float temperature, float top_p, float min_p, float uniform) {
  return DeviceSamplingParams{top_k, temperature, top_p, min_p, uniform, false};
}

// ok() unwraps the result, so an error fails the test instead of producing an index.
uint32_t select(const std::vector<float>& row, const DeviceSamplingParams& p) {
  return ok(host_select_row(ElementType::Float32, row.data(), row.size(), p));
}

TEST(HostSelection, WideningMatchesTheHostConversions) {
  // All 65536 bit patterns are checked. NaNs only need to stay NaN, since payload bits may differ.
  // Every other value must match bit for bit, signed zeros included.
  for (uint32_t bits = 0; bits <= 0xffff; ++bits) {
    const auto h = static_cast<uint16_t>(bits);
    const float f16 = host_widen_f16(h), bf16 = host_widen_bf16(h);
    if (std::isnan(base::f16_to_f32(h))) {
      EXPECT_TRUE(std::isnan(f16)) << bits;
    } else {
      EXPECT_EQ(std::bit_cast<uint32_t>(f16), std::bit_cast<uint32_t>(base::f16_to_f32(h))) << bits;
    }
    if (std::isnan(base::bf16_to_f32(h))) {
      EXPECT_TRUE(std::isnan(bf16)) << bits;
    } else {
      EXPECT_EQ(std::bit_cast<uint32_t>(bf16), std::bit_cast<uint32_t>(base::bf16_to_f32(h))) << bits;
    }
  }
}

TEST(HostSelection, Argmax) {
  const DeviceSamplingParams greedy = DeviceSamplingParams::greedy_params();
  struct Case {
    std::vector<float> row;
    uint32_t want;
  };
  const Case cases[] = {
      {{1, 3, 3}, 1},
      {{kNaN, 2, 2}, 1},
      {{-kInf, -kInf}, 0},
      {{-kInf, -kInf, -kInf, 1}, 3},
      {{kNaN, kNaN}, 0},
      {{kNaN, -kInf, kNaN}, 1},  // negative infinity is still a number
      {{}, 0},
      {{0, kInf, 5, kInf}, 1},
  };
  // Expected picks: ties go to the lowest index, NaN is skipped, an all-NaN, all negative infinity
  // or empty row gives 0, and the first positive infinity wins.
  for (const Case& c : cases) EXPECT_EQ(select(c.row, greedy), c.want) << ::testing::PrintToString(c.row);

  // Lanes combine by value, then by index: equal maxima in different lanes and
  // in the second stride of a lane.
  std::vector<float> wide(5000, -1.0f);
  wide[4097] = wide[2049] = wide[3000] = 7.0f;
  // Maxima at 2049, 3000 and 4097 give 2049, the lowest index. Adding one at 10 gives 10.
  EXPECT_EQ(select(wide, greedy), 2049u);
  wide[10] = 7.0f;
  EXPECT_EQ(select(wide, greedy), 10u);
}

TEST(HostSelection, Sampling) {
  struct Case {
    const char* what;
    std::vector<float> row;
    DeviceSamplingParams params;
    uint32_t want;
  };
  // exp(ln 3) is 3, so logits {0, ln3} weigh 1 and 3, that is 0.25 and 0.75.
  const float ln3 = std::log(3.0f);
  // Worked rows: {0,-inf,0} weighs 1,0,1, and draw 0.5 reaches exactly 1 at index 0, so index 2 is
  // taken. {0,ln3,-inf,0} has probabilities 0.2,0.6,0,0.2: top-p 0.55 keeps index 1 alone, while
  // 0.7 also keeps both 0.2 entries and draw 0.99 lands on 3. Temperature 0.5 turns {0,ln3} into
  // weights 1 and 9, so draw 0.2 takes index 1. exp(-200) underflows to zero in float.
  const Case cases[] = {
      {"every value NaN", {kNaN, kNaN, kNaN}, sampling(0, 1, 1, 0, 0.9f), 0},
      {"every value negative infinity", {-kInf, -kInf}, sampling(0, 1, 1, 0, 0.9f), 0},
      {"positive infinity wins whatever the draw", {0, kInf, 1, kInf}, sampling(0, 1, 0.5f, 0, 0.99f), 1},
      {"draw on an exact boundary moves on", {0, -kInf, 0}, sampling(0, 1, 1, 0, 0.5f), 2},
      {"zero draw takes the first", {0, -kInf, 0}, sampling(0, 1, 1, 0, 0.0f), 0},
      {"NaN is never drawn", {kNaN, 0, kNaN, 0}, sampling(0, 1, 1, 0, 0.0f), 1},
      {"top-k ties at the threshold survive, low draw", {1, 2, 2, 0}, sampling(1, 1, 1, 0, 0.25f), 1},
      {"top-k ties at the threshold survive, high draw", {1, 2, 2, 0}, sampling(1, 1, 1, 0, 0.75f), 2},
      {"top-k keeps the k largest", {3, 0, 2, 1}, sampling(2, 1, 1, 0, 0.99f), 2},
      {"top-k at the vocabulary is off", {0, 0, 0, 0}, sampling(4, 1, 1, 0, 0.9f), 3},
      {"top-k beyond the vocabulary is off", {0, 0, 0, 0}, sampling(100, 1, 1, 0, 0.9f), 3},
      {"top-p 0 keeps the most probable", {2, 1, 0}, sampling(0, 1, 0, 0, 0.99f), 0},
      {"top-p 0 keeps every most probable token", {2, 2, 0}, sampling(0, 1, 0, 0, 0.9f), 1},
      {"negative top-p acts as 0", {2, 1, 0}, sampling(0, 1, -1, 0, 0.99f), 0},
      {"top-p 1 is off", {0, 0}, sampling(0, 1, 1, 0, 0.9f), 1},
      {"top-p NaN is off", {0, 0}, sampling(0, 1, kNaN, 0, 0.9f), 1},
      {"top-p keeps the smallest sufficient set", {0, ln3, -kInf, 0}, sampling(0, 1, 0.55f, 0, 0.99f), 1},
      {"top-p keeps more when the mass needs it", {0, ln3, -kInf, 0}, sampling(0, 1, 0.7f, 0, 0.99f), 3},
      {"min-p at 1 keeps only the most probable", {1, 1, 0.5f}, sampling(0, 1, 1, 1, 0.9f), 1},
      {"min-p above 1 acts as 1", {1, 0.99f, 1}, sampling(0, 1, 1, 7, 0.6f), 2},
      {"min-p drops the improbable", {0, ln3, 0}, sampling(0, 1, 1, 0.5f, 0.1f), 1},
      {"temperature 1", {0, ln3}, sampling(0, 1, 1, 0, 0.2f), 0},
      {"temperature 0 leaves the logits", {0, ln3}, sampling(0, 0, 1, 0, 0.2f), 0},
      {"negative temperature leaves the logits", {0, ln3}, sampling(0, -2, 1, 0, 0.2f), 0},
      {"NaN temperature leaves the logits", {0, ln3}, sampling(0, kNaN, 1, 0, 0.2f), 0},
      {"temperature 0.5 sharpens", {0, ln3}, sampling(0, 0.5f, 1, 0, 0.2f), 1},
      {"draw 1 acts as the largest float below 1", {0, 0, 0}, sampling(0, 1, 1, 0, 1.0f), 2},
      {"draw above 1 too", {0, 0, 0}, sampling(0, 1, 1, 0, 5.0f), 2},
      {"negative draw acts as 0", {0, 0, 0}, sampling(0, 1, 1, 0, -0.5f), 0},
      {"NaN draw acts as 0", {0, 0, 0}, sampling(0, 1, 1, 0, kNaN), 0},
      {"the first survivor of non-zero weight", {-200, 0, 0}, sampling(0, 1, 1, 0, 0.0f), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(select(c.row, c.params), c.want) << c.what;

  // A row wider than the block: lanes hold several elements each.
  std::vector<float> wide(3000, -kInf);
  // With k 1, both equal maxima survive at half the weight each, so draw 0.25 takes the first and
  // 0.75 the second.
  wide[1025] = wide[2049] = 1.0f;
  EXPECT_EQ(select(wide, sampling(1, 1, 1, 0, 0.25f)), 1025u);
  EXPECT_EQ(select(wide, sampling(1, 1, 1, 0, 0.75f)), 2049u);
}

TEST(HostSelection, RowsOfOneCallShareTheDraw) {
  const float logits[] = {0, 0, 0, 0, 5, 0, 0, 0};
  // The work buffer holds rows × vocab floats, here 2 × 4.
  float work[8];
  int32_t out[2] = {-1, -1};
  host_sample_kernel(ElementType::Float32, logits, 2, 4, work, 1.0f, 0, 1.0f, 0.0f, 0.6f, out);
  // 0.6 × 4 = 2.4, so the cumulative weight first exceeds the draw at index 2.
  EXPECT_EQ(out[0], 2);  // 0.6 of four equal weights
  // e^5 is about 148.4 against three weights of 1, about 0.98 of the row, so draw 0.6 falls on
  // index 0.
  EXPECT_EQ(out[1], 0);  // nearly all the weight on the first
}

TEST(HostSelection, RefusesWhatTheSamplerRefuses) {
  const float row[2] = {0, 1};
  EXPECT_EQ(error_text(host_select_row(ElementType::Float32, row, 0, sampling(0, 1, 1, 0, 0.5f))),
            "CUDA error: device sample requires vocab > 0");
  // Greedy selection accepts an empty row and returns 0, while sampling refuses it.
  EXPECT_EQ(ok(host_select_row(ElementType::Float32, row, 0, DeviceSamplingParams::greedy_params())), 0u);
  EXPECT_EQ(error_text(host_select_row(ElementType::Int8, row, 2, sampling(0, 1, 1, 0, 0.5f))),
            "CUDA error: device sample unsupported logits dtype Int8");
  EXPECT_EQ(error_text(host_select_row(ElementType::Bool, row, 2, DeviceSamplingParams::greedy_params())),
            "CUDA error: device argmax unsupported logits dtype Bool");
  // 2^31 is one above the largest int32.
  EXPECT_EQ(error_text(host_select_row(ElementType::Float32, row, size_t{1} << 31, DeviceSamplingParams::greedy_params())),
            "CUDA error: vocab 2147483648 exceeds i32");
}

}  // namespace
}  // namespace sabrel::ort
