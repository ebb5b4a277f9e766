/*
 * Produces a scheduler's diagnostic text through its own `fmt`, and builds schedulers by calling
 * the constructor registered for the spec's kind, naming every registered kind when the lookup
 * fails.
 */
#include "sabrel-pipeline/schedulers/scheduler.h"

#include <fmt/format.h>

#include "lib/base/display.h"

namespace sabrel::pipeline {

std::string describe(const DiffusionScheduler& scheduler) {
  std::string out;
  scheduler.fmt(out);
  return out;
}

void SchedulerRegistry::insert(std::string kind, SchedulerConstructor constructor) {
  // Registering a kind that is already present replaces its constructor.
  constructors_.insert_or_assign(std::move(kind), std::move(constructor));
}

base::Result<SharedScheduler> SchedulerRegistry::create(const metadata::SchedulerSpec& spec,
                                                        uint64_t num_steps) const {
  // Matches the kind exactly, then calls the shared function object with the spec and the step
  // count.
  if (auto it = constructors_.find(spec.kind); it != constructors_.end()) return (*it->second)(spec, num_steps);
  std::vector<std::string> names;
  names.reserve(constructors_.size());
  // The names come in the unordered map's iteration order, so their order in the message is not
  // sorted.
  for (const auto& [kind, constructor] : constructors_) names.push_back(kind);
  return base::fail(fmt::format("unknown scheduler kind '{}' (registered: {})", spec.kind, base::quoted_list(names)));
}

}  // namespace sabrel::pipeline
