// Storage types of cached keys and values, the layout of one KV page, and the
// per-token quantisation that writes a row into a page and reads it back.
//
// A page holds P consecutive token slots of every layer: 2L tensors (key of
// layer 0, value of layer 0, key of layer 1, ...), each head-major: element i
// of head h at slot s sits at (h * P + s) * D + i of its tensor. Every stored
// row (one head at one slot) is quantised on its own with one f32 scale, so an
// append never re-quantises earlier tokens.
//
// A `PageStorage` allocates its arrays on the first write: a page that was
// never written reads back zeros with scale 1.0, exactly like a zero-filled
// one, without holding memory. Once allocated, a page keeps its arrays and is
// reset in place when it is freed. Not thread-safe; its page table serialises
// access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "lib/base/fp8.h"
#include "sabrel-kv/kv_error.h"

namespace sabrel::kv {

enum class KvCacheDtype : uint8_t { F32, Int8, Fp8E4m3, Fp8E5m2 };

// Reads a storage-type name ("int8", "FP8-E4M3FN", "bf16", ...). The 16-bit
// float names select F32 storage. Unknown names are UnsupportedDtype carrying
// the text exactly as passed.
KvResult<KvCacheDtype> parse_kv_cache_dtype(std::string_view text);

bool is_quantized(KvCacheDtype dtype);

// One layer's geometry: KV heads and head dimension.
struct LayerShape {
  size_t num_kv_heads = 0;
  size_t head_dim = 0;
  friend bool operator==(const LayerShape&, const LayerShape&) = default;
};

// Where one tensor of a page lives: its element offset in the array of its
// dtype and its offset into the scales (meaningful for quantised tensors).
struct TensorRegion {
  size_t offset = 0;
  size_t scale_offset = 0;
  KvCacheDtype dtype = KvCacheDtype::F32;
  friend bool operator==(const TensorRegion&, const TensorRegion&) = default;
};

// The geometry every page of one table shares, computed once.
struct PageLayout {
  size_t page_size = 0;
  std::vector<LayerShape> layers;
  std::vector<TensorRegion> regions;  // 2L entries
  size_t f32_count = 0;
  size_t i8_count = 0;
  size_t fp8_count = 0;
  size_t scale_count = 0;

  // `dtypes` holds one entry per tensor (2L, in tensor order).
  static std::shared_ptr<const PageLayout> make(size_t page_size, std::span<const LayerShape> layers,
                                                std::span<const KvCacheDtype> dtypes);
};

class PageStorage {
 public:
  // A page without tensor data (tables that only track pages and lengths).
  PageStorage() = default;
  explicit PageStorage(std::shared_ptr<const PageLayout> layout) : layout_(std::move(layout)) {}
  // A fresh page for the given geometry.
  static PageStorage create(size_t page_size, std::span<const LayerShape> layers,
                            std::span<const KvCacheDtype> dtypes) {
    return PageStorage(PageLayout::make(page_size, layers, dtypes));
  }

  bool configured() const { return layout_ != nullptr; }
  const PageLayout* layout() const { return layout_.get(); }
  std::span<const TensorRegion> regions() const;

  // The four arrays; empty until the first write.
  std::span<const float> f32_values() const { return f32_; }
  std::span<const int8_t> i8_values() const { return i8_; }
  std::span<const uint8_t> fp8_values() const { return fp8_; }
  std::span<const float> scales() const { return scales_; }
  bool allocated() const { return allocated_; }

  // Back to the fresh state (zeros, scales 1.0), keeping the allocation.
  void reset();
  // Makes this page's data equal to `other`'s (same layout).
  void copy_from(const PageStorage& other);

 private:
  friend void quantize_row(PageStorage&, size_t, size_t, size_t, size_t, size_t, std::span<const float>);
  friend float dequantize_value(const PageStorage&, size_t, size_t, size_t, size_t, size_t, size_t);
  friend void dequantize_rows(const PageStorage&, size_t, size_t, size_t, size_t, size_t, size_t, float*);
  void allocate();

  std::shared_ptr<const PageLayout> layout_;
  std::vector<float> f32_;
  std::vector<int8_t> i8_;
  std::vector<uint8_t> fp8_;
  std::vector<float> scales_;
  bool allocated_ = false;
  bool dirty_ = false;  // may differ from the fresh state
};

// Stores the row of head `head` at slot `slot` of tensor `tensor` (P slots per
// page, D elements per row), with its scale. At most D values are written;
// the scale comes from the whole row. Indices are the caller's contract.
void quantize_row(PageStorage& page, size_t page_size, size_t head_dim, size_t tensor, size_t head, size_t slot,
                  std::span<const float> row);

// Element `i` of that row, dequantised to f32.
float dequantize_value(const PageStorage& page, size_t page_size, size_t head_dim, size_t tensor, size_t head,
                       size_t slot, size_t i);

// `count` consecutive slots of one head from `slot` on, dequantised into
// `out` (count * D floats, slot-major): the bulk form of dequantize_value.
void dequantize_rows(const PageStorage& page, size_t page_size, size_t head_dim, size_t tensor, size_t head,
                     size_t slot, size_t count, float* out);

// The 8-bit float kind of a storage type (Fp8E4m3 or Fp8E5m2 only).
inline base::Fp8Kind fp8_kind(KvCacheDtype dtype) {
  return dtype == KvCacheDtype::Fp8E4m3 ? base::Fp8Kind::E4m3 : base::Fp8Kind::E5m2;
}

}  // namespace sabrel::kv
