// The numpy references of the schedulers (tests/fixtures/gen_scheduler_references.py)
// and small tensor helpers for the scheduler tests.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "inference-metadata/pipeline.h"
#include "lib/json/reader.h"
#include "lib/json/record_reader.h"
#include "lib/json/writer.h"
#include "sabrel-ort/binding/value.h"

namespace sabrel::pipeline::testing {

// Parses the fixture on first call only, in a function-local static, and hands out the same root
// to every later caller. A missing or unparsable file records a non-fatal test failure and leaves
// a default JsonValue, so later lookups fail one by one rather than crashing.
inline const json::JsonValue& references() {
  static const json::JsonValue root = [] {
    std::ifstream in(SABREL_FIXTURE_DIR "/schedulers/references.json");
    std::stringstream ss;
    ss << in.rdbuf();
    auto v = json::parse(ss.str());
    EXPECT_TRUE(v) << "references.json";
    return v ? std::move(*v) : json::JsonValue();
  }();
  return root;
}

// A missing key is reported as a non-fatal failure naming the key. The shared static null is
// returned so the test can keep going and report more mismatches.
inline const json::JsonValue& at(const json::JsonValue& object, std::string_view key) {
  const json::JsonValue* v = object.as_object().find(key);
  EXPECT_NE(v, nullptr) << key;
  static const json::JsonValue null;
  return v ? *v : null;
}

// Each number is read as a double and narrowed to float, so fixture values round to the nearest
// f32.
inline std::vector<float> floats(const json::JsonValue& array) {
  std::vector<float> out;
  for (const json::JsonValue& v : array.as_array()) out.push_back(static_cast<float>(v.as_number().as_f64()));
  return out;
}

// Nested arrays are flattened depth-first, e.g. [[1, 2], [3]] gives {1, 2, 3}. That lets a shaped
// tensor in the fixture be compared as one flat list.
inline std::vector<int64_t> ints(const json::JsonValue& array) {
  std::vector<int64_t> out;
  for (const json::JsonValue& v : array.as_array()) {
    if (v.is_array()) {
      for (int64_t x : ints(v)) out.push_back(x);
    } else {
      out.push_back(static_cast<int64_t>(v.as_number().as_f64()));
    }
  }
  return out;
}

// Round-trips the object through JSON text so that the same SchedulerSpec reader used in
// production fills in the spec. A parse failure is reported with the text and yields a default
// spec.
inline metadata::SchedulerSpec spec_of(const json::JsonValue& object) {
  auto spec = json::from_text<metadata::SchedulerSpec>(json::write(object));
  EXPECT_TRUE(spec) << json::write(object);
  return spec ? std::move(*spec) : metadata::SchedulerSpec{};
}

// A construction failure is reported with the library's error text.
inline ort::OrtTensor f32_tensor(std::span<const float> values, std::vector<int64_t> shape) {
  auto t = ort::OrtTensor::from_f32_slice(values, shape);
  EXPECT_TRUE(t) << t.error().to_string();
  return std::move(*t);
}

// A rank-1 tensor of the values.
inline ort::OrtTensor f32_flat(std::span<const float> values) {
  return f32_tensor(values, {static_cast<int64_t>(values.size())});
}

inline ort::OrtTensor i64_tensor(std::span<const int64_t> values, std::vector<int64_t> shape) {
  auto t = ort::OrtTensor::from_i64_slice(values, shape);
  EXPECT_TRUE(t) << t.error().to_string();
  return std::move(*t);
}

// Distance in units in the last place between two finite floats.
inline uint64_t ulp_distance(float a, float b) {
  // Maps the sign-magnitude float bits onto one ordered integer line: positives keep their bits,
  // and negatives become INT32_MIN minus their bits. Both +0 and -0 land on 0.
  auto key = [](float f) {
    const auto bits = std::bit_cast<int32_t>(f);
    return bits < 0 ? static_cast<int64_t>(INT32_MIN) - bits : static_cast<int64_t>(bits);
  };
  // Both keys fit in 32 bits, so the 64-bit difference cannot overflow. The smallest positive and
  // smallest negative denormals have keys 1 and -1, so they are 2 ulps apart.
  const int64_t d = key(a) - key(b);
  return static_cast<uint64_t>(d < 0 ? -d : d);
}

// The C library's f32 exp, log and pow may differ from the correctly rounded
// reference by an ulp, which a few operations can grow to a few ulps.
inline void expect_f32_close(std::span<const float> got, std::span<const float> want, uint64_t ulps,
                             const std::string& what) {
  // ASSERT stops the test on a size mismatch, so the loop below never indexes past either span.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    // Near zero one ulp is tiny, so the absolute tolerance of 1e-6 lets values that should be zero
    // pass when they come out as small rounding residue.
    const bool close = got[i] == want[i] || ulp_distance(got[i], want[i]) <= ulps ||
                       std::abs(got[i] - want[i]) <= 1e-6f;
    EXPECT_TRUE(close) << what << " [" << i << "]: " << got[i] << " vs " << want[i] << " ("
                       << ulp_distance(got[i], want[i]) << " ulps)";
  }
}

}  // namespace sabrel::pipeline::testing
