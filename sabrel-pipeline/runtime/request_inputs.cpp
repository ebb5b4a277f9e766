/*
 * Resolves a request's tensor map before any component runs. The first pass walks every component
 * with an io record and validates each optional input against the request, the presence keys and
 * the graph. It binds fallback shape symbols into one FallbackSymbols map shared across all
 * components. Every supplied tensor is then checked against the graph input it feeds. Only then
 * are the request's tensors moved into the result, with zero tensors added for absent optional
 * inputs. Materializing waits for the whole first pass because a symbol learned from one
 * component's input may size another component's fallback.
 */
#include "sabrel-pipeline/runtime/request_inputs.h"

#include <fmt/format.h>
#include <unistd.h>

#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "lib/base/display.h"
#include "sabrel-pipeline/plan/endpoint.h"
#include "sabrel-pipeline/runtime/pipeline.h"
#include "sabrel-pipeline/runtime/routing.h"

namespace sabrel::pipeline {

namespace {

// Linear scan of the session's declared inputs; it returns nullptr when the graph has no input of
// that name.
const ort::IoTensorInfo* find_input(const ort::OnnxSession& session, std::string_view name) {
  for (const ort::IoTensorInfo& input : session.inputs()) {
    if (input.name == name) return &input;
  }
  return nullptr;
}

// Returns the first edge whose `to` matches the text exactly, whether or not its producer is
// active; later edges into the same destination are never seen.
const metadata::DataflowEdge* first_edge_into(std::span<const metadata::DataflowEdge> edges,
                                              std::string_view destination) {
  for (const metadata::DataflowEdge& edge : edges) {
    if (edge.to == destination) return &edge;
  }
  return nullptr;
}

base::Error not_exposed(std::string_view destination) {
  return base::Error(fmt::format("optional pipeline input '{}' is not exposed by its ONNX graph", destination));
}

// Calls `visit(component, io, session)` for every component with an `io`
// record, in name order; a component without a session is refused.
template <class Visit>
base::Result<void> for_each_io_component(const Pipeline& pipeline, Visit&& visit) {
  for (const auto& [name, component] : pipeline.spec().models) {
    if (!component.io) continue;
    const ort::OnnxSession* session = pipeline.components().session(name);
    if (!session) return base::fail(fmt::format("pipeline component '{}' was not loaded", name));
    // The first failing visit stops the walk, and its error is returned unchanged.
    if (auto r = visit(name, *component.io, *session); !r) return r;
  }
  return {};
}

// Supplied: the key is present and a tensor was found. Routed: the key is present and an active
// producer will store the tensor during the run. Absent: the key was not presented and nothing was
// supplied.
enum class Mode : uint8_t { Supplied, Routed, Absent };

// One optional input's first-pass checks, learning its symbols.
base::Result<void> validate_optional_input(const Pipeline& pipeline, const std::string& component,
                                           const std::string& name, const metadata::OptionalInputSpec& optional,
                                           const ort::OnnxSession& session, const RoutedTensors& named,
                                           const PresenceKeys& presence, FallbackSymbols& symbols) {
  const std::string destination = endpoint_text(component, name);
  const metadata::DataflowEdge* edge = first_edge_into(plan_dataflow(pipeline.plan()), destination);
  // The tensor is looked up under the destination, then under the `from` of the first edge into
  // it; supplied_key records which name matched, so the error names what the caller used.
  std::string_view supplied_key = destination;
  const ort::OrtTensor* supplied = find_routed(named, destination);
  if (!supplied && edge) {
    supplied = find_routed(named, edge->from);
    supplied_key = edge->from;
  }
  const bool present = presence.contains(optional.presence);
  Mode mode = Mode::Absent;
  if (present && supplied) {
    mode = Mode::Supplied;
  } else if (present) {
    const std::optional<std::string_view> source = edge ? endpoint_component(edge->from) : std::nullopt;
    // No edge, a `from` that is no endpoint, and a producer gated off by the request's own keys
    // all leave the present input with no source. Example: key "image" is presented and the edge
    // comes from a component gated by "video", which is absent, so the request fails.
    if (!source || gated_out(pipeline.plan(), *source, presence)) {
      return base::fail(fmt::format(
          "missing optional-but-present pipeline input '{}' for presence key '{}': supply the destination endpoint "
          "or an active routed source",
          destination, optional.presence));
    }
    mode = Mode::Routed;
  } else if (supplied) {
    return base::fail(fmt::format("pipeline input '{}' is associated with presence key '{}' but that key was declared "
                                  "absent",
                                  supplied_key, optional.presence));
  }

  const ort::IoTensorInfo* input = find_input(session, name);
  if (!input) return std::unexpected(not_exposed(destination));
  const auto& shape = optional.absent.shape;
  // The fallback's rank is checked for every mode, not only Absent, because the symbols bound here
  // also size fallbacks elsewhere.
  if (shape.size() != input->dims.size()) {
    return base::fail(fmt::format(
        "invalid fallback for optional pipeline input '{}': declared rank {} does not match graph rank {}",
        destination, shape.size(), input->dims.size()));
  }
  for (size_t i = 0; i < shape.size(); ++i) {
    const auto* symbol = std::get_if<metadata::Representation::Symbol>(&shape[i].value);
    if (!symbol) continue;
    // Only static graph dimensions bind a symbol; a negative (dynamic) one binds nothing here.
    // Example: fallback [n, 3] over graph dims [-1, 3] leaves n unbound at this point.
    if (input->dims[i] >= 0) {
      if (auto r = bind_fallback_symbol(symbols, symbol->name, input->dims[i], destination); !r) return r;
    }
    // A supplied tensor also binds its actual sizes, so a static graph size and a different tensor
    // size conflict. Example: graph dim 4 with tensor dim 5 binds n=4, then fails on 5. The
    // supplied rank is checked only when some dimension is a symbol.
    if (mode == Mode::Supplied) {
      if (supplied->shape().size() != input->dims.size()) {
        return base::fail(fmt::format("pipeline input '{}' has rank {}, expected {} from its optional-input contract",
                                      destination, supplied->shape().size(), input->dims.size()));
      }
      if (auto r = bind_fallback_symbol(symbols, symbol->name, supplied->shape()[i], destination); !r) return r;
    }
  }
  return {};
}

// The most bytes a zero fallback may take: the host's physical memory, or
// the address range when the host does not say.
uint64_t max_zero_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  const uint64_t limit = std::numeric_limits<size_t>::max();
  // A host that reports no page count or page size leaves the limit at the address range.
  if (pages <= 0 || page_size <= 0) return limit;
  const auto p = static_cast<uint64_t>(pages);
  const auto size = static_cast<uint64_t>(page_size);
  // The product is capped without overflowing. Example: 4096-byte pages × 4,194,304 pages gives 16
  // GiB.
  return p > limit / size ? limit : p * size;
}

// Zeros of `sizes` in the graph input's element type.
base::Result<ort::OrtTensor> zero_tensor(ort::ElementType type, const std::vector<int64_t>& sizes) {
  uint64_t count = 1;
  for (int64_t size : sizes) {
    if (size < 0) return base::fail(fmt::format("negative tensor dimension {}", size));
    const auto u = static_cast<uint64_t>(size);
    // A zero dimension skips the division and makes the count 0. Example: [2, 0, 5] gives an empty
    // tensor.
    if (u != 0 && count > std::numeric_limits<uint64_t>::max() / u) {
      return base::fail("fallback tensor element count overflow");
    }
    count *= u;
  }
  // Float16 and BFloat16 are built from a float vector through from_f32_as, so every float type's
  // host buffer uses sizeof(float) per element. Int64 is the only other element type accepted.
  const bool is_float =
      type == ort::ElementType::Float32 || type == ort::ElementType::Float16 || type == ort::ElementType::BFloat16;
  if (!is_float && type != ort::ElementType::Int64) {
    return base::fail(fmt::format("zero fallback materialization does not support graph input dtype {}",
                                  ort::element_type_name(type)));
  }
  // The count fits 64 bits, but its buffer may still be beyond what can be
  // allocated. Every zero is written, so a buffer larger than the host's
  // physical memory could never be held: it is refused before asking the
  // allocator, which under a sanitizer ends the process instead of throwing.
  const uint64_t width = is_float ? sizeof(float) : sizeof(int64_t);
  // Dividing the limit instead of multiplying the count keeps the comparison free of overflow.
  if (count > max_zero_bytes() / width) {
    return base::fail(fmt::format("cannot allocate {} zero elements of {} bytes", count, width));
  }
  try {
    ort::OrtResult<ort::OrtTensor> tensor = is_float
                                                ? ort::OrtTensor::from_f32_as(std::vector<float>(count), sizes, type)
                                                : ort::OrtTensor::from_i64_vec(std::vector<int64_t>(count), sizes);
    if (!tensor) return std::unexpected(base::Error(tensor.error()));
    return std::move(*tensor);
  } catch (const std::bad_alloc&) {
    return base::fail(fmt::format("cannot allocate {} zero elements of {} bytes", count, width));
  } catch (const std::length_error&) {
    return base::fail(fmt::format("cannot allocate {} zero elements of {} bytes", count, width));
  }
}

// The zero fallback of one absent optional input, stored under its endpoint.
base::Result<void> materialize_fallback(const std::string& component, const std::string& name,
                                        const metadata::OptionalInputSpec& optional,
                                        const ort::OnnxSession& session, const PresenceKeys& presence,
                                        const FallbackSymbols& symbols, RoutedTensors& result) {
  // A present input is supplied or routed, so it never gets a fallback.
  if (presence.contains(optional.presence)) return {};
  std::string destination = endpoint_text(component, name);
  // An entry already stored under the endpoint is kept rather than replaced.
  if (result.contains(destination)) return {};
  const ort::IoTensorInfo* input = find_input(session, name);
  if (!input) return std::unexpected(not_exposed(destination));
  std::vector<int64_t> sizes;
  sizes.reserve(optional.absent.shape.size());
  // Fixed dimensions are taken as written; every other dimension is read as a symbol that the
  // first pass must have bound. Example: [Fixed 1, Symbol n] with n=7 gives [1, 7].
  for (const metadata::Representation& dim : optional.absent.shape) {
    if (const auto* fixed = std::get_if<metadata::Representation::Fixed>(&dim.value)) {
      sizes.push_back(fixed->value);
      continue;
    }
    const std::string& symbol = std::get<metadata::Representation::Symbol>(dim.value).name;
    const auto it = symbols.find(symbol);
    if (it == symbols.end()) {
      return base::fail(
          fmt::format("unresolved fallback shape symbol '{}' for optional pipeline input '{}'", symbol, destination));
    }
    sizes.push_back(it->second);
  }
  auto zeros = zero_tensor(input->element_type, sizes);
  if (!zeros) {
    // The context adds the endpoint, dtype and resolved shape to the zero_tensor failure.
    return std::unexpected(std::move(zeros.error())
                               .context(fmt::format("invalid fallback for optional pipeline input '{}' with dtype {} "
                                                    "and shape {}",
                                                    destination, ort::element_type_name(input->element_type),
                                                    base::int_list(sizes))));
  }
  result.insert_or_assign(std::move(destination), std::move(*zeros));
  return {};
}

// Every request tensor that a component's first run would read is checked
// against the graph input it feeds: under the input's own endpoint, or under
// the producer endpoint of the first active edge into it. ONNX Runtime would
// refuse most mismatches only after earlier components had run, and a graph
// may index one input by another's extent; checking here refuses the request
// before anything runs.
base::Result<void> check_request_shapes(const Pipeline& pipeline, const RoutedTensors& named,
                                        const PresenceKeys& presence) {
  // A request with no tensors has nothing to check.
  if (named.empty()) return {};
  const std::span<const metadata::DataflowEdge> edges = plan_dataflow(pipeline.plan());
  std::string destination;
  for (const auto& [component, session] : pipeline.components().sessions) {
    for (const ort::IoTensorInfo& input : session->inputs()) {
      destination = endpoint_text(component, input.name);
      std::string_view key = destination;
      const ort::OrtTensor* tensor = find_routed(named, destination);
      // When nothing is stored under the input's own endpoint, the first edge into it whose
      // producer is not gated out is used, and a `from` that is no endpoint counts as active. The
      // loop breaks there even if that producer endpoint holds no request tensor, matching how
      // gather_component_inputs reads inputs at run time.
      if (!tensor) {
        for (const metadata::DataflowEdge& edge : edges) {
          if (edge.to != destination) continue;
          const std::optional<std::string_view> producer = endpoint_component(edge.from);
          if (producer && gated_out(pipeline.plan(), *producer, presence)) continue;
          tensor = find_routed(named, edge.from);
          key = edge.from;
          break;
        }
      }
      if (tensor) {
        if (auto r = check_request_tensor_shape(key, *tensor, destination, input); !r) return r;
      }
    }
  }
  return {};
}

}  // namespace

base::Result<void> bind_fallback_symbol(FallbackSymbols& symbols, std::string_view symbol, int64_t size,
                                        std::string_view destination) {
  // A negative size is a dynamic dimension and cannot define a symbol.
  if (size < 0) {
    return base::fail(fmt::format("cannot resolve fallback shape symbol '{}' for '{}' from dynamic dimension {}",
                                  symbol, destination, size));
  }
  const auto [it, inserted] = symbols.try_emplace(std::string(symbol), size);
  // The first binding wins; the same value again is accepted. Example: n bound to 7, then 7 passes
  // and 9 fails.
  if (!inserted && it->second != size) {
    return base::fail(fmt::format("conflicting values for fallback shape symbol '{}': {} and {} while resolving '{}'",
                                  symbol, it->second, size, destination));
  }
  return {};
}

base::Result<void> check_request_tensor_shape(std::string_view key, const ort::OrtTensor& tensor,
                                              std::string_view destination, const ort::IoTensorInfo& input) {
  const ort::Shape& shape = tensor.shape();
  bool fits = shape.size() == input.dims.size();
  // Ranks must match exactly; a negative graph dimension accepts any size. Example: dims [-1, 3]
  // accept [5, 3] but refuse [5, 4] and [5, 3, 1].
  for (size_t i = 0; fits && i < shape.size(); ++i) fits = input.dims[i] < 0 || input.dims[i] == shape[i];
  if (fits) return {};
  return base::fail(fmt::format(
      "pipeline input '{}' has shape {}, but graph input '{}' expects {} (-1: any size); supply a tensor of that "
      "shape",
      key, base::int_list(shape), destination, base::int_list(input.dims)));
}

base::Result<RoutedTensors> Pipeline::resolve_request_inputs(RoutedTensors named_inputs,
                                                             const PresenceKeys& presence_keys) const {
  for (const std::string& key : presence_keys) {
    // An empty key is refused before any component is inspected.
    if (key.empty()) return base::fail("pipeline request presence keys must be non-empty");
  }
  FallbackSymbols symbols;
  auto validated = for_each_io_component(
      *this, [&](const std::string& component, const metadata::ModelIoSpec& io,
                 const ort::OnnxSession& session) -> base::Result<void> {
        for (const auto& [name, optional] : io.optional_inputs) {
          if (auto r = validate_optional_input(*this, component, name, optional, session, named_inputs, presence_keys,
                                               symbols);
              !r) {
            return r;
          }
        }
        return {};
      });
  if (!validated) return std::unexpected(std::move(validated.error()));
  // Shapes are checked after every optional input has been validated and before any tensor leaves
  // named_inputs.
  if (auto r = check_request_shapes(*this, named_inputs, presence_keys); !r) return std::unexpected(std::move(r.error()));

  // The request's tensors move into the result untouched; on any earlier error they are released
  // with the by-value parameter.
  RoutedTensors result = std::move(named_inputs);
  auto materialized = for_each_io_component(
      *this, [&](const std::string& component, const metadata::ModelIoSpec& io,
                 const ort::OnnxSession& session) -> base::Result<void> {
        for (const auto& [name, optional] : io.optional_inputs) {
          if (auto r = materialize_fallback(component, name, optional, session, presence_keys, symbols, result); !r) {
            return r;
          }
        }
        return {};
      });
  if (!materialized) return std::unexpected(std::move(materialized.error()));
  return result;
}

}  // namespace sabrel::pipeline
