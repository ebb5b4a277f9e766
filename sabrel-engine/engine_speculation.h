// The engine's default speculation, settled at load.
//
// The configuration's `speculation` decides first; a loaded draft model
// makes `DraftModel` the default of a `Disabled` configuration. Prompt lookup
// and draft models need nothing more. The proposer heads (MTP, EAGLE-3,
// shared-KV) are not part of this build yet: a load that asks for one runs
// every check that needs only the target model (the proposer's settings, the
// target's hidden-state outputs, the head model file) and then fails with a
// message saying that they are not available. A model package that merely
// declares a proposer loads with speculation disabled and a warning. Runs on
// the loading thread.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "inference-metadata/inference_metadata.h"
#include "lib/base/error.h"
#include "sabrel-engine/engine_config.h"
#include "sabrel-engine/model_files.h"
#include "sabrel-ort/env.h"
#include "sabrel-ort/session.h"

namespace sabrel::engine {

inline constexpr std::string_view kSpeculationUnavailable =
    "speculative proposer heads (MTP, EAGLE-3, shared-KV) are not available in this build yet; load the engine with "
    "prompt-lookup or draft-model speculation instead";

// The checks of a configured proposer against the target decoder's outputs,
// in order: the proposer's own settings, then each target hidden-state output
// (present, element type, width). The first mismatch is the error.
base::Result<void> check_proposer_targets(const SpeculationMode& mode, std::span<const ort::IoTensorInfo> target_outputs);

// The default speculation of an engine: `Disabled`, or an error (a check of
// the configured proposer failed, or a proposer was asked for and this build
// cannot run it). `session_config` and `env` open the draft or head model.
base::Result<SpeculationMode> resolve_default_speculation(const EngineConfig& config, bool has_draft,
                                                          const ModelFiles& files,
                                                          const metadata::InferenceMetadata& metadata,
                                                          const ort::OnnxSession& target, const ort::OrtEnvironment& env,
                                                          const ort::SessionConfig& session_config);

}  // namespace sabrel::engine
