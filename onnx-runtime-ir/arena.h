// A slot list addressed by dense 32-bit ids.
//
// Each slot is vacant or holds one element; an element's id is its slot index.
// Insertion reuses the most recently freed id, else appends. Nothing in the
// system frees a slot today, so ids are in practice 0, 1, 2, ... in insertion
// order; readers still treat out-of-range and vacant ids as absent.
// Single-owner; no internal locking.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace onnx_ir {

template <class T>
class Arena {
 public:
  // `T` has an `id` member of the arena's id type, written on insertion.
  template <class Id>
  Id insert(T element) {
    uint32_t index;
    if (!free_ids_.empty()) {
      index = free_ids_.back();
      free_ids_.pop_back();
    } else {
      index = static_cast<uint32_t>(slots_.size());
      slots_.emplace_back();
    }
    element.id = Id{index};
    slots_[index] = std::move(element);
    ++live_;
    return Id{index};
  }

  // Empties a slot and makes its id the next one to be reused.
  void remove(uint32_t index) {
    if (index < slots_.size() && slots_[index]) {
      slots_[index].reset();
      free_ids_.push_back(index);
      --live_;
    }
  }

  T* get(uint32_t index) { return index < slots_.size() && slots_[index] ? &*slots_[index] : nullptr; }
  const T* get(uint32_t index) const { return index < slots_.size() && slots_[index] ? &*slots_[index] : nullptr; }

  // Number of slots, live or vacant.
  size_t slot_count() const { return slots_.size(); }
  uint64_t live_count() const { return live_; }

 private:
  std::vector<std::optional<T>> slots_;
  std::vector<uint32_t> free_ids_;
  uint64_t live_ = 0;
};

}  // namespace onnx_ir
