// Static-cache decoders: graphs that keep their attention cache in fixed-size
// tensors instead of growing past/present pairs.
//
// Such a graph has, per layer N, inputs "key_cache.N" and "value_cache.N" of
// shape [B, MAX_LEN, KV_DIM] with outputs "updated_key_cache.N" and
// "updated_value_cache.N", plus "write_indices" [B] (first position the step
// writes, per row) and "nonpad_kv_seqlen" [B] (valid positions after the
// step). `discover_static_cache_layout` recognises the layout by name;
// `StaticCacheDecoder` runs it for a batch of rows that advance together.
//
// The decoder owns its cache buffers (host memory, zero-filled once) and binds
// each one as both the input and the output of its layer, so the runtime
// updates the cache in place. When a run fails in that form, the decoder
// allocates a second set of buffers, binds the outputs to them and swaps the
// two sets after every run, for the rest of its life (the handle-swap form).
// The cache is never copied by the decoder.
//
// A decoder borrows its `OnnxSession`, which must outlive it and must not run
// elsewhere during a step. One thread uses a decoder at a time. Every failure
// is an `OrtError`; the decoder stays usable after one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sabrel-ort/binding/error.h"
#include "sabrel-ort/binding/memory.h"
#include "sabrel-ort/binding/session.h"
#include "sabrel-ort/binding/value.h"

namespace sabrel::ort {

class IoBinding;

struct StaticCacheLayer {
  size_t layer = 0;
  IoTensorInfo key_input;    // "key_cache.N" as the session reports it
  IoTensorInfo value_input;  // "value_cache.N"
  std::string updated_key_name;
  std::string updated_value_name;
};

// What a probe tells: the layout without its layers.
struct StaticCacheInfo {
  size_t num_layers = 0;
  size_t max_len = 0;  // dimension 1 of every cache tensor
  size_t kv_dim = 0;   // dimension 2 of every cache tensor
  ElementType dtype = ElementType::Float32;
  bool has_position_ids = false;
  friend bool operator==(const StaticCacheInfo&, const StaticCacheInfo&) = default;
};

struct StaticCacheLayout {
  StaticCacheInfo info;
  std::vector<StaticCacheLayer> layers;  // ascending layer order
};

// One cache tensor: `tensor` is always the one bound as the input; in the
// handle-swap form `alternate` receives the output and the two trade places
// after each run.
struct StaticCacheBuffer {
  std::string input_name;
  std::string output_name;
  std::shared_ptr<OrtTensor> tensor;
  std::shared_ptr<OrtTensor> alternate;
};

// The layer number of "key_cache.[+]digits", or none.
std::optional<size_t> parse_key_cache_layer(std::string_view input_name);

// The layout of a static-cache graph, none for any other graph, or the error
// that makes a graph with static-cache inputs unusable.
OrtResult<std::optional<StaticCacheLayout>> discover_static_cache_layout(const OnnxSession& session);
OrtResult<std::optional<StaticCacheLayout>> discover_static_cache_ports(std::span<const IoTensorInfo> inputs,
                                                                        std::span<const std::string> output_names);
OrtResult<std::optional<StaticCacheInfo>> probe_static_cache_layout(const OnnxSession& session);

// A zero-filled host tensor of a static shape and a KV element type.
OrtResult<OrtTensor> allocate_static_cache_tensor(std::span<const int64_t> shape, ElementType type);
// Key then value buffer of each layer, dimension 0 set to `rows`.
OrtResult<std::vector<StaticCacheBuffer>> build_static_cache_buffers(int64_t rows,
                                                                     std::span<const StaticCacheLayer> layers);
// Gives every buffer its alternate (zero-filled); the first failure is returned.
OrtResult<void> ensure_static_cache_alternates(std::vector<StaticCacheBuffer>& buffers);

// The small per-run inputs of a static-cache step.
struct StaticCacheStepInputs {
  const OrtTensor* input_ids = nullptr;
  const OrtTensor* position_ids = nullptr;  // none when the graph takes no positions
  const OrtTensor* write_indices = nullptr;
  const OrtTensor* nonpad_kv_seqlen = nullptr;
};

// Clears the binding and binds one run: the step inputs, each cache input to
// its buffer's `tensor`, each cache output to the same tensor (in place) or to
// the `alternate` (handle swap), other outputs to host memory.
OrtResult<void> bind_static_cache_run(IoBinding& binding, const OnnxSession& session,
                                      const StaticCacheStepInputs& inputs,
                                      const std::vector<StaticCacheBuffer>& buffers, bool handle_swap,
                                      const MemoryInfo& host);
// Swaps `tensor` and `alternate` of every buffer.
OrtResult<void> swap_static_cache_buffers(std::vector<StaticCacheBuffer>& buffers);
// The first bound output whose name contains "logits", after a run.
OrtResult<OrtTensor> extract_static_logits(IoBinding& binding, const OnnxSession& session,
                                           const std::vector<StaticCacheBuffer>& buffers);

// The V logits of one row and position of a Float32 [B, S, V] tensor.
OrtResult<std::vector<float>> logits_row_f32(const OrtTensor& logits, size_t row, size_t seq);

class StaticCacheDecoder {
 public:
  // `batch` rows (the engine passes 1); fails when the graph has no static-cache layout.
  static OrtResult<StaticCacheDecoder> create(const OnnxSession& session, int64_t batch);

  StaticCacheDecoder(StaticCacheDecoder&&) noexcept;
  StaticCacheDecoder& operator=(StaticCacheDecoder&&) noexcept;
  ~StaticCacheDecoder();

  // Starts the sequence over: `batch` rows of S ids each (row-major), written
  // at positions 0..S-1. Returns the logits [B, S, V].
  OrtResult<OrtTensor> prefill(std::span<const int64_t> input_ids, std::span<const int64_t> position_ids);
  // One token per row, written at `position()`. Returns the logits [B, 1, V].
  OrtResult<OrtTensor> step(std::span<const int64_t> input_ids, std::span<const int64_t> position_ids);
  // Sets the position back; the buffers are left as they are.
  OrtResult<void> rewind(size_t length);

  size_t position() const { return position_; }
  size_t batch() const { return batch_; }
  const StaticCacheInfo& layout() const { return layout_; }
  // Whether runs use the handle-swap form (after an in-place run failed).
  bool handle_swap() const { return alternates_ready_; }

 private:
  StaticCacheDecoder(const OnnxSession& session, std::unique_ptr<IoBinding> binding, MemoryInfo host,
                     std::vector<StaticCacheBuffer> buffers, StaticCacheInfo layout, size_t batch);
  OrtResult<void> run(std::span<const int64_t> input_ids, std::span<const int64_t> position_ids, size_t start,
                      size_t count);
  OrtResult<void> attempt(std::span<const int64_t> input_ids, std::span<const int64_t> position_ids, size_t start,
                          size_t count);

  const OnnxSession* session_;
  std::unique_ptr<IoBinding> binding_;
  MemoryInfo host_;
  std::vector<StaticCacheBuffer> buffers_;
  StaticCacheInfo layout_;
  size_t batch_ = 0;
  size_t position_ = 0;
  bool alternates_ready_ = false;
};

}  // namespace sabrel::ort
