// The other directions of the KV bridge: pages back into a decoder state's
// past tensors, externally fetched chunks into past tensors, a runner's
// exported KV into per-layer arrays for storing, the page-level steps of
// prefix reuse, and the combined rewind of decoder KV and pages.
//
// Everything runs on the engine's thread. Failures are returned with what was
// wrong; nothing is retried, and what a failure leaves behind is stated per
// operation.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "sabrel-engine/decode/state.h"
#include "sabrel-engine/kv/bridge.h"
#include "sabrel-kv/paged_cache.h"
#include "sabrel-ort/binding/session.h"

namespace sabrel::engine {

// Fills the state's `kv_cache` from gathered pages: per layer a key and a
// value tensor of the past inputs' declared shape with batch 1 and `held`
// positions, in the inputs' element types. Sequences whose window moved (or
// that keep sink positions) are refused: a contiguous past cannot hold them.
// A later layer's failure leaves the cache cleared or partly filled.
base::Result<void> materialize_paged_kv(DecoderPorts ports, const PresentKvLayout& layout, DecodeState& state,
                                        const kv::GatheredKv& gathered);
inline base::Result<void> materialize_paged_kv(const ort::OnnxSession& session, const PresentKvLayout& layout,
                                               DecodeState& state, const kv::GatheredKv& gathered) {
  return materialize_paged_kv(DecoderPorts::of(session), layout, state, gathered);
}

// One chunk of KV fetched from an external store: `num_tokens` positions
// starting at `chunk_start` of the range being loaded, one key and one value
// array per layer, each [heads][num_tokens][head_dim].
struct FetchedKvChunk {
  uint64_t num_tokens = 0;
  uint64_t chunk_start = 0;
  std::span<const std::vector<float>> keys;
  std::span<const std::vector<float>> values;
};

// Past tensors (Float32, key then value of every layer) of `total` positions
// filled from the chunks; positions no chunk covers stay zero. A chunk that
// holds fewer values than it declares, or runs past `total`, is refused.
base::Result<std::vector<NamedTensor>> load_fetched_kv_into_past(DecoderPorts ports, const PresentKvLayout& layout,
                                                                 std::span<const FetchedKvChunk> chunks,
                                                                 uint64_t total);

struct ExportedKvLayer {
  std::vector<float> key;
  ort::Shape key_dims;
  std::vector<float> value;
  ort::Shape value_dims;
};

// The exported tensors of every layer (by past input name), widened to f32.
base::Result<std::vector<ExportedKvLayer>> collect_exported_kv_layers(const PresentKvLayout& layout,
                                                                      std::span<const NamedTensor> exported);

struct ChunkLayerKv {
  std::vector<float> key;    // [heads][count][head_dim]
  std::vector<float> value;
};

// Positions [first, first + count) of every layer, head-major.
base::Result<std::vector<ChunkLayerKv>> extract_chunk_kv(std::span<const ExportedKvLayer> layers, KvGeometry geometry,
                                                         uint64_t first, uint64_t count);

// The first ceil(n / page size) pages of the sequence (fewer when it holds fewer).
base::Result<std::vector<kv::PageId>> sequence_prefix_pages(const kv::PagedKvCache& cache, kv::SequenceId sequence,
                                                            uint64_t n);
// Puts pages the caller already holds a reference to at the start of an
// empty sequence and sets its length.
base::Result<void> attach_prefix_pages(kv::PagedKvCache& cache, kv::SequenceId sequence,
                                       std::span<const kv::PageId> pages, uint64_t length);

// Rewinds the decoder's KV and the sequence's pages together to `target`
// tokens and moves `cursor` there (a state without KV only resets the cursor).
// The cursor moves once the pages are rewound.
base::Result<void> rewind_kv(const ort::OnnxSession& session, const PresentKvLayout* layout, kv::PagedKvCache& cache,
                             kv::SequenceId sequence, DecodeState& state, uint64_t& cursor, uint64_t target);

}  // namespace sabrel::engine
