/*
 * Checks a decoder's declared io metadata against the graph's actual ports and turns it into
 * `DecoderIoBindings`. Every declared name is looked up in `DecoderPorts` by exact name with a
 * linear scan; a missing name fails with the graph's full port list. KV and cross-KV lists pair
 * inputs with outputs by position. Loop-state pairs must stay apart from KV ports and have a shape
 * that zero-initialization can fill, and a position program is checked against the io block and
 * its input's shape. The first failed check ends resolution, so partial bindings are never
 * returned.
 */
#include "sabrel-engine/decode/io.h"

#include <fmt/format.h>

#include <set>

#include "lib/base/display.h"

namespace sabrel::engine {
namespace {

std::string name_list(std::span<const ort::IoTensorInfo> ports) {
  std::vector<std::string> names;
  names.reserve(ports.size());
  for (const auto& p : ports) names.push_back(p.name);
  return base::quoted_list(names);
}

// Returns the first port with that exact name; the pointer points into `ports` and is valid only
// as long as `ports` is.
const ort::IoTensorInfo* find_port(std::span<const ort::IoTensorInfo> ports, std::string_view name) {
  for (const auto& p : ports) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// `key` is the metadata field that declared the name; it is quoted in the error together with
// every graph input.
base::Result<void> require_input(const DecoderPorts& ports, std::string_view key, const std::string& name) {
  if (ports.input(name)) return {};
  return base::fail(fmt::format("{} declares input '{}' but the graph does not expose it; graph inputs: {}", key,
                                name, ports.input_list()));
}

base::Result<void> require_output(const DecoderPorts& ports, std::string_view key, const std::string& name) {
  if (ports.output(name)) return {};
  return base::fail(fmt::format("{} declares output '{}' but the graph does not expose it; graph outputs: {}", key,
                                name, ports.output_list()));
}

// Positional pairing of an input list and an output list: both or neither,
// equal lengths, every input present, then every output present.
base::Result<std::vector<PortPair>> paired_lists(const DecoderPorts& ports, const char* in_key, const char* out_key,
                                                 const std::optional<std::vector<std::string>>& ins,
                                                 const std::optional<std::vector<std::string>>& outs,
                                                 bool kv_wording) {
  std::vector<PortPair> pairs;
  // If neither list is declared there is nothing to pair, and the result is empty rather than a
  // failure.
  if (!ins && !outs) return pairs;
  if (!ins || !outs) {
    // `kv_wording` only selects the fixed KV message; the checks are the same either way.
    if (kv_wording) return base::fail("io.kv_inputs and io.kv_outputs must be declared together (positional KV pairing)");
    return base::fail(fmt::format("{} and {} must be declared together for positional pairing", in_key, out_key));
  }
  if (ins->size() != outs->size()) {
    if (kv_wording) {
      return base::fail(fmt::format(
          "io.kv_inputs ({}) and io.kv_outputs ({}) must have equal length for positional pairing", ins->size(),
          outs->size()));
    }
    return base::fail(fmt::format("{} ({}) and {} ({}) must have equal length for positional pairing", in_key,
                                  ins->size(), out_key, outs->size()));
  }
  for (const std::string& name : *ins) {
    if (auto r = require_input(ports, in_key, name); !r) return std::unexpected(std::move(r.error()));
  }
  for (const std::string& name : *outs) {
    if (auto r = require_output(ports, out_key, name); !r) return std::unexpected(std::move(r.error()));
  }
  pairs.reserve(ins->size());
  // Pairing is by index. Example: kv_inputs ["past.0", "past.1"] with kv_outputs ["present.0",
  // "present.1"] pairs past.0 with present.0 and past.1 with present.1.
  for (size_t i = 0; i < ins->size(); ++i) pairs.emplace_back((*ins)[i], (*outs)[i]);
  return pairs;
}

// Ranks must match. An axis that is non-positive on either side is dynamic and matches anything,
// so [1, -1] fits [1, 16] but [2, 16] does not.
bool dims_compatible(const ort::Shape& a, const ort::Shape& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] > 0 && b[i] > 0 && a[i] != b[i]) return false;
  }
  return true;
}

base::Result<std::vector<PortPair>> resolve_state_pairs(const DecoderPorts& ports,
                                                        const std::vector<metadata::LoopStatePair>& declared,
                                                        const std::vector<PortPair>& kv_pairs) {
  // Both sides of every KV pair are collected, so a state port whose name matches either a past or
  // a present KV name is refused.
  std::set<std::string_view> kv_inputs, kv_outputs;
  for (const auto& [in, out] : kv_pairs) {
    kv_inputs.insert(in);
    kv_outputs.insert(out);
  }
  std::set<std::string_view> seen_in, seen_out;
  std::vector<PortPair> pairs;
  for (const metadata::LoopStatePair& p : declared) {
    // An absent init or update is accepted; the only values allowed are those the step implements,
    // zero initialization and wholesale replacement.
    if (p.init && *p.init != "zeros") {
      return base::fail(fmt::format(
          "state pair '{}'=>'{}' declares unsupported init '{}'; supported initializers: zeros", p.input, p.output,
          *p.init));
    }
    if (p.update && *p.update != "replace") {
      return base::fail(fmt::format("state pair '{}'=>'{}' declares unsupported update '{}'; supported updates: replace",
                                    p.input, p.output, *p.update));
    }
    // Duplicates are checked on each side separately, so no two pairs may share an input or share
    // an output.
    if (!seen_in.insert(p.input).second) {
      return base::fail(fmt::format("state_pairs declares input '{}' more than once", p.input));
    }
    if (!seen_out.insert(p.output).second) {
      return base::fail(fmt::format("state_pairs declares output '{}' more than once", p.output));
    }
    const auto overlaps = [&](const std::string& name) { return kv_inputs.contains(name) || kv_outputs.contains(name); };
    if (overlaps(p.input) || overlaps(p.output)) {
      return base::fail(fmt::format(
          "state pair '{}'=>'{}' overlaps declared KV ports; fixed replace-state and KV cache ports must be separate",
          p.input, p.output));
    }
    if (auto r = require_input(ports, "state_pairs", p.input); !r) return std::unexpected(std::move(r.error()));
    if (auto r = require_output(ports, "state_pairs", p.output); !r) return std::unexpected(std::move(r.error()));
    // Both lookups succeed because of the two existence checks just above.
    const ort::IoTensorInfo& in = *ports.input(p.input);
    const ort::IoTensorInfo& out = *ports.output(p.output);
    if (in.element_type != out.element_type) {
      return base::fail(fmt::format(
          "state pair '{}'=>'{}' has incompatible dtypes: input {}, output {}; replace-state ports must match", p.input,
          p.output, ort::element_type_name(in.element_type), ort::element_type_name(out.element_type)));
    }
    // Shapes need only be compatible here; `carry_loop_state` checks each produced tensor against
    // the input again on every step.
    if (!dims_compatible(in.dims, out.dims)) {
      return base::fail(fmt::format(
          "state pair '{}'=>'{}' has incompatible shapes: input {}, output {}; replace-state ports must match", p.input,
          p.output, base::int_list(in.dims), base::int_list(out.dims)));
    }
    // Every input dimension must be at least 1 because the first step fills the input with zeros
    // of exactly this shape. Example: [1, 256] passes, while [-1, 256] and [0, 256] fail.
    for (int64_t d : in.dims) {
      if (d < 1) {
        return base::fail(fmt::format(
            "state input '{}' has dynamic or invalid shape {}; zero initialization requires every fixed-state "
            "dimension to be concrete and positive",
            p.input, base::int_list(in.dims)));
      }
    }
    // The accepted dtypes are the ones `zero_loop_state` has an element width for.
    switch (in.element_type) {
      case ort::ElementType::Float32:
      case ort::ElementType::Float16:
      case ort::ElementType::BFloat16:
      case ort::ElementType::Int64: break;
      default:
        return base::fail(fmt::format(
            "state input '{}' has unsupported zero-initialization dtype {}; supported dtypes: Float32, Float16, "
            "BFloat16, Int64",
            p.input, ort::element_type_name(in.element_type)));
    }
    pairs.emplace_back(p.input, p.output);
  }
  return pairs;
}

base::Result<void> check_position_program(const DecoderPorts& ports, const metadata::ModelIoSpec& io,
                                          const metadata::PositionProgram& program) {
  if (program.rank == 0) return base::fail("pipeline.positions.rank must be at least 1");
  // When both are declared, the program's input must be the same port as io.position_ids_input,
  // since the program's input becomes the position binding.
  if (io.position_ids_input && *io.position_ids_input != program.input) {
    return base::fail(fmt::format(
        "pipeline.positions.input '{}' does not match decoder io.position_ids_input '{}'; declare the same graph port "
        "in both metadata sections",
        program.input, *io.position_ids_input));
  }
  // Axis labels are optional, but when given there must be exactly one per axis.
  if (program.axes && program.axes->size() != program.rank) {
    return base::fail(fmt::format(
        "pipeline.positions declares rank {} but {} axis labels {}; provide exactly one label per position axis",
        program.rank, program.axes->size(), base::quoted_list(*program.axes)));
  }
  if (program.sections) {
    for (uint64_t s : *program.sections) {
      if (s == 0) return base::fail("pipeline.positions.sections must contain only positive section sizes");
    }
  }
  if (program.dtype && *program.dtype != "int64") {
    return base::fail(fmt::format(
        "pipeline.positions declares dtype '{}', but the engine currently supports generated position tensors only "
        "as int64",
        *program.dtype));
  }
  // An absent continuation passes; otherwise it must be one of the three listed names.
  if (program.continuation && *program.continuation != "linear_increment" && *program.continuation != "carry_max" &&
      *program.continuation != "from_grid") {
    return base::fail(fmt::format(
        "pipeline.positions declares unsupported continuation '{}'; supported continuations: linear_increment, "
        "carry_max, from_grid",
        *program.continuation));
  }
  const ort::IoTensorInfo* input = ports.input(program.input);
  if (!input) {
    return base::fail(fmt::format(
        "pipeline.positions declares input '{}' but the decoder graph does not expose it; graph inputs: {}",
        program.input, ports.input_list()));
  }
  if (input->element_type != ort::ElementType::Int64) {
    return base::fail(
        fmt::format("input '{}' must be Int64, got {}", program.input, ort::element_type_name(input->element_type)));
  }
  return check_position_input_shape(*input, program.rank);
}

}  // namespace

const ort::IoTensorInfo* DecoderPorts::input(std::string_view name) const { return find_port(inputs, name); }
const ort::IoTensorInfo* DecoderPorts::output(std::string_view name) const { return find_port(outputs, name); }
std::string DecoderPorts::input_list() const { return name_list(inputs); }
std::string DecoderPorts::output_list() const { return name_list(outputs); }

base::Result<void> check_position_input_shape(const ort::IoTensorInfo& input, uint64_t rank) {
  const ort::Shape& dims = input.dims;
  int64_t batch = 0;
  // Ranks 0 and 1 expect [batch, sequence]; higher ranks expect [rank, batch, sequence], with the
  // leading axis equal to rank unless it is dynamic. Example: rank 3 accepts [3, 1, -1] and
  // rejects [4, 1, -1] and [3, 2, -1].
  if (rank <= 1) {
    if (dims.size() != 2) {
      return base::fail(fmt::format("position input '{}' has shape {}, but metadata rank {} requires tensor shape {}",
                                    input.name, base::int_list(dims), rank, "[batch, sequence]"));
    }
    batch = dims[0];
  } else {
    if (dims.size() != 3) {
      return base::fail(fmt::format("position input '{}' has shape {}, but metadata rank {} requires tensor shape {}",
                                    input.name, base::int_list(dims), rank,
                                    fmt::format("[{}, batch, sequence]", rank)));
    }
    if (dims[0] > 0 && static_cast<uint64_t>(dims[0]) != rank) {
      return base::fail(fmt::format(
          "position input '{}' has leading axis dimension {}, but pipeline.positions.rank is {}", input.name, dims[0],
          rank));
    }
    batch = dims[1];
  }
  // A dynamic batch (-1), 0 or 1 passes; only a concrete batch of 2 or more is refused, because
  // each step builds batch-1 tensors.
  if (batch >= 2) {
    return base::fail(fmt::format(
        "position input '{}' has batch dimension {}, but the decode engine currently runs batch size 1", input.name,
        batch));
  }
  return {};
}

base::Result<DecoderIoBindings> resolve_decoder_io(DecoderPorts ports, const metadata::ModelIoSpec* io,
                                                   const metadata::PositionProgram* positions) {
  DecoderIoBindings b;
  // Without an io block the bindings stay default, and `role_of` falls back to name matching. A
  // position program is refused in this case because its input could not be checked.
  if (!io) {
    if (positions) {
      return base::fail(
          "pipeline.positions requires an explicit decoder io block so its position input can be validated");
    }
    return b;
  }
  // Each declared input role must name an existing graph input; roles that are not declared are
  // skipped.
  const std::pair<const char*, const std::optional<std::string>*> input_roles[] = {
      {"io.token_input", &io->token_input},
      {"io.inputs_embeds_input", &io->inputs_embeds_input},
      {"io.attention_mask_input", &io->attention_mask_input},
      {"io.position_ids_input", &io->position_ids_input},
      {"io.encoder_hidden_states_input", &io->encoder_hidden_states_input},
  };
  for (const auto& [key, name] : input_roles) {
    if (*name) {
      if (auto r = require_input(ports, key, **name); !r) return std::unexpected(std::move(r.error()));
    }
  }
  const std::pair<const char*, const std::optional<std::string>*> output_roles[] = {
      {"io.logits_output", &io->logits_output},
      {"io.hidden_output", &io->hidden_output},
  };
  for (const auto& [key, name] : output_roles) {
    if (*name) {
      if (auto r = require_output(ports, key, **name); !r) return std::unexpected(std::move(r.error()));
    }
  }
  // KV pairs are resolved before the state pairs, because the state-pair check needs them to
  // detect overlaps.
  auto kv = paired_lists(ports, "io.kv_inputs", "io.kv_outputs", io->kv_inputs, io->kv_outputs, true);
  if (!kv) return std::unexpected(std::move(kv.error()));
  // An absent kv_update is accepted; otherwise only append and shared_buffer are allowed.
  if (io->kv_update && *io->kv_update != "append" && *io->kv_update != "shared_buffer") {
    return base::fail(fmt::format(
        "io.kv_update declares unsupported update '{}'; supported KV updates: append, shared_buffer", *io->kv_update));
  }
  auto cross = paired_lists(ports, "io.cross_kv_inputs", "io.cross_kv_outputs", io->cross_kv_inputs,
                            io->cross_kv_outputs, false);
  if (!cross) return std::unexpected(std::move(cross.error()));
  if (io->state_pairs) {
    auto state = resolve_state_pairs(ports, *io->state_pairs, *kv);
    if (!state) return std::unexpected(std::move(state.error()));
    b.state_pairs = std::move(*state);
  }
  // A position program's input becomes the position binding; check_position_program has already
  // made it agree with io.position_ids_input when that is set.
  if (positions) {
    if (auto r = check_position_program(ports, *io, *positions); !r) return std::unexpected(std::move(r.error()));
    b.position_input = positions->input;
  } else {
    b.position_input = io->position_ids_input;
  }
  b.kv_pairs = std::move(*kv);
  b.token_input = io->token_input;
  b.inputs_embeds_input = io->inputs_embeds_input;
  b.attention_mask_input = io->attention_mask_input;
  b.logits_output = io->logits_output;
  b.hidden_output = io->hidden_output;
  // Marks the bindings as explicit, which switches `role_of` to exact declared names. An input not
  // declared in a role can then be fed only as past KV, loop state or an extra input.
  b.explicit_io = true;
  return b;
}

}  // namespace sabrel::engine
