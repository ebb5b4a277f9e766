#include "lib/base/float_rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::nanf("");

// The vector path takes 16 values at a time and the scalar loop the rest, so
// every case is checked with the extreme value at each position of rows whose
// lengths straddle those blocks.
TEST(FloatRows, MaxIgnoresNanAtEveryPositionAndLength) {
  for (size_t n : {1u, 3u, 15u, 16u, 17u, 33u, 64u, 70u}) {
    for (size_t at = 0; at < n; ++at) {
      std::vector<float> row(n, -3.0f);
      for (size_t i = 0; i < n; i += 3) row[i] = kNaN;
      row[at] = 2.5f;
      EXPECT_EQ(base::max_ignoring_nan(row), 2.5f) << n << " " << at;
    }
  }
}

TEST(FloatRows, MaxOfRowsWithoutNumbers) {
  struct Case {
    std::vector<float> row;
    float want;
  } cases[] = {
      {{}, -kInf},
      {std::vector<float>(20, kNaN), -kInf},
      {{kNaN, -kInf, kNaN}, -kInf},
      {{kNaN, kInf, -1.0f}, kInf},
      {std::vector<float>(19, -kInf), -kInf},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::max_ignoring_nan(c.row), c.want) << c.row.size();
  }
}

}  // namespace
