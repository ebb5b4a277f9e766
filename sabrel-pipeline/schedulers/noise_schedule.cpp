// Schedule tables and the constructors of the four noise schedules. Every
// value is computed in f32 in the order written, so that the tables are the
// same on every machine.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "lib/base/display.h"
#include "sabrel-pipeline/schedulers/noise_schedule.h"
#include "sabrel-pipeline/schedulers/scheduler_io.h"

namespace sabrel::pipeline {

namespace {

// These defaults are used whenever the spec leaves the field unset.
constexpr uint64_t kDefaultTrainTimesteps = 1000;
constexpr float kDefaultBetaStart = 0.00085f;
constexpr float kDefaultBetaEnd = 0.012f;
// The floor stops the final sigma of 0 from reaching log(0) in sigmas_to_timesteps.
constexpr float kSigmaFloor = 1e-10f;

// The configuration of one of the four kinds after checks 1 to 3 and the
// defaults.
struct NoiseConfig {
  uint64_t train_timesteps = kDefaultTrainTimesteps;
  float beta_start = kDefaultBetaStart;
  float beta_end = kDefaultBetaEnd;
  std::string beta_schedule;
  // The spacing stays "linspace" unless a kind that reads spacing sets a Karras or exponential
  // flag.
  std::string spacing = "linspace";
};

base::Result<NoiseConfig> resolve_config(const metadata::SchedulerSpec& spec, std::string_view kind,
                                         std::string_view default_beta_schedule, bool reads_spacing) {
  // Only an absent prediction_type or "epsilon" is accepted, and any other value fails before
  // defaults are applied.
  if (spec.prediction_type && *spec.prediction_type != "epsilon") {
    return base::fail(
        fmt::format("unsupported {} prediction_type '{}' (only 'epsilon')", kind, *spec.prediction_type));
  }
  NoiseConfig c;
  c.train_timesteps = spec.num_train_timesteps.value_or(kDefaultTrainTimesteps);
  c.beta_start = spec.beta_start.value_or(kDefaultBetaStart);
  c.beta_end = spec.beta_end.value_or(kDefaultBetaEnd);
  c.beta_schedule = spec.beta_schedule.value_or(std::string(default_beta_schedule));
  // DDIM passes false here, so its spec's sigma-spacing flags are ignored, including when both are
  // set.
  if (reads_spacing) {
    const bool karras = spec.use_karras_sigmas.value_or(false);
    const bool exponential = spec.use_exponential_sigmas.value_or(false);
    if (karras && exponential)
      return base::fail("scheduler cannot set both use_karras_sigmas and use_exponential_sigmas");
    if (karras) c.spacing = "karras";
    if (exponential) c.spacing = "exponential";
  }
  return c;
}

// The training tables hold N values each: N comes from the model package,
// so it is bounded before anything is tabulated.
base::Result<void> check_table_size(uint64_t train_timesteps) {
  if (train_timesteps <= kMaxTrainTimesteps) return {};
  return base::fail(
      fmt::format("scheduler num_train_timesteps ({}) must be <= {}", train_timesteps, kMaxTrainTimesteps));
}

// Checks 4 and 5: N >= 2 (and not beyond the table bound), then S in 1..=N.
base::Result<void> check_counts(uint64_t train_timesteps, uint64_t num_steps) {
  // The check order is N ≥ 2, then the table bound, then S. For example, N = 1000 accepts S from 1
  // to 1000 and rejects S = 0.
  if (train_timesteps < 2) return base::fail("scheduler num_train_timesteps must be >= 2");
  if (auto r = check_table_size(train_timesteps); !r) return r;
  if (num_steps < 1 || num_steps > train_timesteps)
    return base::fail(fmt::format("scheduler num_steps ({}) must be in 1..={}", num_steps, train_timesteps));
  return {};
}

// alpha_cumprod[i] for i = 0 .. N-1.
base::Result<std::vector<float>> alphas_cumprod(uint64_t n, std::string_view beta_schedule, float beta_start,
                                                float beta_end) {
  // An unknown schedule fails before anything is tabulated.
  const bool scaled = beta_schedule == "scaled_linear";
  if (!scaled && beta_schedule != "linear") {
    return base::fail(fmt::format(
        "unsupported scheduler beta_schedule '{}' (expected 'linear' or 'scaled_linear')", beta_schedule));
  }
  // scaled_linear interpolates between the square roots and squares each result, while linear
  // interpolates the betas directly.
  const float b0 = scaled ? std::sqrt(beta_start) : beta_start;
  const float b1 = scaled ? std::sqrt(beta_end) : beta_end;
  const float d = b1 - b0;
  const auto span = static_cast<float>(n - 1);
  if (auto r = check_table_size(n); !r) return std::unexpected(std::move(r.error()));
  std::vector<float> out;
  out.reserve(n);
  float a = 1.0f;
  for (uint64_t i = 0; i < n; ++i) {
    // beta_i = b0 + i(b1 − b0)/(N − 1), so i = 0 gives beta_start and i = N − 1 gives beta_end.
    const float v = (static_cast<float>(i) * d) / span + b0;
    const float beta = scaled ? v * v : v;
    // The running product of (1 − beta) is the cumulative alpha. For example, linear betas 0.1 and
    // 0.2 with N = 2 give [0.9, 0.72].
    a = a * (1.0f - beta);
    out.push_back(a);
  }
  return out;
}

// An f32 timestep as an index: floor, 0 when not positive, saturating.
uint64_t floor_index(float t) {
  const float f = std::floor(t);
  // A value of zero, a negative value or NaN maps to index 0. Values at or above 2^64 saturate.
  if (!(f > 0.0f)) return 0;
  if (f >= 18446744073709551616.0f) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(f);
}

uint64_t round_index(float t) {
  // With ties to even, 2.5 rounds to 2 and 3.5 rounds to 4.
  const float r = std::nearbyint(t);  // ties to even in the default rounding mode
  if (!(r > 0.0f)) return 0;
  if (r >= 18446744073709551616.0f) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(r);
}

// The spaced sigmas with the timesteps of the first S of them.
base::Result<SigmaSchedule> from_spaced(std::vector<float> sigmas, const NoiseConfig& c, uint64_t num_steps) {
  auto training = training_sigmas(c.train_timesteps, c.beta_schedule, c.beta_start, c.beta_end);
  if (!training) return std::unexpected(std::move(training.error()));
  SigmaSchedule s;
  // Timesteps are derived only for the first S sigmas, so the trailing 0 gets none. The sigmas
  // keep all S + 1 entries.
  s.timesteps = sigmas_to_timesteps(std::span<const float>(sigmas).first(num_steps), *training);
  s.sigmas = std::move(sigmas);
  return s;
}

// The closing brace is left to the caller, so Dpmpp2m can append prev_x0 first.
void write_sigma_fields(std::string& out, std::string_view type, const SigmaSchedule& s) {
  out += type;
  out += " { sigmas: ";
  out += detail::float_list(s.sigmas);
  out += ", timesteps: ";
  out += detail::float_list(s.timesteps);
}

}  // namespace

base::Result<std::vector<float>> training_sigmas(uint64_t num_train_timesteps, std::string_view beta_schedule,
                                                 float beta_start, float beta_end) {
  auto sigmas = alphas_cumprod(num_train_timesteps, beta_schedule, beta_start, beta_end);
  if (!sigmas) return sigmas;
  // Each alpha becomes sigma = sqrt((1 − a)/a). For example, a = 0.9 gives about 0.333.
  for (float& a : *sigmas) a = std::sqrt((1.0f - a) / a);
  return sigmas;
}

base::Result<std::optional<std::vector<float>>> spaced_sigmas(std::string_view spacing, uint64_t num_train_timesteps,
                                                              std::string_view beta_schedule, float beta_start,
                                                              float beta_end, uint64_t num_steps) {
  // An empty result tells the caller to build the linspace schedule itself.
  if (spacing == "linspace") return std::optional<std::vector<float>>();
  const bool karras = spacing == "karras";
  if (!karras && spacing != "exponential")
    return base::fail(fmt::format("unsupported sigma spacing '{}' (karras/exponential/linspace)", spacing));
  auto t = training_sigmas(num_train_timesteps, beta_schedule, beta_start, beta_end);
  if (!t) return std::unexpected(std::move(t.error()));
  // The first and last training sigmas bound the spaced sigmas.
  const float smin = t->front();
  const float smax = t->back();
  std::vector<float> sigmas;
  sigmas.reserve(num_steps + 1);
  const auto ramp = [num_steps](uint64_t i) {
    // With a single step the ramp is always 0, so the only sigma is smax.
    return num_steps == 1 ? 0.0f : static_cast<float>(i) / static_cast<float>(num_steps - 1);
  };
  if (karras) {
    constexpr float kInvRho = 0.14285715f;  // 1/7 as f32: rho is 7
    const float a = std::pow(smin, kInvRho);
    const float b = std::pow(smax, kInvRho);
    // The ramp interpolates sigma^(1/7) from smax down to smin and raises the result back to the
    // 7th power. This crowds the steps towards small sigmas.
    for (uint64_t i = 0; i < num_steps; ++i) sigmas.push_back(std::pow(b + ramp(i) * (a - b), 7.0f));
  } else {
    const float la = std::log(smin);
    const float lb = std::log(smax);
    // The exponential spacing is evenly spaced in log sigma, from smax down to smin.
    for (uint64_t i = 0; i < num_steps; ++i) sigmas.push_back(std::exp(lb + ramp(i) * (la - lb)));
  }
  // The final sigma 0 makes the list S + 1 long.
  sigmas.push_back(0.0f);
  return std::optional<std::vector<float>>(std::move(sigmas));
}

std::vector<float> sigmas_to_timesteps(std::span<const float> sigmas, std::span<const float> training) {
  const auto log_of = [](float sigma) { return std::log(std::max(sigma, kSigmaFloor)); };
  // The count of training logs at or below a sigma's log, by binary search
  // over the sorted logs: counting afresh for every sigma made a schedule of
  // S steps over N training steps cost S x N. A NaN log is never counted,
  // and a NaN sigma counts none.
  std::vector<float> sorted;
  sorted.reserve(training.size());
  for (float t : training) {
    if (const float lt = log_of(t); !std::isnan(lt)) sorted.push_back(lt);
  }
  // The sorted count is then used as an index into `training`, so the table is taken to rise with
  // its index.
  std::sort(sorted.begin(), sorted.end());
  const uint64_t n = training.size();
  std::vector<float> out;
  out.reserve(sigmas.size());
  for (float s : sigmas) {
    const float ls = log_of(s);
    const uint64_t c =
        std::isnan(ls) ? 0 : static_cast<uint64_t>(std::upper_bound(sorted.begin(), sorted.end(), ls) - sorted.begin());
    // lo is clamped into [0, n − 2] so that hi = lo + 1 is a valid index. A sigma below every
    // training sigma lands on 0, and one above every training sigma lands on n − 2.
    uint64_t lo = c == 0 ? 0 : c - 1;
    lo = std::min(lo, n - 2);
    const uint64_t hi = lo + 1;
    const float llo = log_of(training[lo]);
    const float lhi = log_of(training[hi]);
    // w is the fraction of the way from lo to hi in log space. For example, training logs [−2, −1,
    // 0] and a log of −0.5 give lo 1, w 0.5 and timestep 1.5.
    float w = (llo - ls) / (llo - lhi);
    // Clamping keeps a timestep outside the table at its end. The final sigma 0 has log −23, which
    // gives w < 0 and so timestep 0.
    if (w < 0.0f) w = 0.0f;
    if (w > 1.0f) w = 1.0f;
    out.push_back(static_cast<float>(hi) * w + static_cast<float>(lo) * (1.0f - w));
  }
  return out;
}

base::Result<SigmaSchedule> sigma_schedule(uint64_t num_train_timesteps, std::string_view beta_schedule,
                                           uint64_t num_steps, std::string_view spacing, float beta_start,
                                           float beta_end) {
  if (auto r = check_counts(num_train_timesteps, num_steps); !r) return std::unexpected(std::move(r.error()));
  auto spaced = spaced_sigmas(spacing, num_train_timesteps, beta_schedule, beta_start, beta_end, num_steps);
  if (!spaced) return std::unexpected(std::move(spaced.error()));
  // The config is rebuilt from the arguments so that from_spaced can recompute the training
  // sigmas.
  NoiseConfig c{num_train_timesteps, beta_start, beta_end, std::string(beta_schedule), std::string(spacing)};
  if (*spaced) return from_spaced(std::move(**spaced), c, num_steps);
  auto t = training_sigmas(num_train_timesteps, beta_schedule, beta_start, beta_end);
  if (!t) return std::unexpected(std::move(t.error()));
  const uint64_t n = num_train_timesteps;
  // q is the divisor (S − 1), and it falls back to 1 so that a single step gives timestep 0
  // instead of dividing by zero.
  const float q = num_steps > 1 ? static_cast<float>(num_steps - 1) : 1.0f;
  SigmaSchedule s;
  s.timesteps.reserve(num_steps);
  s.sigmas.reserve(num_steps + 1);
  for (uint64_t k = 0; k < num_steps; ++k) {
    // The timesteps run evenly from N − 1 down to 0. For example, N = 1000 and S = 4 give 999,
    // 666, 333 and 0.
    const float ts = (static_cast<float>(num_steps - 1 - k) * static_cast<float>(n - 1)) / q;
    s.timesteps.push_back(ts);
    const uint64_t lo = std::min(floor_index(ts), n - 1);
    // Clamping hi at N − 1 means timestep N − 1 reads its own sigma and does not go past the
    // table.
    const uint64_t hi = std::min(lo + 1, n - 1);
    const float f = ts - static_cast<float>(lo);
    // Each sigma is interpolated linearly between the neighbouring training sigmas at the
    // fractional timestep.
    s.sigmas.push_back((1.0f - f) * (*t)[lo] + f * (*t)[hi]);
  }
  s.sigmas.push_back(0.0f);
  return s;
}

base::Result<SharedScheduler> DdimSchedule::from_spec(const metadata::SchedulerSpec& spec, uint64_t num_steps) {
  auto c = resolve_config(spec, "ddim", "linear", false);
  if (!c) return std::unexpected(std::move(c.error()));
  if (auto r = check_counts(c->train_timesteps, num_steps); !r) return std::unexpected(std::move(r.error()));
  auto alphas = alphas_cumprod(c->train_timesteps, c->beta_schedule, c->beta_start, c->beta_end);
  if (!alphas) return std::unexpected(std::move(alphas.error()));
  // The stride is the integer N/S. For example, N = 1000 and S = 4 give timesteps 750, 500, 250
  // and 0.
  const uint64_t stride = c->train_timesteps / num_steps;
  auto s = std::make_shared<DdimSchedule>();
  s->steps_.reserve(num_steps);
  s->timesteps_.reserve(num_steps);
  for (uint64_t j = 0; j < num_steps; ++j) {
    const uint64_t t = (num_steps - 1 - j) * stride;
    s->timesteps_.push_back(static_cast<float>(t));
    // Each step pairs alpha at its timestep with alpha at the next timestep. The last step, at
    // timestep 0, pairs with 1.
    const float alpha_prev = j + 1 < num_steps ? (*alphas)[(num_steps - 2 - j) * stride] : 1.0f;
    s->steps_.emplace_back((*alphas)[t], alpha_prev);
  }
  return s;
}

base::Result<SigmaSchedule> EulerFamily::schedule_for(const metadata::SchedulerSpec& spec, std::string_view kind,
                                                     uint64_t num_steps) {
  // Euler and Euler ancestral share this path, with scaled_linear as their default.
  auto c = resolve_config(spec, kind, "scaled_linear", true);
  if (!c) return std::unexpected(std::move(c.error()));
  return sigma_schedule(c->train_timesteps, c->beta_schedule, num_steps, c->spacing, c->beta_start, c->beta_end);
}

base::Result<SharedScheduler> EulerSchedule::from_spec(const metadata::SchedulerSpec& spec, uint64_t num_steps) {
  auto schedule = schedule_for(spec, "euler", num_steps);
  if (!schedule) return std::unexpected(std::move(schedule.error()));
  auto s = std::make_shared<EulerSchedule>();
  s->schedule_ = std::move(*schedule);
  return s;
}

base::Result<SharedScheduler> EulerAncestral::from_spec(const metadata::SchedulerSpec& spec, uint64_t num_steps) {
  auto schedule = schedule_for(spec, "euler_ancestral", num_steps);
  if (!schedule) return std::unexpected(std::move(schedule.error()));
  auto s = std::make_shared<EulerAncestral>();
  s->schedule_ = std::move(*schedule);
  return s;
}

base::Result<SharedScheduler> Dpmpp2m::from_spec(const metadata::SchedulerSpec& spec, uint64_t num_steps) {
  auto c = resolve_config(spec, "dpmpp_2m", "scaled_linear", true);
  if (!c) return std::unexpected(std::move(c.error()));
  // The counts are checked before any table is built, as in sigma_schedule.
  if (auto r = check_counts(c->train_timesteps, num_steps); !r) return std::unexpected(std::move(r.error()));
  auto spaced = spaced_sigmas(c->spacing, c->train_timesteps, c->beta_schedule, c->beta_start, c->beta_end, num_steps);
  if (!spaced) return std::unexpected(std::move(spaced.error()));
  auto s = std::make_shared<Dpmpp2m>();
  if (*spaced) {
    auto schedule = from_spaced(std::move(**spaced), *c, num_steps);
    if (!schedule) return std::unexpected(std::move(schedule.error()));
    s->schedule_ = std::move(*schedule);
    return s;
  }
  auto t = training_sigmas(c->train_timesteps, c->beta_schedule, c->beta_start, c->beta_end);
  if (!t) return std::unexpected(std::move(t.error()));
  const uint64_t n = c->train_timesteps;
  // The S + 1 evenly spaced training timesteps from the largest down; the
  // last of them (timestep 0) gives way to the final sigma 0.
  for (uint64_t k = 0; k < num_steps; ++k) {
    const uint64_t i = num_steps - k;
    // For N = 1000 and S = 4, i = 4, 3, 2, 1 give 999, 749.25 → 749, 499.5 → 500 (tie to even) and
    // 249.75 → 250.
    const uint64_t v =
        round_index((static_cast<float>(i) * static_cast<float>(n - 1)) / static_cast<float>(num_steps));
    s->schedule_.timesteps.push_back(static_cast<float>(v));
    // The min keeps a rounded value at N − 1 inside the table.
    s->schedule_.sigmas.push_back((*t)[std::min(v, n - 1)]);
  }
  s->schedule_.sigmas.push_back(0.0f);
  return s;
}

void DdimSchedule::fmt(std::string& out) const {
  out += "DdimSchedule { steps: [";
  for (size_t i = 0; i < steps_.size(); ++i) {
    if (i) out += ", ";
    // Each pair is printed as (alpha at the timestep, alpha at the next timestep).
    out += "(" + base::float_debug(steps_[i].first) + ", " + base::float_debug(steps_[i].second) + ")";
  }
  out += "], timesteps: " + detail::float_list(timesteps_) + " }";
}

void EulerFamily::write_fields(std::string& out, std::string_view type) const {
  write_sigma_fields(out, type, schedule_);
  out += " }";
}

void Dpmpp2m::fmt(std::string& out) const {
  write_sigma_fields(out, "Dpmpp2m", schedule_);
  out += ", prev_x0: ";
  auto guard = prev_x0_.lock();
  // A poisoned lock is shown as a marker and its value is not read.
  if (guard.poisoned()) {
    out += "<poisoned>";
  } else {
    out += *guard ? "Some(" + detail::float_list(**guard) + ")" : "None";
  }
  out += " }";
}

}  // namespace sabrel::pipeline
