// A shared-KV proposer: a draft model without a KV cache of its own that reads
// slices of the target's KV cache instead. Each step takes the embeddings of
// the new tokens and, for every shared-KV group of the graph, the key and
// value data of the target layer the group reads; it returns the last
// position's logits and projected state.
//
// `probe_shared_kv_proposer_io` tells whether a session follows the contract
// and reads its groups and dimensions. `SharedKvProposer` keeps no state
// between steps and nothing on a device; it borrows the engine's session,
// which must outlive it, and is driven by one thread at a time.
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

namespace sabrel::ort {

// The target KV one shared-KV group reads for one step: key and value laid
// out [kv_heads, kv_len, head_dim].
struct SharedKvSlice {
  std::string name;
  std::vector<float> key;
  std::vector<float> value;
  uint64_t kv_heads = 0;
  uint64_t kv_len = 0;
  uint64_t head_dim = 0;
};

// One group the graph declares through its shared_kv.<name>.key/.value inputs.
struct SharedKvGraphGroup {
  std::string name;
  std::string key_input;
  std::string value_input;
  uint64_t kv_heads = 1;
  uint64_t head_dim = 1;
  friend bool operator==(const SharedKvGraphGroup&, const SharedKvGraphGroup&) = default;
};

struct SharedKvProposerInfo {
  std::vector<SharedKvGraphGroup> groups;  // by name, byte order
  uint64_t hidden_size = 0;                // projected_state width
  uint64_t embeds_width = 0;               // inputs_embeds width, twice the hidden size
  uint64_t vocab_size = 0;
  ElementType activation_type = ElementType::Float32;
  friend bool operator==(const SharedKvProposerInfo&, const SharedKvProposerInfo&) = default;
};

// None: not a shared-KV proposer. An error: it claims the contract and breaks it.
OrtResult<std::optional<SharedKvProposerInfo>> probe_shared_kv_proposer_io(const OnnxSession& session);

class SharedKvProposer {
 public:
  static OrtResult<SharedKvProposer> create(const OnnxSession& session);

  SharedKvProposer(SharedKvProposer&&) noexcept = default;
  SharedKvProposer& operator=(SharedKvProposer&&) noexcept = default;

  // Logits (vocabulary-size values) and projected state (hidden-size values)
  // of the last position. Slices naming no group are ignored.
  OrtResult<std::pair<std::vector<float>, std::vector<float>>> step(std::span<const float> inputs_embeds,
                                                                    std::span<const SharedKvSlice> slices,
                                                                    int64_t start_position);

  const SharedKvProposerInfo& info() const { return info_; }

 private:
  SharedKvProposer(const OnnxSession& session, IoBinding binding) : session_(&session), binding_(std::move(binding)) {}

  const OnnxSession* session_;
  IoBinding binding_;
  SharedKvProposerInfo info_;
  std::string embeds_input_, logits_output_, state_output_;
  std::optional<std::string> mask_input_, positions_input_;
};

}  // namespace sabrel::ort
