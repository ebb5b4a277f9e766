// Two routines the compatibility synthesis calls while it builds metadata:
// naming one tensor per layer from a pattern, and converting the declared
// dimensions of the vision model's pixel input. Plain functions, any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sabrel-genai-config/error.h"

namespace sabrel::genai {

// Appends one name per index of [first, end), in ascending order: the pattern
// with every "%d" (found left to right, without overlap) replaced by the
// index in decimal; every other character is copied. Nothing when end <= first.
// The caller has reserved room for the names; the list never grows beyond it.
void expand_layer_names(std::string_view pattern, uint64_t first, uint64_t end, std::vector<std::string>& names);

// A declared dimension of the pixel input as the preprocessing takes it: -1
// for one without a fixed size, the size otherwise. A size beyond the signed
// 64-bit range is a MissingSemantics error naming the input and the size.
std::expected<int64_t, GenAiConfigError> vision_input_dimension(std::string_view input_name,
                                                                std::optional<uint64_t> dimension);

// The whole declared shape, converted in order; the first failure ends it.
std::expected<std::vector<int64_t>, GenAiConfigError> vision_input_shape(
    std::string_view input_name, const std::vector<std::optional<uint64_t>>& dimensions);

}  // namespace sabrel::genai
