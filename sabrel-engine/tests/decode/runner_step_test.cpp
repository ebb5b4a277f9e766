/*
 * Checks the helpers that turn tokens and a past length into step inputs, parse a layer number out
 * of a port name, and drive a session or a static-cache decoder through one step. The fakes record
 * or check what they are fed. They return values that show which arguments were forwarded, and
 * to_rows is the identity conversion the logits helpers take.
 */
#include "sabrel-engine/decode/runner_step.h"

#include <gtest/gtest.h>

#include <expected>
#include <string>

#include "sabrel-engine/tests/fake_engine.h"

namespace sabrel::engine {
namespace {

// ids copy the tokens, the mask holds one 1 per past and new token, and positions count up from
// past. For example, 3 tokens after 5 give a mask of length 8 and positions 5, 6, 7.
TEST(SessionStepInputs, IdsMaskAndPositions) {
  struct Case {
    std::vector<TokenId> tokens;
    uint64_t past;
    std::vector<int64_t> ids, mask, positions;
  } cases[] = {
      {{7}, 0, {7}, {1}, {0}},
      {{1, 2, 3}, 5, {1, 2, 3}, {1, 1, 1, 1, 1, 1, 1, 1}, {5, 6, 7}},
      {{4294967295u}, 1, {4294967295}, {1, 1}, {1}},
  };
  for (const auto& c : cases) {
    auto in = session_step_inputs(c.tokens, c.past);
    ASSERT_TRUE(in.has_value());
    EXPECT_EQ(in->input_ids, c.ids);
    EXPECT_EQ(in->attention_mask, c.mask);
    EXPECT_EQ(in->position_ids, c.positions);
  }
  // A position beyond the signed 64-bit range is refused before anything is built.
  std::vector<TokenId> one{1};
  // 2^63 is one above the largest int64.
  auto too_far = session_step_inputs(one, uint64_t(1) << 63);
  ASSERT_FALSE(too_far.has_value());
  EXPECT_EQ(too_far.error().to_string(), "position id exceeds i64 range");
  // The largest uint64 is refused too.
  auto wraps = session_step_inputs(one, ~uint64_t(0));
  ASSERT_FALSE(wraps.has_value());
  // position_range(3, 3) succeeds and yields no positions.
  EXPECT_EQ(position_range(3, 3)->size(), 0u);
}

// Only the first digit run is parsed, leading zeros included. A run that overflows uint64 yields
// nothing instead of trying later runs, while exactly the largest uint64 parses.
TEST(LayerNumber, FirstDigitRun) {
  struct Case {
    const char* name;
    std::optional<uint64_t> number;
  } cases[] = {
      {"present.12.key", 12},
      {"past_key_values.01", 1},
      {"logits", std::nullopt},
      {"x1234567890123456789012345.layer.3", std::nullopt},  // 25 digits: no fallback to later runs
      {"cache18446744073709551615", 18446744073709551615ull},
      {"cache18446744073709551616", std::nullopt},
      {"7a8", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(layer_number(c.name), c.number) << c.name;
}

struct FakeError {
  std::string text;
  std::string to_string() const { return text; }
};
// A "tensor" is the rows it holds.
using Tensor = LogitsRows;
// An identity conversion, because the fake tensor already is its rows.
auto to_rows = [](const Tensor& t) -> std::expected<LogitsRows, FakeError> { return t; };

// seen keeps only the latest call's ids, mask and positions. step_sampled returns top_k so the
// test can see that the parameters arrived.
struct FakeSession {
  std::vector<std::vector<int64_t>> seen;
  bool fail = false;
  std::expected<TokenId, FakeError> step_greedy(std::span<const int64_t> ids, std::span<const int64_t> mask,
                                                std::span<const int64_t> pos) {
    record(ids, mask, pos);
    if (fail) return std::unexpected(FakeError{"ORT error: boom (code: 1)"});
    return 42;
  }
  std::expected<TokenId, FakeError> step_sampled(std::span<const int64_t> ids, std::span<const int64_t> mask,
                                                 std::span<const int64_t> pos, const DeviceSamplingParams& p) {
    record(ids, mask, pos);
    return static_cast<TokenId>(p.top_k);
  }
  std::expected<Tensor, FakeError> step_logits(std::span<const int64_t> ids, std::span<const int64_t> mask,
                                               std::span<const int64_t> pos) {
    record(ids, mask, pos);
    return Tensor(ids.size(), std::vector<float>{1.0f});
  }
  void record(std::span<const int64_t> ids, std::span<const int64_t> mask, std::span<const int64_t> pos) {
    seen = {{ids.begin(), ids.end()}, {mask.begin(), mask.end()}, {pos.begin(), pos.end()}};
  }
};

TEST(SessionSteps, FeedTheInputsAndPassErrorsOnUnchanged) {
  FakeSession session;
  std::vector<TokenId> tokens{3, 4};
  testing::RecordingSpans spans;
  auto greedy = session_greedy_step(session, tokens, 2, &spans);
  ASSERT_TRUE(greedy.has_value());
  EXPECT_EQ(*greedy, 42u);
  // Past 2 and two tokens give a mask of four ones and positions 2, 3.
  EXPECT_EQ(session.seen, (std::vector<std::vector<int64_t>>{{3, 4}, {1, 1, 1, 1}, {2, 3}}));
  // The greedy step records a single span, around input preparation.
  EXPECT_EQ(spans.events, std::vector<std::string>{"engine.ort_prepare_inputs"});

  DeviceSamplingParams params;
  params.top_k = 9;
  EXPECT_EQ(*session_sampled_step(session, tokens, 0, params), 9u);

  auto rows = session_logits_step(session, tokens, 0, to_rows, &spans);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 2u);
  // The logits step ends with a logits_to_vec span after the spans already recorded.
  EXPECT_EQ(spans.events.back(), "engine.logits_to_vec");

  session.fail = true;
  auto failed = session_greedy_step(session, tokens, 0);
  ASSERT_FALSE(failed.has_value());
  // The session's error reaches the caller with its text unchanged.
  EXPECT_EQ(failed.error().to_string(), "ORT error: boom (code: 1)");
}

// Inside each call it checks that prefill sees positions 0..n-1 and that step gets one token at
// the current position, then advances that position.
struct FakeStaticCache {
  uint64_t at = 0;
  size_t prefills = 0, steps = 0;
  bool empty_rows = false;
  uint64_t position() const { return at; }
  std::expected<Tensor, FakeError> prefill(std::span<const int64_t> ids, std::span<const int64_t> positions) {
    ++prefills;
    EXPECT_EQ(positions.size(), ids.size());
    for (size_t i = 0; i < positions.size(); ++i) EXPECT_EQ(positions[i], static_cast<int64_t>(i));
    at += ids.size();
    Tensor rows;
    for (int64_t id : ids) rows.push_back({static_cast<float>(id)});
    return rows;
  }
  std::expected<Tensor, FakeError> step(std::span<const int64_t> ids, std::span<const int64_t> positions) {
    ++steps;
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(positions.size(), 1u);
    EXPECT_EQ(static_cast<uint64_t>(positions[0]), at);
    ++at;
    if (empty_rows) return Tensor{};
    return Tensor{{-1.0f}, {static_cast<float>(ids[0])}};  // only the last row counts
  }
};

// The first call, at position 0, sends the whole prompt through one prefill and returns every row.
// The second call, at position 4, steps each token alone and keeps the last row of each step.
TEST(StaticCacheSteps, PrefillOnceThenOneStepPerToken) {
  FakeStaticCache decoder;
  std::vector<TokenId> prompt{5, 6, 7, 8};
  auto first = static_cache_logits_step(decoder, prompt, to_rows);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(decoder.prefills, 1u);
  EXPECT_EQ(*first, (LogitsRows{{5}, {6}, {7}, {8}}));
  std::vector<TokenId> more{9, 10};
  auto next = static_cache_logits_step(decoder, more, to_rows);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(decoder.steps, 2u);
  EXPECT_EQ(*next, (LogitsRows{{9}, {10}}));

  // A step that returns no rows at all is an error.
  decoder.empty_rows = true;
  auto empty = static_cache_logits_step(decoder, more, to_rows);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(), "logits tensor did not contain any sequence rows");

  // A cache position of 2^63 cannot become an int64 position id.
  decoder.at = uint64_t(1) << 63;
  auto far = static_cache_logits_step(decoder, more, to_rows);
  ASSERT_FALSE(far.has_value());
  EXPECT_EQ(far.error().to_string(), "position id exceeds i64 range");
}

}  // namespace
}  // namespace sabrel::engine
