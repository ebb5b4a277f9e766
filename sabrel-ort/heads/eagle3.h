// An EAGLE-3 draft head: a small decoder that takes the embeddings of new
// tokens, the target's fused (low, middle, high) hidden state and its own
// recycled hidden state, and returns draft logits and its next hidden state.
//
// `probe_eagle3_head_io` tells whether a session follows the contract and
// reads its dimensions; `Eagle3Head` runs it one step at a time through one
// reusable IO binding and keeps its own KV cache in host memory until
// `reset`. The head borrows the engine's session, which must outlive it; one
// thread drives a head at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sabrel-ort/binding/error.h"
#include "sabrel-ort/binding/io_binding.h"
#include "sabrel-ort/binding/session.h"
#include "sabrel-ort/heads/io.h"

namespace sabrel::ort {

struct Eagle3HeadInfo {
  uint64_t hidden_size = 0;
  uint64_t fused_hidden_size = 0;
  uint64_t vocab_size = 0;
  uint64_t kv_heads = 0;
  uint64_t head_dim = 0;
  uint64_t num_layers = 0;
  ElementType kv_element_type = ElementType::Float32;
  friend bool operator==(const Eagle3HeadInfo&, const Eagle3HeadInfo&) = default;
};

// None: not an EAGLE-3 head. An error: it claims the contract and breaks it.
OrtResult<std::optional<Eagle3HeadInfo>> probe_eagle3_head_io(const OnnxSession& session);

class Eagle3Head {
 public:
  static OrtResult<Eagle3Head> create(const OnnxSession& session, uint64_t batch_size, bool stateless_kv);

  Eagle3Head(Eagle3Head&&) noexcept = default;
  Eagle3Head& operator=(Eagle3Head&&) noexcept = default;

  // The last position's draft logits (vocabulary-size values) and next
  // hidden state (hidden-size values).
  OrtResult<std::pair<std::vector<float>, std::vector<float>>> step(std::span<const float> inputs_embeds,
                                                                    std::span<const float> fused_hidden,
                                                                    std::span<const float> recycled_hidden,
                                                                    int64_t start_position);
  void reset() { cache_.reset(); }

  const Eagle3HeadInfo& info() const { return info_; }
  uint64_t hidden_size() const { return info_.hidden_size; }
  uint64_t fused_hidden_size() const { return info_.fused_hidden_size; }
  uint64_t vocab_size() const { return info_.vocab_size; }
  uint64_t past_len() const { return cache_.past_len(); }

 private:
  struct Io;
  friend OrtResult<std::optional<Eagle3HeadInfo>> probe_eagle3_head_io(const OnnxSession& session);
  Eagle3Head(const OnnxSession& session, IoBinding binding) : session_(&session), binding_(std::move(binding)) {}

  const OnnxSession* session_;
  IoBinding binding_;
  Eagle3HeadInfo info_;
  std::vector<HeadKvPair> pairs_;
  std::string embeds_input_, fused_input_, recycled_input_, logits_output_, next_output_;
  std::optional<std::string> mask_input_, positions_input_;
  uint64_t batch_size_ = 1;
  bool stateless_kv_ = false;
  HeadKvCache cache_;
};

}  // namespace sabrel::ort
