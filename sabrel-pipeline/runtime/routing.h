// Component runs and tensor routing within one pipeline request.
//
// A component run finds each of its graph inputs in the routed tensor map:
// under the input's own endpoint ("component.input") first, else under the
// producer endpoint of the first dataflow edge into it whose producer is
// active (not gated off by an absent presence key). Each input is a fresh
// host copy, converted between Float32, Float16 and BFloat16 when the graph
// asks for another of the three; the map never hands its own tensors to a
// session. The outputs go into the map under "component.output", replacing
// what was there.
//
// Plain functions over a pipeline that is only read and a map owned by the
// caller; they run on the request's thread and keep nothing. The first
// failure ends a call; outputs stored before it stay in the map.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "inference-metadata/pipeline.h"
#include "lib/base/error.h"
#include "sabrel-engine/decode/positions.h"
#include "sabrel-engine/generation/request.h"
#include "sabrel-ort/binding/session.h"
#include "sabrel-ort/binding/value.h"
#include "sabrel-pipeline/plan/plan.h"
#include "sabrel-pipeline/runtime/routed_tensors.h"

namespace sabrel::pipeline {

class Pipeline;

// The plan's dataflow edges, whatever its kind, in declaration order.
std::span<const metadata::DataflowEdge> plan_dataflow(const PipelinePlan& plan);

// The component has a presence gate whose key the request does not present.
bool gated_out(const PipelinePlan& plan, std::string_view component, const PresenceKeys& presence);

// An edge into a consumer, with the consumer's port.
struct InboundEdge {
  const metadata::DataflowEdge* edge;
  std::string_view port;  // a view into edge->to
};

// The edges into `consumer` from another component that is not gated out, in
// declaration order; an edge with either end not a "component.port" text is
// passed over.
std::vector<InboundEdge> edges_from_active_components(const PipelinePlan& plan, std::string_view consumer,
                                                      const PresenceKeys& presence);

// Runs `components` in order, skipping gated-out ones; each output is stored
// under its endpoint.
base::Result<void> run_components(const Pipeline& pipeline, std::span<const std::string> components,
                                  RoutedTensors& routed, const PresenceKeys& presence);

// The inputs of one run of `component`, in graph input order.
base::Result<std::vector<engine::NamedTensor>> gather_component_inputs(const Pipeline& pipeline,
                                                                       std::string_view component,
                                                                       std::span<const ort::IoTensorInfo> inputs,
                                                                       const RoutedTensors& routed,
                                                                       const PresenceKeys& presence);

// A host copy of `tensor` for an input of element type `target`: converted
// between Float32, Float16 and BFloat16, otherwise copied as it is (a
// mismatch of other types reaches the session, which refuses it).
base::Result<ort::OrtTensor> coerce_tensor(const ort::OrtTensor& tensor, ort::ElementType target);

// Why nothing feeds `component.input`: a required input, an optional input
// whose key is present, or one whose fallback is missing.
base::Error missing_input_error(const Pipeline& pipeline, std::string_view component, std::string_view input,
                                const PresenceKeys& presence);

// Stores the prompt as an Int64 [1, n] tensor under the token input of each
// listed component that declares one and that neither an edge nor the map
// feeds already.
base::Result<void> seed_token_inputs(const Pipeline& pipeline, std::span<const std::string> components,
                                     std::span<const engine::TokenId> prompt, RoutedTensors& routed);

}  // namespace sabrel::pipeline
