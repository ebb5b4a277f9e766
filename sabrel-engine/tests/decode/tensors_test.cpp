/*
 * Tests the host-side KV tensor helpers: copying cached values, slicing and joining along one
 * axis, and rewinding a sliding-window cache. Values are built as f32 and stored as other element
 * types through from_f32_as, then read back widened. That way one expected list serves Float32,
 * Float16 and BFloat16 alike. windowed() builds a DecodeState holding one KV tensor whose elements
 * equal the absolute positions they stand for, so the values kept after a rewind show exactly
 * which positions survived.
 */
#include "sabrel-engine/decode/tensors.h"

#include <gtest/gtest.h>

#include "lib/base/half.h"
#include "sabrel-engine/decode/state.h"
#include "sabrel-engine/tests/decode_fixtures.h"

namespace sabrel::engine {
namespace {

using namespace testing;
using ort::ElementType;
using ort::OrtTensor;

// Stores f32 values as Float16. The tests widen them back and compare exactly, so they use only
// values such as 1.5, -2 and small integers.
OrtTensor f16_tensor(const std::vector<float>& values, ort::Shape shape) {
  return ok(OrtTensor::from_f32_as(values, shape, ElementType::Float16));
}

// read_cached_value must return a tensor with the same shape and element type for f32, f16, bf16
// and i64, and must refuse Int32.
TEST(ReadCachedValue, HostCopiesOfTheKeptTypes) {
  std::vector<OrtTensor> sources;
  sources.push_back(f32_tensor({1.5f, -2.0f}, {1, 2}));
  sources.push_back(f16_tensor({1.5f, -2.0f}, {2, 1}));
  sources.push_back(ok(OrtTensor::from_f32_as(std::vector<float>{1.5f, -2.0f}, std::vector<int64_t>{2},
                                              ElementType::BFloat16)));
  sources.push_back(i64_tensor({7, -9}, {1, 2}));
  for (const OrtTensor& src : sources) {
    OrtTensor copy = ok(read_cached_value(src));
    EXPECT_EQ(copy.shape(), src.shape());
    EXPECT_EQ(copy.element_type(), src.element_type());
    // Different data pointers show that the copy does not alias its source.
    EXPECT_NE(ok(copy.data_ptr()), ok(src.data_ptr()));  // independent storage
    if (src.element_type() == ElementType::Int64) {
      EXPECT_EQ(copy.to_i64_vec().value(), src.to_i64_vec().value());
    } else {
      EXPECT_EQ(copy.widen_to_f32().value(), (std::vector<float>{1.5f, -2.0f}));
    }
  }
  OrtTensor i32 = ok(OrtTensor::allocate_cpu(std::vector<int64_t>{2}, ElementType::Int32));
  EXPECT_EQ(error_text(read_cached_value(i32)), "unsupported cached ORT value dtype: Int32");
}

TEST(SliceKvAxis, KeepsARangeOfOneAxis) {
  // [1, 2, 5, 4]: head h, position p holds 100 h + 10 p + lane.
  std::vector<float> values;
  // Each element is 100·h + 10·p + e, so for example head 1, position 4, lane 2 holds 142, and a
  // slice's contents name their own coordinates.
  for (int h = 0; h < 2; ++h)
    for (int p = 0; p < 5; ++p)
      for (int e = 0; e < 4; ++e) values.push_back(static_cast<float>(100 * h + 10 * p + e));
  for (ElementType type : {ElementType::Float32, ElementType::Float16, ElementType::BFloat16}) {
    OrtTensor t = ok(OrtTensor::from_f32_as(values, std::vector<int64_t>{1, 2, 5, 4}, type));
    // Axis 2, start 0, count 3 keeps positions 0..2 of both heads, giving shape [1, 2, 3, 4].
    OrtTensor head = ok(slice_kv_axis(t, 2, 0, 3));
    EXPECT_EQ(head.shape(), (ort::Shape{1, 2, 3, 4}));
    EXPECT_EQ(head.element_type(), type);
    std::vector<float> expected;
    for (int h = 0; h < 2; ++h)
      for (int p = 0; p < 3; ++p)
        for (int e = 0; e < 4; ++e) expected.push_back(static_cast<float>(100 * h + 10 * p + e));
    EXPECT_EQ(head.widen_to_f32().value(), expected);
    // Start 4, count 1 keeps only the last position: 40..43 for head 0 and 140..143 for head 1.
    OrtTensor tail = ok(slice_kv_axis(t, 2, 4, 1));
    EXPECT_EQ(tail.widen_to_f32().value(), (std::vector<float>{40, 41, 42, 43, 140, 141, 142, 143}));
    // An empty slice that starts at the axis end (5 of 5) is allowed. Start 3 with count 3 reaches
    // 6 and is refused, as is axis 4 of a rank-4 tensor.
    EXPECT_EQ(ok(slice_kv_axis(t, 2, 5, 0)).shape(), (ort::Shape{1, 2, 0, 4}));
    EXPECT_EQ(error_text(slice_kv_axis(t, 2, 3, 3)), "KV slice [3..6) exceeds axis length 5");
    EXPECT_EQ(error_text(slice_kv_axis(t, 4, 0, 1)), "KV slice axis is out of bounds");
  }
  EXPECT_EQ(error_text(slice_kv_axis(i64_tensor({1, 2}, {1, 2}), 1, 0, 1)),
            "cannot slice cached KV tensor with dtype Int64");
}

TEST(ConcatKvAxis, JoinsAlongOneAxisAndRefusesMismatches) {
  // a holds 0..3 and b holds 10..17. Along axis 2 each head's block of a is followed by the same
  // head's block of b, so head 0 reads 0, 1, 10..13 and head 1 reads 2, 3, 14..17.
  OrtTensor a = f32_tensor(iota(4), {1, 2, 1, 2});        // heads 0 and 1, one position
  OrtTensor b = f32_tensor(iota(8, 10), {1, 2, 2, 2});    // two positions
  OrtTensor joined = ok(concat_kv_axis(a, b, 2));
  EXPECT_EQ(joined.shape(), (ort::Shape{1, 2, 3, 2}));
  EXPECT_EQ(joined.to_f32_vec().value(), (std::vector<float>{0, 1, 10, 11, 12, 13, 2, 3, 14, 15, 16, 17}));

  // 16-bit data moves as words, without conversion.
  OrtTensor h1 = ok(OrtTensor::from_bf16_bits({0x3f80, 0x4000}, std::vector<int64_t>{1, 1, 1, 2}));
  OrtTensor h2 = ok(OrtTensor::from_bf16_bits({0x7fc1, 0xff80}, std::vector<int64_t>{1, 1, 1, 2}));
  OrtTensor hj = ok(concat_kv_axis(h1, h2, 2));
  // Raw bits are compared, so the words must come out exactly as they went in.
  EXPECT_EQ(hj.to_bf16_bits().value(), (std::vector<uint16_t>{0x3f80, 0x4000, 0x7fc1, 0xff80}));

  // Rank, another axis's size (2 against 3 on axis 1), element type and Int64 data are each
  // refused with their own message.
  EXPECT_EQ(error_text(concat_kv_axis(a, f32_tensor(iota(4), {2, 1, 2}), 1)),
            "cannot concatenate KV tensors of differing rank");
  EXPECT_EQ(error_text(concat_kv_axis(a, f32_tensor(iota(6), {1, 3, 1, 2}), 2)),
            "cannot concatenate KV tensors: mismatched shape on axis 1");
  EXPECT_EQ(error_text(concat_kv_axis(a, f16_tensor(iota(4), {1, 2, 1, 2}), 2)),
            "cannot concatenate KV tensors of differing dtype");
  EXPECT_EQ(error_text(concat_kv_axis(i64_tensor({1}, {1, 1}), i64_tensor({2}, {1, 1}), 0)),
            "cannot concatenate cached KV tensor with dtype Int64");
}

// A windowed state holding `held` positions of one KV tensor [1, 1, held, 1]
// whose values are the held absolute positions.
DecodeState windowed(uint64_t window, uint64_t sink, std::vector<float> held_positions) {
  // kv_len is set to the held count so that it matches the tensor's axis-2 length.
  DecodeState s;
  s.sliding_window = window;
  s.sink_tokens = sink;
  s.has_kv = true;
  s.kv_len = held_positions.size();
  const auto n = static_cast<int64_t>(held_positions.size());
  s.kv_cache.emplace("past.0.key", f32_tensor(std::move(held_positions), {1, 1, n, 1}));
  return s;
}

TEST(RewindSlidingWindow, KeepsTheHeldPrefixOrRefusesEvictedPositions) {
  // Window 32 at absolute length 100. Without a sink the held positions are 68..99. With sink 4
  // they are 0..3 followed by 72..99, which are the 28 values from iota(28, 72).
  std::vector<float> recent = iota(32, 68);  // no sink, a = 100, L = 32: positions 68..99
  std::vector<float> with_sink = iota(4);    // sink 4, a = 100, L = 32: 0..3 and 72..99
  for (float p : iota(28, 72)) with_sink.push_back(p);
  struct Case {
    uint64_t sink;
    const std::vector<float>* held;
    uint64_t target;
    std::string error;
    std::vector<float> kept;
  };
  // Target 67 lies before 68 and is refused. Target 70 keeps 68, 69, target 90 keeps the 22
  // positions 68..89, and 100 keeps everything. With the sink, 3 keeps 0..2 from the sink alone,
  // 50 falls in the gap [4, 72), and 80 keeps the sink plus 72..79.
  const std::vector<Case> cases = {
      {0, &recent, 67, "cannot rewind sliding-window KV to absolute position 67; positions before 68 were evicted", {}},
      {0, &recent, 70, "<no error>", {68, 69}},
      {0, &recent, 90, "<no error>", iota(22, 68)},
      {0, &recent, 100, "<no error>", recent},
      {4, &with_sink, 3, "<no error>", {0, 1, 2}},
      {4, &with_sink, 50,
       "cannot rewind sliding-window KV to absolute position 50; positions in the evicted gap [4, 72) are unavailable",
       {}},
      {4, &with_sink, 80, "<no error>", {0, 1, 2, 3, 72, 73, 74, 75, 76, 77, 78, 79}},
  };
  for (const Case& c : cases) {
    DecodeState s = windowed(32, c.sink, *c.held);
    auto r = s.rewind_sliding_window(100, c.target);
    EXPECT_EQ(error_text(r), c.error) << c.target;
    // A refused rewind must leave kv_len unchanged.
    if (!r) {
      EXPECT_EQ(s.kv_len, c.held->size()) << "a failed rewind keeps the length";
      continue;
    }
    EXPECT_EQ(s.kv_len, c.kept.size()) << c.target;
    EXPECT_EQ(s.kv_cache.at("past.0.key").to_f32_vec().value(), c.kept) << c.target;
  }
  DecodeState plain;
  // A state without a window refuses a windowed rewind.
  EXPECT_EQ(error_text(plain.rewind_sliding_window(10, 5)), "windowed rewind requires sliding-window state");
}

}  // namespace
}  // namespace sabrel::engine
