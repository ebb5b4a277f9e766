// The entry of package admission, the strategy walks, and the first two
// check groups: dataflow edges and optional-input fallbacks.
#include "sabrel-pipeline/admission/admission.h"

#include <fmt/format.h>

#include "sabrel-genai-config/model_dir.h"
#include "sabrel-pipeline/plan/endpoint.h"

namespace sabrel::pipeline {

namespace {

using metadata::PipelineStrategy;
using Kind = metadata::StrategyKind::Kind;

// Calls `visit` on the strategy, or on every stage's strategy of a
// composite, to any depth.
template <class Visit>
void walk(const PipelineStrategy& strategy, const Visit& visit) {
  // Only leaf strategies reach `visit`; a composite itself is never passed to it.
  if (strategy.kind.kind == Kind::Composite) {
    for (const auto& stage : strategy.stages) walk(*stage.strategy, visit);
    return;
  }
  visit(strategy);
}

ort::OrtError endpoint_syntax_error(std::string_view text) {
  return ort::OrtError::invalid_argument(fmt::format(
      "package admission rejected endpoint '{}': expected component.port. Regenerate the native sidecar with exact "
      "component.port dataflow endpoints",
      text));
}

ort::OrtResult<void> check_edge(const detail::AdmissionContext& c, const metadata::DataflowEdge& edge) {
  // Both endpoints must parse before any graph is consulted.
  auto from = parse_endpoint(edge.from);
  if (!from) return ort::fail(endpoint_syntax_error(edge.from));
  auto to = parse_endpoint(edge.to);
  if (!to) return ort::fail(endpoint_syntax_error(edge.to));

  const PortSignature* source = nullptr;
  // A real graph output is preferred, and only then a port the strategy loop generates, such as a
  // decoder's output_ids.
  if (auto g = c.graphs.find(from->component); g != c.graphs.end()) {
    if (auto out = g->second.outputs.find(from->port); out != g->second.outputs.end()) source = &out->second;
  }
  if (!source) {
    auto generated = c.generated_outputs.find({std::string(from->component), std::string(from->port)});
    if (generated != c.generated_outputs.end()) source = &generated->second;
  }
  if (!source) {
    return ort::fail(admission_error(edge.from, fmt::format("dataflow source '{}' is not an ONNX graph output", edge.from),
                                     fmt::format("regenerate the native sidecar so {} names a real producer output",
                                                 edge.from)));
  }
  const PortSignature* destination = nullptr;
  // Destinations must be real graph inputs; generated outputs are never looked up here.
  if (auto g = c.graphs.find(to->component); g != c.graphs.end()) {
    if (auto in = g->second.inputs.find(to->port); in != g->second.inputs.end()) destination = &in->second;
  }
  if (!destination) {
    return ort::fail(admission_error(edge.to, fmt::format("dataflow destination '{}' is not an ONNX graph input", edge.to),
                                     fmt::format("regenerate the native sidecar so {} names a real consumer input",
                                                 edge.to)));
  }
  // A denoiser's loop-carried sample goes through the scheduler, which
  // decides its element type.
  if (from->component == to->component && c.scheduled_denoisers.contains(from->component)) return {};

  // Dtype is compared before rank; the edge's declared dtype only adds text to this message.
  if (source->dtype != destination->dtype) {
    const std::string declared = edge.dtype ? fmt::format(", metadata declares '{}'", *edge.dtype) : std::string();
    return ort::fail(admission_error(
        edge.to,
        fmt::format("dataflow edge '{} -> {}' has incompatible dtypes: producer is {}, consumer is {}{}", edge.from,
                    edge.to, pipeline::dtype_name(source->dtype), pipeline::dtype_name(destination->dtype), declared),
        fmt::format("regenerate the native sidecar or graphs so {} and {} use the same dtype", edge.from, edge.to)));
  }
  // Only ranks must match: dimension sizes, fixed or dynamic, are not compared.
  if (source->dims.size() != destination->dims.size()) {
    return ort::fail(admission_error(
        edge.to,
        fmt::format("dataflow edge '{} -> {}' has incompatible ranks: producer rank {}, consumer rank {}", edge.from,
                    edge.to, source->dims.size(), destination->dims.size()),
        fmt::format("regenerate the native sidecar or add an explicit transform so {} matches {}", edge.from,
                    edge.to)));
  }
  // Reached only when the producer and consumer dtypes agree, so the declared dtype must parse and
  // equal both.
  if (edge.dtype) {
    const std::optional<onnx_ir::DType> declared = parse_dtype_name(*edge.dtype);
    if (!declared) {
      return ort::fail(admission_error(
          edge.to,
          fmt::format("dataflow edge '{} -> {}' declares unsupported dtype '{}'", edge.from, edge.to, *edge.dtype),
          "regenerate the native sidecar with the producer's canonical tensor dtype"));
    }
    if (*declared != source->dtype) {
      return ort::fail(admission_error(edge.to,
                                       fmt::format("dataflow edge '{} -> {}' declares dtype '{}', but both graphs use {}",
                                                   edge.from, edge.to, *edge.dtype, pipeline::dtype_name(source->dtype)),
                                       "regenerate the native sidecar so the edge dtype matches both graph ports"));
    }
  }
  return {};
}

ort::OrtResult<void> check_optional_inputs(const detail::AdmissionContext& c) {
  for (const auto& [component, spec] : c.spec.models) {
    if (!spec.io || spec.io->optional_inputs.empty()) continue;
    // Needs every spec.models component to be in `graphs`, which admit_pipeline_package checks
    // before any check group runs.
    const ComponentGraphPorts& graph = c.graphs.find(component)->second;
    for (const auto& [input, optional] : spec.io->optional_inputs) {
      const std::string endpoint = endpoint_text(component, input);
      auto port = graph.inputs.find(input);
      if (port == graph.inputs.end()) {
        return ort::fail(admission_error(
            endpoint, fmt::format("optional input '{}' is not an ONNX graph input of component '{}'", endpoint, component),
            "regenerate the native sidecar so optional_inputs names a retained ONNX GraphProto input"));
      }
      const std::vector<metadata::Representation>& shape = optional.absent.shape;
      const std::vector<PortDim>& dims = port->second.dims;
      if (shape.size() != dims.size()) {
        return ort::fail(admission_error(
            endpoint,
            fmt::format("optional zero fallback rank {} does not match ONNX graph input rank {}", shape.size(),
                        dims.size()),
            fmt::format("regenerate the native sidecar so optional_inputs.{}.absent.shape has {} dimensions", input,
                        dims.size())));
      }
      // Only dimensions fixed on both sides are compared: a fallback of 64 against a static 77 at
      // index 1 is refused, a negative fixed value always is, and a dynamic side is skipped.
      for (size_t i = 0; i < shape.size(); ++i) {
        const auto* fixed = std::get_if<metadata::Representation::Fixed>(&shape[i].value);
        if (!fixed || !dims[i].is_fixed()) continue;
        if (fixed->value >= 0 && fixed->value == dims[i].size) continue;
        return ort::fail(admission_error(
            endpoint,
            fmt::format("optional zero fallback dimension {} is {}, but the ONNX graph input requires static dimension {}",
                        i, fixed->value, dims[i].size),
            fmt::format("regenerate the native sidecar so optional_inputs.{}.absent.shape matches the retained ONNX "
                        "graph input",
                        input)));
      }
    }
  }
  return {};
}

}  // namespace

// Shared rejection format: "package admission rejected <subject>: <reason>. How to fix: <fix>", as
// InvalidArgument.
ort::OrtError admission_error(std::string_view subject, std::string_view reason, std::string_view fix) {
  return ort::OrtError::invalid_argument(
      fmt::format("package admission rejected {}: {}. How to fix: {}", subject, reason, fix));
}

// Records ports that the runtime's loops produce: a decoder's output_ids as Int64 [1, dynamic] and
// a nested outer's output_codes as Int64 [1, dynamic, dynamic]; a later strategy naming the same
// component replaces the entry.
void generated_output_ports(const PipelineStrategy& strategy, GeneratedOutputPorts& out) {
  walk(strategy, [&](const PipelineStrategy& s) {
    if (s.kind.kind == Kind::Autoregressive && s.decoder) {
      out.insert_or_assign({*s.decoder, "output_ids"},
                           PortSignature{{PortDim::fixed(1), PortDim::dynamic()}, onnx_ir::DType::Int64});
    } else if (s.kind.kind == Kind::NestedAutoregressive && s.outer) {
      out.insert_or_assign(
          {*s.outer, "output_codes"},
          PortSignature{{PortDim::fixed(1), PortDim::dynamic(), PortDim::dynamic()}, onnx_ir::DType::Int64});
    }
  });
}

// An Autoregressive leaf adds its decoder, and a NestedAutoregressive leaf adds both its outer and
// inner component.
void autoregressive_decoders(const PipelineStrategy& strategy, NameSet& out) {
  walk(strategy, [&](const PipelineStrategy& s) {
    if (s.kind.kind == Kind::Autoregressive && s.decoder) out.insert(*s.decoder);
    if (s.kind.kind == Kind::NestedAutoregressive) {
      if (s.outer) out.insert(*s.outer);
      if (s.inner) out.insert(*s.inner);
    }
  });
}

// Adds input endpoints as "component.port" text: an Iterative denoiser's timestep input, and for
// NestedAutoregressive the pre-embedder's frame-codes and optional text-embed inputs and the
// prefill embedder's prompt input.
void generated_input_endpoints(const PipelineStrategy& strategy, NameSet& out) {
  walk(strategy, [&](const PipelineStrategy& s) {
    if (s.kind.kind == Kind::Iterative && s.denoiser && s.timestep_input)
      out.insert(endpoint_text(*s.denoiser, *s.timestep_input));
    if (s.kind.kind != Kind::NestedAutoregressive) return;
    if (const auto& pre = s.pre_embedder) {
      out.insert(endpoint_text(pre->component, pre->frame_codes_input));
      if (pre->text_embed_input) out.insert(endpoint_text(pre->component, *pre->text_embed_input));
    }
    if (const auto& prefill = s.prefill_embedder) out.insert(endpoint_text(prefill->component, prefill->prompt_input));
  });
}

// Only denoisers that have a scheduler config are added; check_edge skips dtype and rank checks on
// their self edges.
void scheduled_denoisers(const PipelineStrategy& strategy, NameSet& out) {
  walk(strategy, [&](const PipelineStrategy& s) {
    if (s.kind.kind == Kind::Iterative && s.scheduler_config && s.denoiser) out.insert(*s.denoiser);
  });
}

// Every component whose graph has an input of this name, as endpoint text with its signature, in
// the iteration order of `graphs`.
std::vector<std::pair<std::string, PortSignature>> collect_endpoint_names(const InspectedGraphs& graphs,
                                                                          std::string_view input) {
  std::vector<std::pair<std::string, PortSignature>> found;
  for (const auto& [component, ports] : graphs) {
    if (auto in = ports.inputs.find(input); in != ports.inputs.end())
      found.emplace_back(endpoint_text(component, input), in->second);
  }
  return found;
}

// The first component whose graph inspection fails aborts the walk with that error.
ort::OrtResult<InspectedGraphs> admit_pipeline_components(const ComponentPaths& component_paths) {
  InspectedGraphs graphs;
  for (const auto& [component, path] : component_paths) {
    auto ports = inspect_component_graph(component, path);
    if (!ports) return std::unexpected(std::move(ports.error()));
    graphs.emplace(component, std::move(*ports));
  }
  return graphs;
}

ort::OrtResult<ComponentPaths> resolve_component_paths(const std::filesystem::path& model_dir,
                                                       const metadata::PipelineSpec& spec) {
  ComponentPaths paths;
  for (const auto& [component, model] : spec.models) {
    // Each component's filename is resolved under `model_dir`; the first that fails to resolve
    // ends the call.
    auto path = genai::resolve_model_file(model_dir, model.filename, "pipeline model");
    if (!path) return std::unexpected(std::move(path.error()));
    paths.emplace(component, std::move(*path));
  }
  return paths;
}

ort::OrtResult<void> admit_pipeline_package(const metadata::PipelineSpec& spec,
                                            const std::optional<metadata::PreprocessingSpec>& preprocessing,
                                            const ComponentPaths& component_paths) {
  auto graphs = admit_pipeline_components(component_paths);
  if (!graphs) return std::unexpected(std::move(graphs.error()));
  // The checks below look every declared component up: a path map that
  // misses one (a caller's slip) is refused here rather than read past.
  for (const auto& [component, model] : spec.models) {
    if (!graphs->contains(component)) {
      return ort::invalid_argument(
          fmt::format("package admission was given no model path for component '{}'", component));
    }
  }
  // The sets left empty here are filled by the strategy walks that follow.
  detail::AdmissionContext c{spec, preprocessing, std::move(*graphs), {}, {}, {}, {}, {}, {}};
  // These walks must run before check_edge, which reads generated_outputs and scheduled_denoisers.
  generated_output_ports(spec.strategy, c.generated_outputs);
  scheduled_denoisers(spec.strategy, c.scheduled_denoisers);
  autoregressive_decoders(spec.strategy, c.autoregressive_decoders);
  generated_input_endpoints(spec.strategy, c.generated_inputs);
  // Edges are checked in declared order, and the first rejection is returned.
  for (const metadata::DataflowEdge& edge : spec.dataflow) {
    if (auto r = check_edge(c, edge); !r) return r;
  }
  // The check groups run in a fixed order, so only the first failing group's error is reported.
  if (auto r = check_optional_inputs(c); !r) return r;
  if (auto r = detail::check_preprocessing_outputs(c); !r) return r;
  if (auto r = detail::check_vision_inputs(c); !r) return r;
  // Runs after every other check has passed; the input-binding check's result is the admission
  // result.
  detail::collect_runtime_provided(c);
  return detail::check_input_bindings(c);
}

}  // namespace sabrel::pipeline
