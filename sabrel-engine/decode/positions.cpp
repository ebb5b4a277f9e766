/*
 * Builds the Int64 position tensor of one decoder step and the per-axis starts of the next. A
 * routed tensor named like the graph input is taken after type, shape and size checks, and each
 * axis then carries one past its largest value. Otherwise the continuation rule picks either the
 * carried starts or `start` for every axis, and each axis counts up by one over n positions. Each
 * addition is checked against the int64 maximum before it is made, so an overflow returns an error
 * instead of a wrapped id.
 */
#include "sabrel-engine/decode/positions.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "lib/base/display.h"
#include "sabrel-engine/decode/io.h"
#include "sabrel-engine/decode/tensors.h"

namespace sabrel::engine {
namespace {

constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();

// R x n, or none on overflow.
std::optional<uint64_t> element_count(uint64_t rank, uint64_t n) {
  // Dividing first avoids forming the overflowing product. An n of 0 always fits and gives 0; rank
  // 3 with n 4 gives 12.
  if (n != 0 && rank > std::numeric_limits<uint64_t>::max() / n) return std::nullopt;
  return rank * n;
}

ort::Shape expected_shape(uint64_t rank, uint64_t n) {
  // The batch is fixed at 1: rank 1 with n 5 gives [1, 5], and rank 3 with n 5 gives [3, 1, 5].
  if (rank == 1) return {1, static_cast<int64_t>(n)};
  return {static_cast<int64_t>(rank), 1, static_cast<int64_t>(n)};
}

base::Result<PositionStep> routed_positions(const ort::IoTensorInfo& input, const ort::OrtTensor& routed,
                                            uint64_t rank, uint64_t n) {
  if (routed.element_type() != ort::ElementType::Int64) {
    return base::fail(fmt::format("routed position input '{}' must be Int64, got {}", input.name,
                                  ort::element_type_name(routed.element_type())));
  }
  const ort::Shape expected = expected_shape(rank, n);
  // An exact comparison, so a routed tensor must have batch 1 and exactly n positions on every
  // axis.
  if (routed.shape() != expected) {
    return base::fail(fmt::format(
        "routed position input '{}' has shape {}, expected {} from pipeline.positions rank {} and decode sequence "
        "length {}",
        input.name, base::int_list(routed.shape()), base::int_list(expected), rank, n));
  }
  auto values = routed.to_i64_vec();
  if (!values) {
    return std::unexpected(
        base::Error(values.error()).context(fmt::format("failed to read routed position tensor '{}'", input.name)));
  }
  const std::optional<uint64_t> count = element_count(rank, n);
  if (!count) return base::fail("position tensor element count overflow");
  if (values->size() != *count) {
    return base::fail(fmt::format("position tensor contains {} elements, expected {} axes × {} sequence positions",
                                  values->size(), rank, n));
  }
  std::vector<int64_t> carried;
  carried.reserve(rank);
  // Values are axis-major, with axis k in [k*n, k*n + n). For example, rank 2, n 3 and values
  // {0,1,2, 5,5,5} carry {3, 6}.
  for (uint64_t k = 0; k < rank; ++k) {
    auto first = values->begin() + static_cast<ptrdiff_t>(k * n);
    auto last = first + static_cast<ptrdiff_t>(n);
    // This is reached only when n is 0.
    if (first == last) return base::fail("position axis cannot be empty");
    const int64_t largest = *std::max_element(first, last);
    if (largest == kMaxI64) return base::fail("next position id overflow");
    carried.push_back(largest + 1);
  }
  auto copy = read_cached_value(routed);
  if (!copy) return std::unexpected(std::move(copy.error()));
  return PositionStep{std::move(*copy), std::move(carried)};
}

}  // namespace

base::Result<PositionStep> evaluate_position_program(const ort::IoTensorInfo& input,
                                                     const metadata::PositionProgram* program,
                                                     const std::optional<std::vector<int64_t>>& carried,
                                                     uint64_t start, uint64_t n, std::span<const NamedTensor> routed) {
  if (input.element_type != ort::ElementType::Int64) {
    return base::fail(
        fmt::format("input '{}' must be Int64, got {}", input.name, ort::element_type_name(input.element_type)));
  }
  // Without a program only two-dimensional inputs are accepted, and the rank defaults to 1.
  if (!program && input.dims.size() != 2) {
    return base::fail(fmt::format(
        "position input '{}' has shape {}; multi-axis position inputs require pipeline.positions metadata with an "
        "explicit rank",
        input.name, base::int_list(input.dims)));
  }
  const uint64_t rank = program ? program->rank : 1;
  if (auto r = check_position_input_shape(input, rank); !r) return std::unexpected(std::move(r.error()));

  // A routed tensor replaces generation and bypasses the continuation rule entirely; the first
  // entry with the input's name is used.
  for (const NamedTensor& r : routed) {
    if (r.first == input.name) return routed_positions(input, r.second, rank, n);
  }

  // Without a program, or without a declared continuation, positions simply count on from `start`.
  const std::string_view continuation =
      program && program->continuation ? std::string_view(*program->continuation) : "linear_increment";
  std::vector<int64_t> base;
  bool retained = false;
  // from_grid requires carried starts, carry_max uses them when present and otherwise falls back
  // to `start`, and linear_increment always ignores them.
  if (continuation == "from_grid") {
    if (!carried) {
      return base::fail(fmt::format(
          "pipeline.positions continuation 'from_grid' requires the prefill position tensor '{}' to be supplied by a "
          "pipeline dataflow edge; route the processor-derived coordinates to that decoder input",
          input.name));
    }
    retained = true;
  } else if (continuation == "carry_max") {
    retained = carried.has_value();
  } else if (continuation != "linear_increment") {
    return base::fail(fmt::format(
        "pipeline.positions declares unsupported continuation '{}'; supported continuations: linear_increment, "
        "carry_max, from_grid",
        continuation));
  }
  if (start > static_cast<uint64_t>(kMaxI64)) return base::fail("position id exceeds i64 range");
  // A carried list must match the declared rank; for example, a rank-3 program with a two-element
  // carry fails.
  if (retained && carried->size() != rank) {
    return base::fail(fmt::format("position continuation for '{}' retained {} axes, but metadata declares rank {}",
                                  input.name, carried->size(), rank));
  }
  // Checked before the per-axis bases are made: the rank comes from the
  // package's metadata and may be far beyond anything allocatable.
  const std::optional<uint64_t> count = element_count(rank, n);
  if (!count) return base::fail("position tensor element count overflow");
  if (retained) {
    base = *carried;
  } else {
    // Every axis begins at the number of positions already processed.
    base.assign(rank, static_cast<int64_t>(start));
  }
  if (n > static_cast<uint64_t>(kMaxI64)) return base::fail("position length exceeds i64");
  const auto len = static_cast<int64_t>(n);
  std::vector<int64_t> values;
  values.reserve(*count);
  for (uint64_t k = 0; k < rank; ++k) {
    // base + j for j < n stays in range exactly when base + (n - 1) does.
    if (len > 0 && base[k] > kMaxI64 - (len - 1)) return base::fail("position id overflow");
    for (int64_t j = 0; j < len; ++j) values.push_back(base[k] + j);
  }
  std::vector<int64_t> next;
  next.reserve(rank);
  for (uint64_t k = 0; k < rank; ++k) {
    // A separate check, because base + n can overflow even when base + n - 1 fits; base 5 with n 3
    // carries 8.
    if (base[k] > kMaxI64 - len) return base::fail("next position id overflow");
    next.push_back(base[k] + len);
  }
  auto tensor = ort::OrtTensor::from_i64_vec(std::move(values), expected_shape(rank, n));
  if (!tensor) {
    return std::unexpected(
        base::Error(tensor.error()).context(fmt::format("failed to build position input '{}'", input.name)));
  }
  return PositionStep{std::move(*tensor), std::move(next)};
}

}  // namespace sabrel::engine
