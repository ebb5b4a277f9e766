/*
 * Recognises shared-KV proposer graphs and runs them. `inspect` is the single check of the
 * contract. It gives an empty result when the graph does not look like a proposer and an error
 * when it looks like one but breaks a rule. `probe_shared_kv_proposer_io` and
 * `SharedKvProposer::create` both call it, and only `create` turns the empty case into an error.
 * Inputs named shared_kv.<group>.key and shared_kv.<group>.value are paired by lower-cased group
 * name. `step` converts the embeddings and each group's slice to the activation dtype, binds them
 * with the mask and positions, runs the session and keeps the last row of the logits and of the
 * projected state.
 */
#include "sabrel-ort/heads/shared_kv.h"

#include <fmt/format.h>

#include "sabrel-ort/decode/kv.h"

#include <map>

#include "lib/base/display.h"
#include "sabrel-ort/heads/eagle3.h"
#include "sabrel-ort/heads/io.h"

namespace sabrel::ort {

namespace {

// Returned by `create` when `inspect` finds that the graph is not a proposer.
constexpr std::string_view kNotSharedKv =
    "model is not a shared-KV proposer (needs inputs_embeds + shared_kv.* inputs and logits + projected_state "
    "outputs, without mtp_hidden)";

// Returns -1 for a rank-0 port, so the static-dimension checks below treat it like a dynamic one.
int64_t last_dim(const IoTensorInfo& port) { return port.dims.empty() ? -1 : port.dims.back(); }


// The pointers refer into the session's input and output lists and are only valid while the
// session lives.
struct Inspection {
  SharedKvProposerInfo info;
  const IoTensorInfo* embeds = nullptr;
  const IoTensorInfo* logits = nullptr;
  const IoTensorInfo* state = nullptr;
  const IoTensorInfo* mask = nullptr;
  const IoTensorInfo* positions = nullptr;
};

OrtResult<std::optional<Inspection>> inspect(const OnnxSession& session) {
  Inspection io;
  io.embeds = find_head_io(session.inputs(), "inputs_embeds");
  io.logits = find_head_io(session.outputs(), "logits");
  io.state = find_head_io(session.outputs(), "projected_state");
  // A graph with an mtp_hidden output is never treated as this kind, even when every other port is
  // present.
  if (find_head_io(session.outputs(), "mtp_hidden")) return std::optional<Inspection>();
  if (!io.embeds || !io.logits || !io.state) return std::optional<Inspection>();
  // Here only Float32 and Float16 are accepted, each port checked on its own.
  for (const IoTensorInfo* port : {io.embeds, io.logits, io.state})
    if (port->element_type != ElementType::Float32 && port->element_type != ElementType::Float16)
      return invalid_argument(fmt::format("shared-KV proposer tensor '{}' must be Float32 or Float16, got {}",
                                          port->name, element_type_name(port->element_type)));
  // The dtype of inputs_embeds becomes the activation dtype, and every shared_kv input must match
  // it.
  const ElementType act = io.embeds->element_type;
  // std::map is keyed by group name, so the groups come out sorted by name in byte order.
  std::map<std::string, const IoTensorInfo*> keys, values;
  for (const IoTensorInfo& in : session.inputs()) {
    // Names are matched in lower case; the group name kept is the lower-cased one, while key_input
    // and value_input keep the original spelling.
    const std::string lower = ascii_lower(in.name);
    constexpr std::string_view prefix = "shared_kv.";
    // 14 is the length of "shared_kv." (10) plus ".key" (4), and 16 below is 10 plus ".value" (6),
    // so both the prefix and the suffix fit.
    if (lower.size() < 14 || !lower.starts_with(prefix)) continue;
    const bool is_key = lower.ends_with(".key");
    const bool is_value = !is_key && lower.size() >= 16 && lower.ends_with(".value");
    if (!is_key && !is_value) continue;
    if (in.element_type != act)
      return invalid_argument(fmt::format("shared_kv input '{}' must match the assistant activation dtype {}, got {}",
                                          in.name, element_type_name(act), element_type_name(in.element_type)));
    if (in.dims.size() != 4)
      return invalid_argument(fmt::format("shared_kv input '{}' must be rank 4 [B, kv_heads, kv_len, head_dim], got {}",
                                          in.name, base::int_list(in.dims)));
    // Strips the prefix and the suffix: "shared_kv.layer3.value" has 22 characters, and 22 - 10 -
    // 6 = 6 leaves "layer3". A later input whose lower-cased group repeats an earlier one
    // overwrites it.
    const size_t suffix = is_key ? 4 : 6;
    const std::string group = lower.substr(prefix.size(), lower.size() - prefix.size() - suffix);
    (is_key ? keys : values)[group] = &in;
  }
  // Each key needs a value of the same group. kv_heads is taken from dims[1] and head_dim from
  // dims[3], and a zero or dynamic (negative) size is clamped to 1.
  for (const auto& [name, key] : keys) {
    auto value = values.find(name);
    if (value == values.end())
      return invalid_argument(fmt::format("shared_kv group '{}' has a key input without a matching value input", name));
    io.info.groups.push_back(SharedKvGraphGroup{name, key->name, value->second->name,
                                                static_cast<uint64_t>(std::max<int64_t>(key->dims[1], 1)),
                                                static_cast<uint64_t>(std::max<int64_t>(key->dims[3], 1))});
  }
  for (const auto& [name, value] : values)
    if (!keys.contains(name))
      return invalid_argument(fmt::format("shared_kv group '{}' has a value input without a matching key input", name));
  // A graph with no shared_kv groups is reported as not a proposer, not as an error.
  if (io.info.groups.empty()) return std::optional<Inspection>();
  if (last_dim(*io.state) < 1) return invalid_argument("projected_state must have a static hidden dimension");
  if (last_dim(*io.embeds) < 1) return invalid_argument("inputs_embeds must have a static last dimension");
  // The embedding width must be exactly twice the projected state width; a state of 2048 requires
  // inputs_embeds of 4096.
  if (last_dim(*io.embeds) != 2 * last_dim(*io.state))
    return invalid_argument(fmt::format("inputs_embeds width {} must be 2 * projected_state hidden {}",
                                        last_dim(*io.embeds), last_dim(*io.state)));
  if (last_dim(*io.logits) < 1) return invalid_argument("logits must have a static vocabulary dimension");
  io.info.hidden_size = static_cast<uint64_t>(last_dim(*io.state));
  io.info.embeds_width = static_cast<uint64_t>(last_dim(*io.embeds));
  io.info.vocab_size = static_cast<uint64_t>(last_dim(*io.logits));
  io.info.activation_type = act;
  io.mask = find_head_io(session.inputs(), "attention_mask");
  io.positions = find_head_io(session.inputs(), "position_ids");
  return std::optional<Inspection>(std::move(io));
}

}  // namespace

// Passes errors through, maps the empty case to an empty optional and otherwise returns only the
// info.
OrtResult<std::optional<SharedKvProposerInfo>> probe_shared_kv_proposer_io(const OnnxSession& session) {
  auto io = inspect(session);
  if (!io) return fail(io.error());
  if (!*io) return std::optional<SharedKvProposerInfo>();
  return std::optional<SharedKvProposerInfo>(std::move((*io)->info));
}

OrtResult<SharedKvProposer> SharedKvProposer::create(const OnnxSession& session) {
  auto io = inspect(session);
  if (!io) return fail(io.error());
  if (!*io) return invalid_argument(std::string(kNotSharedKv));
  auto binding = IoBinding::create(session);
  if (!binding) return fail(binding.error());
  SharedKvProposer proposer(session, std::move(*binding));
  // The found pointers refer into the session, so their names are copied into the proposer.
  Inspection& found = **io;
  proposer.embeds_input_ = found.embeds->name;
  proposer.logits_output_ = found.logits->name;
  proposer.state_output_ = found.state->name;
  if (found.mask) proposer.mask_input_ = found.mask->name;
  if (found.positions) proposer.positions_input_ = found.positions->name;
  proposer.info_ = std::move(found.info);
  return proposer;
}

OrtResult<std::pair<std::vector<float>, std::vector<float>>> SharedKvProposer::step(
    std::span<const float> inputs_embeds, std::span<const SharedKvSlice> slices, int64_t start_position) {
  // The batch is fixed at 1 and s = e / w positions; with w = 8 and e = 24, s = 3.
  const uint64_t e = inputs_embeds.size();
  const uint64_t w = info_.embeds_width;
  if (e == 0 || w == 0 || e % w != 0)
    return invalid_argument(fmt::format("inputs_embeds length {} must be a non-zero multiple of width {}", e, w));
  const uint64_t s = e / w;
  const ElementType act = info_.activation_type;
  const int64_t embeds_shape[] = {1, static_cast<int64_t>(s), static_cast<int64_t>(w)};
  auto embeds = OrtTensor::from_f32_as(inputs_embeds, embeds_shape, act);
  if (!embeds) return fail(embeds.error());
  // Holds the key and then the value for each group in `groups` order, so group g's key is at 2g
  // and its value at 2g + 1.
  std::vector<OrtTensor> kv;
  kv.reserve(2 * info_.groups.size());
  uint64_t longest = 0;
  for (const SharedKvGraphGroup& group : info_.groups) {
    const SharedKvSlice* slice = nullptr;
    // The first slice with the group's name wins, and slices that name no group are never looked
    // at.
    for (const SharedKvSlice& candidate : slices) {
      if (candidate.name == group.name) {
        slice = &candidate;
        break;
      }
    }
    if (!slice) return invalid_argument(fmt::format("missing shared_kv input for group '{}'", group.name));
    // kv_heads and head_dim must equal the graph's (clamped) values, while kv_len may differ from
    // slice to slice.
    if (slice->kv_heads != group.kv_heads || slice->head_dim != group.head_dim)
      return invalid_argument(fmt::format("shared_kv group '{}' provided [{}, _, {}] but graph expects [{}, _, {}]",
                                          group.name, slice->kv_heads, slice->head_dim, group.kv_heads,
                                          group.head_dim));
    // For example, 8 heads, 5 positions and head_dim 64 require 2560 key values and 2560 value
    // values.
    const uint64_t n = slice->kv_heads * slice->kv_len * slice->head_dim;
    if (slice->key.size() != n || slice->value.size() != n)
      return invalid_argument(
          fmt::format("shared_kv group '{}' key/value length must be kv_heads {} * kv_len {} * head_dim {} = {}",
                      group.name, slice->kv_heads, slice->kv_len, slice->head_dim, n));
    const int64_t shape[] = {1, static_cast<int64_t>(slice->kv_heads), static_cast<int64_t>(slice->kv_len),
                             static_cast<int64_t>(slice->head_dim)};
    auto key = OrtTensor::from_f32_as(slice->key, shape, act);
    if (!key) return fail(key.error());
    auto value = OrtTensor::from_f32_as(slice->value, shape, act);
    if (!value) return fail(value.error());
    kv.push_back(std::move(*key));
    kv.push_back(std::move(*value));
    // The longest kv_len among the groups sets the length of the attention mask.
    longest = std::max(longest, slice->kv_len);
  }
  // When every slice is empty the mask covers only the s new positions.
  if (longest == 0) longest = s;
  std::vector<OrtTensor> keep;
  keep.reserve(2);
  if (auto r = binding_.clear(); !r) return fail(r.error());
  if (auto r = binding_.bind_input(embeds_input_, *embeds); !r) return fail(r.error());
  if (auto r = bind_mask_and_positions(binding_, mask_input_, positions_input_, 1, longest, s, start_position, keep);
      !r)
    return fail(r.error());
  // Group bindings follow the layout of `kv`; the tensors stay alive in `kv` until `step` returns.
  for (size_t g = 0; g < info_.groups.size(); ++g) {
    if (auto r = binding_.bind_input(info_.groups[g].key_input, kv[2 * g]); !r) return fail(r.error());
    if (auto r = binding_.bind_input(info_.groups[g].value_input, kv[2 * g + 1]); !r) return fail(r.error());
  }
  auto outputs = run_head(*session_, binding_);
  if (!outputs) return fail(outputs.error());
  std::optional<std::vector<float>> logits, state;
  const std::vector<std::string>& names = session_->output_names();
  // Outputs are matched to names by index, and any other output is ignored.
  for (size_t i = 0; i < outputs->size() && i < names.size(); ++i) {
    if (names[i] == logits_output_) {
      // Only the last position's row of vocab_size values is kept, as the contract of `step`
      // returns.
      auto row = head_last_row((*outputs)[i], info_.vocab_size, "shared-KV proposer", true);
      if (!row) return fail(row.error());
      logits = std::move(*row);
    } else if (names[i] == state_output_) {
      auto row = head_last_row((*outputs)[i], info_.hidden_size, "shared-KV proposer", true);
      if (!row) return fail(row.error());
      state = std::move(*row);
    }
  }
  // Both outputs are required; a run that lacks either one fails.
  if (!logits) return invalid_argument("shared-KV proposer did not produce logits");
  if (!state) return invalid_argument("shared-KV proposer did not produce projected_state");
  return std::pair{std::move(*logits), std::move(*state)};
}

}  // namespace sabrel::ort
