/*
 * Builds and maintains one sequence's decoder state. `choose_decode_plan` inspects the session
 * once to pick static-cache, past/present or stateless KV handling. `with_plan` turns that plan
 * into a state: the static-cache path builds its decoder directly, while the other paths go
 * through `create`, which resolves IO roles, checks the fixed loop-state bytes against a budget
 * and pairs the KV ports, and then may attach a decode-session runner. The remaining methods send
 * feeds, rewinds and KV export or import to whichever runner `runner` holds, and fall back to the
 * host tensors in `kv_cache` when it holds none.
 */
#include "sabrel-engine/decode/state.h"

#include <fmt/format.h>

#include <limits>

#include "lib/base/display.h"
#include "lib/base/log.h"
#include "sabrel-engine/decode/general_step.h"
#include "sabrel-engine/decode/names.h"
#include "sabrel-engine/decode/tensors.h"
#include "sabrel-ort/decode/session.h"
#include "sabrel-ort/decode/static.h"

namespace sabrel::engine {
namespace {

constexpr const char* kLogTarget = "sabrel_engine::decode";

// The bytes of the fixed loop state the bindings declare, checked against the budget.
base::Result<void> check_state_budget(DecoderPorts ports, const DecoderIoBindings& io, uint64_t budget) {
  // Sums the bytes of every state input. For example, dims [1, 4, 128] with a 4-byte element type
  // give 512 elements and 2048 bytes.
  uint64_t total = 0;
  for (const auto& [input, output] : io.state_pairs) {
    const ort::IoTensorInfo* info = ports.input(input);
    // Every state pair's input name must still resolve in `ports`; a missing one fails instead of
    // being skipped.
    if (!info) return base::fail(fmt::format("declared fixed-state input '{}' disappeared", input));
    uint64_t elements = 1;
    for (int64_t d : info->dims) {
      // A negative extent is symbolic and cannot be sized ahead of time, so the bytes could not be
      // counted.
      if (d < 0) return base::fail(fmt::format("state input '{}' has non-concrete dimension {}", input, d));
      const auto u = static_cast<uint64_t>(d);
      // The overflow test runs before the multiply. A zero extent skips the test and drives the
      // element count to 0.
      if (u != 0 && elements > std::numeric_limits<uint64_t>::max() / u) {
        return base::fail("state tensor element count overflow");
      }
      elements *= u;
    }
    const uint64_t size = ort::element_size(info->element_type);
    // An element size of 0 skips the test and makes this tensor count as 0 bytes.
    if (size != 0 && elements > std::numeric_limits<uint64_t>::max() / size) {
      return base::fail("state tensor byte size overflow");
    }
    const uint64_t bytes = elements * size;
    if (total > std::numeric_limits<uint64_t>::max() - bytes) {
      return base::fail("total fixed-state allocation size overflow");
    }
    total += bytes;
  }
  // With `DecodeState::kNoBudget` this check can only fail if the total has not already
  // overflowed, which the test above rules out.
  if (total > budget) {
    return base::fail(fmt::format(
        "decoder fixed-state initialization requires {} bytes, but the configured host RAM admission budget is {} "
        "bytes; reduce declared state dimensions or raise serving.memory.limits.host_ram_limit",
        total, budget));
  }
  return {};
}

// Past inputs and the present-to-past map, declared or found by name.
base::Result<void> name_kv_ports(DecoderPorts ports, DecodeState& state) {
  // Declared pairs are taken as given. `past_inputs` is appended to, and a present name that is
  // repeated keeps the last past name it was paired with.
  if (state.io.explicit_io) {
    for (const auto& [past, present] : state.io.kv_pairs) {
      state.past_inputs.push_back(past);
      state.kv_names.insert_or_assign(present, past);
    }
    state.has_kv = !state.io.kv_pairs.empty();
    return {};
  }
  // Without declared IO, the ports are sorted by the past and present name predicates.
  std::vector<std::string> past, present;
  for (const auto& in : ports.inputs) {
    if (is_past_kv_name(in.name)) past.push_back(in.name);
  }
  for (const auto& out : ports.outputs) {
    if (is_present_kv_name(out.name)) present.push_back(out.name);
  }
  // A graph with no KV-looking ports is not an error; `has_kv` simply stays false.
  if (past.empty() && present.empty()) return {};
  // Having ports on only one side counts as incomplete. Extra past inputs without a present
  // partner do not fail the check, because only each present output must find a partner.
  bool complete = !past.empty() && !present.empty();
  std::map<std::string, std::string, std::less<>> names;
  for (const std::string& p : present) {
    std::optional<std::string> partner = find_matching_io_name(p, past);
    if (!partner) {
      complete = false;
      break;
    }
    names.insert_or_assign(p, std::move(*partner));
  }
  if (!complete) {
    return base::fail(fmt::format("model exposes incomplete KV I/O; past inputs: {}, present outputs: {}",
                                  base::quoted_list(past), base::quoted_list(present)));
  }
  // The state fields are written only once every present output has found a past partner.
  state.past_inputs = std::move(past);
  state.kv_names = std::move(names);
  state.has_kv = true;
  return {};
}

bool has_port(std::span<const ort::IoTensorInfo> ports, bool (*test)(std::string_view)) {
  for (const auto& p : ports) {
    if (test(p.name)) return true;
  }
  return false;
}

}  // namespace

// The special members are defaulted here, where `DecodeSession` and `StaticCacheDecoder` are
// complete types. The `unique_ptr`s inside `runner` need complete types to be destroyed, and the
// header only forward-declares them.
DecodeState::DecodeState() = default;
DecodeState::DecodeState(DecodeState&&) noexcept = default;
DecodeState& DecodeState::operator=(DecodeState&&) noexcept = default;
DecodeState::~DecodeState() = default;

base::Result<DecoderKvPlan> choose_decode_plan(const ort::OnnxSession& session, const DecodePlanFacts& facts) {
  // The probe fails with an error or yields an optional layout. A present layout selects the
  // static-cache plan with that layout's `max_len`.
  auto probe = ort::probe_static_cache_layout(session);
  if (!probe) return std::unexpected(base::Error(probe.error()));
  if (*probe) {
    if (facts.sliding_window) {
      return base::fail(
          "sliding-window attention is not supported by the static-cache decode path; Pellan must emit a "
          "rotating/circular static cache contract");
    }
    return StaticCachePlan{(*probe)->max_len};
  }
  // Only name predicates are checked here, not declared IO. A graph with neither past inputs nor
  // present outputs gets no KV handling at all.
  if (!has_port(session.inputs(), is_past_kv_name) && !has_port(session.outputs(), is_present_kv_name)) {
    return StatelessPlan{};
  }
  PastPresentPlan plan;
  // A sliding window takes priority over a shared buffer. The plan then leaves `max_len` unset and
  // `shared_buffer` false.
  if (facts.sliding_window) {
    if (facts.shared_kv_capacity) {
      base::log::debug(kLogTarget,
                       "model declares both sliding_window and a share-buffer KV dtype; using the bounded paged "
                       "sliding-window path and skipping the append-only shared KV buffer");
    }
    plan.sliding_window = facts.sliding_window;
    // A sink count of 0 leaves `sink_tokens` as nullopt.
    if (facts.sink_tokens > 0) plan.sink_tokens = facts.sink_tokens;
    return plan;
  }
  // `shared_kv_capacity` wins when it is set. For example, with a capacity of 4096 and a fixed
  // binding, the plan gets `max_len` 4096 and a shared buffer. Without a fixed binding it falls
  // back to a plain plan, and `facts.max_len` is then not consulted.
  const bool fixed = session.fixed_capacity_present_binding();
  if (facts.shared_kv_capacity) {
    if (fixed) {
      plan.max_len = facts.shared_kv_capacity;
      plan.shared_buffer = true;
    }
  } else if (fixed && session.past_present_share_buffer() && facts.max_len) {
    plan.max_len = facts.max_len;
    plan.shared_buffer = true;
  }
  return plan;
}

base::Result<std::vector<std::string>> unfed_decoder_inputs(const DecoderKvPlan& plan,
                                                            const ort::OnnxSession& session,
                                                            const metadata::ModelIoSpec* io) {
  // A static-cache plan reports nothing here.
  if (std::holds_alternative<StaticCachePlan>(plan)) return std::vector<std::string>();
  // The probe is built with no position program and no byte budget, so only IO resolution or KV
  // pairing can make it fail.
  auto probe = DecodeState::create(session, io, nullptr, DecodeState::kNoBudget);
  if (!probe) return std::unexpected(std::move(probe.error()));
  // The condition under which `with_plan` gives the state a decode session.
  const auto* pp = std::get_if<PastPresentPlan>(&plan);
  // Because the probe has no position program, these terms match the test `with_plan` makes.
  if (pp && !pp->sliding_window && probe->has_kv && probe->io.state_pairs.empty()) {
    auto unbound = ort::DecodeSession::unbound_inputs(session);
    if (!unbound) return std::unexpected(base::Error(unbound.error()));
    return std::move(*unbound);
  }
  // Every other case is fed by the general step, so its roles decide which inputs go unfed.
  return inputs_without_role(session, *probe);
}

base::Result<DecodeState> DecodeState::create(DecoderPorts ports, const metadata::ModelIoSpec* io,
                                              const metadata::PositionProgram* positions, uint64_t budget) {
  // The order of steps matters. IO roles are resolved first, the budget check needs the resolved
  // `state_pairs`, and KV pairing reads `state.io.explicit_io`.
  DecodeState state;
  auto bindings = resolve_decoder_io(ports, io, positions);
  if (!bindings) return std::unexpected(std::move(bindings.error()));
  state.io = std::move(*bindings);
  if (!state.io.state_pairs.empty()) {
    if (auto r = check_state_budget(ports, state.io, budget); !r) return std::unexpected(std::move(r.error()));
  }
  if (positions) state.positions = *positions;
  if (auto r = name_kv_ports(ports, state); !r) return std::unexpected(std::move(r.error()));
  return state;
}

base::Result<DecodeState> DecodeState::with_plan(const DecoderKvPlan& plan, const ort::OnnxSession& session,
                                                 const metadata::ModelIoSpec* io,
                                                 const metadata::PositionProgram* positions, uint64_t budget) {
  // The static-cache path bypasses `create`, so `past_inputs` and `kv_names` stay empty and
  // `has_kv` is set unconditionally.
  if (std::holds_alternative<StaticCachePlan>(plan)) {
    DecodeState state;
    auto bindings = resolve_decoder_io(session, io, positions);
    if (!bindings) return std::unexpected(std::move(bindings.error()));
    if (positions || !bindings->state_pairs.empty()) {
      return base::fail(
          "static-cache decode does not support declared generic positions or fixed loop-carried state; select the "
          "past/present or legacy decode path");
    }
    auto decoder = ort::StaticCacheDecoder::create(session, 1);
    if (!decoder) return std::unexpected(base::Error(decoder.error()));
    state.io = std::move(*bindings);
    state.runner = std::make_unique<ort::StaticCacheDecoder>(std::move(*decoder));
    state.has_kv = true;
    return state;
  }
  // Stateless plans return the state exactly as `create` made it, with no runner, so every step
  // takes the general path.
  auto state = create(session, io, positions, budget);
  if (!state) return state;
  if (const auto* pp = std::get_if<PastPresentPlan>(&plan)) {
    state->sliding_window = pp->sliding_window;
    // A nullopt sink count becomes 0.
    state->sink_tokens = pp->sink_tokens.value_or(0);
    // A decode-session runner is attached only with no window, with paired KV, with no
    // loop-carried state and with no position program. Any of these features keeps the state on
    // the general step.
    if (!state->sliding_window && state->has_kv && state->io.state_pairs.empty() && !state->positions) {
      ort::DecodeSessionOptions options;
      // `max_len` is set only on shared-buffer plans, so other plans leave `max_length` at its
      // default.
      if (pp->max_len) options.max_length = static_cast<size_t>(*pp->max_len);
      options.batch = 1;
      options.shared_buffer = pp->shared_buffer;
      auto runner = ort::DecodeSession::create(session, options);
      if (!runner) return std::unexpected(base::Error(runner.error()));
      state->runner = std::make_unique<ort::DecodeSession>(std::move(*runner));
    }
  }
  return state;
}

ort::DecodeSession* DecodeState::decode_session() const {
  // This returns null both when no runner is present and when the runner is a static-cache
  // decoder.
  const auto* p = std::get_if<std::unique_ptr<ort::DecodeSession>>(&runner);
  return p ? p->get() : nullptr;
}

ort::StaticCacheDecoder* DecodeState::static_cache() const {
  const auto* p = std::get_if<std::unique_ptr<ort::StaticCacheDecoder>>(&runner);
  return p ? p->get() : nullptr;
}

uint64_t DecodeState::runner_len() const {
  if (const ort::DecodeSession* s = decode_session()) return s->kv_len();
  if (const ort::StaticCacheDecoder* d = static_cache()) return d->position();
  return 0;
}

// Without KV, every step refeeds the whole history from position 0. With KV, `cursor` counts the
// tokens already held; for example, a history of 10 with cursor 7 feeds the last 3 tokens with a
// past length of 7.
base::Result<FeedPlan> DecodeState::tokens_to_feed(std::span<const TokenId> history, uint64_t cursor) const {
  if (!has_kv) {
    if (history.empty()) return base::fail("decode step requires at least one context token");
    return FeedPlan{history, 0};
  }
  if (cursor > history.size()) {
    return base::fail(
        fmt::format("session KV token count {} exceeds logical context length {}", cursor, history.size()));
  }
  if (cursor == history.size()) return base::fail("session decode step has no new token to feed");
  return FeedPlan{history.subspan(cursor), cursor};
}

base::Result<void> DecodeState::rewind(uint64_t position) {
  // The check runs before any runner is touched, so a refused rewind leaves the state unchanged.
  // Loop-carried state can only be reset to zero.
  if (!loop_state.empty() && position > 0) {
    return base::fail(fmt::format(
        "cannot rewind fixed loop-carried decoder state to token {}; reset to zero and replay the prefix instead",
        position));
  }
  if (ort::StaticCacheDecoder* d = static_cache()) {
    if (auto r = d->rewind(position); !r) return std::unexpected(base::Error(r.error()));
  } else if (ort::DecodeSession* s = decode_session()) {
    if (auto r = s->rewind(position); !r) return std::unexpected(base::Error(r.error()));
  } else {
    // Without a runner, the host KV is dropped whole, even for a nonzero position, and `kv_len`
    // returns to 0.
    kv_cache.clear();
    kv_len = 0;
  }
  // The carried positions and loop state are forgotten only on a full reset. For any other
  // position, the check above has already ensured that `loop_state` is empty.
  if (position == 0) {
    loop_state.clear();
    carried_positions.reset();
  }
  return {};
}

base::Result<void> DecodeState::rewind_sliding_window(uint64_t length, uint64_t target) {
  if (!sliding_window) return base::fail("windowed rewind requires sliding-window state");
  // `held` counts the positions present in `kv_cache`, while `length` counts every position seen
  // so far.
  const uint64_t held = kv_len;
  uint64_t kept = 0;
  if (sink_tokens == 0) {
    // Without sinks, the held positions are the most recent ones. For example, length 100 with 32
    // held means 68 were evicted, so target 80 keeps 12 (capped at the window) and target 50
    // fails.
    const uint64_t evicted = length > held ? length - held : 0;
    if (target < evicted) {
      return base::fail(fmt::format(
          "cannot rewind sliding-window KV to absolute position {}; positions before {} were evicted", target,
          evicted));
    }
    kept = std::min(target - evicted, *sliding_window);
  } else {
    // With sinks, the first `sink` positions are kept and the rest are the most recent. For
    // example, length 100, 36 held and 4 sinks give a gap of [4, 68); target 80 keeps 4 + 12 = 16,
    // target 3 keeps 3, and target 50 fails.
    const uint64_t sink = std::min(sink_tokens, held);
    const uint64_t recent = held - sink;
    const uint64_t gap_end = length > recent ? length - recent : 0;
    if (target >= gap_end) {
      kept = sink + (target - gap_end);
    } else if (target > sink) {
      return base::fail(fmt::format(
          "cannot rewind sliding-window KV to absolute position {}; positions in the evicted gap [{}, {}) are "
          "unavailable",
          target, sink, gap_end));
    } else {
      kept = target;
    }
  }
  if (kept < held) {
    for (auto& [name, tensor] : kv_cache) {
      const size_t rank = tensor.shape().size();
      if (rank < 2) return base::fail("KV tensor rank must be at least 2");
      // Each tensor is cut along its second-to-last axis, the sequence axis, from 0. This keeps
      // the sink positions followed by the oldest recent ones, which are exactly the positions
      // before `target`.
      auto sliced = slice_kv_axis(tensor, rank - 2, 0, kept);
      if (!sliced) return std::unexpected(std::move(sliced.error()));
      tensor = std::move(*sliced);
    }
  }
  // `kv_len` is set even when nothing was sliced.
  kv_len = kept;
  return {};
}

base::Result<std::vector<NamedTensor>> DecodeState::export_kv() const {
  const ort::DecodeSession* s = decode_session();
  // Export and import work only with a decode-session runner, not with the static-cache decoder or
  // the host KV.
  if (!s) return base::fail("no ZeroCopyRebind PastPresent runner to export KV from");
  auto exported = s->export_kv();
  if (!exported) return std::unexpected(base::Error(exported.error()));
  return std::move(*exported);
}

base::Result<void> DecodeState::import_kv(size_t length, std::vector<NamedTensor> exported) {
  ort::DecodeSession* s = decode_session();
  if (!s) return base::fail("no ZeroCopyRebind PastPresent runner to import KV into");
  if (auto r = s->import_kv(length, std::move(exported)); !r) return std::unexpected(base::Error(r.error()));
  return {};
}

}  // namespace sabrel::engine
