// Finding a model directory's speculator description and resolving it into
// a proposer the speculative decoder can build.
//
// The description is the `speculator_config` of the first metadata file that
// has one (inference_metadata.yaml, .yml, .json, in that order; files that do
// not load are passed over), else that of config.json. Resolution never fails
// as a call: a description that does not pass its checks resolves to an
// `Invalid` proposer carrying the first failed check's message, and the
// consumer decides what that means for it. Named methods that are built
// elsewhere (EAGLE-3, P-EAGLE, DFlash) resolve to `Deferred` untested.
//
// Plain functions over the file system; any thread may call them. Results
// own everything they hold.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "inference-metadata/loader.h"
#include "inference-metadata/proposer_spec.h"
#include "inference-metadata/speculator.h"
#include "lib/base/box.h"

namespace sabrel::metadata {

// Proposal methods whose proposers are resolved by the speculative decoder.
enum class DeferredProposer : uint8_t { Eagle3, PEagle, DFlash };

struct InvalidProposer {
  std::string message;
  friend bool operator==(const InvalidProposer&, const InvalidProposer&) = default;
};

// What a description resolved to. Alternatives in the order SharedKv, Mtp,
// Deferred, Invalid.
struct ProposerStatus {
  enum class Kind : uint8_t { SharedKv, Mtp, Deferred, Invalid };
  std::variant<base::Box<SharedKvProposerSpec>, MtpProposerSpec, DeferredProposer, InvalidProposer> value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  // The alternative's payload, or nullptr when the status is another kind.
  const SharedKvProposerSpec* shared_kv() const;
  const MtpProposerSpec* mtp() const;
  const DeferredProposer* deferred() const;
  const InvalidProposer* invalid() const;

  friend bool operator==(const ProposerStatus&, const ProposerStatus&) = default;
};

struct ResolvedSpeculator {
  std::filesystem::path model_dir;
  std::optional<SpeculatorVerifier> verifier;
  ProposerStatus proposer;
  ProposalMethod proposal_type;
  uint64_t num_speculative_tokens = 0;
  bool from_config_json = false;  // false: from inference metadata

  friend bool operator==(const ResolvedSpeculator&, const ResolvedSpeculator&) = default;
};

// The model directory's speculator, resolved; nothing when no metadata file
// and no readable config.json carries one. Never fails.
std::optional<ResolvedSpeculator> find_speculator_config(const std::filesystem::path& model_dir);
// The same search, with the metadata file at `loaded_path` already read by the
// caller: `loaded` stands for that file, which is not read again.
std::optional<ResolvedSpeculator> find_speculator_config(const std::filesystem::path& model_dir,
                                                         const std::filesystem::path& loaded_path,
                                                         const MetadataResult<InferenceMetadata>& loaded);

// Resolves `config` against `model_dir`; `from_config_json` says where it came from.
ResolvedSpeculator resolve_speculator(const std::filesystem::path& model_dir, SpeculatorConfig config,
                                      bool from_config_json);

// `resolve_speculator` for a description taken from inference metadata.
ResolvedSpeculator resolve_metadata_speculator(const std::filesystem::path& model_dir, SpeculatorConfig config);

// The IO binding of a shared-KV assistant that declares none: embeddings in,
// KV shared with the target, logits and projected state out (under the names
// the description gives for them, if any).
ModelIoSpec default_model_io_spec(const SpeculatorConfig& config);

}  // namespace sabrel::metadata
