// The error of the KV components (page table, paged cache, prefix cache).
//
// One value type with a kind and the payload the kind needs; `to_string()`
// gives the display text. Values are plain data and compare equal when kind and
// payload match, which is how tests check them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace sabrel::kv {

class KvError {
 public:
  enum class Kind : uint8_t {
    SequenceNotFound,
    OutOfMemory,
    InvalidPosition,
    PositionEvicted,
    InvalidSlidingWindow,
    StorageNotConfigured,
    InvalidShape,
    UnsupportedDtype,
    UnsupportedQuantizationAxis,
    InvalidLayer,
    InvalidQuantizationConfig,
    PageNotFound,
    // A page was released once more than it was referenced. Releasing it again
    // would put it on a free list twice and hand it to two owners.
    PageAlreadyFree,
  };

  static KvError sequence_not_found(uint64_t sequence) { return {Kind::SequenceNotFound, sequence}; }
  static KvError out_of_memory(uint64_t need, uint64_t have) { return {Kind::OutOfMemory, need, have}; }
  static KvError invalid_position(uint64_t position, uint64_t length) {
    return {Kind::InvalidPosition, position, length};
  }
  static KvError position_evicted(uint64_t position, uint64_t first_retained) {
    return {Kind::PositionEvicted, position, first_retained};
  }
  static KvError invalid_sliding_window() { return {Kind::InvalidSlidingWindow}; }
  static KvError storage_not_configured() { return {Kind::StorageNotConfigured}; }
  static KvError invalid_shape(std::string what) { return {Kind::InvalidShape, 0, 0, std::move(what)}; }
  static KvError unsupported_dtype(std::string name) { return {Kind::UnsupportedDtype, 0, 0, std::move(name)}; }
  static KvError unsupported_quantization_axis(std::string axis) {
    return {Kind::UnsupportedQuantizationAxis, 0, 0, std::move(axis)};
  }
  static KvError invalid_layer(uint32_t layer, uint64_t layer_count) {
    return {Kind::InvalidLayer, layer, layer_count};
  }
  static KvError invalid_quantization_config(std::string what) {
    return {Kind::InvalidQuantizationConfig, 0, 0, std::move(what)};
  }
  static KvError page_not_found(uint32_t page) { return {Kind::PageNotFound, page}; }
  static KvError page_already_free(uint32_t page) { return {Kind::PageAlreadyFree, page}; }

  Kind kind() const { return kind_; }
  // The numeric payload in the order of the display text (0 when unused).
  uint64_t first() const { return first_; }
  uint64_t second() const { return second_; }
  const std::string& text() const { return text_; }

  std::string to_string() const;

  friend bool operator==(const KvError&, const KvError&) = default;

 private:
  KvError(Kind kind, uint64_t first = 0, uint64_t second = 0, std::string text = {})
      : kind_(kind), first_(first), second_(second), text_(std::move(text)) {}

  Kind kind_;
  uint64_t first_;
  uint64_t second_;
  std::string text_;
};

template <class T>
using KvResult = std::expected<T, KvError>;

inline std::unexpected<KvError> kv_fail(KvError e) { return std::unexpected<KvError>(std::move(e)); }

}  // namespace sabrel::kv
