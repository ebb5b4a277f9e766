// Binding a pipeline model's image and audio inputs to the inputs its
// component graphs declare, once per load, on the loading thread.
//
// `bind_image_outputs` binds each output of the metadata's image program to
// one component input (by "component.input" or by a bare input name that only
// one component has), checks element types and uniqueness, finds the pixel
// input's shape, and builds the model's image processor binding from them. `find_audio_input` recognises the Whisper-style feature input.
// Every failure is one message in the "What: ... Why: ... How: ..." pattern,
// or the audio checks' plain texts. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "inference-metadata/pipeline.h"
#include "inference-metadata/preprocessing.h"
#include "lib/base/error.h"
#include "sabrel-ort/binding/value.h"
#include "sabrel-pipeline/plan/plan.h"
#include "sabrel-preprocess/audio_input.h"
#include "sabrel-preprocess/image_binding.h"

namespace sabrel::server {

// One graph input of a pipeline component, as its session reports it.
struct ComponentInput {
  std::string name;
  std::vector<int64_t> shape;  // -1 for a dynamic dimension
  ort::ElementType element_type = ort::ElementType::Float32;
};
// Component name to its inputs, in the session's order.
using ComponentInputs = std::map<std::string, std::vector<ComponentInput>>;

// Binds the program's outputs in order (optional outputs that match no input
// are skipped) and builds the binding; needs the pipeline's vision section.
// The binding's own failure is returned unchanged.
base::Result<preprocess::ImageProcessorBinding> bind_image_outputs(
    const ComponentInputs& inputs, const metadata::ImagePreprocessingProgram& program,
    const std::optional<metadata::PipelineVisionConfig>& vision);

// The single "input_features" input over all components, checked as
// Float32 [1 or dynamic, 80 or 128, frames] (3000 frames when dynamic), with
// the strategy's token limit; none when no component has one.
base::Result<std::optional<preprocess::AudioInputSpec>> find_audio_input(const ComponentInputs& inputs,
                                                                         const metadata::PipelineStrategy& strategy);

// The strategy's `max_tokens`, else the first one of its stages, depth first.
std::optional<uint64_t> strategy_max_tokens(const metadata::PipelineStrategy& strategy);

// The media every request to a pipeline must carry: an image when an input of
// its image program, or audio when its audio input, is one that a request
// without that media leaves unfed.
struct RequiredMedia {
  bool image = false;
  bool audio = false;
};
RequiredMedia required_media(const pipeline::PipelinePlan& plan, const metadata::PipelineSpec& spec,
                             const preprocess::ImageProcessorBinding* image,
                             const std::optional<preprocess::AudioInputSpec>& audio);

}  // namespace sabrel::server
