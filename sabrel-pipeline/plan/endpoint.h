// Endpoints ("component.port") and the order in which a pipeline's
// components are considered.
//
// Every place where a tensor enters or leaves a component is named by one
// text: the component name, the first full stop, and the port (a graph input
// or output name, which may itself hold full stops). Both parts must be
// non-empty; texts are compared byte for byte. The dataflow order is a
// topological order of the components over the dataflow edges in which the
// ready component with the smallest name always goes next.
//
// Pure functions of their arguments; any thread may call them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "inference-metadata/pipeline.h"
#include "lib/base/error.h"

namespace sabrel::pipeline {

// A view into the endpoint text it was parsed from.
struct Endpoint {
  std::string_view component;
  std::string_view port;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Fails with "pipeline endpoint must be component.port: {text}".
base::Result<Endpoint> parse_endpoint(std::string_view text);

// The component part of a valid endpoint text; none otherwise.
std::optional<std::string_view> endpoint_component(std::string_view text);

// "{component}.{port}".
std::string endpoint_text(std::string_view component, std::string_view port);

// The first edge, in declaration order, from any port of `producer` to any
// port of `consumer`; edges with an invalid endpoint never match.
const metadata::DataflowEdge* find_dataflow_edge(std::span<const metadata::DataflowEdge> edges,
                                                 std::string_view producer, std::string_view consumer);

// The components of `spec.models` in dataflow order, or "pipeline dataflow
// contains a cycle" when some component can never be placed. An edge into a
// component blocks it while its producer (another component still to be
// placed) is pending; an edge whose producer is no valid endpoint blocks for
// good, and an edge whose consumer is no valid endpoint is ignored.
base::Result<std::vector<std::string>> dataflow_order(const metadata::PipelineSpec& spec);

}  // namespace sabrel::pipeline
