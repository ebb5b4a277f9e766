#include "sabrel-engine/logits/sampling.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "sabrel-engine/logits/math.h"

namespace sabrel::engine {

namespace {

using detail::kNegInf;

// Key of the IEEE total order of floats, as a signed integer.
int32_t total_order_key(float v) {
  int32_t bits = std::bit_cast<int32_t>(v);
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

}  // namespace

TokenId argmax(std::span<const float> logits) {
  // The maximum first (vectorised), then its first position.
  const float m = base::max_ignoring_nan(logits);
  if (m == kNegInf) return 0;
  return static_cast<TokenId>(detail::find_first<detail::Find::Equal>(logits, 0, m));
}

TokenId sample_categorical(std::span<const float> x, float u) {
  const size_t n = x.size();
  if (n == 0) return 0;
  thread_local detail::LiveSoftmax softmax;
  if (!softmax.compute(x)) return argmax(x);
  const float t = std::clamp(u, 0.0f, 1.0f);
  // Entries of probability 0 leave the running total as it is, so the first
  // index where it passes t is a live one.
  float c = 0.0f;
  for (size_t j = 0; j < softmax.ids.size(); ++j) {
    c += softmax.terms[j] / softmax.sum;
    if (t < c) return softmax.ids[j];
  }
  return static_cast<TokenId>(n - 1);
}

TokenId sample_token(std::span<float> logits, const ProcessingContext& context, const GenerateOptions& options,
                     ProcessorChain& processors, float u) {
  for (auto& processor : processors) processor->process(logits, context);
  return options.selects_greedily() ? argmax(logits) : sample_categorical(logits, u);
}

TokenId sample_token_with_rng(std::span<float> logits, const ProcessingContext& context,
                              const GenerateOptions& options, ProcessorChain& processors, base::ChaCha12Rng& rng) {
  const float u = options.selects_greedily() ? 0.0f : draw_uniform(rng);
  return sample_token(logits, context, options, processors, u);
}

bool device_sampling_eligible(const ProcessorChain& processors) {
  return std::all_of(processors.begin(), processors.end(), [](const auto& p) {
    std::string_view name = p->name();
    return name == "temperature" || name == "top_k" || name == "top_p" || name == "min_p";
  });
}

TokenLogprobs compute_logprobs(std::span<const float> x, TokenId chosen, size_t alternatives) {
  const size_t n = x.size();
  float m = kNegInf;
  for (float v : x) {
    if (std::isfinite(v) && v > m) m = v;
  }
  float z = kNegInf;
  if (std::isfinite(m)) {
    float sum = 0.0f;
    for (float v : x) {
      if (std::isfinite(v)) sum += std::exp(v - m);
    }
    z = m + std::log(sum);
  }

  TokenLogprobs out;
  out.token = chosen;
  out.logprob = (chosen < n && std::isfinite(x[chosen])) ? x[chosen] - z : kNegInf;

  auto& list = out.alternatives;
  list.reserve(std::min(alternatives, n) + 1);
  thread_local std::vector<std::pair<TokenId, float>> entries;
  entries.clear();
  for (size_t i = 0; i < n; ++i) {
    if (std::isfinite(x[i])) entries.emplace_back(static_cast<TokenId>(i), x[i] - z);
  }
  // Descending under the total order of floats, equal values by ascending id:
  // a strict order, so a partial sort keeps exactly what a full stable sort
  // would put first.
  auto before = [](const std::pair<TokenId, float>& a, const std::pair<TokenId, float>& b) {
    int32_t ka = total_order_key(a.second), kb = total_order_key(b.second);
    return ka != kb ? ka > kb : a.first < b.first;
  };
  const size_t keep = std::min(alternatives, entries.size());
  std::partial_sort(entries.begin(), entries.begin() + keep, entries.end(), before);
  list.assign(entries.begin(), entries.begin() + keep);
  bool listed = std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.first == chosen; });
  // Not among the kept ones means ranked after all of them (or not finite at
  // all), so appending keeps the order.
  if (!listed) list.emplace_back(chosen, out.logprob);
  return out;
}

}  // namespace sabrel::engine
