/*
 * Parses storage-type names, lays out the arrays of one KV page, and moves rows in and out of a
 * page's storage. PageLayout::make packs every tensor into one array per dtype plus a shared scale
 * array. PageStorage allocates those arrays from the layout only when quantize_row first writes,
 * and its dirty flag lets reset and copy_from skip work on pages still in the fresh state.
 * Quantised rows get one scale each, chosen from the row's largest finite magnitude, and the two
 * dequantize functions multiply it back in. An unallocated page reads as zeros.
 */
#include "sabrel-kv/page_storage.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <climits>
#include <cstring>
#include <limits>
#include <string>

#include "lib/base/utf8.h"

namespace sabrel::kv {

KvResult<KvCacheDtype> parse_kv_cache_dtype(std::string_view text) {
  // Invalid UTF-8 fails before any case folding, so the folding below only has to handle ASCII
  // bytes.
  if (!base::is_valid_utf8(text)) return kv_fail(KvError::unsupported_dtype(std::string(text)));
  std::string name(base::trim_whitespace(text));
  // Folds ASCII case and turns dashes into underscores, so "FP8-E4M3FN" becomes "fp8_e4m3fn" and
  // matches its table entry.
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '-') c = '_';
  }
  static constexpr std::pair<std::string_view, KvCacheDtype> kNames[] = {
      {"fp32", KvCacheDtype::F32},          {"fp16", KvCacheDtype::F32},
      {"half", KvCacheDtype::F32},          {"bf16", KvCacheDtype::F32},
      {"float32", KvCacheDtype::F32},       {"float16", KvCacheDtype::F32},
      {"bfloat16", KvCacheDtype::F32},      {"int8", KvCacheDtype::Int8},
      {"fp8_e4m3", KvCacheDtype::Fp8E4m3},  {"fp8_e4m3fn", KvCacheDtype::Fp8E4m3},
      {"float8_e4m3", KvCacheDtype::Fp8E4m3}, {"float8_e4m3fn", KvCacheDtype::Fp8E4m3},
      {"fp8_e5m2", KvCacheDtype::Fp8E5m2},  {"float8_e5m2", KvCacheDtype::Fp8E5m2},
  };
  for (const auto& [n, d] : kNames) {
    if (name == n) return d;
  }
  // The error carries the text as passed, not the trimmed, folded name.
  return kv_fail(KvError::unsupported_dtype(std::string(text)));
}

bool is_quantized(KvCacheDtype dtype) { return dtype != KvCacheDtype::F32; }

std::shared_ptr<const PageLayout> PageLayout::make(size_t page_size, std::span<const LayerShape> layers,
                                                   std::span<const KvCacheDtype> dtypes) {
  // Each layer has two tensors, its key and then its value, so dtypes must hold exactly twice as
  // many entries as layers.
  assert(dtypes.size() == 2 * layers.size());
  auto layout = std::make_shared<PageLayout>();
  layout->page_size = page_size;
  layout->layers.assign(layers.begin(), layers.end());
  layout->regions.reserve(dtypes.size());
  for (size_t t = 0; t < dtypes.size(); ++t) {
    // t / 2 gives the key (even t) and the value (odd t) of a layer the same shape.
    const LayerShape& shape = layers[t / 2];
    // For example, 16 slots, 8 heads and head_dim 64 give 8192 elements per tensor, so two F32
    // tensors sit at offsets 0 and 8192 and f32_count ends at 16384.
    const size_t elements = page_size * shape.num_kv_heads * shape.head_dim;
    TensorRegion region;
    region.dtype = dtypes[t];
    // Every region records the running scale count, but the count only grows for quantised
    // tensors.
    region.scale_offset = layout->scale_count;
    switch (dtypes[t]) {
      case KvCacheDtype::F32:
        region.offset = layout->f32_count;
        layout->f32_count += elements;
        break;
      case KvCacheDtype::Int8:
        region.offset = layout->i8_count;
        layout->i8_count += elements;
        break;
      case KvCacheDtype::Fp8E4m3:
      case KvCacheDtype::Fp8E5m2:
        region.offset = layout->fp8_count;
        layout->fp8_count += elements;
        break;
    }
    // One scale per head per slot, so the same example adds 128 scales for each quantised tensor.
    if (is_quantized(dtypes[t])) layout->scale_count += page_size * shape.num_kv_heads;
    layout->regions.push_back(region);
  }
  return layout;
}

std::span<const TensorRegion> PageStorage::regions() const {
  if (!layout_) return {};
  return layout_->regions;
}

void PageStorage::allocate() {
  if (allocated_ || !layout_) return;
  // Scales start at 1.0 so an unwritten row dequantises to 0 * 1.0, which matches a page that was
  // never allocated.
  f32_.assign(layout_->f32_count, 0.0f);
  i8_.assign(layout_->i8_count, 0);
  fp8_.assign(layout_->fp8_count, 0);
  scales_.assign(layout_->scale_count, 1.0f);
  allocated_ = true;
  dirty_ = false;
}

void PageStorage::reset() {
  // A page that is not dirty already holds zeros and unit scales, or holds no arrays at all, so
  // there is nothing to fill.
  if (!dirty_) return;
  std::fill(f32_.begin(), f32_.end(), 0.0f);
  std::fill(i8_.begin(), i8_.end(), int8_t{0});
  std::fill(fp8_.begin(), fp8_.end(), uint8_t{0});
  std::fill(scales_.begin(), scales_.end(), 1.0f);
  dirty_ = false;
}

void PageStorage::copy_from(const PageStorage& other) {
  // A clean source is equivalent to the fresh state, so this page is reset instead of copied, and
  // no memory is allocated for it.
  if (!other.dirty_) {
    reset();
    return;
  }
  // Allocating first makes the destination arrays as long as the source's, since both pages share
  // one layout.
  allocate();
  std::copy(other.f32_.begin(), other.f32_.end(), f32_.begin());
  std::copy(other.i8_.begin(), other.i8_.end(), i8_.begin());
  std::copy(other.fp8_.begin(), other.fp8_.end(), fp8_.begin());
  std::copy(other.scales_.begin(), other.scales_.end(), scales_.begin());
  dirty_ = true;
}

namespace {

// Four-wide vectors (SSE2 on x86-64, NEON on arm64) written with the
// compiler's vector extensions: with IEEE semantics kept (no fast-math), the
// auto-vectoriser will not turn these selects and conversions into SIMD.
using f32x4 = float __attribute__((vector_size(16)));
using i32x4 = int32_t __attribute__((vector_size(16)));
using i8x4 = int8_t __attribute__((vector_size(4)));

f32x4 load4(const float* p) {
  f32x4 v;
  // Copying through memcpy loads four floats from any alignment without breaking the aliasing
  // rules.
  std::memcpy(&v, p, sizeof v);
  return v;
}

float absmax_finite(std::span<const float> row) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const size_t n = row.size();
  const float* in = row.data();
  size_t i = 0;
  // The maximum starts at 0, so an empty row, or a row that is all NaN or infinite, yields 0.
  f32x4 m4 = {0.0f, 0.0f, 0.0f, 0.0f};
  const i32x4 abs_mask = {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF};
  for (; i + 4 <= n; i += 4) {
    // Clearing the sign bit gives the absolute value of all four lanes at once.
    const f32x4 a = reinterpret_cast<f32x4>(reinterpret_cast<i32x4>(load4(in + i)) & abs_mask);
    const f32x4 finite = a < kInf ? a : 0.0f;  // NaN and infinities fail the test
    m4 = finite > m4 ? finite : m4;
  }
  float m = std::max(std::max(m4[0], m4[1]), std::max(m4[2], m4[3]));
  // The scalar tail handles the last n % 4 elements with the same finite test.
  for (; i < n; ++i) {
    const float a = std::fabs(in[i]);
    if (a < kInf && a > m) m = a;
  }
  return m;
}

// x / scale rounded to nearest with ties away from zero and clamped to
// [-127, 127]; NaN stores 0, infinities saturate. Clamping first keeps the
// value small, where adding the largest float below 0.5 (with the value's
// sign) and truncating is exactly round-half-away, with no libm call.
int8_t quantize_int8(float v) {
  // Only NaN compares unequal to itself.
  if (v != v) return 0;
  v = std::min(std::max(v, -127.0f), 127.0f);
  return static_cast<int8_t>(static_cast<int32_t>(v + std::copysign(0x1.fffffep-2f, v)));
}

void quantize_int8_row(const float* in, size_t n, float scale, int8_t* out) {
  size_t i = 0;
  const i32x4 sign_mask = {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN};
  const f32x4 below_half = {0x1.fffffep-2f, 0x1.fffffep-2f, 0x1.fffffep-2f, 0x1.fffffep-2f};
  for (; i + 4 <= n; i += 4) {
    f32x4 v = load4(in + i) / scale;
    // NaN lanes become 0 before the clamp, because comparisons with NaN are false and would let
    // them pass both clamps unchanged.
    v = v == v ? v : 0.0f;
    v = v < -127.0f ? -127.0f : v;
    v = v > 127.0f ? 127.0f : v;
    // Copies each lane's sign onto the largest float below one half, which gives the same signed
    // rounding bias as copysign in quantize_int8.
    const f32x4 half = reinterpret_cast<f32x4>((reinterpret_cast<i32x4>(v) & sign_mask) |
                                               reinterpret_cast<i32x4>(below_half));
    const i32x4 q = __builtin_convertvector(v + half, i32x4);  // truncates toward zero
    // Lanes are already within [-127, 127], so narrowing to int8 keeps their values.
    const i8x4 bytes = __builtin_convertvector(q, i8x4);
    std::memcpy(out + i, &bytes, sizeof bytes);
  }
  for (; i < n; ++i) out[i] = quantize_int8(in[i] / scale);
}

}  // namespace

void quantize_row(PageStorage& page, size_t page_size, size_t head_dim, size_t tensor, size_t head, size_t slot,
                  std::span<const float> row) {
  // Allocation happens before any write, and the dirty mark lets later reset and copy_from calls
  // do their work.
  page.allocate();
  page.dirty_ = true;
  const TensorRegion& region = page.layout_->regions[tensor];
  // Head-major layout: head 2 at slot 3 with 16 slots and head_dim 64 starts 2240 elements after
  // the region offset.
  const size_t base = region.offset + (head * page_size + slot) * head_dim;
  const size_t n = std::min(row.size(), head_dim);
  if (region.dtype == KvCacheDtype::F32) {
    std::memcpy(page.f32_.data() + base, row.data(), n * sizeof(float));
    return;
  }
  const float absmax = absmax_finite(row);
  float qmax = 127.0f;
  if (region.dtype == KvCacheDtype::Fp8E4m3) qmax = 448.0f;
  if (region.dtype == KvCacheDtype::Fp8E5m2) qmax = 57344.0f;
  // The row's largest finite magnitude maps to qmax. For int8, an absmax of 254 gives scale 2, so
  // 127 is stored as 63.5, which rounds to 64.
  float scale = absmax / qmax;
  // A scale that underflows to zero would turn every element into 0/0 or an
  // infinity; such a row is stored like an all-zero one.
  if (absmax == 0.0f || scale == 0.0f) scale = 1.0f;
  // The scale is stored whatever the row's length, since it was computed from the whole row.
  page.scales_[region.scale_offset + head * page_size + slot] = scale;
  if (region.dtype == KvCacheDtype::Int8) {
    quantize_int8_row(row.data(), n, scale, page.i8_.data() + base);
    return;
  }
  base::encode_fp8_divided(row.data(), n, scale, page.fp8_.data() + base, fp8_kind(region.dtype));
}

float dequantize_value(const PageStorage& page, size_t page_size, size_t head_dim, size_t tensor, size_t head,
                       size_t slot, size_t i) {
  float v = 0.0f;
  if (!page.allocated_) return v;
  const TensorRegion& region = page.layout_->regions[tensor];
  const size_t index = region.offset + (head * page_size + slot) * head_dim + i;
  const float scale = is_quantized(region.dtype) ? page.scales_[region.scale_offset + head * page_size + slot] : 1.0f;
  switch (region.dtype) {
    case KvCacheDtype::F32:
      v = page.f32_[index];
      break;
    case KvCacheDtype::Int8:
      v = static_cast<float>(page.i8_[index]) * scale;
      break;
    case KvCacheDtype::Fp8E4m3:
    case KvCacheDtype::Fp8E5m2:
      v = scale * base::decode_fp8(page.fp8_[index], fp8_kind(region.dtype));
      break;
  }
  return v;
}

void dequantize_rows(const PageStorage& page, size_t page_size, size_t head_dim, size_t tensor, size_t head,
                     size_t slot, size_t count, float* out) {
  // A null output or zero count writes nothing.
  if (out == nullptr || count == 0) return;
  const size_t n = count * head_dim;
  // An unallocated page is the fresh state, so its rows are zeros.
  if (!page.allocated_) {
    std::fill(out, out + n, 0.0f);
    return;
  }
  const TensorRegion& region = page.layout_->regions[tensor];
  // The rows of consecutive slots of one head are adjacent in the head-major layout, so count rows
  // form one contiguous block.
  const size_t base = region.offset + (head * page_size + slot) * head_dim;
  if (region.dtype == KvCacheDtype::F32) {
    // F32 tensors have no scales, so the block is copied directly.
    std::memcpy(out, page.f32_.data() + base, n * sizeof(float));
    return;
  }
  // Scales of consecutive slots of one head are adjacent too, one per row.
  const float* scales = page.scales_.data() + region.scale_offset + head * page_size + slot;
  if (region.dtype == KvCacheDtype::Int8) {
    const int8_t* in = page.i8_.data() + base;
    for (size_t s = 0; s < count; ++s) {
      const float scale = scales[s];
      for (size_t i = 0; i < head_dim; ++i) out[s * head_dim + i] = static_cast<float>(in[s * head_dim + i]) * scale;
    }
    return;
  }
  // The decode table is indexed directly by the stored byte, which avoids calling decode_fp8 for
  // each element.
  const float* decode = base::fp8_decode_table(fp8_kind(region.dtype));
  const uint8_t* in = page.fp8_.data() + base;
  for (size_t s = 0; s < count; ++s) {
    const float scale = scales[s];
    for (size_t i = 0; i < head_dim; ++i) out[s * head_dim + i] = scale * decode[in[s * head_dim + i]];
  }
}

}  // namespace sabrel::kv
