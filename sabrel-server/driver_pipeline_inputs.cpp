/*
 * Turns the preprocessing outputs of a pipeline generation into a map of ort tensors keyed by
 * endpoint name. inject_pipeline_inputs first checks that the image expansion summaries are
 * numbered in prompt order. It then walks the tensors in order, rejects a repeated endpoint, and
 * sends each variant to build_legacy or build_typed. Both builders move the payload buffers out of
 * their input, so the inputs are consumed. Each failure carries a What/Why/How message naming the
 * endpoint, and the first failure ends the injection with no map returned.
 */
#include "sabrel-server/driver_pipeline_inputs.h"

#include <fmt/format.h>

#include <optional>
#include <type_traits>

#include "lib/base/display.h"

namespace sabrel::server {
namespace {

using TensorMap = std::map<std::string, ort::OrtTensor>;

std::string_view type_name(ort::ElementType t) { return ort::element_type_name(t); }

// Declared dimensions that are zero or more must match; negative ones accept any size.
bool shape_matches(const std::vector<int64_t>& declared, const std::vector<int64_t>& actual) {
  // A rank mismatch fails before any dimension is compared, so the loop can index actual with
  // declared's indices.
  if (declared.size() != actual.size()) return false;
  for (size_t i = 0; i < declared.size(); ++i) {
    // Example: declared {-1, 3, 224} accepts actual {5, 3, 224} but rejects {5, 1, 224}.
    if (declared[i] >= 0 && declared[i] != actual[i]) return false;
  }
  return true;
}

base::Result<ort::OrtTensor> build_legacy(LegacyImageInput& in) {
  // Only presence of the optional is tested, so a num_tiles of zero is rejected too.
  if (in.num_tiles) {
    return base::fail(fmt::format(
        "What: legacy aggregate image input '{}' was rejected. Why: num_tiles cannot preserve per-image placeholder "
        "ordering. How: use the typed image tensor bundle and expansion summaries.",
        in.endpoint));
  }
  // The constructor's error is kept as the cause, with the endpoint and expected shape added as
  // context.
  auto tensor = ort::OrtTensor::from_f32_vec(std::move(in.data), in.shape);
  if (!tensor) {
    return std::unexpected(base::Error(tensor.error()).context(fmt::format(
        "What: pipeline endpoint '{}' tensor construction failed. Why: expected Float32 shape {}. How: correct the "
        "processor output shape/data length.",
        in.endpoint, base::int_list(in.shape))));
  }
  return std::move(*tensor);
}

base::Result<ort::OrtTensor> build_typed(TypedPipelineTensor& in) {
  // The dtype comes from which alternative in.data holds, not from the declared element_type, so a
  // payload of the wrong kind is caught before any tensor is built.
  const ort::ElementType got = tensor_data_element_type(in.data);
  if (got != in.element_type || !shape_matches(in.shape, in.actual_shape)) {
    return base::fail(fmt::format(
        "What: pipeline endpoint '{}' could not be injected. Why: expected dtype {} shape {}, got dtype {} shape {}. "
        "How: correct the typed preprocessing output and its endpoint binding.",
        in.endpoint, type_name(in.element_type), base::int_list(in.shape), type_name(got),
        base::int_list(in.actual_shape)));
  }
  // Owned constructors exist for four of the kinds.
  std::optional<ort::OrtResult<ort::OrtTensor>> tensor = std::visit(
      [&](auto& data) -> std::optional<ort::OrtResult<ort::OrtTensor>> {
        using D = std::decay_t<decltype(data)>;
        if constexpr (std::is_same_v<D, tensor_data::F32>) {
          // actual_shape is passed rather than the declared shape, because declared dimensions may
          // be negative wildcards.
          return ort::OrtTensor::from_f32_vec(std::move(data.values), in.actual_shape);
        } else if constexpr (std::is_same_v<D, tensor_data::F16>) {
          return ort::OrtTensor::from_f16_bits(std::move(data.bits), in.actual_shape);
        } else if constexpr (std::is_same_v<D, tensor_data::BF16>) {
          return ort::OrtTensor::from_bf16_bits(std::move(data.bits), in.actual_shape);
        } else if constexpr (std::is_same_v<D, tensor_data::I64>) {
          return ort::OrtTensor::from_i64_vec(std::move(data.values), in.actual_shape);
        } else {
          // Any other payload alternative yields nullopt, which is reported below as an
          // unsupported kind rather than as a construction error.
          return std::nullopt;
        }
      },
      in.data);
  if (!tensor) {
    return base::fail(fmt::format(
        "What: pipeline endpoint '{}' could not be materialized. Why: expected dtype {} shape {}, but sabrel-ort has "
        "no owned Value constructor for this typed processor output. How: add the matching Value constructor "
        "operation before serving this metadata contract.",
        in.endpoint, type_name(in.element_type), base::int_list(in.shape)));
  }
  // The kind was supported but the constructor rejected the data for actual_shape.
  if (!*tensor) {
    return std::unexpected(base::Error(tensor->error()).context(fmt::format(
        "What: pipeline endpoint '{}' tensor construction failed. Why: expected dtype {} shape {}, received shape {}. "
        "How: correct the processor output shape/data length.",
        in.endpoint, type_name(in.element_type), base::int_list(in.shape), base::int_list(in.actual_shape))));
  }
  // Unwraps both the optional and the constructor's result.
  return std::move(**tensor);
}

}  // namespace

base::Result<TensorMap> inject_pipeline_inputs(PipelineInputs inputs) {
  // Summary i must carry index i. With three images the indices must read 0, 1, 2; a list such as
  // 0, 2, 1 fails at i = 1, before any tensor is built.
  for (size_t i = 0; i < inputs.summaries.size(); ++i) {
    if (inputs.summaries[i].index != i) {
      return base::fail(fmt::format(
          "What: pipeline image admission ordering is inconsistent. Why: prompt image {} carries expansion summary "
          "index {}. How: preserve image content parts, tensor packing, and summaries in prompt order.",
          i, inputs.summaries[i].index));
    }
  }
  TensorMap named;
  // Taken by reference so the builders can move each entry's buffers out.
  for (PipelineTensor& entry : inputs.tensors) {
    // The reference stays valid through the build because the builders move only data buffers,
    // never endpoint; emplace then copies it as the key.
    const std::string& endpoint = std::visit([](const auto& t) -> const std::string& { return t.endpoint; }, entry);
    if (named.contains(endpoint)) {
      return base::fail(fmt::format(
          "What: pipeline tensor injection rejected a duplicate endpoint. Why: '{}' was supplied more than once. How: "
          "declare each preprocessing output endpoint exactly once.",
          endpoint));
    }
    auto tensor = std::visit(
        [](auto& t) {
          if constexpr (std::is_same_v<std::decay_t<decltype(t)>, LegacyImageInput>) return build_legacy(t);
          else return build_typed(t);
        },
        entry);
    // The first failing tensor returns at once, and the tensors already built are dropped with
    // named.
    if (!tensor) return std::unexpected(std::move(tensor.error()));
    named.emplace(endpoint, std::move(*tensor));
  }
  return named;
}

}  // namespace sabrel::server
