// The process's ONNX Runtime environment and the registry of execution-
// provider plugin libraries registered with it.
//
// Every session is created in an environment. `OrtEnvironment::acquire` makes
// one handle (the engine uses the name "sabrel-engine", pipelines
// "sabrel-pipeline"); the handle is move-only and released exactly once when
// its owner drops it. Owners keep their environment alive for as long as any
// session created in it. A process-wide live count tracks the handles; when it
// drops to zero the plugin registry is emptied, so the next environment
// registers its plugin libraries again.
//
// Locks (each poisonable, each failure an InvalidArgument error): the
// lifecycle lock (live count, creation and release), the registration call
// lock (one registration at a time), the registration lock (the registry map;
// never held across a call into ONNX Runtime) and the discovery lock (device
// listing and name resolution of plugins). Order: lifecycle before
// registration; discovery before registration call before registration.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/poison_mutex.h"
#include "sabrel-ort/binding/error.h"

struct OrtEnv;

namespace sabrel::ort {

class OrtEnvironment {
 public:
  static OrtResult<OrtEnvironment> acquire(std::string_view name);

  OrtEnvironment(OrtEnvironment&& o) noexcept;
  OrtEnvironment& operator=(OrtEnvironment&& o) noexcept;
  OrtEnvironment(const OrtEnvironment&) = delete;
  OrtEnvironment& operator=(const OrtEnvironment&) = delete;
  ~OrtEnvironment();

  const std::string& name() const { return name_; }
  OrtEnv* handle() const { return handle_; }

 private:
  OrtEnvironment(std::string name, OrtEnv* handle) : name_(std::move(name)), handle_(handle) {}
  void release();

  std::string name_;
  OrtEnv* handle_ = nullptr;
};

// Environments acquired and not yet released in this process.
uint64_t environment_live_count();

// Registers a plugin library with the environment under a registration name.
// True when newly registered; false when this name is already registered from
// the same library (no call is made); an error for another library or a
// failed registration (the registry is then left unchanged).
OrtResult<bool> register_ep_library(const OrtEnvironment& env, std::string_view registration_name,
                                    const std::filesystem::path& library);

// The registry of plugin libraries: which provider name each registration contributed.
struct EpRegistry {
  // Records the provider name of a registration; a second, different name is an error.
  static OrtResult<void> resolve(std::string_view registration_name, std::string_view provider_name);
  // The recorded provider name, or none when unregistered or not yet resolved.
  static OrtResult<std::optional<std::string>> lookup(std::string_view registration_name);
};

// Holds the discovery lock while alive.
class DiscoveryGuard {
 public:
  explicit DiscoveryGuard(base::PoisonMutex<char>::Guard guard) : guard_(std::move(guard)) {}

 private:
  base::PoisonMutex<char>::Guard guard_;
};
OrtResult<DiscoveryGuard> lock_discovery();

// The process-wide locks, for code that must take them in order and for tests
// that poison them.
namespace env_locks {
void poison_lifecycle();
void poison_registration_call();
void poison_registration();
void poison_discovery();
}  // namespace env_locks

// The display form of a path: its bytes with invalid UTF-8 replaced.
std::string path_display(const std::filesystem::path& path);

}  // namespace sabrel::ort
