/*
 * Turns a parsed speculator description into a ProposerStatus. MTP and shared-KV descriptions are
 * checked field by field and then built into concrete proposer specs, with default tensor names
 * filled in. Eagle3, PEagle and DFlash are marked deferred, and an unknown method becomes invalid,
 * carrying its text. resolve_speculator wraps the status with the model directory, verifier and
 * token count. find_speculator_config tries each inference metadata file name in order, reusing an
 * already-loaded file when its path matches, and reads config.json only when none of them yields a
 * speculator.
 */
#include "inference-metadata/speculator_resolve.h"

#include <fmt/format.h>

#include <utility>

#include "inference-metadata/loader.h"
#include "inference-metadata/model_path.h"
#include "lib/base/mmap_file.h"
#include "lib/base/utf8.h"

namespace sabrel::metadata {

namespace {

// An absent string and an empty one both count as missing.
bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

std::string mtp_missing(std::string_view field) { return fmt::format("mtp metadata is missing `{}`", field); }

// The first failed check of an MTP description, or nothing.
std::optional<std::string> check_mtp(const SpeculatorConfig& c) {
  if (!present(c.model)) return mtp_missing("model");
  // Zero counts as missing, so a hidden size of 0 gives the same message as an absent one; only
  // the first failed check is reported.
  if (!c.target_hidden_size || *c.target_hidden_size == 0) return mtp_missing("target_hidden_size");
  if (!c.hc_mult || *c.hc_mult == 0) return mtp_missing("hc_mult");
  if (!c.embedding) return mtp_missing("embedding");
  if (c.embedding->name.empty()) return "mtp metadata `embedding.name` must not be empty";
  if (!c.lm_head) return mtp_missing("lm_head");
  if (c.lm_head->name.empty()) return "mtp metadata `lm_head.name` must not be empty";
  // The field defaults to 4 but can be set to 0 explicitly, so it is checked here.
  if (c.num_speculative_tokens == 0) return "mtp metadata `num_speculative_tokens` must be greater than zero";
  // The draft graph is opened from this name: it must stay in the package.
  if (!stays_in_model_directory(*c.model)) return escaping_path_message("mtp metadata `model`", *c.model);
  return std::nullopt;
}

// The first failed check of a shared-KV description (whose IO binding is
// `io`), or nothing.
std::optional<std::string> check_shared_kv(const SpeculatorConfig& c, const ModelIoSpec& io) {
  // Only presence is tested here, not emptiness as in check_mtp; an empty `model` or
  // `input_embedding` reaches the path checks below.
  if (!c.model) return "shared_kv metadata is missing `model`";
  if (!c.backbone_hidden_size) return "shared_kv metadata is missing `backbone_hidden_size`";
  if (!c.vocab_size) return "shared_kv metadata is missing `vocab_size`";
  if (!c.input_embedding)
    return "shared_kv metadata is missing `input_embedding` (target input-token embedding table required to build "
           "the assistant's inputs_embeds)";
  if (c.shared_kv.empty()) return "shared_kv metadata declares no `shared_kv` binding groups";
  for (const auto& group : c.shared_kv) {
    // The first group with no layers is reported by its name; group names themselves are not
    // checked.
    if (group.target_layers.empty()) return fmt::format("shared_kv group '{}' lists no `target_layers`", group.name);
  }
  // A binding from default_model_io_spec always passes these three checks, so they only reject an
  // `io` that the description supplied itself.
  if (io.sequence_source != SequenceInputKind::InputsEmbeds)
    return "shared_kv metadata `io.sequence_source` must be `inputs_embeds`";
  if (io.kv_ownership != KvOwnership::Shared) return "shared_kv metadata `io.kv_ownership` must be `shared`";
  if (!present(io.inputs_embeds_input)) return "shared_kv metadata is missing `io.inputs_embeds_input`";
  // For a default binding, this fails only when both `logits_output` and `projected_state_output`
  // were given as empty strings.
  if (!present(io.logits_output) && !present(io.hidden_output))
    return "shared_kv metadata must declare at least one output role: `io.logits_output` or `io.hidden_output`";
  // Both files are opened from these names: they must stay in the package.
  if (!stays_in_model_directory(*c.model)) return escaping_path_message("shared_kv metadata `model`", *c.model);
  if (!stays_in_model_directory(*c.input_embedding))
    return escaping_path_message("shared_kv metadata `input_embedding`", *c.input_embedding);
  return std::nullopt;
}

ProposerStatus resolve_mtp(const std::filesystem::path& model_dir, SpeculatorConfig& c) {
  // Validation runs before any field is moved out of `c`, so a rejected description is left
  // intact.
  if (auto failure = check_mtp(c)) return {InvalidProposer{std::move(*failure)}};
  MtpProposerSpec spec;
  spec.model = model_dir / *c.model;
  spec.num_speculative_tokens = c.num_speculative_tokens;
  // value_or on an rvalue optional moves the stored name out; `c` is not read again for these
  // fields.
  spec.target_hidden_output = std::move(c.target_hidden_output).value_or("hidden_states");
  spec.target_hidden_layout = c.target_hidden_layout.value_or(MtpHiddenLayout::BSHC);
  spec.target_hidden_size = *c.target_hidden_size;
  spec.hc_mult = *c.hc_mult;
  spec.mtp_hidden_output = std::move(c.mtp_hidden_output).value_or("mtp_hidden");
  spec.mtp_state_output = std::move(c.mtp_state_output).value_or("mtp_state");
  spec.kv_mode = c.kv_mode.value_or(MtpKvMode::ProposalLocal);
  spec.embedding_initializer = std::move(c.embedding->name);
  spec.lm_head_initializer = std::move(c.lm_head->name);
  return {std::move(spec)};
}

ProposerStatus resolve_shared_kv(const std::filesystem::path& model_dir, SpeculatorConfig& c) {
  // The default binding reads `c.logits_output` and `c.projected_state_output`, so it must be
  // built here, before those strings are moved out below.
  ModelIoSpec io = c.io ? std::move(*c.io) : default_model_io_spec(c);
  if (auto failure = check_shared_kv(c, io)) return {InvalidProposer{std::move(*failure)}};
  SharedKvProposerSpec spec;
  spec.model = model_dir / *c.model;
  spec.num_speculative_tokens = c.num_speculative_tokens;
  spec.backbone_hidden_size = *c.backbone_hidden_size;
  spec.vocab_size = *c.vocab_size;
  spec.projected_state_output = std::move(c.projected_state_output).value_or("projected_state");
  // These defaults match those in default_model_io_spec, so a defaulted binding and the spec name
  // the same tensors.
  spec.logits_output = std::move(c.logits_output).value_or("logits");
  spec.input_embedding = model_dir / *c.input_embedding;
  spec.shared_kv = std::move(c.shared_kv);
  spec.io = std::move(io);
  // Unlike the MTP spec, the shared-KV spec is stored boxed; shared_kv() unwraps the box.
  return {base::Box<SharedKvProposerSpec>(std::move(spec))};
}

// The speculator of config.json, when the file is a readable UTF-8 JSON
// document that has one.
std::optional<SpeculatorConfig> config_json_speculator(const std::filesystem::path& model_dir) {
  const auto path = model_dir / "config.json";
  // Only a regular file is read: a pipe or device of that name would block
  // or stream without end.
  if (!regular_file_exists(path)) return std::nullopt;
  // A read failure, invalid UTF-8 or malformed JSON all give nothing, the same as a file with no
  // speculator, so no error is reported.
  auto text = base::read_file(path.native());
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  auto config = HuggingFaceModelConfig::deserialize_from_json(*text);
  if (!config) return std::nullopt;
  return std::move(config->speculator_config);
}

}  // namespace

// Each accessor returns null unless the variant holds that alternative.
const SharedKvProposerSpec* ProposerStatus::shared_kv() const {
  const auto* box = std::get_if<base::Box<SharedKvProposerSpec>>(&value);
  return box ? box->get() : nullptr;
}
const MtpProposerSpec* ProposerStatus::mtp() const { return std::get_if<MtpProposerSpec>(&value); }
const DeferredProposer* ProposerStatus::deferred() const { return std::get_if<DeferredProposer>(&value); }
const InvalidProposer* ProposerStatus::invalid() const { return std::get_if<InvalidProposer>(&value); }

// Used for a shared-KV description that has no `io`.
ModelIoSpec default_model_io_spec(const SpeculatorConfig& config) {
  ModelIoSpec io;
  io.sequence_source = SequenceInputKind::InputsEmbeds;
  io.kv_ownership = KvOwnership::Shared;
  io.inputs_embeds_input = "inputs_embeds";
  io.attention_mask_input = "attention_mask";
  io.position_ids_input = "position_ids";
  io.logits_output = config.logits_output.value_or("logits");
  io.hidden_output = config.projected_state_output.value_or("projected_state");
  return io;
}

// `config` is taken by value so the MTP and shared-KV resolvers can move strings out of it.
ResolvedSpeculator resolve_speculator(const std::filesystem::path& model_dir, SpeculatorConfig config,
                                      bool from_config_json) {
  using M = ProposalMethod::Kind;
  ResolvedSpeculator out;
  switch (config.proposal_type.kind) {
    case M::Eagle3: out.proposer = {DeferredProposer::Eagle3}; break;
    case M::PEagle: out.proposer = {DeferredProposer::PEagle}; break;
    case M::DFlash: out.proposer = {DeferredProposer::DFlash}; break;
    case M::Mtp: out.proposer = resolve_mtp(model_dir, config); break;
    case M::SharedKv: out.proposer = resolve_shared_kv(model_dir, config); break;
    // The invalid reason is the method text as written, for example "medusa".
    case M::Other: out.proposer = {InvalidProposer{config.proposal_type.other}}; break;
  }
  // Verifier, proposal type and token count are not touched by the resolvers, so they can still be
  // read after the switch.
  out.model_dir = model_dir;
  out.verifier = std::move(config.verifier);
  out.proposal_type = std::move(config.proposal_type);
  out.num_speculative_tokens = config.num_speculative_tokens;
  out.from_config_json = from_config_json;
  return out;
}

ResolvedSpeculator resolve_metadata_speculator(const std::filesystem::path& model_dir, SpeculatorConfig config) {
  return resolve_speculator(model_dir, std::move(config), false);
}

namespace {

std::optional<ResolvedSpeculator> search_speculator(const std::filesystem::path& model_dir,
                                                    const std::filesystem::path* loaded_path,
                                                    const MetadataResult<InferenceMetadata>* loaded) {
  // Names are tried in the order of kInferenceMetadataFileNames, and the first file with a
  // speculator wins.
  for (std::string_view name : kInferenceMetadataFileNames) {
    const auto path = model_dir / name;
    // The file that was already loaded is not read again; if it failed to load or has no
    // speculator, the search moves on to the next name.
    if (loaded_path && path == *loaded_path) {
      // `loaded` is const, so the speculator is copied rather than moved.
      if (*loaded && (*loaded)->speculator_config) return resolve_speculator(model_dir, *(*loaded)->speculator_config, false);
      continue;
    }
    if (!regular_file_exists(path)) continue;
    auto metadata = load_inference_metadata(path);
    // A file that fails to load is skipped silently, just like one with no speculator.
    if (!metadata || !metadata->speculator_config) continue;
    return resolve_speculator(model_dir, std::move(*metadata->speculator_config), false);
  }
  // config.json is read only after every metadata name has been tried; only this path marks the
  // result `from_config_json`.
  if (auto config = config_json_speculator(model_dir)) return resolve_speculator(model_dir, std::move(*config), true);
  return std::nullopt;
}

}  // namespace

// With no loaded file given, each metadata file that is found is read from disk.
std::optional<ResolvedSpeculator> find_speculator_config(const std::filesystem::path& model_dir) {
  return search_speculator(model_dir, nullptr, nullptr);
}

std::optional<ResolvedSpeculator> find_speculator_config(const std::filesystem::path& model_dir,
                                                         const std::filesystem::path& loaded_path,
                                                         const MetadataResult<InferenceMetadata>& loaded) {
  return search_speculator(model_dir, &loaded_path, &loaded);
}

}  // namespace sabrel::metadata
