/*
 * Turns a decoder's present KV outputs into a layout and copies their rows into the paged cache.
 * Analysis pairs key and value outputs by layer order, takes each layer's geometry from its key
 * output and finds the past input each output feeds. Row reading locates the head, head_dim and
 * sequence axes of a tensor by their extents and gathers one position's values head-major.
 * Mirroring resolves and widens each layer's tensors once. It then appends the chosen positions
 * one by one, each time with the rows of every layer.
 */
#include "sabrel-engine/kv/bridge.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "lib/base/display.h"
#include "sabrel-engine/decode/names.h"
#include "sabrel-engine/decode/runner_step.h"
#include "sabrel-engine/decode/tensors.h"
#include "sabrel-ort/decode/kv.h"

namespace sabrel::engine {
namespace {

bool is_kv_float(ort::ElementType t) {
  return t == ort::ElementType::Float32 || t == ort::ElementType::Float16 || t == ort::ElementType::BFloat16;
}

// Layer order: the first digit run of the name; unnumbered names last, ties
// in output order.
void sort_by_layer(std::vector<const ort::IoTensorInfo*>& outputs) {
  // Layer numbers compare as integers, so a name numbered 2 sorts before one numbered 10, unlike
  // plain string order.
  std::stable_sort(outputs.begin(), outputs.end(), [](const ort::IoTensorInfo* a, const ort::IoTensorInfo* b) {
    const std::optional<uint64_t> x = layer_number(a->name);
    const std::optional<uint64_t> y = layer_number(b->name);
    // When either name lacks a number, a comes first only if it has a number and b does not; two
    // unnumbered names compare equal, so the stable sort keeps their output order.
    if (!x || !y) return x.has_value() && !y.has_value();
    return *x < *y;
  });
}

}  // namespace

std::vector<kv::LayerShape> PresentKvLayout::layer_shapes() const {
  std::vector<kv::LayerShape> shapes;
  shapes.reserve(geometry.size());
  // Only heads and head_dim are carried per layer; the page table needs nothing else.
  for (const KvGeometry& g : geometry) shapes.push_back({g.num_kv_heads, g.head_dim});
  return shapes;
}

base::Result<KvGeometry> kv_geometry(const ort::IoTensorInfo& output) {
  const ort::Shape& d = output.dims;
  if (!is_kv_float(output.element_type) || d.size() < 3) {
    return base::fail(fmt::format("present KV output '{}' must be Float32, Float16, or BFloat16 rank >= 3, got {} {}",
                                  output.name, ort::element_type_name(output.element_type), base::int_list(d)));
  }
  // head_dim is the last axis, so it must have a known positive extent.
  if (d.back() <= 0) return base::fail(fmt::format("cannot infer KV head_dim from '{}'", output.name));
  // Axis 0 and the last axis are skipped; the first positive extent between them is taken as
  // heads, so dims [-1, 8, -1, 64] give 8 heads of 64.
  for (size_t i = 1; i + 1 < d.size(); ++i) {
    if (d[i] > 0) return KvGeometry{static_cast<size_t>(d[i]), static_cast<size_t>(d.back())};
  }
  return base::fail(fmt::format("cannot infer KV heads from '{}'", output.name));
}

base::Result<std::optional<PresentKvLayout>> PresentKvLayout::analyze(DecoderPorts ports, uint64_t page_size,
                                                                      kv::KvCacheDtype dtype) {
  std::vector<const ort::IoTensorInfo*> keys, values;
  for (const ort::IoTensorInfo& out : ports.outputs) {
    if (!is_present_kv_name(out.name)) continue;
    // The match is case-insensitive, and every present KV output without "key" in its name counts
    // as a value.
    if (ort::ascii_lower(out.name).find("key") != std::string::npos) {
      keys.push_back(&out);
    } else {
      values.push_back(&out);
    }
  }
  sort_by_layer(keys);
  sort_by_layer(values);
  // A decoder with no present KV outputs is not an error; the caller gets an empty optional.
  if (keys.empty() && values.empty()) return std::optional<PresentKvLayout>();
  if (keys.size() != values.size()) {
    return base::fail(fmt::format("model exposes mismatched present key/value outputs: {} keys, {} values",
                                  keys.size(), values.size()));
  }
  PresentKvLayout layout;
  layout.geometry.reserve(keys.size());
  for (const ort::IoTensorInfo* key : keys) {
    auto g = kv_geometry(*key);
    // Geometry comes from key outputs only; value outputs must share it when rows are read.
    if (!g) return std::unexpected(std::move(g.error()));
    layout.geometry.push_back(*g);
  }
  std::vector<std::string> past;
  for (const ort::IoTensorInfo& in : ports.inputs) {
    if (is_past_kv_name(in.name)) past.push_back(in.name);
  }
  layout.layers.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    // This is the only place value outputs' element types are checked.
    if (!is_kv_float(keys[i]->element_type) || !is_kv_float(values[i]->element_type)) {
      return base::fail("KV present outputs must be Float32, Float16, or BFloat16");
    }
    // Each present output must map to a distinct name among the past inputs, or the whole analysis
    // fails.
    std::optional<std::string> past_key = find_matching_io_name(keys[i]->name, past);
    if (!past_key) return base::fail(fmt::format("missing past input for present output '{}'", keys[i]->name));
    std::optional<std::string> past_value = find_matching_io_name(values[i]->name, past);
    if (!past_value) return base::fail(fmt::format("missing past input for present output '{}'", values[i]->name));
    layout.layers.push_back({keys[i]->name, values[i]->name, std::move(*past_key), std::move(*past_value)});
  }
  layout.num_layers = keys.size();
  // Keys cannot be empty here: the counts match and are not both zero, so layer 0 exists.
  layout.num_kv_heads = layout.geometry[0].num_kv_heads;
  layout.head_dim = layout.geometry[0].head_dim;
  layout.page_size = page_size;
  layout.kv_dtype = dtype;
  return std::optional<PresentKvLayout>(std::move(layout));
}

base::Result<void> read_token_rows_into(std::span<const float> data, std::span<const int64_t> dims,
                                        KvGeometry geometry, uint64_t position, std::vector<float>& out) {
  const size_t rank = dims.size();
  const auto heads = static_cast<int64_t>(geometry.num_kv_heads);
  const auto head_dim = static_cast<int64_t>(geometry.head_dim);
  size_t dim_axis = rank;
  // head_dim is searched from the last axis backwards and heads from the front, skipping the
  // head_dim axis. For dims [1, 8, 20, 64], 8 heads of 64 and position 5, that gives head_dim axis
  // 3 and head axis 1. The sequence axis is the first remaining axis longer than the position:
  // axis 0 has 1, so axis 2 with 20 is taken.
  for (size_t i = rank; i-- > 0;) {
    if (dims[i] == head_dim) {
      dim_axis = i;
      break;
    }
  }
  if (dim_axis == rank) return base::fail("KV tensor head_dim axis not found");
  size_t head_axis = rank;
  for (size_t i = 0; i < rank; ++i) {
    if (i != dim_axis && dims[i] == heads) {
      head_axis = i;
      break;
    }
  }
  if (head_axis == rank) return base::fail("KV tensor head axis not found");
  size_t seq_axis = rank;
  for (size_t i = 0; i < rank; ++i) {
    if (i != dim_axis && i != head_axis && dims[i] > 0 && static_cast<uint64_t>(dims[i]) > position) {
      seq_axis = i;
      break;
    }
  }
  if (seq_axis == rank) return base::fail("KV tensor sequence axis not found");
  // Row-major strides, in elements.
  std::vector<uint64_t> stride(rank, 1);
  // For dims [1, 8, 20, 64] the strides are [10240, 1280, 64, 1], so head h, element e of position
  // 5 sits at h * 1280 + 320 + e.
  for (size_t i = rank - 1; i-- > 0;) stride[i] = stride[i + 1] * static_cast<uint64_t>(dims[i + 1]);
  // The output is head-major: head h's values fill [h * head_dim, (h + 1) * head_dim).
  out.resize(geometry.num_kv_heads * geometry.head_dim);
  for (size_t h = 0; h < geometry.num_kv_heads; ++h) {
    const uint64_t base_index = h * stride[head_axis] + position * stride[seq_axis];
    for (size_t e = 0; e < geometry.head_dim; ++e) {
      const uint64_t index = base_index + e * stride[dim_axis];
      // Each index is checked against the data, so a tensor shorter than its dims fails instead of
      // reading past its end.
      if (index >= data.size()) return base::fail("present KV tensor index out of bounds");
      out[h * geometry.head_dim + e] = data[index];
    }
  }
  return {};
}

base::Result<std::vector<float>> read_token_rows(std::span<const float> data, std::span<const int64_t> dims,
                                                 KvGeometry geometry, uint64_t position) {
  std::vector<float> out;
  if (auto r = read_token_rows_into(data, dims, geometry, position, out); !r) return std::unexpected(r.error());
  return out;
}

base::Result<void> mirror_present_kv(std::span<const std::string> output_names,
                                     std::span<const ort::OrtTensor> outputs, const PresentKvLayout& layout,
                                     kv::PagedKvCache& cache, kv::SequenceId sequence, uint64_t first,
                                     uint64_t count) {
  // A zero count returns before any output is looked up, so missing outputs go unnoticed then.
  if (count == 0) return {};
  // Keys are views of output_names; with duplicate names, emplace keeps the first index.
  std::unordered_map<std::string_view, size_t> index;
  index.reserve(output_names.size());
  for (size_t i = 0; i < output_names.size(); ++i) index.emplace(output_names[i], i);
  const auto find = [&](const std::string& name) -> base::Result<const ort::OrtTensor*> {
    auto it = index.find(name);
    // The index is also checked against outputs, since the two spans may differ in length.
    if (it == index.end() || it->second >= outputs.size()) return base::fail(fmt::format("missing output '{}'", name));
    return &outputs[it->second];
  };
  // Float32 tensors are read in place; 16-bit ones are widened once per step.
  struct Rows {
    std::vector<float> widened;
    std::span<const float> data;
    const ort::Shape* dims = nullptr;
  };
  // For 16-bit tensors, data points into widened; moving a Rows keeps that vector's buffer, so the
  // span stays valid once stored in tensors.
  const auto rows_of = [](const ort::OrtTensor& t) -> base::Result<Rows> {
    Rows r;
    r.dims = &t.shape();
    if (t.element_type() == ort::ElementType::Float32) {
      auto view = host_elements<float>(t);
      if (!view) return std::unexpected(std::move(view.error()));
      r.data = *view;
      return r;
    }
    auto wide = t.widen_to_f32();
    if (!wide) return std::unexpected(base::Error(wide.error()));
    r.widened = std::move(*wide);
    r.data = r.widened;
    return r;
  };
  // Every layer's tensors are resolved and widened once, before the position loop, rather than
  // once per position.
  std::vector<std::pair<Rows, Rows>> tensors;
  tensors.reserve(layout.layers.size());
  for (size_t l = 0; l < layout.layers.size(); ++l) {
    auto key = find(layout.layers[l].present_key);
    if (!key) return std::unexpected(std::move(key.error()));
    auto value = find(layout.layers[l].present_value);
    if (!value) return std::unexpected(std::move(value.error()));
    auto k = rows_of(**key);
    if (!k) return std::unexpected(std::move(k.error()));
    auto v = rows_of(**value);
    if (!v) return std::unexpected(std::move(v.error()));
    tensors.emplace_back(std::move(*k), std::move(*v));
  }
  // These buffers are reused across positions, and each rows entry is built from them before the
  // append.
  std::vector<std::vector<float>> key_rows(layout.layers.size()), value_rows(layout.layers.size());
  std::vector<kv::LayerRows> rows(layout.layers.size());
  // Positions are the outer loop, so first 10 and count 3 make three appends, for positions 10, 11
  // and 12, each carrying all layers.
  for (uint64_t p = first; p < first + count; ++p) {
    for (size_t l = 0; l < layout.layers.size(); ++l) {
      const auto& [k, v] = tensors[l];
      if (auto r = read_token_rows_into(k.data, *k.dims, layout.geometry[l], p, key_rows[l]); !r) return r;
      if (auto r = read_token_rows_into(v.data, *v.dims, layout.geometry[l], p, value_rows[l]); !r) return r;
      rows[l] = {key_rows[l], value_rows[l]};
    }
    if (auto r = cache.append(sequence, rows); !r) {
      return std::unexpected(base::Error(r.error()).context("Failed to mirror present KV into pages"));
    }
  }
  return {};
}

}  // namespace sabrel::engine
