/*
 * Binds image program outputs and the audio feature input to the inputs that each component
 * session declares, and decides which media a request must carry. `bind_image_outputs` walks the
 * outputs in order, resolving each name with `resolve_name` and mapping its dtype with
 * `dtype_element_type`. It rejects type mismatches and duplicate endpoints before handing the list
 * and the first pixels shape to the binding factory. `find_audio_input` scans every component for
 * one feature input and takes its token limit from the depth-first `strategy_max_tokens`.
 * `required_media` asks the plan, endpoint by endpoint, whether that input is needed without
 * request inputs.
 */
#include "sabrel-server/registry/model_input_binding.h"

#include <fmt/format.h>

#include <set>
#include <string_view>

#include "lib/base/display.h"
#include "sabrel-pipeline/runtime/presence.h"

namespace sabrel::server {
namespace {

// Points into the caller's `ComponentInputs`, so it is usable only while that map lives unchanged;
// `endpoint` is the qualified name it resolved to.
struct Bound {
  const ComponentInput* input = nullptr;
  std::string endpoint;
};

// The input an output name names: "component.input" when the part before the
// first '.' is a component (and only there), else every input of that whole
// name. Fails when a bare name is ambiguous; none when nothing matches.
base::Result<std::optional<Bound>> resolve_name(const ComponentInputs& inputs, const std::string& name) {
  // Example: with a component "vision" holding "pixel_values", "vision.pixel_values" binds
  // directly, while "vision.other" gives none without trying a bare-name search. "a.b" with no
  // component "a" is looked up as a whole input name.
  if (size_t dot = name.find('.'); dot != std::string::npos) {
    if (auto component = inputs.find(name.substr(0, dot)); component != inputs.end()) {
      std::string_view input = std::string_view(name).substr(dot + 1);
      for (const ComponentInput& in : component->second) {
        if (in.name == input) return Bound{&in, name};
      }
      return std::optional<Bound>();
    }
  }
  // Counts matches across every component; two components that each have "pixel_values" make a
  // bare "pixel_values" fail with the count 2.
  std::vector<Bound> found;
  for (const auto& [component, list] : inputs) {
    for (const ComponentInput& in : list) {
      if (in.name == name) found.push_back(Bound{&in, component + "." + in.name});
    }
  }
  if (found.size() > 1) {
    return base::fail(fmt::format(
        "What: image processor endpoint '{}' is ambiguous. Why: {} ONNX component inputs share that unqualified "
        "name. How: use an exact component.input name in preprocessing.image.outputs.",
        name, found.size()));
  }
  if (found.empty()) return std::optional<Bound>();
  return std::move(found.front());
}

// Several spellings share one type (fp16, half and float16 all give Float16); an unknown spelling
// gives none, and the caller turns that into a failure.
std::optional<ort::ElementType> dtype_element_type(std::string_view dtype) {
  using ort::ElementType;
  if (dtype == "fp32" || dtype == "float32") return ElementType::Float32;
  if (dtype == "fp16" || dtype == "half" || dtype == "float16") return ElementType::Float16;
  if (dtype == "bf16" || dtype == "bfloat16") return ElementType::BFloat16;
  if (dtype == "int8") return ElementType::Int8;
  if (dtype == "int32") return ElementType::Int32;
  if (dtype == "int64") return ElementType::Int64;
  if (dtype == "uint8") return ElementType::Uint8;
  if (dtype == "bool") return ElementType::Bool;
  return std::nullopt;
}

}  // namespace

base::Result<preprocess::ImageProcessorBinding> bind_image_outputs(
    const ComponentInputs& inputs, const metadata::ImagePreprocessingProgram& program,
    const std::optional<metadata::PipelineVisionConfig>& vision) {
  // Checked before any output is resolved, so a missing vision section fails even when every
  // output would bind.
  if (!vision) {
    return base::fail(
        "What: typed image processor binding discovery failed. Why: preprocessing.image is declared, but "
        "pipeline.vision has no placeholder expansion contract. How: add typed pipeline.vision metadata before "
        "serving image chat requests.");
  }
  std::vector<preprocess::ImageEndpointBinding> resolved;
  std::optional<std::vector<int64_t>> pixel_shape;
  std::set<std::string> bound;
  for (const metadata::ImageOutputBinding& out : program.outputs) {
    auto found = resolve_name(inputs, out.name);
    // An ambiguous bare name fails with its own message, unchanged.
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) {
      // An unmatched output is skipped only when `optional` is set to true; an absent flag counts
      // as required.
      if (out.optional.value_or(false)) continue;
      return base::fail(fmt::format(
          "What: image processor endpoint '{}' is missing. Why: preprocessing.image.outputs declares content '{}' "
          "dtype '{}' but no ONNX component input matches that metadata endpoint. How: name the exact "
          "component.input endpoint or add the missing graph input operation.",
          out.name, out.content, out.dtype));
    }
    const ComponentInput& input = *(*found)->input;
    // A mutable reference into `found`, so the endpoint can be moved into the binding below
    // without a copy.
    std::string& endpoint = (*found)->endpoint;
    std::optional<ort::ElementType> type = dtype_element_type(out.dtype);
    if (!type) {
      return base::fail(fmt::format(
          "What: image output dtype metadata is unsupported. Why: '{}' has no typed tensor mapping. How: declare "
          "float32, float16, bfloat16, int64, int32, int8, uint8, or bool.",
          out.dtype));
    }
    if (*type != input.element_type) {
      return base::fail(fmt::format(
          "What: image processor endpoint '{}' has an incompatible dtype. Why: typed metadata declares {}, but the "
          "ONNX input expects {} shape {}. How: correct preprocessing.image.outputs '{}' dtype or the graph input "
          "type.",
          endpoint, ort::element_type_name(*type), ort::element_type_name(input.element_type),
          base::int_list(input.shape), out.name));
    }
    // Uniqueness is keyed on the qualified endpoint, so "pixel_values" and "vision.pixel_values"
    // that resolve to the same input collide here.
    if (!bound.insert(endpoint).second) {
      return base::fail(fmt::format(
          "What: image processor endpoint '{}' is bound more than once. Why: multiple preprocessing.image.outputs "
          "resolve to the same ONNX input. How: give every typed output a unique component.input endpoint.",
          endpoint));
    }
    // Only the first pixels output sets the shape; later pixels outputs are still bound but leave
    // the shape unchanged.
    if (out.content == "pixels" && !pixel_shape) pixel_shape = input.shape;
    resolved.push_back(preprocess::ImageEndpointBinding{out.name, std::move(endpoint), out.content, input.shape, *type});
  }
  // Also reached when every pixels output was optional and matched nothing.
  if (!pixel_shape) {
    return base::fail(
        "What: image processor initialization failed. Why: preprocessing.image.outputs has no resolved "
        "content='pixels' endpoint with an expected dtype/shape. How: declare a pixels output bound to the "
        "pipeline's primary image tensor input.");
  }
  return preprocess::ImageProcessorBinding::create(std::move(resolved), program, *pixel_shape, *vision);
}

// Scans every component, so a second "input_features" anywhere fails before either input is
// checked.
base::Result<std::optional<preprocess::AudioInputSpec>> find_audio_input(const ComponentInputs& inputs,
                                                                         const metadata::PipelineStrategy& strategy) {
  const ComponentInput* found = nullptr;
  std::string endpoint;
  for (const auto& [component, list] : inputs) {
    for (const ComponentInput& in : list) {
      if (in.name != "input_features") continue;
      if (found) return base::fail("pipeline declares multiple input_features inputs");
      found = &in;
      endpoint = component + "." + in.name;
    }
  }
  if (!found) return std::optional<preprocess::AudioInputSpec>();
  if (found->element_type != ort::ElementType::Float32) {
    return base::fail(fmt::format("audio input '{}' must be Float32, but the model declares {}", endpoint,
                                  ort::element_type_name(found->element_type)));
  }
  const std::vector<int64_t>& shape = found->shape;
  if (shape.size() != 3) {
    return base::fail(
        fmt::format("audio input '{}' must have rank 3 [batch, mel, frames], got {}", endpoint, base::int_list(shape)));
  }
  // -1 marks a dynamic dimension, so a batch of -1 or 1 passes and a batch of 2 fails.
  if (shape[0] != 1 && shape[0] != -1) {
    return base::fail(fmt::format("audio input '{}' must have batch dimension 1 or dynamic", endpoint));
  }
  // Mel bins and frames are checked by the spec's own factory, whose failure is passed on as is.
  auto spec = preprocess::AudioInputSpec::from_declared(std::move(endpoint), shape[1], shape[2]);
  if (!spec) return std::unexpected(std::move(spec.error()));
  // The token limit comes from the strategy, not from the graph.
  spec->token_limit = strategy_max_tokens(strategy);
  return std::optional<preprocess::AudioInputSpec>(std::move(*spec));
}

// The strategy's own value wins. Otherwise stages are tried in order, each searched fully (nested
// stages included) before the next, and stages without a strategy are skipped. Example: no own
// value, a first stage with none, and a second stage nesting 448 gives 448.
std::optional<uint64_t> strategy_max_tokens(const metadata::PipelineStrategy& strategy) {
  if (strategy.max_tokens) return strategy.max_tokens;
  for (const metadata::PipelineStrategyStage& stage : strategy.stages) {
    if (!stage.strategy.get()) continue;
    if (std::optional<uint64_t> found = strategy_max_tokens(*stage.strategy)) return found;
  }
  return std::nullopt;
}

// Image is required when any endpoint of the binding is needed without request inputs, and audio
// when its single input is; with no binding or no audio spec, that flag stays false.
RequiredMedia required_media(const pipeline::PipelinePlan& plan, const metadata::PipelineSpec& spec,
                             const preprocess::ImageProcessorBinding* image,
                             const std::optional<preprocess::AudioInputSpec>& audio) {
  RequiredMedia out;
  if (image) {
    for (const preprocess::ImageEndpointBinding& e : image->endpoints())
      out.image = out.image || pipeline::needed_without_request_inputs(plan, spec, e.endpoint);
  }
  out.audio = audio && pipeline::needed_without_request_inputs(plan, spec, audio->name);
  return out;
}

}  // namespace sabrel::server
