// The token the device sampler picks, through the host build of its kernels,
// against the token the engine's host sampler picks from the same logits with
// the same draw: the request's processor chain (temperature, top-k, top-p,
// min-p) and then argmax or the categorical draw.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lib/base/chacha.h"
#include "lib/base/half.h"
#include "sabrel-engine/generation/request.h"
#include "sabrel-engine/logits/chain.h"
#include "sabrel-engine/logits/sampling.h"
#include "sabrel-ort/device/host_selection.h"

namespace sabrel {
namespace {

using engine::GenerateOptions;
using ort::DeviceSamplingParams;
using ort::ElementType;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct Settings {
  size_t top_k = 0;
  float temperature = 1.0f;
  float top_p = 1.0f;
  float min_p = 0.0f;
};

// The engine's token: the chain the options build, then selection.
uint32_t host_token(std::vector<float> row, const Settings& s, float u) {
  GenerateOptions options;
  options.greedy = false;
  options.top_k = s.top_k;
  options.temperature = s.temperature;
  options.top_p = s.top_p;
  options.min_p = s.min_p;
  auto chain = engine::build_logits_processors(options, nullptr);
  EXPECT_TRUE(chain);
  EXPECT_TRUE(engine::device_sampling_eligible(*chain));
  return engine::sample_token(row, engine::ProcessingContext{}, options, *chain, u);
}

// The device's token, as the engine would ask for it.
uint32_t device_token(ElementType type, const void* row, size_t vocab, const Settings& s, float u) {
  const DeviceSamplingParams params{s.top_k, s.temperature, s.top_p, s.min_p, u, false};
  auto token = ort::host_select_row(type, row, vocab, params);
  EXPECT_TRUE(token) << token.error().to_string();
  return token ? *token : UINT32_MAX;
}

uint32_t device_token(const std::vector<float>& row, const Settings& s, float u) {
  return device_token(ElementType::Float32, row.data(), row.size(), s, u);
}

// The device adds its sums in another order than the host, so the two agree
// up to rounding only: where nudging the draw or a cut-off by far more than
// the rounding of a sum changes the host's own token, they may part. Such
// draws are skipped, and counted.
bool near_a_boundary(const std::vector<float>& row, const Settings& s, float u) {
  constexpr float kNudge = 1e-5f;
  const uint32_t token = host_token(row, s, u);
  auto moves = [&](Settings nudged, float draw) { return host_token(row, nudged, draw) != token; };
  if (moves(s, std::max(u - kNudge, 0.0f)) || moves(s, std::min(u + kNudge, 1.0f))) return true;
  for (float d : {-kNudge, kNudge}) {
    Settings t = s;
    t.top_p = s.top_p > 0.0f && s.top_p < 1.0f ? s.top_p + d : s.top_p;
    if (moves(t, u)) return true;
    t = s;
    t.min_p = s.min_p > 0.0f ? s.min_p + d : s.min_p;
    if (moves(t, u)) return true;
  }
  return false;
}

TEST(DeviceSampling, GreedyAgreesWithTheHostArgmax) {
  const std::vector<std::vector<float>> rows = {
      {1, 3, 3},  {kNaN, 2, 2},     {-kInf, -kInf}, {kNaN, kNaN}, {-kInf, kNaN},
      {0, kInf, 5, kInf}, {-1e30f, -1e30f}, {},             {0.5f, -0.25f, 0.5f}};
  for (const auto& row : rows) {
    auto device = ort::host_select_row(ElementType::Float32, row.data(), row.size(), DeviceSamplingParams::greedy_params());
    ASSERT_TRUE(device);
    EXPECT_EQ(*device, engine::argmax(row)) << ::testing::PrintToString(row);
  }
}

TEST(DeviceSampling, AgreesWithTheHostSamplerOnTheTable) {
  const float ln3 = std::log(3.0f);
  struct Case {
    const char* what;
    std::vector<float> row;
    Settings settings;
    std::vector<float> draws;
  };
  const std::vector<float> spread = {0.0f, 0.1f, 0.25f, 0.5f, 0.61f, 0.75f, 0.9f, 0.999f, 1.0f - 0x1.0p-24f};
  const std::vector<float> tiny_vocab = {1.5f, -0.5f, 0.25f};
  const Case cases[] = {
      {"plain softmax", {0.1f, 1.2f, -0.7f, 2.0f, 0.3f}, {}, spread},
      {"equal logits", {0, 0, 0, 0}, {}, spread},
      {"a boundary landing exactly on the draw", {0, -kInf, 0}, {}, {0.0f, 0.5f}},
      {"NaN among the logits", {kNaN, 1.0f, kNaN, 0.5f, kNaN}, {}, spread},
      {"NaN and a temperature", {kNaN, 1.0f, 0.0f, kNaN, 2.0f}, {0, 0.7f, 1, 0}, spread},
      {"every value NaN", {kNaN, kNaN, kNaN}, {}, spread},
      {"every value negative infinity", {-kInf, -kInf}, {}, spread},
      {"positive infinity", {0, kInf, 1, kInf}, {0, 0.8f, 0.9f, 0}, spread},
      {"temperature sharpens", {0, ln3, 0.2f}, {0, 0.5f, 1, 0}, spread},
      {"temperature flattens", {0, ln3, 0.2f}, {0, 2.0f, 1, 0}, spread},
      {"top-k ties at the threshold", {1, 2, 2, 0, 2}, {2, 1, 1, 0}, spread},
      {"top-k ties below the k-th", {3, 2, 2, 0, 2}, {2, 1, 1, 0}, spread},
      {"top-k 1", {0.3f, 0.9f, -2, 0.9f}, {1, 1, 1, 0}, spread},
      {"top-k at the vocabulary", tiny_vocab, {3, 1, 1, 0}, spread},
      {"top-k larger than the vocabulary", tiny_vocab, {50, 1, 1, 0}, spread},
      {"top-k with NaN and fewer numbers than k", {kNaN, 1, kNaN, 0, kNaN}, {4, 1, 1, 0}, spread},
      {"top-p 0 with one most probable token", {0.2f, 1.4f, 0.9f, -1}, {0, 1, 0, 0}, spread},
      {"top-p 1", {0.2f, 1.4f, 0.9f, -1}, {0, 1, 1, 0}, spread},
      {"top-p above 1", {0.2f, 1.4f, 0.9f, -1}, {0, 1, 1.5f, 0}, spread},
      {"top-p cutting the tail", {0, ln3, -kInf, 0, -1.5f}, {0, 1, 0.55f, 0}, spread},
      {"top-p needing the tail", {0, ln3, -kInf, 0, -1.5f}, {0, 1, 0.9f, 0}, spread},
      {"min-p", {0, ln3, 0, -3}, {0, 1, 1, 0.5f}, spread},
      {"min-p 1", {1, 1, 0.5f}, {0, 1, 1, 1}, spread},
      {"every stage", {0.5f, 2.5f, -1, 1.75f, 2.4f, 0, -0.2f, 1.1f}, {5, 0.8f, 0.9f, 0.05f}, spread},
  };
  for (const Case& c : cases) {
    for (float u : c.draws) {
      EXPECT_EQ(device_token(c.row, c.settings, u), host_token(c.row, c.settings, u)) << c.what << ", u = " << u;
    }
  }
}

// 16-bit rows against the engine given their widened values. The values are
// distinct after narrowing, so that no two tokens tie at a top-p cut (see the
// last test).
TEST(DeviceSampling, HalfPrecisionRowsAgreeWithTheirWidenedValues) {
  std::mt19937 gen(7);
  std::normal_distribution<float> logit(0.0f, 2.5f);
  struct Format {
    ElementType type;
    uint16_t (*narrow)(float);
    float (*widen)(uint16_t);
  };
  const Settings settings[] = {{}, {40, 0.7f, 0.9f, 0}, {0, 1.3f, 1, 0.05f}, {10, 1, 0.5f, 0.1f}};
  int skipped = 0;
  for (const Format& f : {Format{ElementType::Float16, base::f32_to_f16, base::f16_to_f32},
                          Format{ElementType::BFloat16, base::f32_to_bf16, base::bf16_to_f32}}) {
    std::vector<uint16_t> bits;
    std::vector<float> widened;
    std::set<uint16_t> seen;
    while (bits.size() < 700) {
      const uint16_t b = f.narrow(logit(gen));
      if (!seen.insert(b).second) continue;
      bits.push_back(b);
      widened.push_back(f.widen(b));
    }
    for (const Settings& s : settings) {
      for (float u : {0.05f, 0.4f, 0.8f, 0.97f}) {
        if (near_a_boundary(widened, s, u)) {
          ++skipped;
          continue;
        }
        EXPECT_EQ(device_token(f.type, bits.data(), bits.size(), s, u), host_token(widened, s, u))
            << ort::element_type_name(f.type) << ", top_k " << s.top_k << ", top_p " << s.top_p << ", u " << u;
      }
    }
  }
  EXPECT_LE(skipped, 2);
}

// Rows and settings as requests bring them: vocabularies from a handful of
// tokens to several blocks wide, the draws of a request's generator.
TEST(DeviceSampling, AgreesWithTheHostSamplerOnRandomRequests) {
  std::mt19937 gen(20240611);
  auto rng = base::ChaCha12Rng::seed_from_u64(99);
  const size_t vocabs[] = {2, 9, 100, 1000, 5000};
  const size_t top_ks[] = {0, 1, 3, 40, 200};
  const float temperatures[] = {0.25f, 0.7f, 1.0f, 1.6f};
  const float top_ps[] = {1.0f, 0.98f, 0.9f, 0.5f, 0.0f};
  const float min_ps[] = {0.0f, 0.01f, 0.2f};
  std::normal_distribution<float> logit(0.0f, 3.0f);
  int cases = 0, skipped = 0;
  for (size_t vocab : vocabs) {
    for (int trial = 0; trial < 60; ++trial) {
      std::vector<float> row(vocab);
      for (float& v : row) v = logit(gen);
      if (trial % 5 == 0) row[gen() % vocab] = -kInf;  // a token masked upstream
      const Settings s{top_ks[gen() % std::size(top_ks)], temperatures[gen() % std::size(temperatures)],
                       top_ps[gen() % std::size(top_ps)], min_ps[gen() % std::size(min_ps)]};
      const float u = engine::draw_uniform(rng);
      ++cases;
      if (near_a_boundary(row, s, u)) {
        ++skipped;
        continue;
      }
      EXPECT_EQ(device_token(row, s, u), host_token(row, s, u))
          << "vocab " << vocab << ", trial " << trial << ", top_k " << s.top_k << ", temperature " << s.temperature
          << ", top_p " << s.top_p << ", min_p " << s.min_p << ", u " << u;
    }
  }
  EXPECT_EQ(cases, 300);
  EXPECT_LE(skipped, 6);
}

// Where the two part by design, on rows where no choice is better than the
// other. Top-p on the device keeps every token whose probability ties with the
// last one it needs, the host keeps tied tokens in id order only until the
// mass is reached, so the device's draw can land on a tied token the host
// dropped. And the device's argmax takes negative infinity over NaN, where
// the host's gives 0 for a row without a value above negative infinity.
TEST(DeviceSampling, WhereTheDeviceDiffersByDesign) {
  const std::vector<float> tied = {2, 2, 0};
  const Settings nucleus{0, 1, 0.0f, 0};
  EXPECT_EQ(host_token(tied, nucleus, 0.9f), 0u);
  EXPECT_EQ(device_token(tied, nucleus, 0.9f), 1u);
  EXPECT_EQ(device_token(tied, nucleus, 0.4f), host_token(tied, nucleus, 0.4f));

  const std::vector<float> unselectable = {kNaN, -kInf, kNaN};
  EXPECT_EQ(engine::argmax(unselectable), 0u);
  auto device = ort::host_select_row(ElementType::Float32, unselectable.data(), unselectable.size(),
                                     DeviceSamplingParams::greedy_params());
  ASSERT_TRUE(device);
  EXPECT_EQ(*device, 1u);
}

}  // namespace
}  // namespace sabrel
