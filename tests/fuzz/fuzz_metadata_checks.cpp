// Fuzz harness of the checks run on a loaded metadata document: pipeline
// validation, speculator resolution and the capability check, over whatever
// the JSON and YAML readers accept. Nothing may crash; a failed validation
// carries messages; a resolved draft model stays inside the model directory.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "inference-metadata/inference_metadata.h"
#include "inference-metadata/loader.h"
#include "inference-metadata/speculator_resolve.h"

namespace {

using namespace sabrel::metadata;

// True when `path` is `dir` joined with a relative path without "..".
bool inside(const std::filesystem::path& path, const std::filesystem::path& dir) {
  const std::string prefix = dir.native() + "/";
  if (!path.native().starts_with(prefix)) return false;
  const std::filesystem::path rest = path.native().substr(prefix.size());
  return rest.is_relative() && std::none_of(rest.begin(), rest.end(), [](const auto& part) { return part == ".."; });
}

void check(const InferenceMetadata& m) {
  if (m.pipeline) {
    auto first = m.pipeline->validate();
    if (!first && first.error().messages.empty()) std::abort();
    if (first != m.pipeline->validate()) std::abort();  // deterministic
  }
  if (m.speculator_config) {
    const std::filesystem::path dir = "/models/m";
    auto r = resolve_speculator(dir, *m.speculator_config, false);
    if (const auto* mtp = r.proposer.mtp(); mtp && !inside(mtp->model, dir)) std::abort();
    if (const auto* kv = r.proposer.shared_kv(); kv && (!inside(kv->model, dir) || !inside(kv->input_embedding, dir)))
      std::abort();
    if (r.num_speculative_tokens != m.speculator_config->num_speculative_tokens) std::abort();
  }
  const auto supported = supported_capabilities();
  if (auto missing = m.unsupported_capabilities(supported)) {
    if (missing->empty() || missing->size() > m.required_capabilities.size()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = InferenceMetadata::deserialize_from_json(text)) check(*m);
  if (auto m = InferenceMetadata::from_yaml_str(text)) check(*m);
  return 0;
}
