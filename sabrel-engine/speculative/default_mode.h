// The engine's default speculation, settled at load, and the loading of its
// proposer heads.
//
// The configuration's `speculation` decides first; a loaded draft model makes
// `DraftModel` the default of a `Disabled` configuration; otherwise what the
// model package declares (an MTP sidecar in the inference metadata, a
// shared-KV proposer in the speculator description) may become the default.
// Head modes load their head with every check against the target decoder
// (heads.h); the first mismatch fails the load. Runs on the
// loading thread.
#pragma once

#include <optional>
#include <span>

#include "inference-metadata/inference_metadata.h"
#include "lib/base/error.h"
#include "sabrel-engine/engine_config.h"
#include "sabrel-engine/load/model_files.h"
#include "sabrel-engine/speculative/heads.h"
#include "sabrel-ort/binding/env.h"
#include "sabrel-ort/binding/session.h"

namespace sabrel::engine {

// The checks of a configured proposer against the target decoder's outputs,
// in order: the proposer's own settings, then each target hidden-state output
// (present, element type, width). The first mismatch is the error.
base::Result<void> check_proposer_targets(const SpeculationMode& mode, std::span<const ort::IoTensorInfo> target_outputs);

// The package's MTP sidecar as a head configuration: none without one; an
// error when it does not resolve, when the decoder has no "logits" output of
// static width, or when the configuration does not validate.
base::Result<std::optional<MtpHeadConfig>> resolve_mtp_from_metadata(const metadata::InferenceMetadata& metadata,
                                                                     const std::filesystem::path& model_dir,
                                                                     std::span<const ort::IoTensorInfo> outputs);

// The package's shared-KV proposer, when its speculator description has one
// and a Float32 decoder output (not a logits output) has its backbone width.
// Never fails: a description that does not fit leaves speculation off.
std::optional<SharedKvProposerSpec> resolve_shared_kv_from_speculator_config(
    const std::optional<metadata::ResolvedSpeculator>& speculator, std::span<const ort::IoTensorInfo> outputs);

// The default speculation of an engine; the heads it needs are loaded into
// `heads`. `session_config` and `env` open the head models.
base::Result<SpeculationMode> resolve_default_speculation(const EngineConfig& config, bool has_draft,
                                                          const ModelFiles& files,
                                                          const metadata::InferenceMetadata& metadata,
                                                          const ort::OnnxSession& target, const ort::OrtEnvironment& env,
                                                          const ort::SessionConfig& session_config,
                                                          SpeculativeHeads& heads);

}  // namespace sabrel::engine
