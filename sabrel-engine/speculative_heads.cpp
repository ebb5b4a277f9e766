/*
 * With SpeculativeHeads holding no head state, heads_serve reports that no loaded head serves any
 * mode, and each proposer or shared-KV request fails with an error that names the head kind it
 * lacks.
 */
#include "sabrel-engine/speculative_heads.h"

namespace sabrel::engine {

bool heads_serve(const SpeculativeHeads& heads, const SpeculationMode& mode) {
  (void)heads;
  (void)mode;
  return false;
}

base::Result<OpenedHeadProposer> open_head_proposer(SpeculativeHeads* heads, const SpeculationMode& mode,
                                                    size_t requested) {
  (void)heads;
  (void)requested;
  // The error is chosen by mode alternative: MTP, then EAGLE-3; every other mode falls through to
  // the shared-KV proposer message.
  if (std::holds_alternative<MtpSpeculation>(mode)) return base::fail("MTP speculation requested without a loaded MTP head");
  if (std::holds_alternative<Eagle3ProposerSpec>(mode))
    return base::fail("EAGLE-3 speculation requested without a loaded EAGLE-3 head");
  return base::fail("shared-KV proposer speculation requested without a loaded proposer model");
}

base::Result<SharedKvSliceList> gather_shared_kv(SpeculativeHeads* heads, const kv::PagedKvCache& cache,
                                                 kv::SequenceId sequence) {
  (void)heads;
  (void)cache;
  (void)sequence;
  return base::fail("shared-KV slicing requested without a loaded proposer model");
}

}  // namespace sabrel::engine
