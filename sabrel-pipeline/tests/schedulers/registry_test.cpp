// The registry of built-in scheduler kinds and what each kind does in the
// slots it does not override.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "sabrel-pipeline/schedulers/masked_diffusion.h"
#include "sabrel-pipeline/schedulers/scheduler.h"
#include "sabrel-pipeline/tests/schedulers/references.h"

namespace sabrel::pipeline {
namespace {

// Every kind gets the same spec with only the kind changed, so any difference in the created
// scheduler comes from the kind alone.
metadata::SchedulerSpec spec(std::string kind) {
  metadata::SchedulerSpec s;
  s.kind = std::move(kind);
  s.mask_token_id = 0;  // read only by masked_diffusion
  return s;
}

TEST(SchedulerRegistry, BuildsTheFiveBuiltInKinds) {
  // Iterating constructors() checks that exactly these five names are registered, with no extras.
  const SchedulerRegistry registry = SchedulerRegistry::with_builtins();
  std::set<std::string> kinds;
  for (const auto& [kind, constructor] : registry.constructors()) kinds.insert(kind);
  EXPECT_EQ(kinds, (std::set<std::string>{"ddim", "euler", "euler_ancestral", "dpmpp_2m", "masked_diffusion"}));

  struct Expect {
    const char* kind;
    const char* type;  // the diagnostic text starts with it
    bool noise;
    bool has_timesteps;
  };
  // For each kind: the diagnostic prefix identifies the concrete scheduler type, and only
  // euler_ancestral asks for noise. masked_diffusion is the only kind without timesteps.
  for (const Expect& e : {Expect{"ddim", "DdimSchedule { steps: [", false, true},
                          Expect{"euler", "EulerSchedule { sigmas: [", false, true},
                          Expect{"euler_ancestral", "EulerAncestral { sigmas: [", true, true},
                          Expect{"dpmpp_2m", "Dpmpp2m { sigmas: [", false, true},
                          Expect{"masked_diffusion", "MaskedDiffusion { mask_token_id: 0", false, false}}) {
    auto s = registry.create(spec(e.kind), 10);
    ASSERT_TRUE(s) << e.kind << ": " << s.error().to_string();
    EXPECT_TRUE(describe(**s).starts_with(e.type)) << describe(**s);
    EXPECT_EQ((*s)->requires_noise(), e.noise) << e.kind;
    EXPECT_EQ((*s)->timesteps().has_value(), e.has_timesteps) << e.kind;
    const std::string kind = e.kind;
    if (kind == "ddim" || kind == "dpmpp_2m" || kind == "masked_diffusion") {
      // Only these three kinds are pinned to an initial noise sigma of 1. The Euler kinds are left
      // unchecked here.
      EXPECT_EQ((*s)->init_noise_sigma(), 1.0f) << e.kind;
    }
    if (kind != "masked_diffusion") {
      // For every kind but masked_diffusion the call succeeds and yields an empty result, meaning
      // no unconditional sample is produced.
      auto none = (*s)->unconditional_sample(testing::f32_flat(std::vector<float>{1.0f}));
      ASSERT_TRUE(none);
      EXPECT_FALSE(*none) << e.kind;
    }
  }
  // Masked diffusion does not depend on the number of steps.
  auto a = registry.create(spec("masked_diffusion"), 1);
  // Step counts of 1 and 2^30 give the same description, so the step count is not folded into the
  // masked scheduler's state.
  auto b = registry.create(spec("masked_diffusion"), 1u << 30);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(describe(**a), describe(**b));
}

TEST(SchedulerRegistry, UnknownKindsAreNamedWithTheRegisteredOnes) {
  const SchedulerRegistry registry = SchedulerRegistry::with_builtins();
  // Lookups are exact: a different case, a trailing space and the empty string are all rejected.
  // The error message still lists every registered kind in quotes.
  for (const char* kind : {"DDIM", "ddim ", "lms", ""}) {
    auto s = registry.create(spec(kind), 10);
    ASSERT_FALSE(s) << kind;
    const std::string message = s.error().to_string();
    EXPECT_TRUE(message.starts_with(std::string("unknown scheduler kind '") + kind + "' (registered: [")) << message;
    for (const char* name : {"\"ddim\"", "\"euler\"", "\"euler_ancestral\"", "\"dpmpp_2m\"", "\"masked_diffusion\""})
      EXPECT_NE(message.find(name), std::string::npos) << message;
    EXPECT_TRUE(message.ends_with("\"])")) << message;
  }
  // Names are quoted as string literals.
  SchedulerRegistry odd;
  // A registry with a single entry makes the whole message predictable. The quotes inside the kind
  // name come back escaped as in a string literal.
  odd.insert("say \"hi\"", registry.constructors().at("ddim"));
  EXPECT_EQ(odd.create(spec("x"), 1).error().to_string(),
            "unknown scheduler kind 'x' (registered: [\"say \\\"hi\\\"\"])");
  EXPECT_TRUE(odd.create(spec("say \"hi\""), 1));
}

}  // namespace
}  // namespace sabrel::pipeline
