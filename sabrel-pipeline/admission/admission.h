// Package admission: a pipeline package's native sidecar (its inference
// metadata) checked against its component graphs before anything is loaded.
//
// `admit_pipeline_package` inspects every component's graph, derives what the
// strategy makes the runtime produce and feed itself, and then checks, in a
// fixed order: each dataflow edge (endpoints, producer and consumer ports,
// element types, ranks, declared type); each optional input's zero fallback;
// the image preprocessing outputs and their completeness; the inputs of
// vision encoders; and that every graph input of every component has exactly
// one source (an edge, an initializer, the runtime, preprocessing, a fallback
// or the request), with presence gates honoured. The first failing check ends
// admission with one `OrtError` InvalidArgument whose message says what is
// wrong and how to fix it: "package admission rejected {subject}: {reason}.
// How to fix: {fix}", or an inspection message (graph_ports.h), or the
// endpoint-syntax message.
//
// Admission only reads: it keeps nothing between calls and creates no
// sessions. It opens exactly the model files it is given; callers resolve
// them inside the model directory first (`resolve_component_paths`). Plain
// functions; any thread.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "inference-metadata/pipeline.h"
#include "inference-metadata/preprocessing.h"
#include "sabrel-ort/binding/error.h"
#include "sabrel-pipeline/admission/graph_ports.h"

namespace sabrel::pipeline {

// Component name -> its model file; exactly the pipeline's declared components.
using ComponentPaths = std::map<std::string, std::filesystem::path, std::less<>>;
// Component name -> its inspected graph.
using InspectedGraphs = std::map<std::string, ComponentGraphPorts, std::less<>>;
// (component, port) -> a tensor the runtime produces on the component's behalf.
using GeneratedOutputPorts = std::map<std::pair<std::string, std::string>, PortSignature>;
using NameSet = std::set<std::string, std::less<>>;

// Nothing on success, else the first refusal.
ort::OrtResult<void> admit_pipeline_package(const metadata::PipelineSpec& spec,
                                            const std::optional<metadata::PreprocessingSpec>& preprocessing,
                                            const ComponentPaths& component_paths);

// Every component inspected in name order; the first inspection error.
ort::OrtResult<InspectedGraphs> admit_pipeline_components(const ComponentPaths& component_paths);

// Every component's `filename`, joined onto the model directory, in name
// order. A name that is absolute or climbs with ".." (so that admission would
// open a file outside the package) is refused, as is a missing file, with the
// label "pipeline model".
ort::OrtResult<ComponentPaths> resolve_component_paths(const std::filesystem::path& model_dir,
                                                       const metadata::PipelineSpec& spec);

// "package admission rejected {subject}: {reason}. How to fix: {fix}".
ort::OrtError admission_error(std::string_view subject, std::string_view reason, std::string_view fix);

// The strategy walks: what the strategy (through composite stages, to any
// depth) makes the runtime produce, decode and feed.
void generated_output_ports(const metadata::PipelineStrategy& strategy, GeneratedOutputPorts& out);
void autoregressive_decoders(const metadata::PipelineStrategy& strategy, NameSet& out);
void generated_input_endpoints(const metadata::PipelineStrategy& strategy, NameSet& out);
void scheduled_denoisers(const metadata::PipelineStrategy& strategy, NameSet& out);

// Every component with an input named `input`, in component order, with
// that input's endpoint and signature.
std::vector<std::pair<std::string, PortSignature>> collect_endpoint_names(const InspectedGraphs& graphs,
                                                                          std::string_view input);

namespace detail {

// What one admission works with; built in order by `admit_pipeline_package`.
struct AdmissionContext {
  const metadata::PipelineSpec& spec;
  const std::optional<metadata::PreprocessingSpec>& preprocessing;
  InspectedGraphs graphs;
  GeneratedOutputPorts generated_outputs;
  NameSet scheduled_denoisers;
  NameSet autoregressive_decoders;
  NameSet generated_inputs;
  NameSet preprocessing_bound;
  NameSet runtime_provided;
};

// The check groups after the optional-input fallbacks, in their order.
ort::OrtResult<void> check_preprocessing_outputs(AdmissionContext& c);
ort::OrtResult<void> check_vision_inputs(const AdmissionContext& c);
void collect_runtime_provided(AdmissionContext& c);
ort::OrtResult<void> check_input_bindings(const AdmissionContext& c);

}  // namespace detail

}  // namespace sabrel::pipeline
