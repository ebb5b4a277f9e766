// The presence keys a request presents by the tensors it supplies.
//
// A request that carries a component's input (an image's pixels for a vision
// encoder gated by "image", say) presents that component's gate key, and one
// that carries an optional input itself presents that input's key; without
// them the gated component would be skipped and its tensor silently replaced
// by the declared fallback. Pure function; any thread.
#pragma once

#include <string_view>

#include "inference-metadata/pipeline.h"
#include "sabrel-pipeline/plan/plan.h"
#include "sabrel-pipeline/runtime/routed_tensors.h"

namespace sabrel::pipeline {

// For every endpoint of `inputs`: the presence gate of its component, and the
// `presence` key of the optional input it names.
PresenceKeys presence_keys_for_inputs(const PipelinePlan& plan, const metadata::PipelineSpec& spec,
                                      const RoutedTensors& inputs);

// Whether a request that supplies no tensors, and so presents no key, still
// needs the input `endpoint` ("component.input"): its component has no
// presence gate, the input is none of the component's optional inputs, and
// no dataflow edge from an ungated component feeds it. Such a request would
// fail at that component for want of the input.
bool needed_without_request_inputs(const PipelinePlan& plan, const metadata::PipelineSpec& spec,
                                   std::string_view endpoint);

}  // namespace sabrel::pipeline
