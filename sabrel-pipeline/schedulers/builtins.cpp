// The registry of the scheduler kinds this system ships.
#include "sabrel-pipeline/schedulers/masked_diffusion.h"
#include "sabrel-pipeline/schedulers/noise_schedule.h"
#include "sabrel-pipeline/schedulers/scheduler.h"

namespace sabrel::pipeline {

namespace {

using Build = base::Result<SharedScheduler> (*)(const metadata::SchedulerSpec&, uint64_t);

SchedulerConstructor constructor(Build build) {
  return std::make_shared<const std::function<base::Result<SharedScheduler>(const metadata::SchedulerSpec&, uint64_t)>>(
      build);
}

// Masked diffusion is told its number of steps at every step instead.
base::Result<SharedScheduler> masked_diffusion(const metadata::SchedulerSpec& spec, uint64_t) {
  return MaskedDiffusion::from_spec(spec);
}

}  // namespace

SchedulerRegistry SchedulerRegistry::with_builtins() {
  SchedulerRegistry r;
  r.insert("ddim", constructor(&DdimSchedule::from_spec));
  r.insert("euler", constructor(&EulerSchedule::from_spec));
  r.insert("euler_ancestral", constructor(&EulerAncestral::from_spec));
  r.insert("dpmpp_2m", constructor(&Dpmpp2m::from_spec));
  r.insert("masked_diffusion", constructor(&masked_diffusion));
  return r;
}

}  // namespace sabrel::pipeline
