/*
 * Turns free-text names into enumerated kinds for proposal methods, strategy kinds and run-on
 * phases. Each name is looked up in a fixed table of accepted spellings. Text that matches no
 * spelling becomes an Other kind that keeps the text. Proposal method names are lowered to ASCII
 * before the lookup; the other two are matched exactly as written. The two JSON entry points pass
 * the whole text to the generic record reader.
 */
#include "inference-metadata/inference_metadata.h"

#include <array>
#include <utility>

#include "lib/json/record_reader.h"

namespace sabrel::metadata {

namespace {

// Pairs one accepted spelling with the kind it maps to. The views in the tables below point at
// string literals, so they live for the whole program.
template <class Kind>
struct Spelling {
  std::string_view text;
  Kind kind;
};

// Finds `text` among the spellings, comparing lengths first.
template <class Kind, size_t N>
std::optional<Kind> match(const std::array<Spelling<Kind>, N>& table, std::string_view text) {
  // Scans the table in order and returns the first entry whose text equals the input. No table
  // holds an empty spelling, so empty input always gives nullopt.
  for (const auto& s : table)
    if (s.text.size() == text.size() && s.text == text) return s.kind;
  return std::nullopt;
}

// Changes only the bytes A to Z, so "EAGLE-3" becomes "eagle-3" while other bytes, including
// multibyte UTF-8, pass through unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

ProposalMethod ProposalMethod::parse(std::string_view text) {
  using K = ProposalMethod::Kind;
  // Several spellings fold into one kind; for example "eagle", "eagle3" and "eagle-3" all give
  // Eagle3. The array size is the entry count.
  static constexpr std::array<Spelling<K>, 10> kSpellings{{
      {"eagle", K::Eagle3},
      {"eagle3", K::Eagle3},
      {"eagle-3", K::Eagle3},
      {"peagle", K::PEagle},
      {"p-eagle", K::PEagle},
      {"mtp", K::Mtp},
      {"dflash", K::DFlash},
      {"d-flash", K::DFlash},
      {"shared_kv", K::SharedKv},
      {"shared-kv", K::SharedKv},
  }};
  // The lookup uses the lowered text, but Other keeps the caller's spelling: "EAGLE3" gives
  // Eagle3, while "Medusa" gives Other holding "Medusa".
  if (auto kind = match(kSpellings, ascii_lower(text))) return ProposalMethod{*kind, {}};
  return ProposalMethod{K::Other, std::string(text)};
}

// Unlike ProposalMethod, this lookup is case-sensitive, so "Autoregressive" becomes Other. Both
// the underscore and hyphen forms are accepted, and "diffusion_steps" is an alias of Iterative.
StrategyKind StrategyKind::parse(std::string text) {
  using K = StrategyKind::Kind;
  static constexpr std::array<Spelling<K>, 9> kSpellings{{
      {"autoregressive", K::Autoregressive},
      {"iterative", K::Iterative},
      {"diffusion_steps", K::Iterative},
      {"diffusion-steps", K::Iterative},
      {"single_pass", K::SinglePass},
      {"single-pass", K::SinglePass},
      {"composite", K::Composite},
      {"nested_autoregressive", K::NestedAutoregressive},
      {"nested-autoregressive", K::NestedAutoregressive},
  }};
  if (auto kind = match(kSpellings, text)) return StrategyKind{*kind, {}};
  return StrategyKind{K::Other, std::move(text)};
}

RunOn RunOn::parse(std::string text) {
  using K = RunOn::Kind;
  // "always" is an alias of EveryStep. Only underscore forms are listed, so "every-step" becomes
  // Other.
  static constexpr std::array<Spelling<K>, 5> kSpellings{{
      {"prompt_only", K::PromptOnly},
      {"every_step", K::EveryStep},
      {"always", K::EveryStep},
      {"final_only", K::FinalOnly},
      {"on_demand", K::OnDemand},
  }};
  if (auto kind = match(kSpellings, text)) return RunOn{*kind, {}};
  return RunOn{K::Other, std::move(text)};
}

// Defaulted here rather than in the header, because PipelineStrategyStage is still incomplete
// where PipelineStrategy is declared. It compares every member in declaration order, recursing
// through the stages.
bool operator==(const PipelineStrategy&, const PipelineStrategy&) = default;

json::Result<InferenceMetadata> InferenceMetadata::deserialize_from_json(std::string_view text) {
  return json::from_text<InferenceMetadata>(text);
}

json::Result<HuggingFaceModelConfig> HuggingFaceModelConfig::deserialize_from_json(std::string_view text) {
  return json::from_text<HuggingFaceModelConfig>(text);
}

}  // namespace sabrel::metadata
