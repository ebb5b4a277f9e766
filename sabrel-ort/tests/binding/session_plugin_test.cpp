// Plugin execution providers against a fake table: registration, the provider
// name a library contributes, device selection and appending.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "lib/base/log.h"
#include "sabrel-ort/binding/env.h"
#include "sabrel-ort/binding/session.h"
#include "sabrel-ort/tests/fake_ort.h"
#include "sabrel-ort/tests/test_util.h"

namespace sabrel::ort {
namespace {

namespace fs = std::filesystem;
using base::log::CaptureLog;
using base::log::Level;
using testing::FakeOrt;
using testing::error_text;
using testing::ok;

// Stands in for both an OrtEpDevice and its OrtHardwareDevice: the fake entries cast pointers to
// and from this struct, so one object answers both the provider-name question and the
// hardware-type question.
struct FakeDevice {
  std::string provider;
  OrtHardwareDeviceType type;
};

// The devices the fake environment lists, and what each library adds when registered.
struct PluginWorld {
  // The exact array GetEpDevices hands out. The always-present CPU device comes first, then each
  // registration's devices in the order they are contributed.
  std::vector<const OrtEpDevice*> listed;
  // Keyed by the path string that RegisterExecutionProviderLibrary receives. library() stores
  // p.string(), so a registration of that path finds its devices.
  std::map<std::string, std::vector<FakeDevice>> contributions;  // by library path
  // Keeps every FakeDevice alive for the whole test. Each one sits behind a unique_ptr, so the
  // pointers stored in listed stay valid when this vector grows.
  std::vector<std::unique_ptr<FakeDevice>> owned;
};
// A global is needed because the fake entries are captureless noexcept lambdas and cannot capture
// the fixture. SetUp points it at world_ and TearDown clears it.
PluginWorld* g_world = nullptr;

const OrtEpDevice* as_ep(FakeDevice* d) { return reinterpret_cast<const OrtEpDevice*>(d); }
const FakeDevice* from_ep(const void* d) { return static_cast<const FakeDevice*>(d); }

class SessionPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_world = &world_;
    // The process id is added to the directory name so concurrent test processes do not share or
    // delete each other's library files.
    dir_ = fs::temp_directory_path() / ("sabrel-plugin-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // This returns the listing as it is at call time, so devices added by a registration appear on
    // every later call.
    fake_.set<entry::GetEpDevices>([](const OrtEnv*, const OrtEpDevice* const** out, size_t* n) noexcept -> OrtStatus* {
      *out = g_world->listed.data();
      *n = g_world->listed.size();
      return nullptr;
    });
    fake_.set<entry::EpDevice_EpName>([](const OrtEpDevice* d) noexcept -> const char* {
      // An empty provider string is reported as a null name, not as an empty C string.
      return from_ep(d)->provider.empty() ? nullptr : from_ep(d)->provider.c_str();
    });
    fake_.set<entry::EpDevice_Device>([](const OrtEpDevice* d) noexcept -> const OrtHardwareDevice* {
      // The hardware device is the same object as the EP device, so HardwareDevice_Type below
      // reads the same FakeDevice's type.
      return reinterpret_cast<const OrtHardwareDevice*>(d);
    });
    fake_.set<entry::HardwareDevice_Type>([](const OrtHardwareDevice* d) noexcept -> OrtHardwareDeviceType {
      // The type is printed as a number in append lines: CPU is 0, GPU is 1 and NPU is 2, as in
      // "AcmeEp/1" or "b.ep/2".
      return from_ep(d)->type;
    });
    // Copies each device contributed for this path into owned and appends it to listed. An unknown
    // path adds nothing, because operator[] creates an empty entry for it.
    fake_.set<entry::RegisterExecutionProviderLibrary>([](OrtEnv*, const char* name, const char* path) noexcept -> OrtStatus* {
      testing::count("RegisterExecutionProviderLibrary");
      testing::record(std::string("register ") + name);
      for (const FakeDevice& d : g_world->contributions[path]) {
        g_world->owned.push_back(std::make_unique<FakeDevice>(d));
        g_world->listed.push_back(as_ep(g_world->owned.back().get()));
      }
      return nullptr;
    });
    fake_.set<entry::SessionOptionsAppendExecutionProvider_V2>(
        [](OrtSessionOptions*, OrtEnv*, const OrtEpDevice* const* devices, size_t n, const char* const* keys,
           const char* const* values, size_t n_opts) noexcept -> OrtStatus* {
          // Records "append provider/type ..." followed by "key=value" pairs, both in the order
          // the binding passes them. Tests compare this line to check which devices and options
          // were chosen.
          std::string line = "append";
          for (size_t i = 0; i < n; ++i) {
            line += " " + from_ep(devices[i])->provider + "/" + std::to_string(from_ep(devices[i])->type);
          }
          for (size_t i = 0; i < n_opts; ++i) line += std::string(" ") + keys[i] + "=" + values[i];
          testing::record(line);
          return nullptr;
        });
    // One device of another provider is always there.
    world_.owned.push_back(std::make_unique<FakeDevice>(FakeDevice{"CPUExecutionProvider", OrtHardwareDeviceType_CPU}));
    world_.listed.push_back(as_ep(world_.owned.back().get()));
    // The environment is acquired only after the fake entries are installed, so it sees the fake
    // table.
    auto env = OrtEnvironment::acquire("sabrel-plugin-test");
    ASSERT_TRUE(env);
    env_.emplace(std::move(*env));
  }
  void TearDown() override {
    // The environment is released before the directory is removed and g_world is cleared.
    env_.reset();
    fs::remove_all(dir_);
    g_world = nullptr;
  }

  // A library file that contributes the given devices when registered.
  fs::path library(const std::string& name, std::vector<FakeDevice> devices) {
    fs::path p = dir_ / name;
    std::ofstream(p) << "plugin";
    world_.contributions[p.string()] = std::move(devices);
    return p;
  }

  // Every load uses the same model fixture and a default config holding exactly one plugin spec.
  // Only the library path, the registration name, the options and the device filter vary between
  // calls.
  OrtResult<std::shared_ptr<const OnnxSession>> load_with(const fs::path& lib, const std::string& registration,
                                                          OptionPairs options = {}, std::optional<std::string> filter = {}) {
    SessionConfig config = SessionConfig::make_default(RuntimeConfig{});
    config.execution_providers = {ExecutionProviderSpec::plugin("plugin", {}, lib, registration, std::move(options), filter)};
    return OnnxSession::load(*env_, SABREL_FIXTURE_DIR "/matmul.onnx", config, RuntimeConfig{});
  }

  FakeOrt fake_;
  PluginWorld world_;
  fs::path dir_;
  std::optional<OrtEnvironment> env_;
};

TEST_F(SessionPluginTest, RegistersOnceAndPrefersANameWithoutADot) {
  // The library offers three devices. "Acme.Sub" contains a dot, so "AcmeEp" is chosen as the
  // provider name, and only the two AcmeEp devices (CPU 0 and GPU 1) are appended.
  const fs::path lib = library("libacme.so", {{"Acme.Sub", OrtHardwareDeviceType_CPU},
                                              {"AcmeEp", OrtHardwareDeviceType_CPU},
                                              {"AcmeEp", OrtHardwareDeviceType_GPU}});
  CaptureLog log;
  // The duplicate "mode" keys both reach the append call, in the order given.
  auto first = load_with(lib, "acme", {{"mode", "fast"}, {"mode", "slow"}});
  ASSERT_TRUE(first) << error_text(first);
  EXPECT_EQ(fake_.log, (std::vector<std::string>{"register acme", "append AcmeEp/0 AcmeEp/1 mode=fast mode=slow"}));
  auto enabled = log.matching("Enabled ONNX Runtime execution provider plugin");
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_EQ(enabled[0].field("plugin")->value, lib.string());
  EXPECT_EQ(enabled[0].field("registration")->value, "acme");
  EXPECT_EQ(enabled[0].field("provider")->value, "AcmeEp");
  EXPECT_EQ(enabled[0].field("devices")->value, "2");
  // EpRegistry maps the registration name to the provider name it resolved. This mapping outlives
  // the session and is what the second load relies on.
  EXPECT_EQ(*EpRegistry::lookup("acme"), "AcmeEp");

  // The same library and registration again: no second registration, the recorded name serves.
  fake_.log.clear();
  // The library was already registered, so no register line is recorded. Its devices are still in
  // listed and are appended again.
  ASSERT_TRUE(load_with(lib, "acme"));
  EXPECT_EQ(fake_.log, (std::vector<std::string>{"append AcmeEp/0 AcmeEp/1"}));
  EXPECT_EQ(testing::calls("RegisterExecutionProviderLibrary"), 1);

  // Only dotted names: the first in byte order.
  const fs::path dotted = library("libdots.so", {{"z.ep", OrtHardwareDeviceType_CPU}, {"b.ep", OrtHardwareDeviceType_NPU}});
  fake_.log.clear();
  ASSERT_TRUE(load_with(dotted, "dots"));
  EXPECT_EQ(fake_.log.back(), "append b.ep/2");
}

TEST_F(SessionPluginTest, DeviceFilter) {
  const fs::path lib = library("libgpu.so", {{"GpuEp", OrtHardwareDeviceType_CPU},
                                             {"GpuEp", OrtHardwareDeviceType_GPU},
                                             {"GpuEp", OrtHardwareDeviceType_GPU}});
  // The filter "gpu" keeps only the first GPU device, so one "GpuEp/1" is appended even though two
  // GPU devices exist.
  ASSERT_TRUE(load_with(lib, "gpu_ep", {}, "gpu"));
  EXPECT_EQ(fake_.log.back(), "append GpuEp/1");  // the first GPU device only
  {
    CaptureLog log;
    // An unrecognized class such as "tpu" only triggers a warning; the filter is then ignored and
    // all three devices are appended.
    ASSERT_TRUE(load_with(lib, "gpu_ep", {}, "tpu"));
    EXPECT_EQ(fake_.log.back(), "append GpuEp/0 GpuEp/1 GpuEp/1");
    auto warned = log.matching("SABREL_EP_DEVICE is not a recognized hardware class (expected CPU, GPU, or NPU); ignoring");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("requested")->value, "tpu");
  }
  // "Npu" is accepted as a hardware class, but the library has no NPU device, so the load fails.
  // The message repeats the class as it was typed.
  EXPECT_EQ(error_text(load_with(lib, "gpu_ep", {}, "Npu")),
            "Invalid argument: execution provider plugin 'gpu_ep' exposes no Npu device; unset SABREL_EP_DEVICE or choose an "
            "available hardware class");
  // Without HardwareDevice_Type, a device filter cannot be applied, and the load fails rather than
  // ignoring the filter.
  fake_.remove<entry::HardwareDevice_Type>();
  EXPECT_EQ(error_text(load_with(lib, "gpu_ep", {}, "gpu")),
            "ORT API function unavailable: EpDevice_Device/HardwareDevice_Type (required for SABREL_EP_DEVICE selection)");
}

TEST_F(SessionPluginTest, Failures) {
  const std::string missing = (dir_ / "nope.so").string();
  // A missing library file is rejected with a path-specific error.
  EXPECT_EQ(error_text(load_with(missing, "nope")), "Invalid argument: execution provider plugin library not found at " + missing);

  // A library that registers but adds no devices to the listing is an error.
  const fs::path empty = library("libempty.so", {});
  EXPECT_EQ(error_text(load_with(empty, "empty")),
            "Invalid argument: execution provider plugin 'empty' registered from " + empty.string() +
                " but contributed no new execution-provider devices");

  const fs::path known = library("libknown.so", {{"KnownEp", OrtHardwareDeviceType_CPU}});
  // After register_ep_library, the library counts as registered, but no provider name has been
  // recorded for "known". A later load therefore cannot tell which devices belong to it.
  ASSERT_EQ(register_ep_library(*env_, "known", known), true);  // registered outside a session: name never resolved
  EXPECT_EQ(error_text(load_with(known, "known")),
            "Invalid argument: execution provider plugin 'known' (from " + known.string() +
                ") was already registered but its provider name is unknown");
  // This records "GoneEp" for "known", but no listed device carries that name, so the load fails
  // with a message that lacks the word "new".
  ASSERT_TRUE(EpRegistry::resolve("known", "GoneEp"));
  EXPECT_EQ(error_text(load_with(known, "known")),
            "Invalid argument: execution provider plugin 'known' registered from " + known.string() +
                " but contributed no execution-provider devices");

  const fs::path opts = library("libopts.so", {{"OptsEp", OrtHardwareDeviceType_CPU}});
  // The two-character string holds an embedded NUL, which would silently truncate the key as a C
  // string, so the load is rejected.
  EXPECT_EQ(error_text(load_with(opts, "opts", {{std::string("k\0", 2), "v"}})), "Invalid argument: EP option key contains NUL");
  EXPECT_EQ(error_text(load_with(opts, "opts", {{"k", std::string("v\0", 2)}})), "Invalid argument: EP option value contains NUL");

  // Once GetEpDevices is removed, plugin loading stops at the missing entry.
  fake_.remove<entry::GetEpDevices>();
  EXPECT_EQ(error_text(load_with(opts, "opts")), "ORT API function unavailable: GetEpDevices");
}

}  // namespace
}  // namespace sabrel::ort
