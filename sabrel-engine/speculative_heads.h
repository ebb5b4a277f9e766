// The engine's loaded proposer heads (MTP, EAGLE-3, shared-KV) as the
// speculative driver reaches them: the per-request proposer of a head mode
// and the round's shared-KV slices.
//
// Owned by the engine and used only from its thread.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "lib/base/error.h"
#include "sabrel-engine/speculation_mode.h"
#include "sabrel-engine/speculative_driver.h"
#include "sabrel-kv/paged_cache.h"
#include "sabrel-ort/spec_shared_kv.h"

namespace sabrel::engine {

struct SpeculativeHeads {};

// The target's KV bound to the shared-KV proposer's groups, in group order.
struct SharedKvSliceList {
  std::vector<ort::SharedKvSlice> slices;
};

struct OpenedHeadProposer {
  std::unique_ptr<RoundProposer> proposer;
  size_t k = 1;  // draft tokens per round, the base token included
};

// Whether a loaded head serves `mode`: one of its kind is loaded and its
// settings equal the mode's field by field (paths compared as paths).
bool heads_serve(const SpeculativeHeads& heads, const SpeculationMode& mode);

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
