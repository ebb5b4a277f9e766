/*
 * Tests the lifetime of the runtime environment and the execution-provider registry.
 * install_env_fakes wraps CreateEnv, ReleaseEnv and RegisterExecutionProviderLibrary so that each
 * call is counted and recorded. The cases check the live count, which only changes when the
 * runtime really creates or releases an environment, and the registry, which is emptied when the
 * last environment goes away. They also cover how registrations conflict and how a name is
 * resolved once. Poisoned locks are checked in child processes, because the poisoning lasts for
 * the whole process.
 */
#include "sabrel-ort/binding/env.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "lib/base/log.h"
#include "sabrel-ort/tests/fake_ort.h"
#include "sabrel-ort/tests/test_util.h"

namespace sabrel::ort {
namespace {

using testing::FakeOrt;
using testing::error_text;
using testing::ok;

// CreateEnv and ReleaseEnv counted and forwarded; registrations recorded and
// accepted unless the path is "/fail".
void install_env_fakes(FakeOrt& fake) {
  // Forwards to the real entry so that the environment has a usable handle, and records the level
  // and name as text.
  fake.set<entry::CreateEnv>([](OrtLoggingLevel level, const char* name, OrtEnv** out) noexcept -> OrtStatus* {
    testing::count("CreateEnv");
    testing::record("CreateEnv " + std::to_string(level) + " " + name);
    return FakeOrt::real<entry::CreateEnv>()(level, name, out);
  });
  fake.set<entry::ReleaseEnv>([](OrtEnv* env) {
    testing::count("ReleaseEnv");
    FakeOrt::real<entry::ReleaseEnv>()(env);
  });
  fake.set<entry::RegisterExecutionProviderLibrary>([](OrtEnv*, const char* name, const char* path) noexcept -> OrtStatus* {
    testing::count("RegisterExecutionProviderLibrary");
    testing::record(std::string("register ") + name + " " + path);
    // Only the path "/fail" returns an error status; every other path is accepted without loading
    // anything.
    if (std::string_view(path) == "/fail") return FakeOrt::current().status(1, "cannot load");
    return nullptr;
  });
}

TEST(OrtEnvironment, AcquireAndReleaseCountAndEmptyTheRegistryAtZero) {
  FakeOrt fake;
  install_env_fakes(fake);
  base::log::CaptureLog log;
  // Other environments may already be alive, so the counts are compared against this starting
  // value.
  const uint64_t base_count = environment_live_count();
  {
    auto a = OrtEnvironment::acquire("sabrel-engine");
    ASSERT_TRUE(a) << error_text(a);
    auto b = OrtEnvironment::acquire("sabrel-pipeline");
    ASSERT_TRUE(b);
    EXPECT_EQ(environment_live_count(), base_count + 2);
    EXPECT_EQ(fake.log[0], "CreateEnv 2 sabrel-engine");
    EXPECT_TRUE(log.contains(base::log::Level::Info, "Creating ORT environment: sabrel-pipeline"));
    EXPECT_EQ(log.events()[0].target, "sabrel_ort::env");

    // true means the library was newly registered.
    ASSERT_EQ(register_ep_library(*a, "my_ep", "/opt/libmy_ep.so"), true);
    // Moving passes ownership along, so only destroying the last owner calls ReleaseEnv once.
    OrtEnvironment moved = std::move(*b);
    { OrtEnvironment gone = std::move(moved); }
    EXPECT_EQ(testing::calls("ReleaseEnv"), 1);
    // One environment is still alive: the registration stays.
    EXPECT_EQ(register_ep_library(*a, "my_ep", "/opt/libmy_ep.so"), false);
    EXPECT_EQ(testing::calls("RegisterExecutionProviderLibrary"), 1);
  }
  // Leaving the scope also released a, which brings ReleaseEnv to 2.
  EXPECT_EQ(testing::calls("CreateEnv"), 2);
  EXPECT_EQ(testing::calls("ReleaseEnv"), 2);
  EXPECT_EQ(environment_live_count(), base_count);
  // The registry is emptied only when the count reaches zero, so this part runs only if no
  // environment was alive before the test.
  if (base_count == 0) {
    // The last release emptied the registry: the next environment registers again.
    auto c = OrtEnvironment::acquire("again");
    ASSERT_TRUE(c);
    EXPECT_EQ(register_ep_library(*c, "my_ep", "/opt/libmy_ep.so"), true);
    EXPECT_EQ(testing::calls("RegisterExecutionProviderLibrary"), 2);
  }
}

TEST(OrtEnvironment, FailuresLeaveTheCountAlone) {
  FakeOrt fake;
  install_env_fakes(fake);
  const uint64_t before = environment_live_count();
  // A name with NUL is rejected before CreateEnv is ever called.
  EXPECT_EQ(error_text(OrtEnvironment::acquire(std::string_view("a\0b", 3))), "Invalid argument: environment name contains NUL");
  EXPECT_EQ(testing::calls("CreateEnv"), 0);
  fake.set<entry::CreateEnv>([](OrtLoggingLevel, const char*, OrtEnv**) noexcept -> OrtStatus* {
    return FakeOrt::current().status(3, "no env");
  });
  // An error status, a null handle and a missing entry are three ways CreateEnv can fail, and none
  // of them changes the count checked at the end.
  EXPECT_EQ(error_text(OrtEnvironment::acquire("x")), "ORT error: no env (code: 3)");
  fake.set<entry::CreateEnv>([](OrtLoggingLevel, const char*, OrtEnv** out) noexcept -> OrtStatus* {
    *out = nullptr;
    return nullptr;
  });
  EXPECT_EQ(error_text(OrtEnvironment::acquire("x")), "Null pointer returned from ORT API");
  fake.remove<entry::CreateEnv>();
  EXPECT_EQ(error_text(OrtEnvironment::acquire("x")), "ORT API function unavailable: CreateEnv");
  EXPECT_EQ(environment_live_count(), before);
}

TEST(OrtEnvironment, ReleaseWithoutTheEntryChangesNothing) {
  FakeOrt fake;
  install_env_fakes(fake);
  const uint64_t before = environment_live_count();
  OrtEnv* raw = nullptr;
  {
    auto env = OrtEnvironment::acquire("leaky");
    ASSERT_TRUE(env);
    raw = env->handle();
    // With ReleaseEnv removed, destruction cannot release the handle, so the count stays one
    // higher; the test then frees the handle with the real function.
    fake.remove<entry::ReleaseEnv>();
  }
  EXPECT_EQ(environment_live_count(), before + 1);  // no call, no change
  FakeOrt::real<entry::ReleaseEnv>()(raw);
}

TEST(EpRegistry, RegistrationConflictsAndResolution) {
  FakeOrt fake;
  install_env_fakes(fake);
  auto env = OrtEnvironment::acquire("registry");
  ASSERT_TRUE(env);
  EXPECT_EQ(register_ep_library(*env, "a_ep", "/libs/a.so"), true);
  // Paths are compared component by component, so the doubled slash names the same library and the
  // call reports it as already registered.
  EXPECT_EQ(register_ep_library(*env, "a_ep", "/libs//a.so"), false);  // the same path, component by component
  // The same name with a different path is an error that names the path already registered.
  EXPECT_EQ(error_text(register_ep_library(*env, "a_ep", "/other/a.so")),
            "Invalid argument: execution provider a_ep is already registered from /libs/a.so");
  EXPECT_EQ(error_text(register_ep_library(*env, "b_ep", "/fail")), "ORT error: cannot load (code: 1)");
  // lookup returns a result holding an optional; a failed registration leaves no name behind.
  EXPECT_EQ(*EpRegistry::lookup("b_ep"), std::nullopt);  // a failed registration leaves no entry
  EXPECT_EQ(error_text(register_ep_library(*env, std::string_view("c\0", 2), "/c.so")),
            "Invalid argument: execution provider registration name contains NUL");
  EXPECT_EQ(error_text(register_ep_library(*env, "c_ep", std::string("/c\0.so", 6))),
            "Invalid argument: execution provider library path contains NUL");
  fake.remove<entry::RegisterExecutionProviderLibrary>();
  EXPECT_EQ(error_text(register_ep_library(*env, "d_ep", "/d.so")),
            "ORT API function unavailable: RegisterExecutionProviderLibrary");
  // The last recorded call is the failed b_ep attempt, because the NUL and missing-entry cases
  // never reached the fake.
  EXPECT_EQ(fake.log.back(), "register b_ep /fail");

  EXPECT_EQ(error_text(EpRegistry::resolve("zz", "X")), "Invalid argument: execution provider zz was not registered");
  // A registered name has no resolved value until resolve is called.
  EXPECT_EQ(*EpRegistry::lookup("a_ep"), std::nullopt);
  // Resolving again with the same value succeeds, while a different value is an error; lookup then
  // returns the resolved value.
  EXPECT_TRUE(EpRegistry::resolve("a_ep", "AEp"));
  EXPECT_TRUE(EpRegistry::resolve("a_ep", "AEp"));
  EXPECT_EQ(error_text(EpRegistry::resolve("a_ep", "Other")),
            "Invalid argument: execution provider a_ep was already resolved as AEp, not Other");
  EXPECT_EQ(*EpRegistry::lookup("a_ep"), "AEp");
}

// Poisoned locks stay poisoned for the process, so each case runs in a child.
TEST(OrtEnvironmentDeathTest, PoisonedLocksAreReported) {
  struct Case {
    void (*poison)();
    const char* message;
  };
  const Case cases[] = {
      {env_locks::poison_lifecycle, "ORT environment lifecycle lock was poisoned"},
      {env_locks::poison_registration_call, "execution provider registration call lock was poisoned"},
      {env_locks::poison_registration, "execution provider registration lock was poisoned"},
      {env_locks::poison_discovery, "execution provider discovery lock was poisoned"},
  };
  for (const Case& c : cases) {
    // The child exits 0 only if at least one operation failed and every failure carried the
    // poisoned lock's message; exit code 2 means the setup failed.
    EXPECT_EXIT(
        {
          FakeOrt fake;
          install_env_fakes(fake);
          auto env = OrtEnvironment::acquire("before-poison");
          if (!env) std::_Exit(2);
          c.poison();
          std::vector<std::string> seen;
          if (auto r = OrtEnvironment::acquire("p"); !r) seen.push_back(r.error().message());
          if (auto r = register_ep_library(*env, "p_ep", "/p.so"); !r) seen.push_back(r.error().message());
          if (auto r = EpRegistry::lookup("p_ep"); !r) seen.push_back(r.error().message());
          if (auto r = lock_discovery(); !r) seen.push_back(r.error().message());
          const bool only_that = !seen.empty() && std::all_of(seen.begin(), seen.end(), [&](const std::string& m) { return m == c.message; });
          std::_Exit(only_that ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.message;
  }
}

}  // namespace
}  // namespace sabrel::ort
