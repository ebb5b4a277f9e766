// What the draft heads of speculative decoding (MTP, EAGLE-3, shared-KV
// proposer) share: I/O name matching, the pairing of their own past/present KV
// ports, the binding of cached or empty past KV and the per-step KV cache.
//
// Heads keep every tensor in host memory. A `HeadKvCache` belongs to one head
// and is used by one thread at a time; its tensors are shared with nothing but
// the views a rewind makes of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sabrel-ort/binding/error.h"
#include "sabrel-ort/binding/io_binding.h"
#include "sabrel-ort/binding/session.h"
#include "sabrel-ort/binding/value.h"

namespace sabrel::ort {

// One past/present KV pairing of a head graph.
struct HeadKvPair {
  std::string past_input;
  std::string present_output;
  std::string label;  // the past input name, for messages
  Shape shape;        // the past input's declared dimensions
  ElementType element_type = ElementType::Float32;
  size_t sequence_axis = 0;  // rank - 2
  friend bool operator==(const HeadKvPair&, const HeadKvPair&) = default;
};

// The KV dimensions a head reports: from the first pair (dimension 1 and the
// last, each at least 1), the pairs whose present key ends in "key" as layers.
struct HeadKvDims {
  uint64_t kv_heads = 0;
  uint64_t head_dim = 0;
  uint64_t num_layers = 0;
  ElementType kv_element_type = ElementType::Float32;
};

// `name` with ASCII letters lowercased equals `wanted` or ends in "." + `wanted`.
bool head_io_name_matches(std::string_view name, std::string_view wanted);
// The first port (in declaration order) that matches `wanted`.
const IoTensorInfo* find_head_io(std::span<const IoTensorInfo> ports, std::string_view wanted);
// The lowercased name without one leading "past_key_values.",
// "present_key_values.", "past." or "present."; none without such a prefix.
std::optional<std::string> head_kv_key(std::string_view name);

// Pairs each present key/value output with the first past input of the same
// KV key. `who` ("MTP", "EAGLE-3") leads the messages of a pair whose past
// input is not Float32 or Float16, or has rank below 3.
OrtResult<std::vector<HeadKvPair>> pair_head_kv(const OnnxSession& session, std::string_view who);
HeadKvDims head_kv_dims(std::span<const HeadKvPair> pairs);

// Position ids [batch, count]: start, start + 1, ... in every row.
OrtResult<OrtTensor> head_position_ids(uint64_t batch, uint64_t count, int64_t start);
// An attention mask [batch, total] of ones.
OrtResult<OrtTensor> head_attention_mask(uint64_t batch, uint64_t total);
// Binds the head's optional attention mask (ones over `mask_len` positions)
// and position ids (`count` positions from `start`); `keep` holds the
// tensors for the run.
OrtResult<void> bind_mask_and_positions(IoBinding& binding, const std::optional<std::string>& mask_input,
                                        const std::optional<std::string>& positions_input, uint64_t batch,
                                        uint64_t mask_len, uint64_t count, int64_t start,
                                        std::vector<OrtTensor>& keep);

// The head's own KV between steps: the present outputs of the last step (or
// views of them after a rewind) by past input name, and how many positions
// they hold.
class HeadKvCache {
 public:
  uint64_t past_len() const { return past_len_; }
  bool empty() const { return cache_.empty(); }
  void reset() {
    cache_.clear();
    past_len_ = 0;
  }
  // Binds each pair's past input: the cached tensor (unless `stateless`), else
  // an empty tensor of the declared shape with batch 1 and no positions.
  // `tensors` keeps the empty tensors alive for the run.
  OrtResult<void> bind_past(IoBinding& binding, std::span<const HeadKvPair> pairs, bool stateless,
                            std::string_view who, std::vector<OrtTensor>& tensors) const;
  // A step's present tensors become the cache; `total` positions.
  void replace(std::map<std::string, std::shared_ptr<OrtTensor>, std::less<>> presents, uint64_t total) {
    cache_ = std::move(presents);
    past_len_ = total;
  }
  // Views of the first `new_len` positions of every cached tensor; on any
  // error the cache is left as it was. `who` leads the messages.
  OrtResult<void> rewind(std::span<const HeadKvPair> pairs, uint64_t new_len, bool stateless, std::string_view who);

 private:
  std::map<std::string, std::shared_ptr<OrtTensor>, std::less<>> cache_;
  uint64_t past_len_ = 0;
};

// The last `width` values of an output's f32 data (Float16 and
// BFloat16 widened when `widen`); `who` leads the message of
// a length that is not a positive multiple of `width`.
OrtResult<std::vector<float>> head_last_row(const OrtTensor& output, uint64_t width, std::string_view who,
                                            bool widen = false);

// Binds every session output, in output order, to CPU memory for the runtime
// to allocate; runs; returns the outputs in binding order.
OrtResult<std::vector<OrtTensor>> run_head(const OnnxSession& session, IoBinding& binding);

}  // namespace sabrel::ort
