/*
 * Checks that a session has the inputs and outputs of a multi-token-prediction head and then runs
 * it one step at a time. `make` rejects bad settings and graph ports, resolves the KV past/present
 * pairs and the optional mask and position inputs, and creates the single IO binding that every
 * later step reuses. `step` converts the f32 inputs to the activation dtype and binds them
 * together with the mask, the positions and the past KV held in `cache_`. It then runs the
 * session, widens the hidden and state outputs back to f32 and hands the present KV tensors to
 * `cache_` for the next step. `rewind` trims that same cache.
 */
#include "sabrel-ort/heads/mtp.h"

#include <fmt/format.h>

#include <limits>

namespace sabrel::ort {

namespace {

// Returned whenever inputs_embeds, hidden_states or the configured hidden output cannot be found.
constexpr std::string_view kNotMtp =
    "model is not an MTP head (needs inputs_embeds + hidden_states inputs and an MTP hidden output)";

// Only these three float kinds can be the activation dtype, and embeds, hidden, hidden output and
// any state output must all share the same one.
bool is_activation_type(ElementType t) {
  return t == ElementType::Float32 || t == ElementType::Float16 || t == ElementType::BFloat16;
}

// Matches the output name exactly; returns null when no output has that name, otherwise a pointer
// into the session's own output list.
const IoTensorInfo* exact_output(const OnnxSession& session, const std::string& name) {
  for (const IoTensorInfo& o : session.outputs())
    if (o.name == name) return &o;
  return nullptr;
}

}  // namespace

// A borrowed session: `shared` is null, so the head does not keep the session alive and the caller
// must.
OrtResult<MtpHead> MtpHead::from_session(const OnnxSession& session, MtpHeadSettings settings) {
  return make(session, nullptr, std::move(settings));
}

OrtResult<MtpHead> MtpHead::from_shared_session(std::shared_ptr<const OnnxSession> session, MtpHeadSettings settings) {
  // The reference is taken before the shared pointer is moved into `make`; once it has been moved,
  // `session` is empty.
  const OnnxSession& s = *session;
  return make(s, std::move(session), std::move(settings));
}

OrtResult<MtpHead> MtpHead::make(const OnnxSession& session, std::shared_ptr<const OnnxSession> shared,
                                 MtpHeadSettings settings) {
  // Zero is rejected here because `step` divides by hc_mult in its overflow guard.
  if (settings.hc_mult == 0) return invalid_argument("MTP hc_mult must be greater than zero");
  const IoTensorInfo* embeds = find_head_io(session.inputs(), "inputs_embeds");
  const IoTensorInfo* hidden = find_head_io(session.inputs(), "hidden_states");
  const IoTensorInfo* output = exact_output(session, settings.mtp_hidden_output);
  if (!embeds || !hidden || !output) return invalid_argument(std::string(kNotMtp));
  // The hidden size comes from the last dimension of inputs_embeds, and a negative value there
  // means a dynamic dimension.
  if (embeds->dims.empty() || embeds->dims.back() < 0)
    return invalid_argument("inputs_embeds must have a static hidden dimension");
  const ElementType act = embeds->element_type;
  if (!is_activation_type(act) || hidden->element_type != act || output->element_type != act)
    return invalid_argument(fmt::format(
        "MTP activation inputs/output must share Float32, Float16, or BFloat16 dtype; got embeds={}, hidden={}, "
        "output={}",
        element_type_name(act), element_type_name(hidden->element_type), element_type_name(output->element_type)));
  // An optional recurrent-state output must exist and carry the activation dtype as well.
  if (settings.mtp_state_output) {
    const IoTensorInfo* state = exact_output(session, *settings.mtp_state_output);
    if (!state)
      return invalid_argument(fmt::format("MTP recurrent state output '{}' was not found", *settings.mtp_state_output));
    if (state->element_type != act)
      return invalid_argument(fmt::format("MTP recurrent state output '{}' dtype {} does not match activation dtype {}",
                                          *settings.mtp_state_output, element_type_name(state->element_type),
                                          element_type_name(act)));
  }
  auto pairs = pair_head_kv(session, "MTP");
  if (!pairs) return fail(pairs.error());
  const IoTensorInfo* mask = find_head_io(session.inputs(), "attention_mask");
  const IoTensorInfo* positions = find_head_io(session.inputs(), "position_ids");
  // The rank of hidden_states must fit the layout: 4 for [batch, seq, hc_mult, hidden] and 3 for
  // [batch, seq, hidden].
  const size_t rank = hidden->dims.size();
  if (settings.target_hidden_layout == MtpHiddenLayout::Bshc && rank != 4)
    return invalid_argument(fmt::format("MTP hidden_states input must be rank 4 for BSHC, got rank {}", rank));
  if (settings.target_hidden_layout == MtpHiddenLayout::Bsh && rank != 3)
    return invalid_argument(fmt::format("legacy MTP hidden_states input must be rank 3, got rank {}", rank));
  auto binding = IoBinding::create(session);
  if (!binding) return fail(binding.error());
  MtpHead head(session, std::move(shared), std::move(*binding));
  // kv_ is derived from the pairs before they are moved into the head.
  head.kv_ = head_kv_dims(*pairs);
  head.pairs_ = std::move(*pairs);
  head.embeds_input_ = embeds->name;
  head.hidden_input_ = hidden->name;
  if (mask) head.mask_input_ = mask->name;
  if (positions) head.positions_input_ = positions->name;
  // The last dimension was checked to be non-negative above, so the cast keeps its value.
  head.hidden_size_ = static_cast<uint64_t>(embeds->dims.back());
  head.activation_ = act;
  head.settings_ = std::move(settings);
  return head;
}

OrtResult<std::pair<std::vector<float>, std::vector<float>>> MtpHead::step(std::span<const float> inputs_embeds,
                                                                           std::span<const float> hidden_states,
                                                                           int64_t start_position) {
  // e is the total number of embedding values and s = e / d is the number of positions; with d = 4
  // and e = 12, s = 3, and with hc_mult 2 hidden_states must hold 24 values.
  const uint64_t e = inputs_embeds.size();
  const uint64_t d = hidden_size_;
  if (e == 0 || d == 0 || e % d != 0)
    return invalid_argument(fmt::format("inputs_embeds length {} must be a non-zero multiple of hidden {}", e, d));
  const uint64_t hc = settings_.hc_mult;
  // Guards the product e * hc before it is used in the length check.
  if (e > std::numeric_limits<uint64_t>::max() / hc) return invalid_argument("MTP hidden state length overflow");
  if (hidden_states.size() != e * hc)
    return invalid_argument(fmt::format("hidden_states length {} must equal inputs_embeds length {} * hc_mult {}",
                                        hidden_states.size(), e, hc));
  const uint64_t s = e / d;
  const auto b = static_cast<int64_t>(settings_.batch_size);
  const int64_t embeds_shape[] = {b, static_cast<int64_t>(s), static_cast<int64_t>(d)};
  // from_f32_as converts the caller's f32 data into the activation dtype of the graph.
  auto embeds = OrtTensor::from_f32_as(inputs_embeds, embeds_shape, activation_);
  if (!embeds) return fail(embeds.error());
  const bool bshc = settings_.target_hidden_layout == MtpHiddenLayout::Bshc;
  const int64_t bshc_shape[] = {b, static_cast<int64_t>(s), static_cast<int64_t>(hc), static_cast<int64_t>(d)};
  auto hidden = bshc ? OrtTensor::from_f32_as(hidden_states, bshc_shape, activation_)
                     : OrtTensor::from_f32_as(hidden_states, embeds_shape, activation_);
  if (!hidden) return fail(hidden.error());
  // With stateless_kv the cache is ignored and past is 0; otherwise total is past + s, so 10
  // cached positions plus 3 new ones give a mask over 13.
  const uint64_t past = settings_.stateless_kv ? 0 : cache_.past_len();
  const uint64_t total = past + s;

  // keep holds the tensors created while binding, so they stay alive until the run ends.
  std::vector<OrtTensor> keep;
  keep.reserve(pairs_.size() + 2);
  // Drops the bindings of the previous step before the new ones are made.
  if (auto r = binding_.clear(); !r) return fail(r.error());
  if (auto r = binding_.bind_input(embeds_input_, *embeds); !r) return fail(r.error());
  if (auto r = binding_.bind_input(hidden_input_, *hidden); !r) return fail(r.error());
  if (auto r = bind_mask_and_positions(binding_, mask_input_, positions_input_, settings_.batch_size, total, s,
                                       start_position, keep);
      !r)
    return fail(r.error());
  if (auto r = cache_.bind_past(binding_, pairs_, settings_.stateless_kv, "MTP", keep); !r) return fail(r.error());
  auto outputs = run_head(*session_, binding_);
  if (!outputs) return fail(outputs.error());

  std::optional<std::vector<float>> hidden_out, state_out;
  std::map<std::string, std::shared_ptr<OrtTensor>, std::less<>> presents;
  const std::vector<std::string>& names = session_->output_names();
  // Outputs are matched to names by index, and the loop stops at whichever list is shorter.
  for (size_t i = 0; i < outputs->size() && i < names.size(); ++i) {
    const std::string& name = names[i];
    OrtTensor& t = (*outputs)[i];
    // Only the hidden and state outputs are widened to f32; every other output is a candidate
    // present KV tensor.
    if (name == settings_.mtp_hidden_output || (settings_.mtp_state_output && name == *settings_.mtp_state_output)) {
      auto values = t.widen_to_f32();
      if (!values) return fail(values.error());
      if (name == settings_.mtp_hidden_output)
        hidden_out = std::move(*values);
      else
        state_out = std::move(*values);
      continue;
    }
    for (const HeadKvPair& pair : pairs_) {
      if (pair.present_output != name) continue;
      // A present is stored under its pair's past input name, so the next step binds it as that
      // past; outputs that match no pair are dropped.
      presents.emplace(pair.past_input, std::make_shared<OrtTensor>(std::move(t)));
      break;
    }
  }
  // The cache is updated before the output checks below, so a step that then returns an error has
  // still moved past_len to total.
  if (!settings_.stateless_kv) cache_.replace(std::move(presents), total);
  if (!hidden_out) return invalid_argument(fmt::format("MTP head did not produce '{}'", settings_.mtp_hidden_output));
  // With hc_mult 1 the state falls back to a copy of the hidden output; with any other hc_mult the
  // graph must produce the state itself.
  if (!state_out) {
    if (hc != 1)
      return invalid_argument(fmt::format("MTP head did not produce recurrent state '{}' for hc_mult {}",
                                          settings_.mtp_state_output.value_or("mtp_state"), hc));
    state_out = *hidden_out;
  }
  // The hidden output must hold e values and the state must hold e * hc_mult values, the same
  // length as the hidden_states input.
  if (hidden_out->size() != e)
    return invalid_argument(fmt::format("MTP hidden output length {} != expected {}", hidden_out->size(), e));
  if (state_out->size() != hidden_states.size())
    return invalid_argument(
        fmt::format("MTP state output length {} != expected {}", state_out->size(), hidden_states.size()));
  return std::pair{std::move(*hidden_out), std::move(*state_out)};
}

OrtResult<void> MtpHead::rewind(uint64_t new_len) {
  // Shrinks the cache to new_len positions through the same pairs and stateless flag that `step`
  // uses.
  return cache_.rewind(pairs_, new_len, settings_.stateless_kv, "MTP");
}

}  // namespace sabrel::ort
