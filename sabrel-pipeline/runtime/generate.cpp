// Pipeline generation: dispatch by plan kind, and the autoregressive road up
// to the engine's pipeline loop.
#include <fmt/format.h>

#include <limits>
#include <new>
#include <stdexcept>

#include "sabrel-engine/generation/loop.h"
#include "sabrel-engine/generation/state.h"
#include "sabrel-engine/logits/chain.h"
#include "sabrel-pipeline/runtime/decoder_step.h"
#include "sabrel-pipeline/runtime/pipeline.h"
#include "sabrel-pipeline/runtime/routing.h"

namespace sabrel::pipeline {

namespace {

// The largest value a token id can hold, widened to 64 bits so that the signed placeholder id from
// the metadata can be range-checked before it is narrowed.
constexpr uint64_t kMaxTokenId = std::numeric_limits<engine::TokenId>::max();

// Builds the refusal for a component whose presence gate names a key the request does not present;
// `role` and `name` only shape the message.
base::Error gated_decoder_error(std::string_view role, std::string_view name, std::string_view key) {
  return base::Error(
      fmt::format("{} '{}' is gated by absent presence key '{}' and cannot execute", role, name, key));
}

}  // namespace

// Checks the vision settings and then requires exactly one placeholder in the prompt. That
// placeholder becomes tokens_per_tile × num_image_tiles copies of itself, and every other token
// keeps its place. Example: prompt [5, P, 7] with 4 tokens per tile and 2 tiles gives an expansion
// of 8, `rest` of 2 and length 10: [5, P×8, 7].
base::Result<std::vector<engine::TokenId>> expand_image_tokens(const metadata::PipelineSpec& spec,
                                                               std::vector<engine::TokenId> prompt,
                                                               uint64_t num_image_tiles) {
  // Refusing zero tiles here, together with the tokens_per_tile check below, keeps the expansion
  // at one token or more.
  if (num_image_tiles == 0) return base::fail("image tile count must be greater than zero");
  if (!spec.vision) {
    return base::fail(
        "image tile count supplied but pipeline metadata declares no vision section; add pipeline.vision with "
        "image_placeholder_token_id and tokens_per_tile");
  }
  const metadata::PipelineVisionConfig& vision = *spec.vision;
  // Both settings are optional in the metadata, and the expansion needs both of them.
  if (!vision.image_placeholder_token_id || !vision.tokens_per_tile) {
    return base::fail(
        "image tile count supplied but pipeline metadata vision contract is incomplete: both "
        "image_placeholder_token_id and tokens_per_tile must be set");
  }
  const uint64_t per_tile = *vision.tokens_per_tile;
  if (per_tile == 0) return base::fail("pipeline metadata tokens_per_tile is 0; must be at least 1");
  const int64_t raw_id = *vision.image_placeholder_token_id;
  // Negative ids and ids above the token id range are refused before the cast below could wrap
  // them.
  if (raw_id < 0 || static_cast<uint64_t>(raw_id) > kMaxTokenId) {
    return std::unexpected(base::Error("out of range integral type conversion attempted")
                               .context(fmt::format("image_placeholder_token_id {} is out of range for token ID (u32)",
                                                    raw_id)));
  }
  const auto placeholder = static_cast<engine::TokenId>(raw_id);
  // The whole prompt is counted, so a second placeholder anywhere is refused and not silently left
  // unexpanded.
  const auto found = static_cast<size_t>(std::count(prompt.begin(), prompt.end(), placeholder));
  if (found == 0) {
    return base::fail(fmt::format(
        "num_image_tiles supplied but prompt contains no image placeholder token (id={}); the prompt must contain "
        "exactly one placeholder",
        placeholder));
  }
  if (found > 1) {
    return base::fail(fmt::format(
        "multi-image count-based expansion is not supported: found {} image placeholders (id={}) but only an "
        "aggregate tile count is available; supply a single image or thread per-image tile counts",
        found, placeholder));
  }
  // per_tile is at least 1 here, so the division is defined. The product overflows exactly when
  // num_image_tiles exceeds max / per_tile.
  if (num_image_tiles > std::numeric_limits<uint64_t>::max() / per_tile) {
    return base::fail("image token expansion overflow: tokens_per_tile * num_image_tiles is too large");
  }
  const uint64_t expansion = per_tile * num_image_tiles;
  // The tokens that are not the placeholder. Exactly one placeholder was found, so the prompt is
  // not empty and this subtraction cannot wrap.
  const uint64_t rest = prompt.size() - 1;
  // The same overflow test for the final length, rest + expansion.
  if (expansion > std::numeric_limits<uint64_t>::max() - rest) {
    return base::fail("expanded prompt token sequence length overflows");
  }
  const uint64_t length = rest + expansion;
  std::vector<engine::TokenId> expanded;
  // A length beyond max_size (including one that does not fit size_t) is thrown as length_error.
  // That error and any allocation failure from reserve both end up in the error returned here.
  try {
    if (length > expanded.max_size()) throw std::length_error("capacity overflow");
    expanded.reserve(length);
  } catch (const std::exception& e) {
    return std::unexpected(base::Error(e.what()).context("failed to allocate expanded prompt token sequence"));
  }
  // Capacity for the full length is already reserved, so these appends never reallocate.
  for (engine::TokenId token : prompt) {
    if (token == placeholder) {
      expanded.insert(expanded.end(), expansion, placeholder);
    } else {
      expanded.push_back(token);
    }
  }
  if (expanded.empty()) {
    return base::fail(
        "image placeholder expansion produced an empty token sequence; check that num_image_tiles > 0 and the "
        "prompt contains non-placeholder tokens");
  }
  return expanded;
}

// Nested plans go to `synthesize`, and every other kind goes to `generate_autoregressive`, which
// refuses anything that is not autoregressive. Only the output is returned; the run's routed
// tensors are dropped here.
base::Result<engine::GenerationOutput> Pipeline::generate(PipelineRequest request,
                                                          const engine::TokenCallback& callback) {
  base::Result<PipelineRun> run = plan_.as<NestedAutoregressivePlan>() ? synthesize(std::move(request))
                                                                        : generate_autoregressive(std::move(request),
                                                                                                  callback);
  if (!run) return std::unexpected(std::move(run.error()));
  return std::move(run->first);
}

base::Result<PipelineRun> Pipeline::generate_autoregressive(PipelineRequest request,
                                                            const engine::TokenCallback& callback) {
  const AutoregressivePlan* ar = plan_.as<AutoregressivePlan>();
  if (!ar) {
    return std::unexpected(base::Error("pipeline strategy is not autoregressive")
                               .context("generate() requires an autoregressive pipeline; use run_pipeline() for "
                                        "single-pass or iterative (diffusion) pipelines"));
  }
  const PresenceKeys presence = request.presence_keys;
  // A gated-out decoder is refused before any tokenizer, prompt or tensor work is done.
  if (const auto gate = plan_.presence_gate(ar->decoder); gate && !presence.contains(*gate)) {
    return std::unexpected(gated_decoder_error("autoregressive decoder", ar->decoder, *gate));
  }

  // A copy, so the end-of-sequence default can be filled in without touching the request.
  engine::GenerateOptions options = request.request.options;
  if (auto valid = options.validate(); !valid) return std::unexpected(std::move(valid.error()));
  // With no end-of-sequence id given, the primary tokenizer's first one is used. If the tokenizer
  // declares none, the options keep none.
  if (!options.eos_token_id) {
    auto tokenizer = primary_tokenizer();
    if (!tokenizer) return std::unexpected(std::move(tokenizer.error()));
    const std::vector<uint32_t> eos = (*tokenizer)->eos_token_ids();
    if (!eos.empty()) options.eos_token_id = eos.front();
  }
  // Fetched again because the fetch above only happens when the end-of-sequence id is missing.
  auto tokenizer = primary_tokenizer();
  if (!tokenizer) return std::unexpected(std::move(tokenizer.error()));
  auto prompt = engine::prompt_token_ids(request.request.prompt, **tokenizer);
  if (!prompt) return std::unexpected(std::move(prompt.error()));
  if (request.num_image_tiles) {
    prompt = expand_image_tokens(spec(), std::move(*prompt), *request.num_image_tiles);
    if (!prompt) return std::unexpected(std::move(prompt.error()));
  }

  // Order matters here. The routed map starts from the request's tensors and fallbacks. The
  // prologue's token inputs are then seeded from the (possibly expanded) prompt, and only then do
  // the prologue components run and add their outputs.
  auto routed = resolve_request_inputs(std::move(request.named_inputs), presence);
  if (!routed) return std::unexpected(std::move(routed.error()));
  if (auto r = seed_token_inputs(*this, ar->prologue, *prompt, *routed); !r) return std::unexpected(std::move(r.error()));
  if (auto r = run_components(*this, ar->prologue, *routed, presence); !r) return std::unexpected(std::move(r.error()));

  // Bound after the prologue has run, because the decoder's bindings are chosen from the routed
  // map as it stands now.
  auto decoder_inputs = bind_decoder_inputs(*this, ar->decoder, presence, *routed);
  if (!decoder_inputs) return std::unexpected(std::move(decoder_inputs.error()));
  auto step_components = bind_step_components(*this, ar->step_components, presence);
  if (!step_components) return std::unexpected(std::move(step_components.error()));

  auto text = primary_text();
  if (!text) return std::unexpected(std::move(text.error()));
  auto processors = engine::build_logits_processors(options, text->get());
  if (!processors) return std::unexpected(std::move(processors.error()));

  // Each generation starts from a fresh decoder state built with the budget fixed at load,
  // replacing the previous one. It must be assigned before the context below takes a reference to
  // it.
  const ort::OnnxSession* decoder = components_.session(ar->decoder);
  if (!decoder) return base::fail(fmt::format("pipeline decoder '{}' was not loaded", ar->decoder));
  const auto& io = spec().models.at(ar->decoder).io;
  auto fresh = engine::DecodeState::create(*decoder, io ? &*io : nullptr,
                                           spec().positions ? &*spec().positions : nullptr, fixed_state_budget_);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  decode_state_ = std::move(*fresh);

  auto rng = engine::request_generator(options.seed);
  if (!rng) return std::unexpected(std::move(rng.error()));
  engine::GenerationState state(*rng, 0, options.logprobs.has_value());
  // Read before the prompt is moved into the context's token list.
  const size_t prompt_len = prompt->size();
  PipelineStepContext context{.step_components = std::move(*step_components),
                              .decoder_inputs = std::move(*decoder_inputs),
                              .tokens = std::move(*prompt),
                              .decoder_session = *decoder,
                              .decoder_state = *decode_state_,
                              .routed_tensors = *routed,
                              .prompt_len = prompt_len,
                              .generated = 0};
  // The stepper holds the context by reference. The context in turn refers to the routed map, the
  // decoder session and `decode_state_`, and all of them outlive the loop call.
  ContextStepper stepper(context);
  auto output = engine::run_pipeline_generation_loop(stepper, state, options, *processors, **text, std::nullopt,
                                                     callback);
  if (!output) return std::unexpected(std::move(output.error()));
  // The routed map is handed back with the output, so callers of this method can read what the
  // components produced.
  return PipelineRun{std::move(*output), std::move(*routed)};
}

}  // namespace sabrel::pipeline
