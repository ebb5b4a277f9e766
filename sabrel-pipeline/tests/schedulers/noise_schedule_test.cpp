// DDIM, Euler, Euler-ancestral and DPM++ 2M against the numpy references,
// and their refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "sabrel-pipeline/schedulers/noise_schedule.h"
#include "sabrel-pipeline/tests/schedulers/references.h"

namespace sabrel::pipeline {
namespace {

using namespace testing;

// Creates a scheduler for the given step count through the built-in registry. A failure is
// recorded with the kind and yields nullptr, which the callers ASSERT against.
SharedScheduler make(const std::string& kind, const metadata::SchedulerSpec& spec, uint64_t steps) {
  auto s = SchedulerRegistry::with_builtins().create(spec, steps);
  EXPECT_TRUE(s) << kind << ": " << s.error().to_string();
  return s ? *s : nullptr;
}

// Unwraps a step result, checks that it is Float32 and returns its values; any failure yields an
// empty vector, so the comparison that follows fails.
std::vector<float> values(const base::Result<ort::OrtTensor>& t) {
  EXPECT_TRUE(t) << t.error().to_string();
  if (!t) return {};
  EXPECT_EQ(t->element_type(), ort::ElementType::Float32);
  return *t->to_f32_vec();
}

TEST(NoiseSchedules, TrainingSigmasMatchTheReference) {
  // The training table for 1000 scaled-linear steps from 0.00085 to 0.012, compared against the
  // reference's "training" list.
  auto sigmas = training_sigmas(1000, "scaled_linear", 0.00085f, 0.012f);
  ASSERT_TRUE(sigmas);
  expect_f32_close(*sigmas, floats(at(references(), "training")), 0, "training sigmas");
}

TEST(NoiseSchedules, TablesAndStepsMatchTheReferences) {
  // Each entry names a kind, a spec and a step count. It holds the expected timesteps, then either
  // DDIM pairs or sigmas, then a list of steps with samples, eps and expected outputs.
  for (const json::JsonValue& entry : at(references(), "schedules").as_array()) {
    const std::string kind = at(entry, "kind").as_string();
    const uint64_t steps = at(entry, "num_steps").as_number().u64();
    const std::string what = kind + " " + json::write(at(entry, "spec")) + " S=" + std::to_string(steps);
    const metadata::SchedulerSpec spec = spec_of(at(entry, "spec"));
    // make reports its own failure; the ASSERT stops the test at a null scheduler before it is
    // dereferenced.
    SharedScheduler s = make(kind, spec, steps);
    ASSERT_NE(s, nullptr) << what;
    expect_f32_close(*s->timesteps(), floats(at(entry, "timesteps")), 2, what + " timesteps");
    if (kind == "ddim") {
      // DDIM keeps a pair per step; the pairs are flattened to a, b, a, b, ... to match the
      // reference's list of pairs.
      const auto& pairs = dynamic_cast<const DdimSchedule&>(*s).steps();
      std::vector<float> flat;
      for (auto [a, b] : pairs) flat.insert(flat.end(), {a, b});
      std::vector<float> want;
      for (const json::JsonValue& p : at(entry, "alphas").as_array()) {
        const std::vector<float> pair = floats(p);
        want.insert(want.end(), pair.begin(), pair.end());
      }
      expect_f32_close(flat, want, 0, what + " alphas");
      // The last pair's second value is exactly 1, not just close to it.
      EXPECT_EQ(pairs.back().second, 1.0f) << what;
    } else {
      const std::vector<float> sigmas = floats(at(entry, "sigmas"));
      // Each concrete type holds its own sigma table, so the scheduler is cast by kind; a
      // reference cast to the wrong type would throw std::bad_cast.
      const SigmaSchedule& schedule = kind == "euler"           ? dynamic_cast<const EulerSchedule&>(*s).schedule()
                                      : kind == "euler_ancestral" ? dynamic_cast<const EulerAncestral&>(*s).schedule()
                                                                  : dynamic_cast<const Dpmpp2m&>(*s).schedule();
      expect_f32_close(schedule.sigmas, sigmas, 2, what + " sigmas");
      // Every sigma table ends in exactly 0.
      EXPECT_EQ(schedule.sigmas.back(), 0.0f) << what;
      // For every kind except dpmpp_2m, the initial noise scale equals the first sigma; dpmpp_2m's
      // is not checked here.
      if (kind != "dpmpp_2m") {
        EXPECT_EQ(s->init_noise_sigma(), schedule.sigmas.front()) << what;
      }
    }
    // The step checks start from a cleared state; DPM++ carries the previous step's x0 between
    // steps, as DpmppOrderFollowsTheRun shows.
    s->reset();
    for (const json::JsonValue& step : at(entry, "steps").as_array()) {
      const uint64_t index = at(step, "index").as_number().u64();
      const std::string at_step = what + " step " + std::to_string(index);
      // The reference gives samples and eps flattened; here they are shaped 3x4.
      const ort::OrtTensor x = f32_tensor(floats(at(step, "sample")), {3, 4});
      const ort::OrtTensor eps = f32_tensor(floats(at(step, "eps")), {3, 4});
      std::vector<float> got;
      // Plain step refuses euler_ancestral, so the reference's noise is passed in explicitly.
      if (kind == "euler_ancestral") {
        const ort::OrtTensor noise = f32_flat(floats(at(step, "noise")));
        got = values(s->step_with_noise(index, steps, x, eps, &noise));
      } else {
        got = values(s->step(index, steps, x, eps));
      }
      expect_f32_close(got, floats(at(step, "out")), 8, at_step);
      // Only some steps carry a scaled reference; for those, model-input scaling must keep the
      // shape and match the reference.
      if (const json::JsonValue* scaled = step.as_object().find("scaled")) {
        auto t = s->scale_model_input(index, x);
        // Both the result and the optional tensor inside it must be present.
        ASSERT_TRUE(t && *t) << at_step;
        EXPECT_EQ((**t).shape(), x.shape());
        expect_f32_close(*(**t).to_f32_vec(), floats(*scaled), 2, at_step + " scaled");
      }
    }
  }
}

TEST(NoiseSchedules, ConstructionRefusals) {
  struct Case {
    const char* kind;
    const char* spec;  // JSON fields besides the kind
    uint64_t steps;
    std::string message;
  };
  // Where a case breaks two rules, the message shows which is checked first: the conflict between
  // sigma spacings comes before the train-timestep range, and that range comes before num_steps.
  // num_steps is bounded by num_train_timesteps, which is 1000 unless set, so 51 fails against 50.
  const std::vector<Case> cases = {
      {"ddim", R"("prediction_type": "v_prediction")", 10, "unsupported ddim prediction_type 'v_prediction' (only 'epsilon')"},
      {"euler", R"("prediction_type": "sample")", 10, "unsupported euler prediction_type 'sample' (only 'epsilon')"},
      {"euler_ancestral", R"("prediction_type": "")", 10,
       "unsupported euler_ancestral prediction_type '' (only 'epsilon')"},
      {"dpmpp_2m", R"("prediction_type": "x")", 10, "unsupported dpmpp_2m prediction_type 'x' (only 'epsilon')"},
      {"euler", R"("use_karras_sigmas": true, "use_exponential_sigmas": true, "num_train_timesteps": 1)", 10,
       "scheduler cannot set both use_karras_sigmas and use_exponential_sigmas"},
      {"dpmpp_2m", R"("use_karras_sigmas": true, "use_exponential_sigmas": true)", 10,
       "scheduler cannot set both use_karras_sigmas and use_exponential_sigmas"},
      {"ddim", R"("num_train_timesteps": 1)", 0, "scheduler num_train_timesteps must be >= 2"},
      // A count from the package is bounded before any table is made (3e8 would be 1.2 GB).
      {"ddim", R"("num_train_timesteps": 300000000)", 0,
       "scheduler num_train_timesteps (300000000) must be <= 4194304"},
      {"euler", R"("num_train_timesteps": 4194305)", 10, "scheduler num_train_timesteps (4194305) must be <= 4194304"},
      {"dpmpp_2m", R"("num_train_timesteps": 18446744073709551615, "use_karras_sigmas": true)", 10,
       "scheduler num_train_timesteps (18446744073709551615) must be <= 4194304"},
      {"euler_ancestral", R"("num_train_timesteps": 300000000)", 10,
       "scheduler num_train_timesteps (300000000) must be <= 4194304"},
      {"ddim", "", 0, "scheduler num_steps (0) must be in 1..=1000"},
      {"euler", "", 1001, "scheduler num_steps (1001) must be in 1..=1000"},
      {"euler_ancestral", R"("num_train_timesteps": 50)", 0, "scheduler num_steps (0) must be in 1..=50"},
      {"dpmpp_2m", R"("num_train_timesteps": 50)", 51, "scheduler num_steps (51) must be in 1..=50"},
      {"ddim", R"("beta_schedule": "cosine")", 10,
       "unsupported scheduler beta_schedule 'cosine' (expected 'linear' or 'scaled_linear')"},
      {"euler", R"("beta_schedule": "squaredcos_cap_v2", "use_karras_sigmas": true)", 10,
       "unsupported scheduler beta_schedule 'squaredcos_cap_v2' (expected 'linear' or 'scaled_linear')"},
      {"dpmpp_2m", R"("beta_schedule": "Linear")", 10,
       "unsupported scheduler beta_schedule 'Linear' (expected 'linear' or 'scaled_linear')"},
  };
  const SchedulerRegistry registry = SchedulerRegistry::with_builtins();
  for (const Case& c : cases) {
    // The comma and the fields are added only when fields are given, so an empty field list still
    // gives valid JSON.
    const std::string text = std::string(R"({"kind": ")") + c.kind + "\"" + (*c.spec ? ", " : "") + c.spec + "}";
    auto spec = json::from_text<metadata::SchedulerSpec>(text);
    ASSERT_TRUE(spec) << text;
    auto s = registry.create(*spec, c.steps);
    ASSERT_FALSE(s) << text;
    EXPECT_EQ(s.error().to_string(), c.message) << text;
  }
  // The spacing and training-table helpers refuse bad input the same way when called directly.
  EXPECT_EQ(spaced_sigmas("cosine", 1000, "linear", 0.1f, 0.2f, 4).error().to_string(),
            "unsupported sigma spacing 'cosine' (karras/exponential/linspace)");
  EXPECT_EQ(training_sigmas(300000000, "linear", 0.1f, 0.2f).error().to_string(),
            "scheduler num_train_timesteps (300000000) must be <= 4194304");
  // The bound itself is accepted.
  metadata::SchedulerSpec at_bound;
  // A spec with only the kind and the bound set is enough to build ddim for 10 steps.
  at_bound.kind = "ddim";
  at_bound.num_train_timesteps = kMaxTrainTimesteps;
  EXPECT_TRUE(registry.create(at_bound, 10));
}

TEST(NoiseSchedules, DefaultsAndSingleStepSchedules) {
  // Linear betas for DDIM, scaled-linear for the others, unless configured.
  auto linear = training_sigmas(1000, "linear", 0.00085f, 0.012f);
  auto scaled = training_sigmas(1000, "scaled_linear", 0.00085f, 0.012f);
  metadata::SchedulerSpec spec;
  spec.kind = "euler";
  // For one Euler step the timesteps are just {0}, and the sigmas are the first scaled training
  // sigma followed by the closing 0.
  auto euler = EulerSchedule::from_spec(spec, 1);
  ASSERT_TRUE(euler);
  const SigmaSchedule& one = dynamic_cast<const EulerSchedule&>(**euler).schedule();
  EXPECT_EQ(one.timesteps, std::vector<float>{0.0f});
  EXPECT_EQ(one.sigmas, (std::vector<float>{scaled->front(), 0.0f}));
  // With Karras spacing the single sigma is the largest training sigma instead.
  spec.use_karras_sigmas = true;
  auto karras = EulerSchedule::from_spec(spec, 1);
  ASSERT_TRUE(karras);
  const std::vector<float>& karras_sigmas = dynamic_cast<const EulerSchedule&>(**karras).schedule().sigmas;
  ASSERT_EQ(karras_sigmas.size(), 2u);
  // The largest training sigma, through a seventh root and back.
  EXPECT_NEAR(karras_sigmas[0], scaled->back(), 1e-5f * scaled->back());
  EXPECT_EQ(karras_sigmas[1], 0.0f);
  spec.kind = "ddim";
  spec.use_karras_sigmas.reset();
  auto ddim = DdimSchedule::from_spec(spec, 1000);
  ASSERT_TRUE(ddim);
  // With 1000 steps over 1000 training steps, the last pair's first value comes from the first
  // linear training sigma.
  const auto& pairs = dynamic_cast<const DdimSchedule&>(**ddim).steps();
  // alpha_cumprod from sigma: 1 / (1 + sigma^2), on the linear betas.
  EXPECT_NEAR(pairs.back().first, 1.0f / (1.0f + (*linear)[0] * (*linear)[0]), 1e-6f);
  // Fields of other kinds are ignored.
  spec.mask_token_id = 3;
  spec.remasking = "sideways";
  EXPECT_TRUE(DdimSchedule::from_spec(spec, 10));
}

TEST(NoiseSchedules, StepRefusals) {
  metadata::SchedulerSpec spec;
  spec.kind = "euler_ancestral";
  auto ancestral = EulerAncestral::from_spec(spec, 4);
  ASSERT_TRUE(ancestral);
  const std::vector<float> four = {0.1f, 0.2f, 0.3f, 0.4f};
  const ort::OrtTensor x = f32_flat(four);
  const ort::OrtTensor three = f32_flat(std::vector<float>{1, 2, 3});
  const ort::OrtTensor ids = i64_tensor(std::vector<int64_t>{1, 2, 3, 4}, {4});
  // requires_noise reports that the loop must use step_with_noise, because plain step refuses.
  EXPECT_TRUE((*ancestral)->requires_noise());
  EXPECT_EQ((*ancestral)->step(0, 4, x, x).error().to_string(),
            "euler_ancestral is stochastic; the loop must call step_with_noise");
  // The missing noise is found before its size would be looked at.
  EXPECT_EQ((*ancestral)->step_with_noise(0, 4, x, x, nullptr).error().to_string(),
            "euler_ancestral requires per-step noise");
  // The noise must have as many elements as the sample, and here it has 3 against 4.
  EXPECT_EQ((*ancestral)->step_with_noise(0, 4, x, x, &three).error().to_string(),
            "euler_ancestral noise length 3 != sample 4");
  // At the last step up and down are 0: the noise plays no part.
  auto last = (*ancestral)->step_with_noise(3, 4, x, x, &x);
  // At the last of 4 steps, the result is eps times (0 - sigma[3]) plus x, the same form as an
  // Euler step to a target of 0; element 1 has x and eps both 0.2.
  ASSERT_TRUE(last);
  const float s = dynamic_cast<const EulerAncestral&>(**ancestral).schedule().sigmas[3];
  EXPECT_EQ((*last->to_f32_vec())[1], 0.2f * (0.0f - s) + 0.2f);

  // The other two kinds are built from the same spec with only the kind changed.
  spec.kind = "ddim";
  auto ddim = DdimSchedule::from_spec(spec, 4);
  spec.kind = "dpmpp_2m";
  auto dpm = Dpmpp2m::from_spec(spec, 4);
  ASSERT_TRUE(ddim && dpm);
  // DDIM and DPM++ word the length mismatch differently, and both report the sample length before
  // the eps length.
  EXPECT_EQ((*ddim)->step(0, 4, x, three).error().to_string(), "scheduler sample/eps length mismatch: 4 vs 3");
  EXPECT_EQ((*dpm)->step(0, 4, three, x).error().to_string(), "dpm++ sample/eps length mismatch: 3 vs 4");
  // Int64 samples cannot be widened to f32.
  EXPECT_EQ((*ddim)->step(0, 4, ids, x).error().to_string(), "Invalid argument: cannot widen Int64 tensor to f32");
  // A step index outside the schedule is refused, never read past the end.
  EXPECT_EQ((*ddim)->step(4, 4, x, x).error().to_string(), "scheduler step index 4 is outside the schedule of 4 steps");
  EXPECT_EQ((*dpm)->step(7, 4, x, x).error().to_string(), "scheduler step index 7 is outside the schedule of 4 steps");
  // Index 4 of 4 is refused by step but, as the next line shows, accepted for scaling; scaling is
  // refused only from 5.
  EXPECT_EQ((*ancestral)->scale_model_input(5, x).error().to_string(),
            "scheduler step index 5 is outside the schedule of 4 steps");
  // Scaling at index 4 of 4 is accepted because the sigma table has a closing entry past the last
  // step, as the one-step table {first, 0} shows.
  EXPECT_TRUE((*ancestral)->scale_model_input(4, x));
}

TEST(NoiseSchedules, HalfPrecisionSamplesGiveFloat32Results) {
  metadata::SchedulerSpec spec;
  spec.kind = "euler";
  auto euler = EulerSchedule::from_spec(spec, 3);
  ASSERT_TRUE(euler);
  const std::vector<float> v = {0.5f, -1.0f, 2.0f, 0.25f};
  // A 2x2 Float16 sample whose values are exact in half precision.
  auto half = ort::OrtTensor::from_f32_as(v, std::vector<int64_t>{2, 2}, ort::ElementType::Float16);
  ASSERT_TRUE(half);
  // The same half tensor serves as both sample and eps.
  auto out = (*euler)->step(0, 3, *half, *half);
  ASSERT_TRUE(out) << out.error().to_string();
  // The output is Float32 although both inputs are Float16.
  EXPECT_EQ(out->element_type(), ort::ElementType::Float32);
  EXPECT_EQ(out->shape(), (ort::Shape{2, 2}));
  const auto& sigmas = dynamic_cast<const EulerSchedule&>(**euler).schedule().sigmas;
  // Element 1 is eps -1 times (sigma[1] - sigma[0]) plus x -1, computed in float.
  EXPECT_EQ((*out->to_f32_vec())[1], -1.0f * (sigmas[1] - sigmas[0]) + -1.0f);
}

// The timestep of a sigma by the counting rule, written out: the training
// logs at or below the sigma's log place it between two training steps.
float counted_timestep(float s, std::span<const float> training) {
  // Values below 1e-10 are raised to it before the log, so 0 and negative values give a finite
  // log; NaN passes through std::max unchanged.
  constexpr float kFloor = 1e-10f;
  const float ls = std::log(std::max(s, kFloor));
  // c counts training sigmas whose log is at or below the sigma's; comparisons with NaN are false,
  // so NaN entries are never counted.
  uint64_t c = 0;
  for (float t : training) c += ls >= std::log(std::max(t, kFloor)) ? 1 : 0;
  // lo is the last counted position, clamped to size - 2 so lo + 1 stays in range. For example,
  // training {0.1, 0.5, 1, 2, 4} and sigma 0.75 give c = 2, so lo = 1, between 0.5 and 1.
  const uint64_t lo = std::min<uint64_t>(c == 0 ? 0 : c - 1, training.size() - 2);
  const float llo = std::log(std::max(training[lo], kFloor));
  const float lhi = std::log(std::max(training[lo + 1], kFloor));
  // w is how far ls lies from llo toward lhi in log space, clamped to [0, 1], and a NaN w passes
  // both clamps. For 0.75, w = log(1.5) / log(2) ≈ 0.585, so the timestep is about 1.585.
  float w = (llo - ls) / (llo - lhi);
  if (w < 0.0f) w = 0.0f;
  if (w > 1.0f) w = 1.0f;
  return static_cast<float>(lo + 1) * w + static_cast<float>(lo) * (1.0f - w);
}

// NaN never equals NaN, so a NaN expectation is checked with isnan; every other value must match
// exactly.
void expect_counted(float got, float sigma, std::span<const float> training, const std::string& what) {
  const float want = counted_timestep(sigma, training);
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what << ": sigma " << sigma << " gave " << got;
  } else {
    EXPECT_EQ(got, want) << what << ": sigma " << sigma;
  }
}

TEST(NoiseSchedules, SigmasToTimestepsCountsTrainingSigmasAtOrBelow) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Unsorted, repeated, below the floor, infinite and NaN training sigmas
  // (NaN betas give NaN sigmas); sigmas on, between and beyond them.
  const std::vector<std::vector<float>> trainings = {
      {0.1f, 0.5f, 1.0f, 2.0f, 4.0f},
      {4.0f, 0.5f, 2.0f, 0.5f, 1e-12f, 0.0f},
      {0.3f, nan, 1.5f, inf, 0.7f, nan},
      {nan, nan},
  };
  // The sigmas include 0, the floor, exact training values, a value in between, values past both
  // ends, infinity, a negative value and NaN.
  const std::vector<float> sigmas = {0.0f, 1e-12f, 0.1f, 0.5f, 0.75f, 2.0f, 3.0f, 4.0f, 100.0f, inf, -1.0f, nan};
  for (const std::vector<float>& training : trainings) {
    // The output has one timestep per sigma, in sigma order.
    const std::vector<float> got = sigmas_to_timesteps(sigmas, training);
    ASSERT_EQ(got.size(), sigmas.size());
    const std::string what = ::testing::PrintToString(training);
    for (size_t i = 0; i < sigmas.size(); ++i) expect_counted(got[i], sigmas[i], training, what);
  }
}

TEST(NoiseSchedules, ALongKarrasScheduleIsBuiltWithoutCountingEachSigmaAfresh) {
  // Two million steps over as many training steps: counted sigma by sigma
  // this took hours, holding a server's start.
  constexpr uint64_t kSteps = uint64_t{1} << 21;
  metadata::SchedulerSpec spec;
  spec.kind = "euler";
  spec.num_train_timesteps = kSteps;
  spec.beta_schedule = "linear";
  spec.beta_start = 1e-7f;
  spec.beta_end = 1e-6f;
  spec.use_karras_sigmas = true;
  auto made = EulerSchedule::from_spec(spec, kSteps);
  ASSERT_TRUE(made) << made.error().to_string();
  const SigmaSchedule& schedule = dynamic_cast<const EulerSchedule&>(**made).schedule();
  // There is one timestep per step, with no closing entry as the sigmas have.
  ASSERT_EQ(schedule.timesteps.size(), kSteps);
  auto training = training_sigmas(kSteps, "linear", 1e-7f, 1e-6f);
  ASSERT_TRUE(training);
  // Down from the largest training step to the first.
  EXPECT_NEAR(schedule.timesteps.front(), static_cast<float>(kSteps - 1), 1.0f);
  EXPECT_NEAR(schedule.timesteps.back(), 0.0f, 1.0f);
  // Only six positions, the two ends and points in the middle, are checked against the brute-force
  // count, because counting every sigma would cost a full pass over the training table each time.
  for (uint64_t i : {uint64_t{0}, uint64_t{1}, kSteps / 3, kSteps / 2, kSteps - 2, kSteps - 1}) {
    expect_counted(schedule.timesteps[i], schedule.sigmas[i], *training, "step " + std::to_string(i));
  }
}

TEST(NoiseSchedules, DpmppOrderFollowsTheRun) {
  metadata::SchedulerSpec spec;
  spec.kind = "dpmpp_2m";
  auto made = Dpmpp2m::from_spec(spec, 3);
  ASSERT_TRUE(made);
  // reset and step are called through a const reference, yet the results below show state kept
  // between calls.
  const auto& dpm = dynamic_cast<const Dpmpp2m&>(**made);
  // The same two-element sample and eps are used for every step.
  const std::vector<float> v = {0.5f, -0.25f};
  const ort::OrtTensor x = f32_flat(v);
  const ort::OrtTensor eps = f32_flat(std::vector<float>{0.1f, 0.2f});
  // Step 1 right after a reset is first order; the same step after step 0
  // uses step 0's x0 and differs.
  dpm.reset();
  // fresh is step 1 with no stored x0.
  auto fresh = dpm.step(1, 3, x, eps);
  dpm.reset();
  ASSERT_TRUE(dpm.step(0, 3, x, eps));
  // second is step 1 after step 0 has stored its x0.
  auto second = dpm.step(1, 3, x, eps);
  ASSERT_TRUE(fresh && second);
  EXPECT_NE(*fresh->to_f32_vec(), *second->to_f32_vec());
  // A run begun without reset starts afresh at index 0.
  auto again = dpm.step(0, 3, x, eps);
  // after_reset is the baseline: step 0 with nothing stored.
  dpm.reset();
  auto after_reset = dpm.step(0, 3, x, eps);
  EXPECT_EQ(*again->to_f32_vec(), *after_reset->to_f32_vec());
  // A stored x0 of another size is refused.
  EXPECT_EQ(dpm.step(1, 3, f32_flat(std::vector<float>{1, 2, 3}), f32_flat(std::vector<float>{1, 2, 3}))
                .error()
                .to_string(),
            "dpm++ previous x0 length 2 != sample 3");
  // After the steps above, describe shows a stored x0 as Some([...]).
  EXPECT_NE(describe(dpm).find("prev_x0: Some([") , std::string::npos) << describe(dpm);
  // A state left broken stays broken: steps fail and reset changes nothing.
  dpm.poison_for_testing();
  dpm.reset();
  EXPECT_EQ(dpm.step(0, 3, x, eps).error().to_string(), "dpm++ scheduler state poisoned");
}

}  // namespace
}  // namespace sabrel::pipeline
