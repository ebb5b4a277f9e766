// The bridge between a decoder's present-KV outputs and the paged KV cache.
//
// A decoder returns each step's keys and values as "present" tensors shaped
// as its exporter chose (usually [batch, heads, sequence, head_dim]); the
// paged cache stores one head-major row pair per token and layer. At load the
// engine analyses the decoder's outputs once into a `PresentKvLayout`: which
// present key and value outputs form each layer, which past inputs they feed,
// and every layer's KV geometry. After a step that keeps its KV on the host,
// `mirror_present_kv` copies the rows of the positions just computed into the
// sequence's pages.
//
// The layout is an immutable value owned by the engine; operations borrow it.
// Everything runs on the engine's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "sabrel-engine/decode/io.h"
#include "sabrel-kv/paged_cache.h"
#include "sabrel-ort/binding/session.h"
#include "sabrel-ort/binding/value.h"

namespace sabrel::engine {

struct KvGeometry {
  size_t num_kv_heads = 0;
  size_t head_dim = 0;
  friend bool operator==(const KvGeometry&, const KvGeometry&) = default;
};

struct KvLayerNames {
  std::string present_key;    // output names
  std::string present_value;
  std::string past_key;       // input names
  std::string past_value;
  friend bool operator==(const KvLayerNames&, const KvLayerNames&) = default;
};

struct PresentKvLayout {
  std::vector<KvGeometry> geometry;  // per layer, from its present key output
  std::vector<KvLayerNames> layers;  // per layer, in layer order
  size_t num_layers = 0;
  size_t num_kv_heads = 0;  // of layer 0
  size_t head_dim = 0;      // of layer 0
  uint64_t page_size = 0;
  kv::KvCacheDtype kv_dtype = kv::KvCacheDtype::F32;

  // None when the decoder has no present KV outputs.
  static base::Result<std::optional<PresentKvLayout>> analyze(DecoderPorts ports, uint64_t page_size,
                                                              kv::KvCacheDtype dtype);
  static base::Result<std::optional<PresentKvLayout>> analyze(const ort::OnnxSession& session, uint64_t page_size,
                                                              kv::KvCacheDtype dtype) {
    return analyze(DecoderPorts::of(session), page_size, dtype);
  }
  // The page table's per-layer shapes.
  std::vector<kv::LayerShape> layer_shapes() const;
};

// Heads and head_dim of one present output: the last dimension, and the first
// positive dimension between the first and the last.
base::Result<KvGeometry> kv_geometry(const ort::IoTensorInfo& output);

// The heads x head_dim values of one position, head-major, from a tensor of
// any rank whose head, head_dim and sequence axes are found by their extents.
base::Result<std::vector<float>> read_token_rows(std::span<const float> data, std::span<const int64_t> dims,
                                                 KvGeometry geometry, uint64_t position);
// The same into `out` (resized), for callers that reuse one buffer.
base::Result<void> read_token_rows_into(std::span<const float> data, std::span<const int64_t> dims,
                                        KvGeometry geometry, uint64_t position, std::vector<float>& out);

// Appends positions [first, first + count) of the step's present tensors to
// the sequence, one token at a time with the rows of every layer. Rows of
// positions appended before a failure stay in the pages.
base::Result<void> mirror_present_kv(std::span<const std::string> output_names,
                                     std::span<const ort::OrtTensor> outputs, const PresentKvLayout& layout,
                                     kv::PagedKvCache& cache, kv::SequenceId sequence, uint64_t first,
                                     uint64_t count);

}  // namespace sabrel::engine
