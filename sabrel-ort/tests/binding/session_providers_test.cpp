// Session creation against a fake table: option calls, the CPU retry rule,
// CUDA options, providers by name, WebGPU entries, plugin libraries, and the
// capability questions of loaded sessions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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
using runtime_config::NamedProviderRequest;
using testing::FakeOrt;
using testing::error_text;
using testing::ok;

const std::string kMatmul = SABREL_FIXTURE_DIR "/matmul.onnx";
const std::string kTextForm = SABREL_FIXTURE_DIR "/text_form.onnx.textproto";

// Each name becomes a request with no options, in the order given.
RuntimeConfig settings_for(std::vector<std::string> names) {
  RuntimeConfig s;
  for (std::string& n : names) s.execution_providers.push_back(NamedProviderRequest{std::move(n), {}});
  return s;
}

// CUDA options accepted and recorded as "key=value" lines; the append succeeds.
void fake_cuda(FakeOrt& fake) {
  // Returns a non-null dummy handle that none of these fakes ever dereference. The counters let
  // tests check that creation and release are paired.
  fake.set<entry::CreateCUDAProviderOptions>([](OrtCUDAProviderOptionsV2** out) noexcept -> OrtStatus* {
    testing::count("CreateCUDAProviderOptions");
    *out = reinterpret_cast<OrtCUDAProviderOptionsV2*>(0x1000);
    return nullptr;
  });
  fake.set<entry::UpdateCUDAProviderOptions>(
      [](OrtCUDAProviderOptionsV2*, const char* const* keys, const char* const* values, size_t n) noexcept -> OrtStatus* {
        // Each key/value pair is recorded as its own log line, so tests can check the exact order
        // of the CUDA options.
        for (size_t i = 0; i < n; ++i) testing::record(std::string(keys[i]) + "=" + values[i]);
        return nullptr;
      });
  fake.set<entry::SessionOptionsAppendExecutionProvider_CUDA_V2>(
      [](OrtSessionOptions*, const OrtCUDAProviderOptionsV2*) noexcept -> OrtStatus* {
        testing::count("AppendCuda");
        return nullptr;
      });
  fake.set<entry::ReleaseCUDAProviderOptions>([](OrtCUDAProviderOptionsV2*) { testing::count("ReleaseCUDAProviderOptions"); });
}

// Appending by name always succeeds and is recorded.
void fake_by_name(FakeOrt& fake) {
  fake.set<entry::SessionOptionsAppendExecutionProvider>(
      [](OrtSessionOptions*, const char* name, const char* const* keys, const char* const* values, size_t n) noexcept -> OrtStatus* {
        // Records "append <name>" followed by the options in the order they are passed.
        std::string line = std::string("append ") + name;
        for (size_t i = 0; i < n; ++i) line += std::string(" ") + keys[i] + "=" + values[i];
        testing::record(line);
        return nullptr;
      });
}

// Session creation fails while the "fail_create" counter is positive (each
// failure decrements it), and is otherwise the real one.
void fake_failing_create(FakeOrt& fake) {
  // Every call is counted before the failure check, so a retry shows up as two CreateSession
  // calls.
  fake.set<entry::CreateSession>([](const OrtEnv* env, const char* path, const OrtSessionOptions* o, OrtSession** out) noexcept -> OrtStatus* {
    testing::count("CreateSession");
    // Locking the fake's mutex guards the shared calls map.
    std::lock_guard l(FakeOrt::current().mu);
    // The counter is post-decremented: starting from 1, the first call fails and later calls
    // succeed; starting from 2, the first two fail.
    if (FakeOrt::current().calls["fail_create"]-- > 0) return FakeOrt::current().status(1, "no device");
    // When not failing, the call is forwarded to the real runtime, so successful loads produce
    // real sessions.
    return FakeOrt::real<entry::CreateSession>()(env, path, o, out);
  });
}

class SessionProvidersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = OrtEnvironment::acquire("sabrel-test");
    ASSERT_TRUE(env);
    env_.emplace(std::move(*env));
  }
  void TearDown() override { env_.reset(); }
  OrtResult<std::shared_ptr<const OnnxSession>> load(const SessionConfig& c, const RuntimeConfig& s,
                                                     const std::string& path = kMatmul) {
    return OnnxSession::load(*env_, path, c, s);
  }
  std::optional<OrtEnvironment> env_;
};

TEST_F(SessionProvidersTest, CpuRetryRule) {
  struct Case {
    std::vector<std::string> providers;
    bool cpu_fallback;
    bool retried;
  };
  // Each row is the provider list, whether CPU fallback is enabled, and whether a retry is
  // expected. For example, "cpu" retries only with fallback, "webgpu" alone retries without it,
  // and a list starting with "cuda" does not retry unless fallback is set.
  const Case cases[] = {
      {{"cpu"}, false, false},
      {{"cpu"}, true, true},
      {{"webgpu"}, false, true},
      {{"coreml", "cpu"}, false, true},
      {{"cuda", "webgpu"}, false, false},
      {{"webgpu", "cuda"}, true, true},
  };
  for (const Case& c : cases) {
    FakeOrt fake;
    fake_cuda(fake);
    fake_by_name(fake);
    fake_failing_create(fake);
    // Exactly one creation fails, so a retried load succeeds on its second CreateSession call.
    fake.calls["fail_create"] = 1;
    RuntimeConfig s = settings_for(c.providers);
    // Graph capture is turned on so the test can check that a session retried on CPU still reports
    // the config's graph_capture value.
    s.webgpu_graph_capture = true;
    SessionConfig config = SessionConfig::from_env(s);
    config.cpu_fallback = c.cpu_fallback;
    CaptureLog log;
    auto r = load(config, s);
    // Labels use only the first provider, which is enough to tell these rows apart in failure
    // output.
    const std::string label = c.providers[0] + (c.cpu_fallback ? " with fallback" : "");
    EXPECT_EQ(testing::calls("CreateSession"), c.retried ? 2 : 1) << label;
    EXPECT_EQ(log.matching("retrying with CPU").size(), c.retried ? 1u : 0u) << label;
    if (!c.retried) {
      EXPECT_EQ(error_text(r), "ORT error: no device (code: 1)") << label;
      continue;
    }
    ASSERT_TRUE(r) << label;
    EXPECT_TRUE(log.contains(Level::Warn, "ORT session creation failed with requested execution provider(s): ORT error: no "
                                          "device (code: 1); retrying with CPU"));
    ASSERT_EQ((*r)->execution_providers().size(), 1u);
    EXPECT_EQ((*r)->execution_providers()[0].name, "cpu");
    EXPECT_EQ((*r)->graph_capture(), config.graph_capture) << label;
  }
  // A failing retry returns the retry's error.
  FakeOrt fake;
  fake_by_name(fake);
  fake_failing_create(fake);
  // With two failures queued, the CPU retry also fails, and its own error is the one returned.
  fake.calls["fail_create"] = 2;
  RuntimeConfig s = settings_for({"webgpu"});
  EXPECT_EQ(error_text(load(SessionConfig::from_env(s), s)), "ORT error: no device (code: 1)");
}

TEST_F(SessionProvidersTest, OptionSetters) {
  FakeOrt fake;
  // Each setter fake records its call and then forwards to the real runtime, so option values are
  // still checked for real.
  fake.set<entry::SetSessionGraphOptimizationLevel>([](OrtSessionOptions* o, GraphOptimizationLevel l) noexcept -> OrtStatus* {
    testing::record("level " + std::to_string(l));
    return FakeOrt::real<entry::SetSessionGraphOptimizationLevel>()(o, l);
  });
  fake.set<entry::SetIntraOpNumThreads>([](OrtSessionOptions* o, int n) noexcept -> OrtStatus* {
    testing::record("intra " + std::to_string(n));
    return FakeOrt::real<entry::SetIntraOpNumThreads>()(o, n);
  });
  fake.set<entry::SetInterOpNumThreads>([](OrtSessionOptions* o, int n) noexcept -> OrtStatus* {
    testing::record("inter " + std::to_string(n));
    return FakeOrt::real<entry::SetInterOpNumThreads>()(o, n);
  });
  using Threads = std::optional<std::expected<int32_t, std::string>>;
  struct Case {
    int32_t level, intra, inter;
    Threads setting;
    std::vector<std::string> calls;
    bool warned;
  };
  // Levels 3 and -1 both end up as 99, the runtime's enable-all level. A thread count of zero or
  // less skips its setter. A valid environment setting such as 4 fills in the intra count only
  // when the config leaves it at 0. An unparsable setting like "lots" warns and is ignored.
  const Case cases[] = {
      {3, 0, 0, std::nullopt, {"level 99"}, false},
      {-1, 0, 0, std::unexpected("lots"), {"level 99"}, true},
      {0, 0, 2, 4, {"level 0", "intra 4", "inter 2"}, false},
      {2, 2, -1, 4, {"level 2", "intra 2"}, false},
  };
  for (const Case& c : cases) {
    fake.log.clear();
    RuntimeConfig s = settings_for({"cpu"});
    s.intra_op_threads = c.setting;
    SessionConfig config = SessionConfig::make_default(s);
    config.graph_optimization_level = c.level;
    config.intra_op_threads = c.intra;
    config.inter_op_threads = c.inter;
    CaptureLog log;
    ASSERT_TRUE(load(config, s));
    EXPECT_EQ(fake.log, c.calls);
    EXPECT_EQ(log.contains(Level::Warn, "Ignoring invalid SABREL_INTRA_OP_THREADS=lots; expected a positive integer"), c.warned);
  }
  // Missing setters are skipped.
  fake.remove<entry::SetSessionGraphOptimizationLevel>();
  fake.remove<entry::SetIntraOpNumThreads>();
  RuntimeConfig s = settings_for({"cpu"});
  SessionConfig config = SessionConfig::make_default(s);
  config.intra_op_threads = 3;
  EXPECT_TRUE(load(config, s));
}

TEST_F(SessionProvidersTest, CudaOptionsInOrderAndReleased) {
  struct Case {
    bool graph;
    CudaAttention attention;
    std::vector<std::string> pairs;
  };
  // The device id always comes first. enable_cuda_graph=1 is added only when graph capture is on,
  // and sdpa_kernel=16 only for the Unfused attention mode.
  const Case cases[] = {
      {true, CudaAttention::Unfused, {"device_id=1", "enable_cuda_graph=1", "sdpa_kernel=16"}},
      {false, CudaAttention::Fused, {"device_id=1"}},
      {true, CudaAttention::Auto, {"device_id=1", "enable_cuda_graph=1"}},
  };
  for (const Case& c : cases) {
    FakeOrt fake;
    fake_cuda(fake);
    RuntimeConfig s = settings_for({"cuda"});
    s.cuda_device = 1;
    s.cuda_graph = c.graph;
    s.cuda_attention = c.attention;
    SessionConfig config = SessionConfig::from_env(s);
    // Options written into the spec never reach UpdateCUDAProviderOptions; the recorded pairs come
    // only from the settings.
    config.execution_providers[0].options = {{"ignored", "x"}};
    CaptureLog log;
    auto r = load(config, s);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(fake.log, c.pairs);
    EXPECT_EQ(testing::calls("AppendCuda"), 1);
    // The CUDA options are released exactly once per load, after being appended.
    EXPECT_EQ(testing::calls("ReleaseCUDAProviderOptions"), 1);
    auto enabled = log.matching("Enabled ONNX Runtime CUDA execution provider");
    ASSERT_EQ(enabled.size(), 1u);
    EXPECT_EQ(enabled[0].field("device_id")->value, "1");
    EXPECT_EQ(enabled[0].field("graph_capture")->value, c.graph ? "true" : "false");
    EXPECT_EQ(enabled[0].field("attention_mode")->value, runtime_config::cuda_attention_name(c.attention));
    EXPECT_TRUE((*r)->has_nvidia_gpu());
  }
}

TEST_F(SessionProvidersTest, CudaFailures) {
  RuntimeConfig s = settings_for({"cuda"});
  const SessionConfig config = SessionConfig::from_env(s);
  {
    // This machine's runtime lists CUDA but cannot load its provider library.
    auto r = load(config, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), OrtError::Kind::SessionCreation);
    EXPECT_TRUE(r.error().message().starts_with("failed to initialize requested CUDAExecutionProvider for device 0: ORT error: "))
        << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(
        "Verify that libonnxruntime_providers_cuda.so and its CUDA/cuDNN dependencies are loadable from LD_LIBRARY_PATH; "
        "to intentionally run on CPU, request it explicitly with SABREL_EP=cpu"));
  }
  {
    FakeOrt fake;
    fake_cuda(fake);
    // The runtime is made to report only the CPU provider, so the load fails before any CUDA
    // options are created; the count of zero checks this.
    fake.set<entry::GetAvailableProviders>([](char*** out, int* n) noexcept -> OrtStatus* {
      static char cpu[] = "CPUExecutionProvider";
      static char* names[] = {cpu};
      *out = names;
      *n = 1;
      return nullptr;
    });
    fake.set<entry::ReleaseAvailableProviders>([](char**, int) noexcept -> OrtStatus* { return nullptr; });
    EXPECT_EQ(error_text(load(config, s)),
              "Session creation failed: CUDAExecutionProvider was requested, but the linked ONNX Runtime does not report it "
              "(available providers: [\"CPUExecutionProvider\"]). The CUDA provider library "
              "'libonnxruntime_providers_cuda.so' is missing or could not be loaded. Put the directory containing both the "
              "ONNX Runtime core library and 'libonnxruntime_providers_cuda.so' first in LD_LIBRARY_PATH, and ensure its "
              "CUDA/cuDNN dependencies are loadable; to intentionally run on CPU, request it explicitly with SABREL_EP=cpu");
    EXPECT_EQ(testing::calls("CreateCUDAProviderOptions"), 0);
  }
  {
    FakeOrt fake;
    fake_cuda(fake);
    // When updating the options fails, they are still released exactly once, and the append is
    // never reached.
    fake.set<entry::UpdateCUDAProviderOptions>(
        [](OrtCUDAProviderOptionsV2*, const char* const*, const char* const*, size_t) noexcept -> OrtStatus* {
          return FakeOrt::current().status(2, "bad option");
        });
    EXPECT_EQ(error_text(load(config, s)),
              "Session creation failed: failed to initialize requested CUDAExecutionProvider for device 0: ORT error: bad "
              "option (code: 2). Verify that libonnxruntime_providers_cuda.so and its CUDA/cuDNN dependencies are loadable "
              "from LD_LIBRARY_PATH; to intentionally run on CPU, request it explicitly with SABREL_EP=cpu");
    EXPECT_EQ(testing::calls("ReleaseCUDAProviderOptions"), 1);
    EXPECT_EQ(testing::calls("AppendCuda"), 0);
    // This load stops at the missing release entry before creating options again: across both
    // loads, CreateCUDAProviderOptions is called only once.
    fake.remove<entry::ReleaseCUDAProviderOptions>();
    EXPECT_EQ(error_text(load(config, s)), "ORT API function unavailable: ReleaseCUDAProviderOptions");
    EXPECT_EQ(testing::calls("CreateCUDAProviderOptions"), 1);
  }
}

TEST_F(SessionProvidersTest, ProvidersByName) {
  {
    // On this machine WebGPU is listed but finds no adapter: warning, and the session runs on the CPU.
    RuntimeConfig s = settings_for({"webgpu"});
    CaptureLog log;
    auto r = load(SessionConfig::from_env(s), s);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(log.matching("Failed to enable ONNX Runtime execution provider WebGpuExecutionProvider: ORT error: ").size(), 1u);
    EXPECT_EQ(log.matching("; falling back to CPU").size(), 1u);
  }
  FakeOrt fake;
  fake_by_name(fake);
  {
    RuntimeConfig s = settings_for({"webgpu", "xnnpack"});
    SessionConfig config = SessionConfig::from_env(s);
    // The options are given out of order on purpose; they are appended sorted by key (a=1 b=2),
    // and the provider is passed under the name "WebGPU".
    config.execution_providers[0].options = {{"b", "2"}, {"a", "1"}};
    CaptureLog log;
    auto r = load(config, s);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(fake.log, std::vector<std::string>{"append WebGPU a=1 b=2"});
    EXPECT_TRUE(log.contains(Level::Info, "Enabled ONNX Runtime execution provider WebGpuExecutionProvider"));
    EXPECT_TRUE(log.contains(Level::Warn,
                             "Requested ONNX Runtime execution provider xnnpack is unavailable in this build; falling back to "
                             "CPU. Available providers: [\"TensorrtExecutionProvider\", \"CUDAExecutionProvider\", "
                             "\"WebGpuExecutionProvider\", \"CPUExecutionProvider\"]"));
    // The session lists two providers even though xnnpack was not available.
    EXPECT_EQ((*r)->execution_providers().size(), 2u);
    // A NUL in an option is an error of the creation, which WebGPU then retries on the CPU.
    config.execution_providers[0].options = {{"k", std::string("v\0", 2)}};
    auto retried = load(config, s);
    ASSERT_TRUE(retried);
    EXPECT_EQ((*retried)->execution_providers()[0].name, "cpu");
    EXPECT_TRUE(log.contains(Level::Warn, "ORT session creation failed with requested execution provider(s): Invalid "
                                          "argument: provider option value contains NUL; retrying with CPU"));
  }
  {
    // When listing the available providers fails, the failure is logged and the list is treated as
    // empty, so CoreML is reported unavailable and the load falls back to CPU.
    fake.set<entry::GetAvailableProviders>([](char***, int*) noexcept -> OrtStatus* {
      return FakeOrt::current().status(1, "no list");
    });
    RuntimeConfig s = settings_for({"coreml"});
    CaptureLog log;
    EXPECT_TRUE(load(SessionConfig::from_env(s), s));
    EXPECT_TRUE(log.contains(Level::Warn, "Could not query available ORT execution providers: ORT error: no list (code: 1)"));
    EXPECT_TRUE(log.contains(Level::Warn, "Requested ONNX Runtime execution provider CoreML is unavailable in this build; "
                                          "falling back to CPU. Available providers: []"));
  }
}

TEST_F(SessionProvidersTest, HandlesLeftNullOnSuccess) {
  RuntimeConfig s = settings_for({"cpu"});
  const SessionConfig config = SessionConfig::from_env(s);
  FakeOrt fake;
  // Each fake below reports success but leaves its output handle null, and every such case is
  // expected to fail with the null-pointer error.
  fake.set<entry::CreateSessionOptions>([](OrtSessionOptions** out) noexcept -> OrtStatus* {
    *out = nullptr;
    return nullptr;
  });
  EXPECT_EQ(error_text(load(config, s)), "Null pointer returned from ORT API");
  fake.set<entry::CreateSessionOptions>(FakeOrt::real<entry::CreateSessionOptions>());
  fake.set<entry::CreateSession>([](const OrtEnv*, const char*, const OrtSessionOptions*, OrtSession** out) noexcept -> OrtStatus* {
    *out = nullptr;
    return nullptr;
  });
  EXPECT_EQ(error_text(load(config, s)), "Null pointer returned from ORT API");
  fake.set<entry::CreateSession>(FakeOrt::real<entry::CreateSession>());
  fake.set<entry::SessionGetOutputName>([](const OrtSession*, size_t, OrtAllocator*, char** out) noexcept -> OrtStatus* {
    *out = nullptr;
    return nullptr;
  });
  // Counting releases shows that the session created before the null output name was found is
  // released exactly once.
  fake.set<entry::ReleaseSession>([](OrtSession* session) {
    testing::count("ReleaseSession");
    FakeOrt::real<entry::ReleaseSession>()(session);
  });
  CaptureLog log;
  EXPECT_EQ(error_text(load(config, s)), "Null pointer returned from ORT API");
  EXPECT_EQ(testing::calls("ReleaseSession"), 1);  // the session made before the listing failed
  // The load fails before the model is reported as loaded.
  EXPECT_TRUE(log.matching("Loading model").empty());
}

TEST(ProviderListed, NamesAndSuffix) {
  const std::vector<std::string> listed = {"XnnpackExecutionProvider", "WebGPU", "CPUExecutionProvider"};
  // Names match case-insensitively, and a trailing "ExecutionProvider" suffix is optional on
  // either side. The suffix itself must match case exactly, so the all-lowercase
  // "webgpuexecutionprovider" does not match "WebGPU". An empty name matches nothing, and neither
  // does the bare suffix.
  const std::pair<const char*, bool> cases[] = {
      {"xnnpack", true},   {"XNNPACK", true},  {"XnnpackExecutionProvider", true}, {"webgpu", true},
      {"WebGPUExecutionProvider", true}, {"webgpuexecutionprovider", false}, {"cpu", true},
      {"cuda", false},     {"", false},       {"ExecutionProvider", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(provider_listed(name, listed), want) << name;
}

TEST_F(SessionProvidersTest, WebGpuSessionEntries) {
  FakeOrt fake;
  fake_by_name(fake);
  fake.set<entry::AddSessionConfigEntry>([](OrtSessionOptions* o, const char* k, const char* v) noexcept -> OrtStatus* {
    testing::record(std::string(k) + "=" + v);
    return FakeOrt::real<entry::AddSessionConfigEntry>()(o, k, v);
  });
  struct Case {
    bool validation, capture;
    std::vector<std::string> entries;
  };
  // Disabling validation adds validationMode=disabled, and graph capture adds
  // enableGraphCapture=1. Both entries are recorded after the append line, even though "cpu" is
  // listed before "webgpu".
  const Case cases[] = {
      {false, true, {"append WebGPU", "ep.webgpuexecutionprovider.validationMode=disabled", "ep.webgpuexecutionprovider.enableGraphCapture=1"}},
      {true, false, {"append WebGPU"}},
  };
  for (const Case& c : cases) {
    fake.log.clear();
    RuntimeConfig s = settings_for({"cpu", "webgpu"});
    s.webgpu_validation = c.validation;
    s.webgpu_graph_capture = c.capture;
    CaptureLog log;
    ASSERT_TRUE(load(SessionConfig::from_env(s), s));
    EXPECT_EQ(fake.log, c.entries);
    EXPECT_EQ(log.contains(Level::Info, "Enabled ONNX Runtime WebGPU graph capture"), c.capture);
  }
  // The options handle is null, so these calls can only succeed if the NUL check rejects the input
  // before calling the runtime.
  auto key = OnnxSession::add_config_entry(nullptr, std::string_view("k\0", 2), "v");
  EXPECT_EQ(error_text(key), "Invalid argument: session config key contains NUL");
  EXPECT_EQ(error_text(OnnxSession::add_config_entry(nullptr, "k", std::string_view("\0", 1))),
            "Invalid argument: session config value contains NUL");
  fake.remove<entry::AddSessionConfigEntry>();
  // With the entry removed, the same NUL key now reports the missing entry instead, so the
  // availability check runs before the NUL check.
  EXPECT_EQ(error_text(OnnxSession::add_config_entry(nullptr, std::string_view("k\0", 2), "v")),
            "ORT API function unavailable: AddSessionConfigEntry");
}

TEST_F(SessionProvidersTest, CapabilityQuestions) {
  FakeOrt fake;
  fake_cuda(fake);
  fake_by_name(fake);
  struct Case {
    std::vector<std::string> providers;
    bool setting;
    bool fixed;
  };
  // Each row is the providers, the shared_kv_present_binding setting, and the expected
  // fixed-capacity answer. "cpu" alone gives true while "cpu" plus "xnnpack" gives false; xnnpack
  // alone gives true once the setting is enabled.
  const Case cases[] = {
      {{"cpu"}, false, true},         {{"cpu", "xnnpack"}, false, false}, {{"cuda", "webgpu"}, false, true},
      {{"xnnpack"}, true, true},
  };
  for (const Case& c : cases) {
    RuntimeConfig s = settings_for(c.providers);
    s.shared_kv_present_binding = c.setting;
    auto r = load(SessionConfig::from_env(s), s);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ((*r)->fixed_capacity_present_binding(s), c.fixed) << c.providers[0];
  }

  // Device KV: none without the capability; CUDA asks the session for a "Cuda" allocator.
  RuntimeConfig cpu = settings_for({"cpu"});
  auto plain = load(SessionConfig::from_env(cpu), cpu);
  ASSERT_TRUE(plain);
  // The result is an error-or-value wrapping an optional, so nullopt here means success with no
  // allocator.
  EXPECT_EQ(*(*plain)->device_kv_allocator(cpu), std::nullopt);

  RuntimeConfig cuda = settings_for({"cuda"});
  cuda.cuda_device = 1;
  auto on_cuda = load(SessionConfig::from_env(cuda), cuda);
  ASSERT_TRUE(on_cuda);
  {
    CaptureLog log;  // the real runtime has no CUDA allocator for a CPU session
    EXPECT_EQ(*(*on_cuda)->device_kv_allocator(cuda), std::nullopt);
    EXPECT_EQ(log.matching("Could not create CUDA device KV allocator for device 1 (ORT error: ").size(), 1u);
  }
  // A dummy non-null allocator lets the CUDA path succeed. The allocator's memory info is checked
  // for name "Cuda" and device id 1.
  fake.set<entry::CreateAllocator>([](const OrtSession*, const OrtMemoryInfo*, OrtAllocator** out) noexcept -> OrtStatus* {
    *out = reinterpret_cast<OrtAllocator*>(0x20);
    return nullptr;
  });
  fake.set<entry::ReleaseAllocator>([](OrtAllocator*) { testing::count("ReleaseAllocator"); });
  {
    CaptureLog log;
    auto allocator = (*on_cuda)->device_kv_allocator(cuda);
    ASSERT_TRUE(allocator && *allocator);
    EXPECT_EQ((**allocator).memory_info().name(), "Cuda");
    EXPECT_EQ((**allocator).memory_info().device_id(), 1);
    auto info = log.matching("allocating shared GQA KV on CUDA device memory");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].field("device_id")->value, "1");
  }
  // The allocator is released once, when its result goes out of scope at the end of the block
  // above.
  EXPECT_EQ(testing::calls("ReleaseAllocator"), 1);

  // WebGPU: only with SABREL_DEVICE_KV, and then with a warning.
  RuntimeConfig webgpu = settings_for({"webgpu"});
  auto on_webgpu = load(SessionConfig::from_env(webgpu), webgpu);
  ASSERT_TRUE(on_webgpu);
  {
    CaptureLog log;
    // Without device_kv, WebGPU returns no allocator and logs nothing.
    EXPECT_EQ(*(*on_webgpu)->device_kv_allocator(webgpu), std::nullopt);
    EXPECT_TRUE(log.events().empty());
  }
  webgpu.device_kv = true;
  {
    CaptureLog log;
    auto allocator = (*on_webgpu)->device_kv_allocator(webgpu);
    ASSERT_TRUE(allocator && *allocator);
    EXPECT_EQ((**allocator).memory_info().name(), "WebGPU_Buffer");
    EXPECT_TRUE(log.contains(Level::Warn, "SABREL_DEVICE_KV=1: allocating shared GQA KV on the WebGPU device allocator "
                                          "(EXPERIMENTAL; ORT 1.27 WebGPU may segfault during multi-step decode)"));
  }
  // Without CreateMemoryInfo_V2, WebGPU falls back to CPU KV buffers with a warning instead of
  // failing.
  fake.remove<entry::CreateMemoryInfo_V2>();
  {
    CaptureLog log;
    EXPECT_EQ(*(*on_webgpu)->device_kv_allocator(webgpu), std::nullopt);
    EXPECT_TRUE(log.contains(Level::Warn, "WebGPU device memory info unavailable (ORT API function unavailable: "
                                          "CreateMemoryInfo_V2); using CPU KV buffers"));
  }
  // On the CUDA path, a missing CreateMemoryInfo is returned as an error rather than an empty
  // result.
  fake.remove<entry::CreateMemoryInfo>();
  EXPECT_EQ(error_text((*on_cuda)->device_kv_allocator(cuda)), "ORT API function unavailable: CreateMemoryInfo");
}

}  // namespace
}  // namespace sabrel::ort
