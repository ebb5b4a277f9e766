/*
 * Keeps the process-wide state behind environments and plugin libraries: a live count of
 * environment handles, a map from registration name to library path and resolved provider name,
 * and locks that serialize registration and discovery. acquire and release change the count under
 * the lifecycle lock. register_ep_library checks the map, calls the runtime without holding the
 * map lock, then records the entry. EpRegistry fills and reads the provider name, and the
 * env_locks functions poison each lock.
 */
#include "sabrel-ort/binding/env.h"

#include <fmt/format.h>

#include <limits>
#include <unordered_map>
#include <utility>

#include "lib/base/log.h"
#include "lib/base/utf8.h"
#include "sabrel-ort/binding/api.h"

namespace sabrel::ort {
namespace {

constexpr std::string_view kTarget = "sabrel_ort::env";

// The library registered under a name and, once resolve has run, the provider name it contributed.
struct RegistryEntry {
  std::filesystem::path library;
  std::optional<std::string> resolved;
};
using RegistryMap = std::unordered_map<std::string, RegistryEntry>;

// Process-wide state; leaked on purpose so that handles released during
// process exit still find it.
struct State {
  // Number of environments acquired and not yet released.
  base::PoisonMutex<uint64_t> lifecycle;
  // Held for a whole registration, so two calls with the same name cannot both pass the map check
  // and both call the runtime.
  base::PoisonMutex<char> registration_call;
  base::PoisonMutex<RegistryMap> registration;
  // The char payload is unused; only the held or poisoned state matters.
  base::PoisonMutex<char> discovery;
};

State& state() {
  // The pointer is initialized once, thread-safely, and never deleted, so no destructor runs at
  // exit.
  static State* s = new State;
  return *s;
}

bool same_library(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Falls back to path equality, which compares element by element, so "a//b" matches "a/b"
  // although their native strings differ.
  return a.native() == b.native() || a == b;
}

}  // namespace

std::string path_display(const std::filesystem::path& path) { return base::from_utf8_lossy(path.native()); }

OrtResult<OrtEnvironment> OrtEnvironment::acquire(std::string_view name) {
  // The lifecycle lock is held across CreateEnv, so a failed creation leaves the count unchanged,
  // and the count is raised only after a non-null handle exists.
  auto live = state().lifecycle.lock();
  if (live.poisoned()) return invalid_argument("ORT environment lifecycle lock was poisoned");
  // Checked before CreateEnv, so no handle is created that could not be counted.
  if (*live == std::numeric_limits<uint64_t>::max()) return invalid_argument("ORT environment reference count overflowed");
  OrtResult<std::string> c_name = to_c_string(name, "environment name contains NUL");
  if (!c_name) return fail(c_name.error());
  OrtEnv* handle = nullptr;
  if (auto r = call<entry::CreateEnv>(ORT_LOGGING_LEVEL_WARNING, c_name->c_str(), &handle); !r) return fail(r.error());
  if (!handle) return fail(OrtError::null_pointer());
  *live += 1;
  base::log::info(kTarget, fmt::format("Creating ORT environment: {}", name));
  return OrtEnvironment(std::string(name), handle);
}

OrtEnvironment::OrtEnvironment(OrtEnvironment&& o) noexcept
    : name_(std::move(o.name_)), handle_(std::exchange(o.handle_, nullptr)) {}

OrtEnvironment& OrtEnvironment::operator=(OrtEnvironment&& o) noexcept {
  if (this != &o) {
    // Drops this object's current handle before taking the other's.
    release();
    name_ = std::move(o.name_);
    handle_ = std::exchange(o.handle_, nullptr);
  }
  return *this;
}

OrtEnvironment::~OrtEnvironment() { release(); }

void OrtEnvironment::release() {
  // Clearing the member first makes a second release a no-op.
  OrtEnv* handle = std::exchange(handle_, nullptr);
  if (!handle) return;
  auto live = state().lifecycle.lock();  // a poisoned lock still lets the handle go
  OrtResult<Api> api = ort_api();
  if (!api) return;
  auto release_env = api->get<entry::ReleaseEnv>();
  if (!release_env) return;
  release_env(handle);
  // The zero check keeps the count from wrapping below zero. Taking the registration lock while
  // holding lifecycle follows the documented lock order.
  if (*live > 0 && --*live == 0) {
    auto registry = state().registration.lock();
    registry->clear();
  }
}

uint64_t environment_live_count() { return *state().lifecycle.lock(); }

OrtResult<bool> register_ep_library(const OrtEnvironment& env, std::string_view registration_name,
                                    const std::filesystem::path& library) {
  auto call_guard = state().registration_call.lock();
  if (call_guard.poisoned()) return invalid_argument("execution provider registration call lock was poisoned");
  {
    // This scope drops the map lock before the runtime call, leaving only the call lock held.
    auto registry = state().registration.lock();
    if (registry.poisoned()) return invalid_argument("execution provider registration lock was poisoned");
    auto it = registry->find(std::string(registration_name));
    if (it != registry->end()) {
      // Same library under the same name: reported as already registered, with no call.
      if (same_library(it->second.library, library)) return false;
      return invalid_argument(fmt::format("execution provider {} is already registered from {}", registration_name,
                                          path_display(it->second.library)));
    }
  }
  OrtResult<std::string> c_name = to_c_string(registration_name, "execution provider registration name contains NUL");
  if (!c_name) return fail(c_name.error());
  // The entry's presence is checked before the path is converted, so a missing entry is reported
  // ahead of a path containing NUL.
  if (auto r = require_entries<entry::RegisterExecutionProviderLibrary>(); !r) return fail(r.error());
  OrtResult<std::string> c_path = to_c_string(library.native(), "execution provider library path contains NUL");
  if (!c_path) return fail(c_path.error());
  if (auto r = call<entry::RegisterExecutionProviderLibrary>(env.handle(), c_name->c_str(), c_path->c_str()); !r) {
    return fail(r.error());
  }
  auto registry = state().registration.lock();
  if (registry.poisoned()) return invalid_argument("execution provider registration lock was poisoned");
  // The new entry starts with no resolved provider name.
  registry->insert_or_assign(std::string(registration_name), RegistryEntry{library, std::nullopt});
  return true;
}

OrtResult<void> EpRegistry::resolve(std::string_view registration_name, std::string_view provider_name) {
  auto registry = state().registration.lock();
  if (registry.poisoned()) return invalid_argument("execution provider registration lock was poisoned");
  auto it = registry->find(std::string(registration_name));
  if (it == registry->end()) return invalid_argument(fmt::format("execution provider {} was not registered", registration_name));
  std::optional<std::string>& resolved = it->second.resolved;
  if (!resolved) {
    // For example resolve("x","A") records A; a later ("x","A") succeeds; ("x","B") fails below.
    resolved = std::string(provider_name);
  } else if (*resolved != provider_name) {
    return invalid_argument(fmt::format("execution provider {} was already resolved as {}, not {}", registration_name,
                                        *resolved, provider_name));
  }
  return {};
}

OrtResult<std::optional<std::string>> EpRegistry::lookup(std::string_view registration_name) {
  auto registry = state().registration.lock();
  if (registry.poisoned()) return invalid_argument("execution provider registration lock was poisoned");
  auto it = registry->find(std::string(registration_name));
  // An unregistered name and an unresolved one both give an empty optional; only a poisoned lock
  // is an error.
  if (it == registry->end()) return std::optional<std::string>();
  return it->second.resolved;
}

OrtResult<DiscoveryGuard> lock_discovery() {
  auto guard = state().discovery.lock();
  if (guard.poisoned()) return invalid_argument("execution provider discovery lock was poisoned");
  // The guard moves into DiscoveryGuard, so the lock stays held until that object is destroyed.
  return DiscoveryGuard(std::move(guard));
}

namespace env_locks {
// After poisoning, every function here that checks the lock returns InvalidArgument, except
// release, which proceeds.
void poison_lifecycle() { state().lifecycle.poison(); }
void poison_registration_call() { state().registration_call.poison(); }
void poison_registration() { state().registration.poison(); }
void poison_discovery() { state().discovery.poison(); }
}  // namespace env_locks

}  // namespace sabrel::ort
