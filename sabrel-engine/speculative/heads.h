// The engine's loaded proposer heads (MTP, EAGLE-3, shared-KV): their load
// with every check against the target model, and what the speculative driver
// reaches of them (the per-request proposer of a head mode, the round's
// shared-KV slices).
//
// Heads are loaded once with the engine and owned by it; their sessions and
// weights are shared, immutable, with the per-request proposers. Used only
// from the engine's thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lib/base/error.h"
#include "sabrel-engine/speculative/driver.h"
#include "sabrel-engine/speculative/mode.h"
#include "sabrel-engine/speculative/weights.h"
#include "sabrel-kv/paged_cache.h"
#include "sabrel-ort/binding/env.h"
#include "sabrel-ort/binding/session.h"
#include "sabrel-ort/heads/eagle3.h"
#include "sabrel-ort/heads/shared_kv.h"

namespace sabrel::engine {

struct LoadedMtpHead {
  std::shared_ptr<const ort::OnnxSession> session;
  MtpHeadConfig config;
  uint64_t hidden_size = 0;
  std::shared_ptr<const TokenEmbedder> embedder;
  std::shared_ptr<const LmHeadProjection> lm_head;
};

struct LoadedEagle3Head {
  std::shared_ptr<const ort::OnnxSession> session;
  ort::Eagle3HeadInfo info;
  std::shared_ptr<const EmbeddingTable> table;
  Eagle3ProposerSpec spec;
};

struct LoadedSharedKvProposer {
  std::shared_ptr<const ort::OnnxSession> session;
  ort::SharedKvProposerInfo info;
  std::shared_ptr<const EmbeddingTable> embedder;
  SharedKvProposerSpec spec;
};

struct SpeculativeHeads {
  std::optional<LoadedMtpHead> mtp;
  std::optional<LoadedEagle3Head> eagle3;
  std::optional<LoadedSharedKvProposer> shared_kv;
};

// The target decoder's outputs a head reads, checked: present, element type,
// and shape (MTP: by layout and hc_mult; the others: the last dimension).
base::Result<void> check_mtp_target(const MtpHeadConfig& config, std::span<const ort::IoTensorInfo> outputs);
base::Result<void> check_eagle3_targets(const Eagle3ProposerSpec& spec, std::span<const ort::IoTensorInfo> outputs);
base::Result<void> check_shared_kv_target(const SharedKvProposerSpec& spec,
                                          std::span<const ort::IoTensorInfo> outputs);

// Loads a head for the target decoder `target`: the checks in order, the head
// model (with `session_config`), its contract and geometry against the
// configuration, and its weights. The first mismatch is the error.
base::Result<LoadedMtpHead> load_mtp_head(const ort::OrtEnvironment& env, const ort::SessionConfig& session_config,
                                          const ort::OnnxSession& target, const MtpHeadConfig& config);
base::Result<LoadedEagle3Head> load_eagle3_head(const ort::OrtEnvironment& env,
                                                const ort::SessionConfig& session_config,
                                                const ort::OnnxSession& target, const Eagle3ProposerSpec& spec);
base::Result<LoadedSharedKvProposer> load_shared_kv_proposer(const ort::OrtEnvironment& env,
                                                             const ort::SessionConfig& session_config,
                                                             const ort::OnnxSession& target,
                                                             const SharedKvProposerSpec& spec);

// The target KV bound to the shared-KV proposer's groups, in group order.
struct SharedKvSliceList {
  std::vector<ort::SharedKvSlice> slices;
};

// Whether a loaded head serves `mode`: one of its kind is loaded and its
// settings equal the mode's field by field (paths compared as paths).
bool heads_serve(const SpeculativeHeads& heads, const SpeculationMode& mode);

// Paths equal component by component (repeated or trailing separators aside).
bool same_path(const std::string& a, const std::string& b);

struct OpenedHeadProposer {
  std::unique_ptr<RoundProposer> proposer;
  size_t k = 1;  // tokens per round, the base token included
};

// The request's proposer for an Mtp, Eagle3 or SharedKv mode, and its k: the
// request's count when given (`requested` non-zero), else the loaded head's,
// plus one for the base token. Fails when the engine has no such head.
base::Result<OpenedHeadProposer> open_head_proposer(SpeculativeHeads* heads, const SpeculationMode& mode,
                                                    size_t requested);

// The sequence's KV read back from the paged cache and bound to the loaded
// shared-KV proposer's groups.
base::Result<SharedKvSliceList> gather_shared_kv(SpeculativeHeads* heads, const kv::PagedKvCache& cache,
                                                 kv::SequenceId sequence);

}  // namespace sabrel::engine
