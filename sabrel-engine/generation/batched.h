// Continuous batching: several independent plain generation requests served
// at once over one batched decoder with a fixed number of rows.
//
// Requests are submitted at any time and wait in arrival order; whenever rows
// are free the oldest waiting requests take them and their prompts are run
// into those rows' KV together, in as few decoder runs as the decoder allows
// (`BatchedDecoder::prefill_rows`). From then on every `step` gives each
// running row one new token; a row whose request finishes is freed and
// refilled within the same call. What the requests produce (each committed
// token, each final output, and each request's own failure) is queued as
// events keyed by the request id and drained with `take_finished`.
//
// A request's result is what it would get served alone: its generator is
// keyed from its own seed, whatever row it lands in, and its tokens come
// from its own row's logits. A request that fails (a token it cannot commit,
// JSON mode ending on incomplete JSON, a prompt its row cannot take) ends
// with a `Failed` event and frees its row; the others go on. Only a failed
// decode step, which every row shares, fails `step` itself.
//
// The batch works only on the decoder's KV inside its rows: no request
// scheduler, paged KV cache, prefix cache, KV connector or speculation. Token
// selection, processors and log-probabilities run on the host.
//
// One thread owns a batch and makes every call; nothing is locked. The batch
// owns its decoder, which borrows the engine's decoder session: the engine
// that built a batch must outlive it. Errors of `submit` leave the batch as it
// was (except that the request id is used up); an error of `step` leaves the
// rows whose decode failed without logits, and its caller treats it as fatal
// for the batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "lib/base/error.h"
#include "sabrel-engine/generation/model_tokenizer_text.h"
#include "sabrel-engine/generation/output.h"
#include "sabrel-engine/generation/request.h"
#include "sabrel-engine/generation/state.h"
#include "sabrel-engine/logits/processor.h"
#include "sabrel-ort/decode/batched.h"

namespace sabrel::engine {

// What a batch hands back per request id: each committed token's chunk, then
// the final output or the error that ended the request alone.
struct BatchEvent {
  struct Token {
    uint64_t request_id = 0;
    TokenChunk chunk;
  };
  struct Done {
    uint64_t request_id = 0;
    GenerationOutput output;
  };
  struct Failed {
    uint64_t request_id = 0;
    base::Error error;
  };
  std::variant<Token, Done, Failed> event;

  uint64_t request_id() const {
    return std::visit([](const auto& e) { return e.request_id; }, event);
  }
  bool is_done() const { return std::holds_alternative<Done>(event); }
  // The request's last event: its output or its failure.
  bool is_final() const { return !std::holds_alternative<Token>(event); }
};

class ContinuousBatch {
 public:
  // Deactivates every decoder row ("Failed to initialize continuous row {}: {}"
  // on failure); `context_limit` is the engine's own limit, when it has one.
  static base::Result<ContinuousBatch> create(std::unique_ptr<ort::BatchedDecoder> decoder,
                                              std::shared_ptr<const ModelTokenizerText> tokenizer,
                                              std::optional<uint64_t> context_limit, size_t max_batch);

  ContinuousBatch(ContinuousBatch&&) noexcept;
  ContinuousBatch& operator=(ContinuousBatch&&) noexcept;
  ~ContinuousBatch();

  // Queues a request and returns its id (ids count up from 0; a failed
  // submission uses one too). A prompt that already fills its context limit
  // finishes at once with a `Done` event and never takes a row.
  base::Result<uint64_t> submit(GenerateRequest request);
  // Admits waiting requests into free rows, gives every ready row one token,
  // refills freed rows, and advances the KV of every row that needs it:
  // `take_tokens` then `decode`.
  base::Result<void> step();
  // The two halves of a step, so that a caller can hand out the tokens of the
  // first (a new request's first token among them) before the decoder run of
  // the second. `take_tokens` admits and gives tokens; `decode` runs the
  // decoder for every row that committed a token and is still running.
  base::Result<void> take_tokens();
  base::Result<void> decode();
  // Forgets a request whose client is gone: a waiting one leaves the queue, a
  // running one frees its row for the next waiting request. False when the
  // batch does not hold the id (it finished, failed or was never queued).
  // Events already queued for it stay until drained.
  base::Result<bool> cancel(uint64_t request_id);
  // Every queued event, oldest first (tokens and final outputs alike).
  std::vector<BatchEvent> take_finished();
  // Nothing waits, no row is occupied and no event is undrained.
  bool is_idle() const;

  size_t batch_size() const { return rows_.size(); }
  size_t waiting() const { return waiting_.size(); }
  // Rows holding a request.
  size_t running() const;
  size_t max_len() const { return max_len_; }
  // The decoder, for inspection.
  const ort::BatchedDecoder& decoder() const { return *decoder_; }

 private:
  // A request waiting for a row.
  struct PendingRequest {
    GenerateOptions options;  // end-of-sequence id already defaulted
    uint64_t context_limit = 0;
    std::vector<TokenId> prompt;  // never empty, shorter than context_limit
    ProcessorChain processors;
    uint64_t request_id = 0;
  };
  // A request that owns a row. Ready while it holds `pending_logits`;
  // awaiting decode once its last token is committed and not yet run.
  struct BatchRow {
    GenerateOptions options;
    uint64_t context_limit = 0;
    GenerationState state;
    std::vector<TokenId> context;  // the prompt, then each committed token
    ProcessorChain processors;
    std::optional<std::vector<float>> pending_logits;
    uint64_t request_id = 0;
    size_t row = 0;
  };

  ContinuousBatch(std::unique_ptr<ort::BatchedDecoder> decoder, std::shared_ptr<const ModelTokenizerText> tokenizer,
                  std::optional<uint64_t> context_limit, size_t max_batch);

  // Takes waiting requests into free rows and runs their prompts.
  base::Result<void> admit();
  // Chooses, commits and finishes (or parks) one ready row; a failure of the
  // request's own ends it alone.
  base::Result<void> take_token(size_t slot);
  base::Result<void> read_row_logits(const ort::OrtTensor& logits, size_t batch_row, BatchRow& row);
  // Ends the row's request with `error`: a `Failed` event, the decoder row
  // stopped, the slot empty. Only a failure to stop the row is returned.
  base::Result<void> fail_row(std::unique_ptr<BatchRow> row, base::Error error);

  std::unique_ptr<ort::BatchedDecoder> decoder_;
  std::shared_ptr<const ModelTokenizerText> tokenizer_;
  std::optional<uint64_t> context_limit_;
  std::deque<PendingRequest> waiting_;
  std::vector<std::unique_ptr<BatchRow>> rows_;
  std::deque<BatchEvent> events_;
  size_t max_len_ = 0;
  uint64_t next_id_ = 0;
  // Per-step scratch, kept to avoid allocating on every token.
  std::vector<int64_t> ids_;
  std::vector<int64_t> positions_;
  std::vector<uint8_t> advance_;
  std::vector<std::vector<int64_t>> prompt_ids_;
};

}  // namespace sabrel::engine
