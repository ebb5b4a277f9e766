// Binding a pipeline model's image and audio inputs to the inputs its
// component graphs declare, once per load, on the loading thread.
//
// `resolve_image_outputs` binds each output of the metadata's image program to
// one component input (by "component.input" or by a bare input name that only
// one component has), checks element types and uniqueness, and finds the
// pixel input's shape; the image processing subsystem builds its binding from
// the result. `find_audio_input` recognises the Whisper-style feature input.
// Every failure is one message in the "What: ... Why: ... How: ..." pattern,
// or the audio checks' plain texts. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "inference-metadata/pipeline.h"
#include "inference-metadata/preprocessing.h"
#include "lib/base/error.h"
#include "sabrel-ort/value.h"

namespace sabrel::server {

// One graph input of a pipeline component, as its session reports it.
struct ComponentInput {
  std::string name;
  std::vector<int64_t> shape;  // -1 for a dynamic dimension
  ort::ElementType element_type = ort::ElementType::Float32;
};
// Component name to its inputs, in the session's order.
using ComponentInputs = std::map<std::string, std::vector<ComponentInput>>;

// An image program output bound to a graph input.
struct ResolvedImageOutput {
  std::string name;      // as the program declares it
  std::string endpoint;  // component.input
  std::string content;
  std::vector<int64_t> shape;  // the input's
  ort::ElementType element_type = ort::ElementType::Float32;
  friend bool operator==(const ResolvedImageOutput&, const ResolvedImageOutput&) = default;
};

struct ResolvedImageOutputs {
  std::vector<ResolvedImageOutput> outputs;
  // The shape of the first "pixels" output's input.
  std::vector<int64_t> pixel_shape;
};

// The audio feature input of a pipeline model.
struct AudioInputSpec {
  std::optional<size_t> max_tokens;
  std::string input;  // endpoint
  int64_t mel_bins = 0;
  int64_t frames = 0;
  friend bool operator==(const AudioInputSpec&, const AudioInputSpec&) = default;
};

// Binds the program's outputs in order. Needs the pipeline's vision section;
// optional outputs that match no input are skipped.
base::Result<ResolvedImageOutputs> resolve_image_outputs(const ComponentInputs& inputs,
                                                         std::span<const metadata::ImageOutputBinding> outputs,
                                                         const std::optional<metadata::PipelineVisionConfig>& vision);

// The single "input_features" input over all components, checked as
// Float32 [1 or dynamic, 80 or 128, frames]; none when no component has one.
base::Result<std::optional<AudioInputSpec>> find_audio_input(const ComponentInputs& inputs,
                                                             const metadata::PipelineStrategy& strategy);

// The strategy's `max_tokens`, else the first one of its stages, depth first.
std::optional<uint64_t> strategy_max_tokens(const metadata::PipelineStrategy& strategy);

}  // namespace sabrel::server
