// The prompts of the speculative fixture package (spec_target) with their
// greedy continuations, recomputed without a cache.
#pragma once

#include <vector>

#include "sabrel-engine/tests/engine_packages.h"

namespace sabrel::engine::testing {

struct SpecCase {
  std::vector<TokenId> prompt;
  std::vector<TokenId> greedy;
};

inline std::vector<SpecCase> spec_target_cases() {
  std::vector<SpecCase> out;
  const json::JsonValue doc = reference("spec_target");
  for (const json::JsonValue& c : doc.as_object().find("cases")->as_array())
    out.push_back({token_list(*c.as_object().find("prompt")), token_list(*c.as_object().find("greedy"))});
  return out;
}

}  // namespace sabrel::engine::testing
