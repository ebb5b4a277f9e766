// A multi-token-prediction head: a small graph that takes token embeddings and
// the target's hidden state and returns a new hidden state (and, for
// multi-copy layouts, a recurrent state), from which the host computes the
// next draft token.
//
// The constructor checks the graph contract (inputs_embeds and hidden_states
// inputs, the configured hidden output, optional recurrent-state output, KV
// past/present pairs). A head runs one step at a time through one reusable IO
// binding and keeps its own KV cache between steps in host memory; `rewind`
// keeps views of the first positions, `reset` empties it. The session is
// borrowed (the caller keeps it alive) or shared by reference count. A head is
// driven by one thread at a time; only the session may be shared.
#pragma once

#include <cstdint>
#include <memory>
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

// How the target's hidden state is laid out: [batch, seq, hidden] or
// [batch, seq, hc_mult, hidden].
enum class MtpHiddenLayout : uint8_t { Bsh, Bshc };

struct MtpHeadSettings {
  std::string mtp_hidden_output;
  std::optional<std::string> mtp_state_output;
  uint64_t batch_size = 1;
  uint64_t hc_mult = 1;
  bool stateless_kv = false;
  MtpHiddenLayout target_hidden_layout = MtpHiddenLayout::Bsh;
};

class MtpHead {
 public:
  static OrtResult<MtpHead> from_session(const OnnxSession& session, MtpHeadSettings settings);
  static OrtResult<MtpHead> from_shared_session(std::shared_ptr<const OnnxSession> session, MtpHeadSettings settings);

  MtpHead(MtpHead&&) noexcept = default;
  MtpHead& operator=(MtpHead&&) noexcept = default;

  // One step over E = S x hidden embedding values and E x hc_mult hidden
  // values; the hidden output and the recurrent state as f32.
  OrtResult<std::pair<std::vector<float>, std::vector<float>>> step(std::span<const float> inputs_embeds,
                                                                    std::span<const float> hidden_states,
                                                                    int64_t start_position);
  OrtResult<void> rewind(uint64_t new_len);
  void reset() { cache_.reset(); }

  uint64_t hidden_size() const { return hidden_size_; }
  uint64_t kv_heads() const { return kv_.kv_heads; }
  uint64_t head_dim() const { return kv_.head_dim; }
  uint64_t num_layers() const { return kv_.num_layers; }
  ElementType kv_element_type() const { return kv_.kv_element_type; }
  ElementType activation_type() const { return activation_; }
  uint64_t past_len() const { return cache_.past_len(); }
  const std::vector<HeadKvPair>& kv_pairs() const { return pairs_; }

 private:
  MtpHead(const OnnxSession& session, std::shared_ptr<const OnnxSession> shared, IoBinding binding)
      : session_(&session), shared_(std::move(shared)), binding_(std::move(binding)) {}
  static OrtResult<MtpHead> make(const OnnxSession& session, std::shared_ptr<const OnnxSession> shared,
                                 MtpHeadSettings settings);

  const OnnxSession* session_;
  std::shared_ptr<const OnnxSession> shared_;
  IoBinding binding_;
  MtpHeadSettings settings_;
  std::vector<HeadKvPair> pairs_;
  HeadKvDims kv_;
  std::string embeds_input_;
  std::string hidden_input_;
  std::optional<std::string> mask_input_;
  std::optional<std::string> positions_input_;
  uint64_t hidden_size_ = 0;
  ElementType activation_ = ElementType::Float32;
  HeadKvCache cache_;
};

}  // namespace sabrel::ort
