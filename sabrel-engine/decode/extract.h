// Logits and hidden-state rows read out of a decoder step's outputs.
//
// After a step the engine needs plain f32 rows: the logits of the last
// position to pick the next token, the logits of every new position to verify
// speculative proposals, and the hidden state of the last position for
// speculative heads. The logits output is the declared one, else the output
// named exactly "logits", else the first whose name contains "logits" in any
// case. Float16 and BFloat16 values are widened exactly; only batch row 0 is
// ever read. `decode_step_with_hidden_states` is the general step of a
// session's target that also keeps its paged KV in step and returns hidden
// states (the optimized runners do not expose them).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "sabrel-engine/decode/runner_step.h"
#include "sabrel-engine/engine_session.h"
#include "sabrel-engine/kv/bridge.h"
#include "sabrel-kv/paged_cache.h"
#include "sabrel-ort/binding/session.h"
#include "sabrel-ort/binding/value.h"

namespace sabrel::engine {

base::Result<size_t> logits_output_index(std::span<const std::string> output_names,
                                         const std::optional<std::string>& declared);

// The last position's logits row of the step's logits output.
base::Result<std::vector<float>> last_logits_row(std::span<const std::string> output_names,
                                                 std::span<const ort::OrtTensor> outputs,
                                                 const std::optional<std::string>& declared);
// The same, releasing the outputs once the row is taken.
base::Result<std::vector<float>> last_logits_row(std::span<const std::string> output_names,
                                                 std::vector<ort::OrtTensor>&& outputs,
                                                 const std::optional<std::string>& declared);

// Every position's logits row of one tensor (batch row 0).
base::Result<LogitsRows> tensor_logits_rows(const ort::OrtTensor& logits);
// Every position's logits row of the step's logits output; the outputs are released.
base::Result<LogitsRows> logits_rows(std::span<const std::string> output_names, std::vector<ort::OrtTensor>&& outputs,
                                     const std::optional<std::string>& declared);

// The named output's last-position row.
base::Result<std::vector<float>> hidden_state_row(std::span<const std::string> output_names,
                                                  std::span<const ort::OrtTensor> outputs, std::string_view name);

struct HiddenStateStep {
  std::vector<float> logits;
  std::vector<std::vector<float>> hidden;  // one row per requested name, in request order
};

// One general step of the session's pending tokens that also returns the
// requested hidden-state rows; mirrors or advances the paged KV and moves the
// cursor like the next-logits step.
base::Result<HiddenStateStep> decode_step_with_hidden_states(const ort::OnnxSession& session,
                                                             const PresentKvLayout* layout, kv::PagedKvCache& cache,
                                                             kv::SequenceId sequence, EngineSession& owner,
                                                             std::span<const std::string> names);
// The same for one name: the logits row and that hidden-state row.
base::Result<std::pair<std::vector<float>, std::vector<float>>> target_hidden_state(
    const ort::OnnxSession& session, const PresentKvLayout* layout, kv::PagedKvCache& cache,
    kv::SequenceId sequence, EngineSession& owner, const std::string& name);

}  // namespace sabrel::engine
