/*
 * Recognises an EAGLE-3 draft head by its named ports and runs it one step at a time. Io::inspect
 * finds the five required ports, checks that they are Float32 with consistent static widths, pairs
 * the KV ports and derives the head's dimensions; probe_eagle3_head_io and Eagle3Head::create both
 * go through it, so they accept the same sessions. step validates the host buffers and wraps them
 * as tensors. It then rebinds every input on the one reusable binding and runs the session into
 * CPU outputs. It keeps the last row of the logits and of the next hidden state, and hands the
 * present KV outputs to the cache for the next step.
 */
#include "sabrel-ort/heads/eagle3.h"

#include <fmt/format.h>

namespace sabrel::ort {

namespace {

constexpr std::string_view kNotEagle3 =
    "model is not an EAGLE-3 head (needs inputs_embeds, fused_hidden, recycled_hidden, draft_logits, and next_hidden)";

// A rank-0 port yields -1, and any value below 1 is rejected by the width checks below as not
// static.
int64_t last_dim(const IoTensorInfo& port) { return port.dims.empty() ? -1 : port.dims.back(); }

}  // namespace

// The port pointers point into the session's input and output lists, so an Io is only meaningful
// while that session lives; create copies the names out of them.
struct Eagle3Head::Io {
  Eagle3HeadInfo info;
  std::vector<HeadKvPair> pairs;
  const IoTensorInfo* embeds = nullptr;
  const IoTensorInfo* fused = nullptr;
  const IoTensorInfo* recycled = nullptr;
  const IoTensorInfo* logits = nullptr;
  const IoTensorInfo* next = nullptr;
  const IoTensorInfo* mask = nullptr;
  const IoTensorInfo* positions = nullptr;

  // None when the session is not an EAGLE-3 head.
  static OrtResult<std::optional<Io>> inspect(const OnnxSession& session) {
    Io io;
    io.embeds = find_head_io(session.inputs(), "inputs_embeds");
    io.fused = find_head_io(session.inputs(), "fused_hidden");
    io.recycled = find_head_io(session.inputs(), "recycled_hidden");
    io.logits = find_head_io(session.outputs(), "draft_logits");
    io.next = find_head_io(session.outputs(), "next_hidden");
    // If any of the five required ports is missing, the session is not this kind of head: the
    // result is an empty optional, not an error.
    if (!io.embeds || !io.fused || !io.recycled || !io.logits || !io.next) return std::optional<Io>();
    for (const IoTensorInfo* port : {io.embeds, io.fused, io.recycled, io.logits, io.next})
      if (port->element_type != ElementType::Float32)
        return invalid_argument(fmt::format("EAGLE-3 tensor '{}' must be Float32, got {}", port->name,
                                            element_type_name(port->element_type)));
    const int64_t width = last_dim(*io.embeds);
    if (width < 1) return invalid_argument("inputs_embeds must have a static hidden dimension");
    // Only the embeds, recycled and next ports share the hidden width; fused_hidden has its own
    // width, which must only be static.
    if (last_dim(*io.recycled) != width || last_dim(*io.next) != width)
      return invalid_argument("EAGLE-3 inputs_embeds, recycled_hidden, and next_hidden widths must match");
    if (last_dim(*io.fused) < 1) return invalid_argument("fused_hidden must have a static last dimension");
    if (last_dim(*io.logits) < 1) return invalid_argument("draft_logits must have a static vocabulary dimension");
    // KV pairing failures, such as an unsupported element type or a rank below 3, surface as
    // errors, because the session already matched the port contract.
    auto pairs = pair_head_kv(session, "EAGLE-3");
    if (!pairs) return fail(pairs.error());
    const HeadKvDims kv = head_kv_dims(*pairs);
    io.info = Eagle3HeadInfo{static_cast<uint64_t>(width), static_cast<uint64_t>(last_dim(*io.fused)),
                             static_cast<uint64_t>(last_dim(*io.logits)), kv.kv_heads, kv.head_dim, kv.num_layers,
                             kv.kv_element_type};
    io.pairs = std::move(*pairs);
    // The attention mask and position ids are optional; a missing one leaves its pointer null, and
    // step then skips binding it.
    io.mask = find_head_io(session.inputs(), "attention_mask");
    io.positions = find_head_io(session.inputs(), "position_ids");
    return std::optional<Io>(std::move(io));
  }
};

OrtResult<std::optional<Eagle3HeadInfo>> probe_eagle3_head_io(const OnnxSession& session) {
  auto io = Eagle3Head::Io::inspect(session);
  if (!io) return fail(io.error());
  // A session that is not a head passes through as an empty optional, while a contract error is
  // propagated.
  if (!*io) return std::optional<Eagle3HeadInfo>();
  return std::optional<Eagle3HeadInfo>((*io)->info);
}

OrtResult<Eagle3Head> Eagle3Head::create(const OnnxSession& session, uint64_t batch_size, bool stateless_kv) {
  auto io = Io::inspect(session);
  if (!io) return fail(io.error());
  // Unlike the probe, create treats a session that is not an EAGLE-3 head as an error.
  if (!*io) return invalid_argument(std::string(kNotEagle3));
  auto binding = IoBinding::create(session);
  if (!binding) return fail(binding.error());
  Eagle3Head head(session, std::move(*binding));
  head.info_ = (*io)->info;
  head.pairs_ = std::move((*io)->pairs);
  head.embeds_input_ = (*io)->embeds->name;
  head.fused_input_ = (*io)->fused->name;
  head.recycled_input_ = (*io)->recycled->name;
  head.logits_output_ = (*io)->logits->name;
  head.next_output_ = (*io)->next->name;
  if ((*io)->mask) head.mask_input_ = (*io)->mask->name;
  if ((*io)->positions) head.positions_input_ = (*io)->positions->name;
  head.batch_size_ = batch_size;
  head.stateless_kv_ = stateless_kv;
  return head;
}

OrtResult<std::pair<std::vector<float>, std::vector<float>>> Eagle3Head::step(std::span<const float> inputs_embeds,
                                                                              std::span<const float> fused_hidden,
                                                                              std::span<const float> recycled_hidden,
                                                                              int64_t start_position) {
  const uint64_t e = inputs_embeds.size();
  const uint64_t d = info_.hidden_size;
  const uint64_t w = info_.fused_hidden_size;
  // The sequence length comes from the embeds length: hidden 4096 and 8192 values give s = 2, so
  // fused_hidden must then hold 2 * fused width values.
  if (e == 0 || d == 0 || e % d != 0)
    return invalid_argument(fmt::format("inputs_embeds length {} must be a non-zero multiple of hidden {}", e, d));
  const uint64_t s = e / d;
  if (recycled_hidden.size() != e) return invalid_argument("recycled_hidden length must match inputs_embeds length");
  if (fused_hidden.size() != w * s)
    return invalid_argument(
        fmt::format("fused_hidden length {} != sequence {} * fused hidden {}", fused_hidden.size(), s, w));
  // recycled_hidden reuses the embeds shape because both have the hidden width.
  const auto b = static_cast<int64_t>(batch_size_);
  const int64_t embeds_shape[] = {b, static_cast<int64_t>(s), static_cast<int64_t>(d)};
  const int64_t fused_shape[] = {b, static_cast<int64_t>(s), static_cast<int64_t>(w)};
  auto embeds = OrtTensor::from_f32_slice(inputs_embeds, embeds_shape);
  if (!embeds) return fail(embeds.error());
  auto fused = OrtTensor::from_f32_slice(fused_hidden, fused_shape);
  if (!fused) return fail(fused.error());
  auto recycled = OrtTensor::from_f32_slice(recycled_hidden, embeds_shape);
  if (!recycled) return fail(recycled.error());
  // With stateless KV the cache is ignored and the mask covers only the new positions; otherwise
  // it covers past and new positions together, so past 10 and s = 2 give a mask of length 12.
  const uint64_t past = stateless_kv_ ? 0 : cache_.past_len();
  const uint64_t total = past + s;
  // Room for one empty past tensor per pair plus the mask and the position ids means the pushes
  // below never reallocate while earlier elements are bound.
  std::vector<OrtTensor> keep;
  keep.reserve(pairs_.size() + 2);
  // The binding is reused across steps, so clearing it drops the previous step's bindings before
  // rebinding.
  if (auto r = binding_.clear(); !r) return fail(r.error());
  if (auto r = binding_.bind_input(embeds_input_, *embeds); !r) return fail(r.error());
  if (auto r = binding_.bind_input(fused_input_, *fused); !r) return fail(r.error());
  if (auto r = binding_.bind_input(recycled_input_, *recycled); !r) return fail(r.error());
  if (auto r = bind_mask_and_positions(binding_, mask_input_, positions_input_, batch_size_, total, s, start_position,
                                       keep);
      !r)
    return fail(r.error());
  if (auto r = cache_.bind_past(binding_, pairs_, stateless_kv_, "EAGLE-3", keep); !r) return fail(r.error());
  auto outputs = run_head(*session_, binding_);
  if (!outputs) return fail(outputs.error());

  std::optional<std::vector<float>> logits, next;
  std::map<std::string, std::shared_ptr<OrtTensor>, std::less<>> presents;
  const std::vector<std::string>& names = session_->output_names();
  // run_head bound the outputs in the session's output order, so names[i] labels outputs[i].
  for (size_t i = 0; i < outputs->size() && i < names.size(); ++i) {
    OrtTensor& t = (*outputs)[i];
    if (names[i] == logits_output_) {
      // Only the last position is kept: s = 3 yields 3 * vocab values, and the final vocab values
      // are returned.
      auto row = head_last_row(t, info_.vocab_size, "EAGLE-3");
      if (!row) return fail(row.error());
      logits = std::move(*row);
    } else if (names[i] == next_output_) {
      auto row = head_last_row(t, d, "EAGLE-3");
      if (!row) return fail(row.error());
      next = std::move(*row);
    } else {
      for (const HeadKvPair& pair : pairs_) {
        if (pair.present_output != names[i]) continue;
        // Presents are keyed by their past input name so that the next step's bind_past finds them
        // by pair.past_input; the tensor is moved out of the outputs.
        presents.emplace(pair.past_input, std::make_shared<OrtTensor>(std::move(t)));
        break;
      }
    }
  }
  // The cache is replaced before the checks for missing outputs, so past_len advances to total
  // even when those checks then fail.
  if (!stateless_kv_) cache_.replace(std::move(presents), total);
  if (!logits) return invalid_argument("EAGLE-3 head did not produce draft_logits");
  if (!next) return invalid_argument("EAGLE-3 head did not produce next_hidden");
  return std::pair{std::move(*logits), std::move(*next)};
}

}  // namespace sabrel::ort
