/*
 * Turns a KvError into its display text by switching on the kind and formatting the numeric
 * payload (first_, second_) or the text payload into a fixed sentence; kinds without a payload
 * return a constant string.
 */
#include "sabrel-kv/kv_error.h"

#include <fmt/format.h>

namespace sabrel::kv {

std::string KvError::to_string() const {
  switch (kind_) {
    case Kind::SequenceNotFound:
      return fmt::format("Sequence {} not found", first_);
    case Kind::OutOfMemory:
      // first_ is the page count needed and second_ the count available, in the order
      // out_of_memory(need, have) stores them.
      return fmt::format("Out of memory: need {} pages, have {}", first_, second_);
    case Kind::InvalidPosition:
      return fmt::format("Invalid position {} for sequence length {}", first_, second_);
    case Kind::PositionEvicted:
      return fmt::format("Position {} was evicted; first retained position is {}", first_, second_);
    case Kind::InvalidSlidingWindow:
      return "Sliding-window size must be greater than zero";
    case Kind::StorageNotConfigured:
      return "Tensor storage is not configured for this cache";
    case Kind::InvalidShape:
      return fmt::format("Invalid KV tensor shape: {}", text_);
    case Kind::UnsupportedDtype:
      return fmt::format("Unsupported KV dtype: {}", text_);
    case Kind::UnsupportedQuantizationAxis:
      return fmt::format(
          "Unsupported KV quantization axis '{}': only per-token quantization preserves the "
          "append-without-requantize invariant",
          text_);
    case Kind::InvalidLayer:
      return fmt::format("Invalid KV layer {} for model with {} layers", first_, second_);
    case Kind::InvalidQuantizationConfig:
      return fmt::format("Invalid KV quantization config: {}", text_);
    case Kind::PageNotFound:
      return fmt::format("Page {} not found", first_);
    case Kind::PageAlreadyFree:
      return fmt::format("Page {} is already free; a release without a matching reference was refused", first_);
  }
  // The switch names every kind, so this empty string is reached only by a value outside the
  // enumeration.
  return {};
}

}  // namespace sabrel::kv
