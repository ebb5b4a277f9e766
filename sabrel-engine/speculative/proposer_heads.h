// The per-request proposers over the engine's draft heads: MTP, EAGLE-3 and
// the shared-KV proposer. Each proposal begins with the base token (the
// target's own greedy next token) and adds drafts by stepping the head one
// token at a time with a greedy choice on the host.
//
// The MTP proposer lives for the whole request and holds a counted reference
// to the engine's head session; the EAGLE-3 and shared-KV proposers are
// opened for one round over the engine's session, which outlives them.
// Everything runs on the thread that runs the speculative driver.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "sabrel-engine/speculative/driver.h"
#include "sabrel-engine/speculative/mode.h"
#include "sabrel-engine/speculative/weights.h"
#include "sabrel-kv/paged_cache.h"
#include "sabrel-ort/binding/session.h"
#include "sabrel-ort/heads/eagle3.h"
#include "sabrel-ort/heads/mtp.h"
#include "sabrel-ort/heads/shared_kv.h"

namespace sabrel::engine {

// The index of the first largest value as a token; none for empty logits.
std::optional<TokenId> greedy_token(std::span<const float> logits);

class MtpProposer {
 public:
  static base::Result<MtpProposer> open(std::shared_ptr<const ort::OnnxSession> session, ort::MtpHeadSettings settings,
                                        std::shared_ptr<const TokenEmbedder> embedder,
                                        std::shared_ptr<const LmHeadProjection> lm_head, bool accepted_prefix);
  base::Result<std::vector<TokenId>> propose(const ProposalContext& context);
  // After verification: the head's KV keeps max(accepted, 1) - 1 positions in
  // accepted-prefix mode (unless stateless), and is emptied otherwise.
  base::Result<void> after_verification(size_t accepted);
  ort::MtpHead& head() { return head_; }

 private:
  MtpProposer(ort::MtpHead head, std::shared_ptr<const TokenEmbedder> embedder,
              std::shared_ptr<const LmHeadProjection> lm_head, bool accepted_prefix, bool stateless, uint64_t hc_mult)
      : head_(std::move(head)),
        embedder_(std::move(embedder)),
        lm_head_(std::move(lm_head)),
        accepted_prefix_(accepted_prefix),
        stateless_(stateless),
        hc_mult_(hc_mult) {}
  ort::MtpHead head_;
  std::shared_ptr<const TokenEmbedder> embedder_;
  std::shared_ptr<const LmHeadProjection> lm_head_;
  bool accepted_prefix_;
  bool stateless_;
  uint64_t hc_mult_;
};

class Eagle3Proposer {
 public:
  static base::Result<Eagle3Proposer> open(const ort::OnnxSession& session, bool stateless,
                                           std::shared_ptr<const EmbeddingTable> table);
  base::Result<std::vector<TokenId>> propose(const ProposalContext& context);

 private:
  Eagle3Proposer(ort::Eagle3Head head, std::shared_ptr<const EmbeddingTable> table)
      : head_(std::move(head)), table_(std::move(table)) {}
  ort::Eagle3Head head_;
  std::shared_ptr<const EmbeddingTable> table_;
};

class SharedKvHeadProposer {
 public:
  static base::Result<SharedKvHeadProposer> open(const ort::OnnxSession& session,
                                                 std::shared_ptr<const TokenEmbedder> embedder);
  base::Result<std::vector<TokenId>> propose(const ProposalContext& context);

 private:
  SharedKvHeadProposer(ort::SharedKvProposer head, std::shared_ptr<const TokenEmbedder> embedder)
      : head_(std::move(head)), embedder_(std::move(embedder)) {}
  ort::SharedKvProposer head_;
  std::shared_ptr<const TokenEmbedder> embedder_;
};

// The target KV read back from the paged cache, one slice per group, each
// bound to the last of its target layers.
base::Result<std::vector<ort::SharedKvSlice>> bind_shared_kv_groups(std::span<const SharedKvGroup> groups,
                                                                    const kv::GatheredKv& gathered);

}  // namespace sabrel::engine
