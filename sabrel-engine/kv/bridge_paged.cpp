/*
 * Moves KV between the paged cache, its gathered or fetched forms and a decoder's past inputs.
 * Gathered pages become the decode state's past tensors, and fetched chunks are assembled into
 * named past tensors. Exported past tensors are widened to per-layer floats, then cut into
 * head-major chunks of chosen positions. Prefix pages can be listed from one sequence and attached
 * to an empty one. Rewinding moves a sequence's pages and decode state back to a target position,
 * taking a different path for runner, sliding-window and plain past/present decode states.
 */
#include "sabrel-engine/kv/bridge_paged.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

namespace sabrel::engine {
namespace {

// The declared shape of a past input with batch 1 and `positions` on the sequence axis.
base::Result<ort::Shape> past_shape(const ort::IoTensorInfo* input, const char* missing, uint64_t positions) {
  // A missing input fails with the caller's message, so the error names key or value.
  if (!input) return base::fail(missing);
  const size_t rank = input->dims.size();
  if (rank < 3) return base::fail(fmt::format("KV past shape rank must be >= 3, got {}", rank));
  ort::Shape shape = input->dims;
  // The sequence axis is taken as the second-to-last one: a declared [-1, 8, -1, 64] with 12
  // positions becomes [1, 8, 12, 64].
  shape[0] = 1;
  shape[rank - 2] = static_cast<int64_t>(positions);
  return shape;
}

base::Result<void> rewind_pages(kv::PagedKvCache& cache, kv::SequenceId sequence, uint64_t target) {
  if (auto r = cache.rewind(sequence, target); !r) {
    return std::unexpected(
        base::Error(r.error()).context(fmt::format("Failed to rewind KV sequence {} to {}", sequence, target)));
  }
  return {};
}

}  // namespace

base::Result<void> materialize_paged_kv(DecoderPorts ports, const PresentKvLayout& layout, DecodeState& state,
                                        const kv::GatheredKv& gathered) {
  // Only KV gathered from position 0 with no sink fits a contiguous past tensor; anything else is
  // refused before state is touched.
  if (gathered.window_start > 0 || gathered.sink_len > 0) {
    return base::fail(fmt::format(
        "cannot load paged KV starting at absolute position {} (sink_len {}) into a contiguous past/present graph; "
        "discontinuous attention-sink positions require explicit position_ids support",
        gathered.window_start, gathered.sink_len));
  }
  // Clearing first drops every past tensor of the previous state, so only the names of this layout
  // remain.
  state.kv_cache.clear();
  for (size_t l = 0; l < layout.layers.size(); ++l) {
    const KvLayerNames& names = layout.layers[l];
    const ort::IoTensorInfo* key_input = ports.input(names.past_key);
    const ort::IoTensorInfo* value_input = ports.input(names.past_value);
    auto key_dims = past_shape(key_input, "missing key past input shape", gathered.held);
    if (!key_dims) return std::unexpected(std::move(key_dims.error()));
    auto value_dims = past_shape(value_input, "missing value past input shape", gathered.held);
    if (!value_dims) return std::unexpected(std::move(value_dims.error()));
    // Shapes are checked before this, so a bad shape fails ahead of a short gathered layer list.
    if (l >= gathered.layers.size()) return base::fail("gathered KV is missing a layer");
    const kv::LayerKv& layer = gathered.layers[l];
    // The float data is built in the element type each past input declares.
    auto key = ort::OrtTensor::from_f32_as(layer.key, *key_dims, key_input->element_type);
    if (!key) return std::unexpected(base::Error(key.error()));
    state.kv_cache.insert_or_assign(names.past_key, std::move(*key));
    auto value = ort::OrtTensor::from_f32_as(layer.value, *value_dims, value_input->element_type);
    if (!value) return std::unexpected(base::Error(value.error()));
    state.kv_cache.insert_or_assign(names.past_value, std::move(*value));
  }
  // The tensors now hold exactly the gathered positions.
  state.kv_len = gathered.held;
  return {};
}

base::Result<std::vector<NamedTensor>> load_fetched_kv_into_past(DecoderPorts ports, const PresentKvLayout& layout,
                                                                 std::span<const FetchedKvChunk> chunks,
                                                                 uint64_t total) {
  // Layer 0's heads and head_dim are used for every layer's buffer.
  const uint64_t heads = layout.num_kv_heads;
  const uint64_t dim = layout.head_dim;
  std::vector<NamedTensor> out;
  out.reserve(layout.layers.size() * 2);
  for (size_t l = 0; l < layout.layers.size(); ++l) {
    const KvLayerNames& names = layout.layers[l];
    auto key_dims = past_shape(ports.input(names.past_key), "missing key past input shape", total);
    if (!key_dims) return std::unexpected(std::move(key_dims.error()));
    auto value_dims = past_shape(ports.input(names.past_value), "missing value past input shape", total);
    if (!value_dims) return std::unexpected(std::move(value_dims.error()));
    // Buffers are head-major [heads, total, head_dim] and zero-filled, so positions no chunk
    // covers stay zero.
    std::vector<float> key(heads * total * dim, 0.0f), value(heads * total * dim, 0.0f);
    for (const FetchedKvChunk& chunk : chunks) {
      if (l >= chunk.keys.size() || l >= chunk.values.size()) return base::fail("fetched payload missing a layer");
      const uint64_t c = chunk.num_tokens;
      // Comparing against total - chunk_start after checking the start avoids overflow: with total
      // 100, a chunk at 96 of 8 tokens fails since 8 > 4.
      if (chunk.chunk_start > total || c > total - chunk.chunk_start) {
        return base::fail(fmt::format("fetched KV chunk [{}..{}) runs past the {} positions being loaded",
                                      chunk.chunk_start, chunk.chunk_start + c, total));
      }
      const uint64_t need = heads * c * dim;
      const std::vector<float>& k = chunk.keys[l];
      const std::vector<float>& v = chunk.values[l];
      // Each chunk's layer data is head-major [heads, num_tokens, head_dim]; extra values beyond
      // need are ignored.
      if (k.size() < need || v.size() < need) {
        return base::fail(fmt::format(
            "fetched KV chunk at position {} holds {} key and {} value values for layer {}, expected {} ({} heads x "
            "{} tokens x {} head_dim)",
            chunk.chunk_start, k.size(), v.size(), l, need, heads, c, dim));
      }
      // With 2 heads, total 10, head_dim 4 and a 3-token chunk at 6, head 1 copies 12 values from
      // offset 12 to offset (10 + 6) * 4 = 64.
      for (uint64_t h = 0; h < heads; ++h) {
        const uint64_t src = h * c * dim;
        const uint64_t dst = (h * total + chunk.chunk_start) * dim;
        std::copy_n(k.begin() + static_cast<ptrdiff_t>(src), c * dim, key.begin() + static_cast<ptrdiff_t>(dst));
        std::copy_n(v.begin() + static_cast<ptrdiff_t>(src), c * dim, value.begin() + static_cast<ptrdiff_t>(dst));
      }
    }
    // Tensors are made as Float32 from the assembled buffers, in past-input shape.
    auto key_tensor = ort::OrtTensor::from_f32_vec(std::move(key), *key_dims);
    if (!key_tensor) return std::unexpected(base::Error(key_tensor.error()));
    auto value_tensor = ort::OrtTensor::from_f32_vec(std::move(value), *value_dims);
    if (!value_tensor) return std::unexpected(base::Error(value_tensor.error()));
    out.emplace_back(names.past_key, std::move(*key_tensor));
    out.emplace_back(names.past_value, std::move(*value_tensor));
  }
  return out;
}

base::Result<std::vector<ExportedKvLayer>> collect_exported_kv_layers(const PresentKvLayout& layout,
                                                                      std::span<const NamedTensor> exported) {
  // Views borrow the exported names; with duplicates the first tensor wins.
  std::unordered_map<std::string_view, const ort::OrtTensor*> by_name;
  for (const NamedTensor& t : exported) by_name.emplace(t.first, &t.second);
  // Each tensor is widened to floats whatever its element type, and its shape is copied alongside.
  const auto widened = [&](const std::string& name) -> base::Result<std::pair<std::vector<float>, ort::Shape>> {
    auto it = by_name.find(name);
    if (it == by_name.end()) return base::fail(fmt::format("exported KV missing '{}'", name));
    auto values = it->second->widen_to_f32();
    if (!values) return std::unexpected(base::Error(values.error()));
    return std::pair{std::move(*values), it->second->shape()};
  };
  std::vector<ExportedKvLayer> layers;
  layers.reserve(layout.layers.size());
  for (const KvLayerNames& names : layout.layers) {
    // Exported tensors are looked up by past input names, not present output names.
    auto key = widened(names.past_key);
    if (!key) return std::unexpected(std::move(key.error()));
    auto value = widened(names.past_value);
    if (!value) return std::unexpected(std::move(value.error()));
    layers.push_back({std::move(key->first), std::move(key->second), std::move(value->first), std::move(value->second)});
  }
  return layers;
}

// Each layer's result is head-major [heads, count, head_dim]. A position's head-major row is
// scattered by head, so with 2 heads, count 3 and head_dim 4, head 1 of token 1 lands at (3 + 1) *
// 4 = 16.
base::Result<std::vector<ChunkLayerKv>> extract_chunk_kv(std::span<const ExportedKvLayer> layers, KvGeometry geometry,
                                                         uint64_t first, uint64_t count) {
  const uint64_t heads = geometry.num_kv_heads;
  const uint64_t dim = geometry.head_dim;
  std::vector<ChunkLayerKv> out;
  out.reserve(layers.size());
  // One row buffer serves every position, half and layer.
  std::vector<float> row;
  for (const ExportedKvLayer& layer : layers) {
    ChunkLayerKv chunk{std::vector<float>(heads * count * dim), std::vector<float>(heads * count * dim)};
    for (uint64_t t = 0; t < count; ++t) {
      for (int half = 0; half < 2; ++half) {
        const bool is_key = half == 0;
        auto r = read_token_rows_into(is_key ? layer.key : layer.value, is_key ? layer.key_dims : layer.value_dims,
                                      geometry, first + t, row);
        if (!r) return std::unexpected(std::move(r.error()));
        std::vector<float>& dst = is_key ? chunk.key : chunk.value;
        for (uint64_t h = 0; h < heads; ++h) {
          std::copy_n(row.begin() + static_cast<ptrdiff_t>(h * dim), dim,
                      dst.begin() + static_cast<ptrdiff_t>((h * count + t) * dim));
        }
      }
    }
    out.push_back(std::move(chunk));
  }
  return out;
}

base::Result<std::vector<kv::PageId>> sequence_prefix_pages(const kv::PagedKvCache& cache, kv::SequenceId sequence,
                                                            uint64_t n) {
  const kv::SequenceTable* seq = cache.table().sequence(sequence);
  if (!seq) return base::fail(fmt::format("sequence {} not found", sequence));
  const uint64_t page = cache.page_size();
  // Pages are counted rounding up, so 33 tokens with 16-token pages need 3 pages and 0 tokens need
  // none; the count is capped at the pages the sequence holds.
  const uint64_t wanted = n / page + (n % page != 0 ? 1 : 0);
  const size_t count = static_cast<size_t>(std::min<uint64_t>(wanted, seq->pages.size()));
  return std::vector<kv::PageId>(seq->pages.begin(), seq->pages.begin() + static_cast<ptrdiff_t>(count));
}

base::Result<void> attach_prefix_pages(kv::PagedKvCache& cache, kv::SequenceId sequence,
                                       std::span<const kv::PageId> pages, uint64_t length) {
  kv::SequenceTable* seq = cache.table().sequence_mut(sequence);
  if (!seq) return base::fail("sequence not found");
  // Only an empty sequence can take prefix pages; the list and length are written straight into
  // its table entry.
  if (!seq->pages.empty()) return base::fail("cannot attach prefix pages to a non-empty sequence");
  seq->pages.assign(pages.begin(), pages.end());
  seq->length = length;
  return {};
}

base::Result<void> rewind_kv(const ort::OnnxSession& session, const PresentKvLayout* layout, kv::PagedKvCache& cache,
                             kv::SequenceId sequence, DecodeState& state, uint64_t& cursor, uint64_t target) {
  // Without KV the cursor resets to 0 whatever the target.
  if (!state.has_kv) {
    cursor = 0;
    return {};
  }
  // Already at the target, nothing is rewound.
  if (cursor == target) return {};
  if (state.has_runner()) {
    if (auto r = rewind_pages(cache, sequence, target); !r) return r;
    if (auto r = state.rewind(target); !r) return r;
    cursor = target;
    return {};
  }
  // Here the decode state rewinds first, using the old cursor, then the pages.
  if (state.sliding_window) {
    if (auto r = state.rewind_sliding_window(cursor, target); !r) return r;
    if (auto r = rewind_pages(cache, sequence, target); !r) return r;
    cursor = target;
    return {};
  }
  if (!layout) return base::fail("cannot rewind ORT KV tensors without paged KV materialization");
  if (auto r = rewind_pages(cache, sequence, target); !r) return r;
  // The cursor moves once the pages are rewound, even if rebuilding the tensors below then fails.
  cursor = target;
  // Starting over: no KV, and nothing carried from the abandoned positions.
  if (target == 0) return state.rewind(0);
  // The past tensors are rebuilt from the rewound pages, since the decode state's tensors still
  // hold the abandoned positions.
  auto gathered = cache.gather_sequence(sequence);
  if (!gathered) {
    return std::unexpected(base::Error(gathered.error())
                               .context(fmt::format("Failed to materialize rewound KV sequence {}", sequence)));
  }
  return materialize_paged_kv(session, *layout, state, *gathered);
}

}  // namespace sabrel::engine
