/*
 * Serves several generation requests at once over one batched decoder with a fixed number of rows.
 * `submit` validates and tokenizes a request, fixes its context limit and queues it in `waiting_`.
 * `step` runs `take_tokens` and then `decode`. `take_tokens` admits waiting requests into free
 * slots and prefills them together, samples one token for each row that holds logits, and refills
 * freed slots. `decode` advances every occupied row that has committed a token but holds no logits
 * yet. A slot index in `rows_` is also the decoder row index, and `pending_logits` marks the
 * switch between sampling and decoding. Everything produced waits in `events_` until
 * `take_finished`.
 */
#include "sabrel-engine/generation/batched.h"

#include <fmt/format.h>

#include <algorithm>

#include "sabrel-engine/generation/loop.h"
#include "sabrel-engine/logits/chain.h"
#include "sabrel-engine/logits/sampling.h"

namespace sabrel::engine {
namespace {

// A new error whose text ends with the lower error's display text.
template <class E>
std::unexpected<base::Error> fail_after(std::string_view prefix, const E& cause) {
  // The prefix is joined to the cause with nothing between them, so callers end their prefix with
  // ": ".
  return base::fail(fmt::format("{}{}", prefix, base::Error(cause).to_string()));
}

}  // namespace

// Only reached through `create`, which has already checked that the decoder is non-null before
// `max_len()` is called on it here. `rows_` starts as `max_batch` empty slots.
ContinuousBatch::ContinuousBatch(std::unique_ptr<ort::BatchedDecoder> decoder,
                                 std::shared_ptr<const ModelTokenizerText> tokenizer,
                                 std::optional<uint64_t> context_limit, size_t max_batch)
    : decoder_(std::move(decoder)),
      tokenizer_(std::move(tokenizer)),
      context_limit_(context_limit),
      rows_(max_batch),
      max_len_(decoder_->max_len()) {
  ids_.reserve(max_batch);
  positions_.reserve(max_batch);
  advance_.reserve(max_batch);
}

ContinuousBatch::ContinuousBatch(ContinuousBatch&&) noexcept = default;
ContinuousBatch& ContinuousBatch::operator=(ContinuousBatch&&) noexcept = default;
ContinuousBatch::~ContinuousBatch() = default;

base::Result<ContinuousBatch> ContinuousBatch::create(std::unique_ptr<ort::BatchedDecoder> decoder,
                                                      std::shared_ptr<const ModelTokenizerText> tokenizer,
                                                      std::optional<uint64_t> context_limit, size_t max_batch) {
  if (max_batch == 0) return base::fail("continuous batch max_batch must be greater than zero");
  if (!decoder) return base::fail("continuous batch requires a batched decoder");
  if (!tokenizer) return base::fail("continuous batch requires a tokenizer");
  // The decoder may have more rows than `max_batch`. The loop below deactivates all of them, but
  // only the first `max_batch` rows ever get a slot.
  if (decoder->batch_size() < max_batch) {
    return base::fail(fmt::format("continuous batch of {} rows needs a decoder of at least that many rows, got {}",
                                  max_batch, decoder->batch_size()));
  }
  // Rows hold no sequence until a request is admitted into them.
  for (size_t row = 0; row < decoder->batch_size(); ++row) {
    if (auto ok = decoder->deactivate_row(row); !ok) {
      return fail_after(fmt::format("Failed to initialize continuous row {}: ", row), ok.error());
    }
  }
  return ContinuousBatch(std::move(decoder), std::move(tokenizer), context_limit, max_batch);
}

size_t ContinuousBatch::running() const {
  return static_cast<size_t>(std::count_if(rows_.begin(), rows_.end(), [](const auto& r) { return r != nullptr; }));
}

// Undrained events count too, so a batch whose requests have all finished is not idle until
// `take_finished` is called.
bool ContinuousBatch::is_idle() const { return waiting_.empty() && events_.empty() && running() == 0; }

std::vector<BatchEvent> ContinuousBatch::take_finished() {
  // Moves out every queued event, oldest first, and leaves the queue empty.
  std::vector<BatchEvent> out(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
  events_.clear();
  return out;
}

base::Result<uint64_t> ContinuousBatch::submit(GenerateRequest request) {
  // The id is taken before validation, so a rejected submission still uses one up.
  const uint64_t id = next_id_++;
  if (auto valid = request.options.validate(); !valid) return std::unexpected(std::move(valid.error()));
  GenerateOptions options = std::move(request.options);
  // Falls back to the tokenizer's first end-of-sequence id; when the tokenizer lists none, the
  // option stays unset.
  if (!options.eos_token_id) {
    const std::vector<uint32_t> eos = tokenizer_->tokenizer().eos_token_ids();
    if (!eos.empty()) options.eos_token_id = eos.front();
  }
  auto prompt = prompt_token_ids(request.prompt, tokenizer_->tokenizer());
  if (!prompt) return std::unexpected(std::move(prompt.error()));
  // The engine's own limit replaces the request's; the two are never combined.
  uint64_t limit = max_len_;
  if (context_limit_) {
    limit = std::min<uint64_t>(*context_limit_, max_len_);
  } else if (options.max_context) {
    limit = std::min<uint64_t>(*options.max_context, max_len_);
  }
  // Processors are built before queuing, so a processor error returns without leaving anything in
  // the queue.
  auto processors = build_logits_processors(options, tokenizer_.get());
  if (!processors) return std::unexpected(std::move(processors.error()));
  // The prompt must be shorter than the limit so that at least one token fits. With a limit of
  // 2048, a 2048-token prompt ends immediately with a context-limit `Done` event.
  if (prompt->size() < limit) {
    waiting_.push_back(PendingRequest{std::move(options), limit, std::move(*prompt), std::move(*processors), id});
    return id;
  }
  // No room for a single token: the request ends here, without a row.
  auto output = build_generation_output(*tokenizer_, {}, FinishReason::context_limit(), 0, std::nullopt);
  if (!output) return std::unexpected(std::move(output.error()));
  events_.push_back(BatchEvent{BatchEvent::Done{id, std::move(*output)}});
  return id;
}

base::Result<void> ContinuousBatch::step() {
  // Decode only steps rows without pending logits. Rows admitted during `take_tokens` already hold
  // prefill logits, so they are not decoded in the same call.
  if (auto ok = take_tokens(); !ok) return ok;
  return decode();
}

base::Result<void> ContinuousBatch::take_tokens() {
  // Rows admitted here receive logits from prefill, so the loop below samples their first token in
  // this same call.
  if (auto ok = admit(); !ok) return ok;
  for (size_t slot = 0; slot < rows_.size(); ++slot) {
    if (!rows_[slot] || !rows_[slot]->pending_logits) continue;
    if (auto ok = take_token(slot); !ok) return ok;
  }
  // Rows freed above take waiting requests now; they produce their first token next step.
  return admit();
}

base::Result<bool> ContinuousBatch::cancel(uint64_t request_id) {
  // A waiting request is removed without queuing any event. A running one loses its slot and its
  // decoder row is deactivated, also without an event. The result is false for an unknown or
  // already finished id.
  auto waiting = std::find_if(waiting_.begin(), waiting_.end(),
                              [&](const PendingRequest& r) { return r.request_id == request_id; });
  if (waiting != waiting_.end()) {
    waiting_.erase(waiting);
    return true;
  }
  for (size_t slot = 0; slot < rows_.size(); ++slot) {
    if (!rows_[slot] || rows_[slot]->request_id != request_id) continue;
    // The slot is cleared before deactivation, so if deactivation fails the request is already
    // gone.
    rows_[slot].reset();
    if (auto ok = decoder_->deactivate_row(slot); !ok) {
      return fail_after("Failed to deactivate continuous row: ", ok.error());
    }
    return true;
  }
  return false;
}

base::Result<void> ContinuousBatch::fail_row(std::unique_ptr<BatchRow> row, base::Error error) {
  // The `Failed` event is queued before deactivation, so it stands even when deactivating the
  // decoder row returns an error.
  events_.push_back(BatchEvent{BatchEvent::Failed{row->request_id, std::move(error)}});
  if (auto ok = decoder_->deactivate_row(row->row); !ok) {
    return fail_after("Failed to deactivate continuous row: ", ok.error());
  }
  return {};
}

base::Result<void> ContinuousBatch::admit() {
  std::vector<size_t> fresh;
  while (!waiting_.empty()) {
    // Each iteration takes the lowest free slot for the oldest waiting request, so `fresh` lists
    // slots in ascending order.
    auto free = std::find(rows_.begin(), rows_.end(), nullptr);
    if (free == rows_.end()) break;
    const size_t slot = static_cast<size_t>(free - rows_.begin());
    PendingRequest request = std::move(waiting_.front());
    waiting_.pop_front();
    // The request's own seed, whatever row it takes: it draws what it would
    // draw served alone.
    auto rng = request_generator(request.options.seed);
    std::optional<base::Error> refused;
    if (!rng) {
      refused = std::move(rng.error());
    } else if (auto ok = decoder_->reset_row(slot); !ok) {
      refused = base::Error(ok.error());
    }
    // When a generator or row reset fails, a `Failed` event is queued, the request is dropped, and
    // the loop tries the next waiting request in the same free slot.
    if (refused) {
      auto failed = fail_after("Failed to assign continuous row: ", *refused);
      events_.push_back(BatchEvent{BatchEvent::Failed{request.request_id, std::move(failed.error())}});
      continue;
    }
    GenerationState state(std::move(*rng), 0, request.options.logprobs.has_value());
    // The reservation is capped by both the token budget and the context limit, so a huge
    // `max_new_tokens` does not reserve beyond the context.
    state.generated.reserve(std::min<uint64_t>(request.options.max_new_tokens, request.context_limit));
    auto row = std::make_unique<BatchRow>(BatchRow{std::move(request.options), request.context_limit, std::move(state),
                                                   std::move(request.prompt), std::move(request.processors),
                                                   std::nullopt, request.request_id, slot});
    rows_[slot] = std::move(row);
    fresh.push_back(slot);
  }
  if (fresh.empty()) return {};

  // Every admitted prompt goes in together: one run per group of neighbouring rows.
  prompt_ids_.resize(std::max(prompt_ids_.size(), fresh.size()));
  std::vector<std::span<const int64_t>> prompts(fresh.size());
  for (size_t j = 0; j < fresh.size(); ++j) {
    const std::vector<TokenId>& prompt = rows_[fresh[j]]->context;
    prompt_ids_[j].assign(prompt.begin(), prompt.end());
    // These spans point into `prompt_ids_[j]`, which is not resized again before the prefill reads
    // them.
    prompts[j] = prompt_ids_[j];
  }
  // Row j of the returned logits belongs to slot `fresh[j]`.
  auto logits = decoder_->prefill_rows(fresh, prompts);
  for (size_t j = 0; j < fresh.size(); ++j) {
    const size_t slot = fresh[j];
    // When the whole prefill fails, every fresh row fails with that same cause; otherwise each row
    // reads its own logits and may fail alone.
    base::Result<void> read = logits ? read_row_logits(*logits, j, *rows_[slot])
                                     : fail_after("Continuous static-cache prefill failed: ", logits.error());
    if (read) continue;
    // A deactivation error stops the loop and leaves the remaining fresh rows unread.
    if (auto ok = fail_row(std::move(rows_[slot]), std::move(read.error())); !ok) return ok;
  }
  return {};
}

base::Result<void> ContinuousBatch::read_row_logits(const ort::OrtTensor& logits, size_t batch_row, BatchRow& row) {
  auto values = ort::logits_row_f32(logits, batch_row, 0);
  if (!values) return fail_after("Failed to extract row logits: ", values.error());
  row.pending_logits = std::move(*values);
  return {};
}

base::Result<void> ContinuousBatch::take_token(size_t slot) {
  // The slot stays empty while its row is worked on, and after a failure.
  std::unique_ptr<BatchRow> row = std::move(rows_[slot]);
  if (!row) return base::fail("ready continuous row disappeared");
  if (!row->pending_logits) return base::fail("active continuous row has no pending logits");
  std::vector<float> logits = std::move(*row->pending_logits);
  row->pending_logits.reset();
  GenerationState& state = row->state;
  const GenerateOptions& options = row->options;

  const ProcessingContext pctx{row->context, state.generated, state.text, state.committed_tokens};
  // Sampling uses the row's own generator, so its draws do not depend on which other rows are
  // running.
  const TokenId token = sample_token_with_rng(logits, pctx, options, row->processors, state.generator);
  if (options.logprobs && state.logprobs) state.logprobs->push_back(compute_logprobs(logits, token, *options.logprobs));
  row->context.push_back(token);

  std::optional<TokenChunk> chunk;
  // If `commit_token` calls this more than once, only the last chunk survives and is turned into
  // an event.
  const TokenCallback keep_chunk = [&chunk](TokenChunk c) -> base::Result<void> {
    chunk = std::move(c);
    return {};
  };
  auto committed =
      commit_token(state, row->context, token, options, row->processors, *tokenizer_, row->context_limit, keep_chunk);
  if (!committed) return fail_row(std::move(row), std::move(committed.error()));
  if (chunk) events_.push_back(BatchEvent{BatchEvent::Token{row->request_id, std::move(*chunk)}});

  std::optional<FinishReason> finish = *committed;
  // Finish reasons are checked in order: the one returned by commit, then the token budget, then
  // the context limit. With `max_new_tokens` 1, the first token finishes the request.
  if (!finish && state.generated.size() >= options.max_new_tokens) finish = FinishReason::max_new_tokens();
  if (!finish && row->context.size() >= row->context_limit) finish = FinishReason::context_limit();
  if (!finish) {
    // The unfinished row goes back without logits, which makes it awaiting, so `decode` steps it
    // in this same `step`.
    rows_[slot] = std::move(row);
    return {};
  }
  auto output = build_generation_output(*tokenizer_, std::move(state.generated), *finish, 0, std::move(state.logprobs));
  if (!output) return fail_row(std::move(row), std::move(output.error()));
  events_.push_back(BatchEvent{BatchEvent::Done{row->request_id, std::move(*output)}});
  // The `Done` event is already queued and the slot already empty when deactivation runs.
  if (auto ok = decoder_->deactivate_row(slot); !ok) return fail_after("Failed to deactivate continuous row: ", ok.error());
  return {};
}

base::Result<void> ContinuousBatch::decode() {
  size_t awaiting = 0;
  // Counts the occupied rows that hold no logits, meaning they have committed a token that has not
  // yet been fed to the decoder.
  for (const auto& row : rows_) awaiting += row && !row->pending_logits;
  if (awaiting == 0) return {};

  const std::vector<size_t> active = decoder_->active_rows();
  // Newly admitted rows hold logits yet are active decoder rows, so the counts differ whenever any
  // row is waiting to be sampled. For example, 3 active rows with 1 holding logits means 2
  // awaiting, and the masked full-width path below is used.
  if (active.size() == awaiting) {
    // Every active row needs a token: run just those rows.
    ids_.clear();
    positions_.clear();
    for (size_t r : active) {
      if (r >= rows_.size() || !rows_[r]) return base::fail("active continuous row is not assigned");
      if (rows_[r]->context.empty()) return base::fail("continuous row has empty context");
      auto len = decoder_->row_len(r);
      if (!len) return fail_after("Failed to read continuous row length: ", len.error());
      ids_.push_back(static_cast<int64_t>(rows_[r]->context.back()));
      // The position fed is the row's current KV length, which is where the last committed token
      // goes.
      positions_.push_back(static_cast<int64_t>(*len));
    }
    auto logits = decoder_->step_active(ids_, positions_);
    if (!logits) return fail_after("Continuous active static-cache step failed: ", logits.error());
    for (size_t j = 0; j < active.size(); ++j) {
      // In this compact step, logits row j belongs to slot `active[j]`.
      if (auto ok = read_row_logits(*logits, j, *rows_[active[j]]); !ok) return ok;
    }
    return {};
  }

  const size_t width = decoder_->batch_size();
  // The width is the decoder's full row count, which may exceed `rows_`; the extra entries stay 0
  // with an advance flag of 0.
  ids_.assign(width, 0);
  positions_.assign(width, 0);
  advance_.assign(width, 0);
  for (size_t r = 0; r < rows_.size(); ++r) {
    if (!rows_[r] || rows_[r]->pending_logits) continue;
    if (rows_[r]->context.empty()) return base::fail("continuous row has empty context");
    auto len = decoder_->row_len(r);
    if (!len) return fail_after("Failed to read continuous row length: ", len.error());
    ids_[r] = static_cast<int64_t>(rows_[r]->context.back());
    positions_[r] = static_cast<int64_t>(*len);
    advance_[r] = 1;
  }
  auto logits = decoder_->step(ids_, positions_, advance_);
  if (!logits) return fail_after("Continuous static-cache decode step failed: ", logits.error());
  for (size_t r = 0; r < rows_.size(); ++r) {
    if (!advance_[r]) continue;
    // In this full-width step, logits are indexed by the slot itself, unlike in the compact path.
    if (auto ok = read_row_logits(*logits, r, *rows_[r]); !ok) return ok;
  }
  return {};
}

}  // namespace sabrel::engine
