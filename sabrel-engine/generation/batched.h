// Continuous batching: several independent plain generation requests served
// at once over one batched decoder with a fixed number of rows.
//
// Requests are submitted at any time and wait in arrival order; whenever a row
// is free the oldest waiting request takes it and its prompt is run into that
// row's KV, one full-width decoder step per prompt token. From then on every
// `step` gives each running row one new token; a row whose request finishes
// is freed and refilled within the same call. What the requests produce (each
// committed token and each final output) is queued as events keyed by the
// request id and drained with `take_finished`.
//
// The batch works only on the decoder's KV inside its rows: no request
// scheduler, paged KV cache, prefix cache, KV connector or speculation. Token
// selection, processors and log-probabilities run on the host. A row's
// generator is keyed from the request's seed plus the row index, so a seeded
// request in row r draws what a single request seeded with seed + r draws.
//
// One thread owns a batch and makes every call; nothing is locked. The batch
// owns its decoder, which borrows the engine's decoder session: the engine
// that built a batch must outlive it. Errors of `submit` leave the batch as it
// was (except that the request id is used up); an error of `step` may lose the
// request that was being worked on (see each operation), and its caller
// treats it as fatal for the batch.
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
// the final output.
struct BatchEvent {
  struct Token {
    uint64_t request_id = 0;
    TokenChunk chunk;
  };
  struct Done {
    uint64_t request_id = 0;
    GenerationOutput output;
  };
  std::variant<Token, Done> event;

  uint64_t request_id() const {
    return std::visit([](const auto& e) { return e.request_id; }, event);
  }
  bool is_done() const { return std::holds_alternative<Done>(event); }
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
  // refills freed rows, and advances the KV of every row that needs it.
  base::Result<void> step();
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

  base::Result<void> admit();
  base::Result<void> prefill(BatchRow& row, std::span<const TokenId> prompt);
  // Chooses, commits and finishes (or parks) one ready row.
  base::Result<void> take_token(size_t slot);
  base::Result<void> decode_awaiting();
  base::Result<void> read_row_logits(const ort::OrtTensor& logits, size_t batch_row, BatchRow& row);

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
};

}  // namespace sabrel::engine
