/*
 * Builds per-layer tensor names by writing each index in decimal into every "%d" of a pattern. It
 * also converts the pixel input's optional dimensions into signed sizes, with -1 marking a
 * dimension without a fixed size.
 */
#include "sabrel-genai-config/layer_names.h"

#include <charconv>
#include <limits>

namespace sabrel::genai {

void expand_layer_names(std::string_view pattern, uint64_t first, uint64_t end, std::vector<std::string>& names) {
  char digits[20];
  for (uint64_t i = first; i < end; ++i) {
    const auto [digits_end, ec] = std::to_chars(digits, digits + sizeof digits, i);
    (void)ec;  // 20 digits hold every 64-bit value
    const std::string_view index(digits, static_cast<size_t>(digits_end - digits));
    std::string name;
    name.reserve(pattern.size() + index.size());
    size_t from = 0;
    // Each search resumes just after the previous marker, so "%d%d" with index 5 gives "55". A
    // lone "%" or "d" is copied as it is.
    for (size_t at = pattern.find("%d"); at != std::string_view::npos; at = pattern.find("%d", from)) {
      name.append(pattern, from, at - from);
      name += index;
      from = at + 2;
    }
    name.append(pattern, from);
    names.push_back(std::move(name));
  }
}

std::expected<int64_t, GenAiConfigError> vision_input_dimension(std::string_view input_name,
                                                                std::optional<uint64_t> dimension) {
  if (!dimension) return -1;
  // Larger values are refused because the conversion would turn them negative;
  // 18446744073709551615, for instance, would become -1, the unknown marker.
  if (*dimension > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::unexpected(GenAiConfigError::missing_semantics("vision pixel input '" + std::string(input_name) +
                                                               "' dimension " + std::to_string(*dimension) +
                                                               " fits in i64"));
  }
  return static_cast<int64_t>(*dimension);
}

std::expected<std::vector<int64_t>, GenAiConfigError> vision_input_shape(
    std::string_view input_name, const std::vector<std::optional<uint64_t>>& dimensions) {
  std::vector<int64_t> shape;
  shape.reserve(dimensions.size());
  for (const auto& d : dimensions) {
    auto converted = vision_input_dimension(input_name, d);
    if (!converted) return std::unexpected(std::move(converted.error()));
    shape.push_back(*converted);
  }
  return shape;
}

}  // namespace sabrel::genai
