// The later check groups of package admission: image preprocessing outputs,
// vision encoder inputs, and one source for every graph input (with presence
// gates honoured).
#include <fmt/format.h>

#include "sabrel-pipeline/admission/admission.h"
#include "sabrel-pipeline/plan/endpoint.h"

namespace sabrel::pipeline::detail {

namespace {

// The component input a preprocessing output names, as an endpoint text;
// none when it names none.
ort::OrtResult<std::optional<std::pair<std::string, const PortSignature*>>> resolve_output(
    const AdmissionContext& c, const std::string& name) {
  using Found = std::optional<std::pair<std::string, const PortSignature*>>;
  // A name that parses as component.port is looked up directly, and an unknown component or port
  // yields none rather than an error. The caller then decides, from the binding's optional flag,
  // whether none is acceptable.
  if (auto endpoint = parse_endpoint(name)) {
    auto graph = c.graphs.find(endpoint->component);
    if (graph == c.graphs.end()) return Found();
    auto input = graph->second.inputs.find(endpoint->port);
    if (input == graph->second.inputs.end()) return Found();
    return Found(std::pair{name, &input->second});
  }
  // A bare name is searched across every component's inputs. For example, "pixel_values" declared
  // by two components gives two matches and is refused as ambiguous, while exactly one match
  // resolves to that component's endpoint.
  const auto matches = collect_endpoint_names(c.graphs, name);
  if (matches.size() > 1) {
    return ort::fail(admission_error(
        name, fmt::format("preprocessing endpoint '{}' is ambiguous across {} ONNX inputs", name, matches.size()),
        "regenerate the native sidecar with an exact component.port preprocessing output"));
  }
  if (matches.empty()) return Found();
  const std::string& endpoint = matches.front().first;
  // The matched endpoint is looked up again in `c.graphs`, so the returned pointer refers into the
  // context's graphs rather than into `matches`, which is destroyed on return.
  const Endpoint parts = *parse_endpoint(endpoint);
  return Found(std::pair{endpoint, &c.graphs.find(parts.component)->second.inputs.find(parts.port)->second});
}

const metadata::PhaseConfig* phase_of(const metadata::PipelineSpec& spec, std::string_view component) {
  auto it = spec.phases.find(std::string(component));
  return it == spec.phases.end() ? nullptr : &it->second;
}

// The presence key gating a component, if any.
const std::string* gate_of(const metadata::PipelineSpec& spec, std::string_view component) {
  // Null when the component has no phase entry or its phase sets no `when_present` key; otherwise
  // a pointer into the spec.
  const metadata::PhaseConfig* phase = phase_of(spec, component);
  return phase && phase->when_present ? &*phase->when_present : nullptr;
}

// A dataflow source gated on a presence key may be absent at run time. Its destination is accepted
// only if the destination component carries the same gate, or it declares that input optional
// under the same presence key. For example, source "vision.out" gated on "image" into
// "decoder.embeds" passes when the decoder is gated on "image" or
// `optional_inputs["embeds"].presence == "image"`.
ort::OrtResult<void> check_presence(const AdmissionContext& c, const std::string& component, const std::string& input,
                                    const std::string& endpoint, const metadata::DataflowEdge& edge) {
  const auto source = endpoint_component(edge.from);
  // When the source names no component, or that component has no gate, there is nothing to check.
  const std::string* key = source ? gate_of(c.spec, *source) : nullptr;
  if (!key) return {};
  if (const std::string* own = gate_of(c.spec, component); own && *own == *key) return {};
  const metadata::PipelineComponentSpec& spec = c.spec.models.find(component)->second;
  if (spec.io) {
    auto optional = spec.io->optional_inputs.find(input);
    if (optional != spec.io->optional_inputs.end() && optional->second.presence == *key) return {};
  }
  return ort::fail(admission_error(
      endpoint,
      fmt::format("dataflow source '{}' is unavailable when presence key '{}' is absent, but required destination '{}' "
                  "has no matching fallback or component gate",
                  edge.from, *key, endpoint),
      fmt::format("declare optional_inputs.{} with presence '{}', gate component '{}' with the same key, or provide an "
                  "always-available source",
                  input, *key, component)));
}

}  // namespace

// Each image output is resolved, its dtype checked against the graph input, and its endpoint
// recorded in `preprocessing_bound`. `check_vision_inputs` and `check_input_bindings` read that
// set, so this group must run before them.
ort::OrtResult<void> check_preprocessing_outputs(AdmissionContext& c) {
  if (!c.preprocessing || !c.preprocessing->image) return {};
  for (const metadata::ImageOutputBinding& binding : c.preprocessing->image->outputs) {
    const std::string& name = binding.name;
    auto resolved = resolve_output(c, name);
    // An ambiguity error from `resolve_output` is passed on unchanged.
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    if (!*resolved) {
      // An unresolved optional output is skipped and never enters `preprocessing_bound`, so the
      // input it would have fed must find another source.
      if (binding.optional.value_or(false)) continue;
      return ort::fail(admission_error(
          name, fmt::format("required preprocessing.image output '{}' does not resolve to an ONNX component input", name),
          fmt::format("regenerate the native sidecar so preprocessing output '{}' names an exact component.port", name)));
    }
    const auto& [endpoint, port] = **resolved;
    // Aliases and case are accepted, so "FP16" parses to Float16. The parsed type must then equal
    // the graph input's element type exactly.
    const std::optional<onnx_ir::DType> declared = parse_dtype_name(binding.dtype);
    if (!declared) {
      return ort::fail(admission_error(
          endpoint, fmt::format("preprocessing.image output '{}' declares unsupported dtype '{}'", name, binding.dtype),
          "regenerate the native sidecar with a supported tensor dtype"));
    }
    if (*declared != port->dtype) {
      return ort::fail(admission_error(endpoint,
                                       fmt::format("preprocessing.image output '{}' declares {}, but {} expects {}", name,
                                                   pipeline::dtype_name(*declared), endpoint, pipeline::dtype_name(port->dtype)),
                                       fmt::format("regenerate the native sidecar so preprocessing output '{}' matches {}",
                                                   name, endpoint)));
    }
    // The insert fails when a second output resolves to an already bound endpoint, for example
    // "pixel_values" and "vision.pixel_values" both reaching the same input.
    if (!c.preprocessing_bound.insert(endpoint).second) {
      return ort::fail(admission_error(endpoint, "multiple preprocessing.image outputs bind the same ONNX input",
                                       "regenerate the native sidecar so every preprocessing output binds a unique "
                                       "component.port"));
    }
  }
  // An autoregressive pipeline with bound image outputs also needs `pipeline.vision`. The error
  // names the first bound endpoint in the set's sorted order.
  if (!c.autoregressive_decoders.empty() && !c.spec.vision && !c.preprocessing_bound.empty()) {
    return ort::fail(admission_error(
        *c.preprocessing_bound.begin(),
        "the image preprocessing endpoint is incomplete: preprocessing.image is declared for an autoregressive "
        "pipeline, but pipeline.vision has no prompt expansion program",
        "regenerate the native sidecar with a pipeline.vision expansion contract that matches the preprocessing "
        "program"));
  }
  return {};
}

// Only when `pipeline.vision` is declared, each input of each "vision_encoder" component must be
// bound by preprocessing or be the target of a dataflow edge. An initializer does not excuse an
// input here.
ort::OrtResult<void> check_vision_inputs(const AdmissionContext& c) {
  if (!c.spec.vision) return {};
  for (const auto& [component, spec] : c.spec.models) {
    if (spec.type != "vision_encoder") continue;
    for (const auto& [input, port] : c.graphs.find(component)->second.inputs) {
      const std::string endpoint = endpoint_text(component, input);
      if (c.preprocessing_bound.contains(endpoint)) continue;
      bool fed = false;
      for (const metadata::DataflowEdge& edge : c.spec.dataflow) fed = fed || edge.to == endpoint;
      if (fed) continue;
      return ort::fail(admission_error(
          endpoint,
          "the declared image modality endpoint cannot be constructed: pipeline.vision is present, but "
          "preprocessing.image does not bind this required ONNX input",
          fmt::format("regenerate the native sidecar with preprocessing.image output '{}' and a matching vision "
                      "expansion program",
                      endpoint)));
    }
  }
  return {};
}

// Endpoints the runtime feeds itself. Token, KV, cross-KV and loop-state inputs come from any
// component with an io spec, while attention mask and position ids come only from autoregressive
// decoders. Because the result is a set, an endpoint named twice counts once in
// `check_input_bindings`.
void collect_runtime_provided(AdmissionContext& c) {
  for (const auto& [component, spec] : c.spec.models) {
    if (!spec.io) continue;
    const metadata::ModelIoSpec& io = *spec.io;
    const auto add = [&](const std::string& port) { c.runtime_provided.insert(endpoint_text(component, port)); };
    if (io.token_input) add(*io.token_input);
    if (c.autoregressive_decoders.contains(component)) {
      if (io.attention_mask_input) add(*io.attention_mask_input);
      if (io.position_ids_input) add(*io.position_ids_input);
    }
    for (const std::string& kv : io.kv_inputs.value_or(std::vector<std::string>{})) add(kv);
    for (const std::string& kv : io.cross_kv_inputs.value_or(std::vector<std::string>{})) add(kv);
    if (io.state_pairs)
      for (const metadata::LoopStatePair& pair : *io.state_pairs) add(pair.input);
  }
  // The positions input is added for every autoregressive decoder, including those without an io
  // spec.
  if (c.spec.positions) {
    for (const std::string& decoder : c.autoregressive_decoders)
      c.runtime_provided.insert(endpoint_text(decoder, c.spec.positions->input));
  }
  c.runtime_provided.insert(c.generated_inputs.begin(), c.generated_inputs.end());
}

// For each graph input this counts its declared sources: incoming edges, a same-named initializer,
// runtime provision and preprocessing. The total must come to exactly one.
ort::OrtResult<void> check_input_bindings(const AdmissionContext& c) {
  for (const auto& [component, graph] : c.graphs) {
    const metadata::PipelineComponentSpec* spec = nullptr;
    if (auto it = c.spec.models.find(component); it != c.spec.models.end()) spec = &it->second;
    const bool decoder_with_io = c.autoregressive_decoders.contains(component) && spec && spec->io;
    for (const auto& [input, port] : graph.inputs) {
      const std::string endpoint = endpoint_text(component, input);
      const metadata::DataflowEdge* edge = nullptr;
      // Every edge into the endpoint is counted, and the first is kept for the presence check.
      uint64_t edges = 0;
      for (const metadata::DataflowEdge& e : c.spec.dataflow) {
        if (e.to != endpoint) continue;
        if (!edge) edge = &e;
        ++edges;
      }
      const uint64_t declared = edges + (graph.initialized_inputs.contains(input) ? 1 : 0) +
                                (c.runtime_provided.contains(endpoint) ? 1 : 0) +
                                (c.preprocessing_bound.contains(endpoint) ? 1 : 0);
      // With no declared source, the input is taken as fed by the request, unless the component is
      // an autoregressive decoder with an io spec. In that case only inputs listed in
      // `optional_inputs` get that fallback. For example, such a decoder's unlisted input with no
      // source gives 0 and is refused, while the same input on a non-decoder gives 1 and passes.
      uint64_t implicit = 0;
      if (declared == 0) {
        implicit = decoder_with_io ? (spec->io->optional_inputs.contains(input) ? 1 : 0) : 1;
      }
      if (declared + implicit == 0) {
        return ort::fail(admission_error(
            endpoint,
            "required ONNX graph input is unbound: no external, generated, stateful, default, preprocessing, or "
            "dataflow source is declared for this port",
            fmt::format("regenerate the native sidecar so {} is fed by exactly one declared source", endpoint)));
      }
      // An edge plus a same-named initializer gives 2 and is refused as ambiguous.
      if (declared + implicit > 1) {
        return ort::fail(admission_error(
            endpoint, "required ONNX graph input has multiple binding sources, so execution would be ambiguous",
            fmt::format("regenerate the native sidecar so {} is fed by exactly one external, generated, stateful, "
                        "default, or dataflow source",
                        endpoint)));
      }
      // Here `edges == 1` implies the edge is the input's only source, since the total has just
      // been checked to be one.
      if (edges == 1) {
        if (auto r = check_presence(c, component, input, endpoint, *edge); !r) return r;
      }
    }
  }
  return {};
}

}  // namespace sabrel::pipeline::detail
