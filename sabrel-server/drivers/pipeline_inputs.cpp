/*
 * Turns a request's preprocessed media into a map of named runtime tensors. Expansion summaries
 * must be numbered in prompt order before any tensor is built. Each entry is then built by its
 * kind: a legacy image is a Float32 tensor, refused when it carries tiles, while a typed tensor
 * must match its declared element type and shape and be one of the four types with an owned
 * constructor. A duplicate endpoint or the first failed build ends the whole injection with a
 * What/Why/How message.
 */
#include "sabrel-server/drivers/pipeline_inputs.h"

#include <fmt/format.h>

#include <optional>

#include "lib/base/display.h"

namespace sabrel::server {
namespace {

using TensorMap = std::map<std::string, ort::OrtTensor>;

std::string_view type_name(ort::ElementType t) { return ort::element_type_name(t); }

// Declared dimensions that are zero or more must match; negative ones accept any size.
bool shape_matches(const std::vector<int64_t>& declared, const std::vector<int64_t>& actual) {
  if (declared.size() != actual.size()) return false;
  for (size_t i = 0; i < declared.size(); ++i) {
    // Example: declared {1,-1,224} accepts actual {1,3,224} but not {2,3,224}, and any difference
    // in rank fails at the size check.
    if (declared[i] >= 0 && declared[i] != actual[i]) return false;
  }
  return true;
}

base::Result<ort::OrtTensor> build_legacy(LegacyImageInput& in) {
  // Any num_tiles that tests true is refused before the data is used.
  if (in.num_tiles) {
    return base::fail(fmt::format(
        "What: legacy aggregate image input '{}' was rejected. Why: num_tiles cannot preserve per-image placeholder "
        "ordering. How: use the typed image tensor bundle and expansion summaries.",
        in.endpoint));
  }
  // Only the tensor constructor checks the shape against the data length; its error is kept, with
  // the endpoint added as context.
  auto tensor = ort::OrtTensor::from_f32_vec(std::move(in.data), in.shape);
  if (!tensor) {
    return std::unexpected(base::Error(tensor.error()).context(fmt::format(
        "What: pipeline endpoint '{}' tensor construction failed. Why: expected Float32 shape {}. How: correct the "
        "processor output shape/data length.",
        in.endpoint, base::int_list(in.shape))));
  }
  return std::move(*tensor);
}

// The element type a kind of data stands for; 16-bit words and bytes each
// serve two types, told apart by the declaration.
ort::ElementType data_element_type(const preprocess::MediaTensor& in) {
  using ort::ElementType;
  // T is deduced from a typed null pointer passed in, so each test names the vector type it looks
  // for.
  auto holds = [&]<class T>(T*) { return std::holds_alternative<std::vector<T>>(in.data); };
  if (holds(static_cast<float*>(nullptr))) return ElementType::Float32;
  if (holds(static_cast<uint16_t*>(nullptr))) {
    return in.element_type == ElementType::BFloat16 ? ElementType::BFloat16 : ElementType::Float16;
  }
  if (holds(static_cast<int64_t*>(nullptr))) return ElementType::Int64;
  if (holds(static_cast<int32_t*>(nullptr))) return ElementType::Int32;
  if (holds(static_cast<int8_t*>(nullptr))) return ElementType::Int8;
  // Any other kind of data is reported as Bool when Bool is declared and as Uint8 otherwise.
  return in.element_type == ElementType::Bool ? ElementType::Bool : ElementType::Uint8;
}

base::Result<ort::OrtTensor> build_typed(preprocess::MediaTensor& in) {
  // Example: uint16 data declared BFloat16 gives BFloat16 and passes, while int32 data declared
  // Int64 gives Int32 and fails the type test here.
  const ort::ElementType got = data_element_type(in);
  if (got != in.element_type || !shape_matches(in.declared_shape, in.shape)) {
    return base::fail(fmt::format(
        "What: pipeline endpoint '{}' could not be injected. Why: expected dtype {} shape {}, got dtype {} shape {}. "
        "How: correct the typed preprocessing output and its endpoint binding.",
        in.name, type_name(in.element_type), base::int_list(in.declared_shape), type_name(got),
        base::int_list(in.shape)));
  }
  // Owned constructors exist for four element types.
  std::optional<ort::OrtResult<ort::OrtTensor>> tensor;
  // Each std::get matches the held alternative because got was derived from it, so none of them
  // can throw.
  switch (got) {
    case ort::ElementType::Float32:
      tensor = ort::OrtTensor::from_f32_vec(std::get<std::vector<float>>(std::move(in.data)), in.shape);
      break;
    case ort::ElementType::Float16:
      tensor = ort::OrtTensor::from_f16_bits(std::get<std::vector<uint16_t>>(std::move(in.data)), in.shape);
      break;
    case ort::ElementType::BFloat16:
      tensor = ort::OrtTensor::from_bf16_bits(std::get<std::vector<uint16_t>>(std::move(in.data)), in.shape);
      break;
    case ort::ElementType::Int64:
      tensor = ort::OrtTensor::from_i64_vec(std::get<std::vector<int64_t>>(std::move(in.data)), in.shape);
      break;
    // Int32, Int8, Uint8 and Bool pass the checks above but are refused here, and their data stays
    // in the input.
    default:
      return base::fail(fmt::format(
          "What: pipeline endpoint '{}' could not be materialized. Why: expected dtype {} shape {}, but sabrel-ort "
          "has no owned Value constructor for this typed processor output. How: add the matching Value constructor "
          "operation before serving this metadata contract.",
          in.name, type_name(in.element_type), base::int_list(in.declared_shape)));
  }
  // The optional holds a value by this point, because every branch that did not assign it
  // returned; only the constructor's own result is tested.
  if (!*tensor) {
    return std::unexpected(base::Error(tensor->error()).context(fmt::format(
        "What: pipeline endpoint '{}' tensor construction failed. Why: expected dtype {} shape {}, received shape {}. "
        "How: correct the processor output shape/data length.",
        in.name, type_name(in.element_type), base::int_list(in.declared_shape), base::int_list(in.shape))));
  }
  return std::move(**tensor);
}

}  // namespace

base::Result<TensorMap> inject_pipeline_inputs(PipelineInputs inputs) {
  for (size_t i = 0; i < inputs.summaries.size(); ++i) {
    // Summaries must be numbered 0, 1, 2 and so on in order; indices {0,2}, for example, fail at
    // i=1, and the message names index 2.
    if (inputs.summaries[i].index != i) {
      return base::fail(fmt::format(
          "What: pipeline image admission ordering is inconsistent. Why: prompt image {} carries expansion summary "
          "index {}. How: preserve image content parts, tensor packing, and summaries in prompt order.",
          i, inputs.summaries[i].index));
    }
  }
  TensorMap named;
  // Entries are built in order; on the first duplicate or failed build the error is returned and
  // the tensors already built are dropped with the local map.
  for (PipelineTensor& entry : inputs.tensors) {
    // endpoint refers into entry, and the builders move only the data out, so the name is still
    // intact when it keys the map below.
    const std::string& endpoint = std::holds_alternative<LegacyImageInput>(entry)
                                      ? std::get<LegacyImageInput>(entry).endpoint
                                      : std::get<preprocess::MediaTensor>(entry).name;
    if (named.contains(endpoint)) {
      return base::fail(fmt::format(
          "What: pipeline tensor injection rejected a duplicate endpoint. Why: '{}' was supplied more than once. How: "
          "declare each preprocessing output endpoint exactly once.",
          endpoint));
    }
    // Both branches return the same Result type, as std::visit requires of the lambda.
    auto tensor = std::visit(
        [](auto& t) {
          if constexpr (std::is_same_v<std::decay_t<decltype(t)>, LegacyImageInput>) return build_legacy(t);
          else return build_typed(t);
        },
        entry);
    if (!tensor) return std::unexpected(std::move(tensor.error()));
    named.emplace(endpoint, std::move(*tensor));
  }
  return named;
}

}  // namespace sabrel::server
