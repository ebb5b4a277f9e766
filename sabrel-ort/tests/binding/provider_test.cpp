/*
 * Tests how execution provider entries are built from names, from structured requests and from
 * runtime settings. Each entry is checked for its kind, device description, capability set, and
 * graph-capture and WebGPU flags. Also covered are the default name taken from a plugin library
 * path, device-class parsing, NVIDIA vendor matching and lookup of a CUDA device id across
 * entries. SessionConfig defaults and the flags derived from a provider list are checked too. Logs
 * are captured to check the warnings for unknown or invalid settings.
 */
#include "sabrel-ort/binding/provider.h"

#include <gtest/gtest.h>

#include "lib/base/log.h"

namespace sabrel::ort {
namespace {

using runtime_config::NamedProviderRequest;
using runtime_config::PluginProviderRequest;

// Default settings with only the provider list replaced.
RuntimeConfig settings_with(std::vector<runtime_config::ProviderRequest> requests = {}) {
  RuntimeConfig s;
  s.execution_providers = std::move(requests);
  return s;
}

using Caps = std::set<std::string, std::less<>>;

TEST(ExecutionProviderSpec, EntriesByName) {
  RuntimeConfig s = settings_with();
  s.cuda_device = 2;
  s.cuda_graph = true;
  s.webgpu_graph_capture = false;
  s.metal_ep_library = "/opt/libmlx_ep.dylib";
  // The same options are copied into every entry; the metal plugin also gets them as its option
  // list, in key order.
  const std::map<std::string, std::string> opts = {{"b", "2"}, {"a", "1"}};
  struct Case {
    const char* name;
    ProviderKind kind;
    ProviderDevice device;
    bool graph_capture;
    bool webgpu;
  };
  // Names are normalized before matching, so web_gpu and core-ml match. The entry keeps the name
  // as given, while the device label uses the plain form. cuda takes device 2 and graph capture
  // from the settings, and metal takes its library from metal_ep_library.
  const Case cases[] = {
      {"cpu", CpuProvider{}, {"cpu", {}, {}, Caps{"fixed_capacity_present_binding"}, DeviceClass::Cpu}, false, false},
      {"cuda", CudaProvider{2},
       {"cuda", "NVIDIA", 2, Caps{"device_kv", "device_sampling", "fixed_capacity_present_binding", "graph_capture"}, DeviceClass::Gpu},
       true, false},
      {"web_gpu", ByNameProvider{"WebGPU", "WebGpuExecutionProvider"},
       {"webgpu", {}, {}, Caps{"device_kv", "fixed_capacity_present_binding", "graph_capture"}, DeviceClass::Gpu}, false, true},
      {"core-ml", ByNameProvider{"CoreML", "CoreMLExecutionProvider"}, {"coreml", {}, {}, Caps{}, DeviceClass::Npu}, false, false},
      {"metal", PluginProvider{"/opt/libmlx_ep.dylib", "onnxruntime_mlx_ep", {{"a", "1"}, {"b", "2"}}, std::nullopt},
       {"metal", {}, {}, Caps{"fixed_capacity_present_binding"}, DeviceClass::Gpu}, false, false},
      {"xnnpack", ByNameProvider{"xnnpack", "xnnpackExecutionProvider"}, {"xnnpack", {}, {}, Caps{}, DeviceClass::Any}, false, false},
  };
  for (const Case& c : cases) {
    base::log::CaptureLog log;
    const ExecutionProviderSpec e = ExecutionProviderSpec::from_name(c.name, opts, s);
    EXPECT_EQ(e.name, c.name);
    EXPECT_EQ(e.options, opts);
    EXPECT_EQ(e.kind, c.kind) << c.name;
    EXPECT_EQ(e.device, c.device) << c.name;
    EXPECT_EQ(e.graph_capture_enabled, c.graph_capture) << c.name;
    EXPECT_EQ(e.is_webgpu, c.webgpu) << c.name;
    // Only the unrecognized xnnpack logs, warning that it is appended by name with conservative
    // capabilities.
    EXPECT_EQ(log.events().size(), std::string_view(c.name) == "xnnpack" ? 1u : 0u) << c.name;
  }
  base::log::CaptureLog log;
  // Without settings, an unknown name still logs, under the sabrel_ort::session target.
  ExecutionProviderSpec::from_name("tpu", {});
  ASSERT_EQ(log.events().size(), 1u);
  EXPECT_EQ(log.events()[0].target, "sabrel_ort::session");
  EXPECT_EQ(log.events()[0].message,
            "Unrecognized SABREL_EP=tpu; attempting to append it to ONNX Runtime by name with conservative capabilities "
            "(no device-resident KV/sampling, no graph capture, no fixed-capacity present binding)");
}

TEST(ExecutionProviderSpec, InvalidCudaDeviceWarnsAndUsesZero) {
  RuntimeConfig s = settings_with();
  // An unparsable device setting is carried as its raw text; from_name warns with that text and
  // uses device 0.
  s.cuda_device = std::unexpected("-1");
  base::log::CaptureLog log;
  const ExecutionProviderSpec e = ExecutionProviderSpec::from_name("cuda", {}, s);
  EXPECT_EQ(e.kind, ProviderKind(CudaProvider{0}));
  EXPECT_EQ(e.device.device_id, 0);
  EXPECT_TRUE(log.contains(base::log::Level::Warn,
                           "Ignoring invalid SABREL_CUDA_DEVICE=-1; expected a non-negative integer, using device 0"));
}

TEST(ExecutionProviderSpec, EntriesFromRequests) {
  RuntimeConfig s = settings_with();
  // Duplicate keys keep their order, so plugin options are a list of pairs rather than a map.
  s.ep_options = {{"k", "1"}, {"k", "2"}};
  s.ep_device = "gpu";
  s.ep_library = "/p/libshiny_ep.so.1";
  // A "plugin" request takes the library, options and device from the settings.
  auto named_plugin = ExecutionProviderSpec::from_request(NamedProviderRequest{"plugin", {{"x", "y"}}}, s);
  ASSERT_TRUE(named_plugin);
  EXPECT_EQ(named_plugin->name, "plugin");
  EXPECT_EQ(named_plugin->options, (std::map<std::string, std::string>{{"x", "y"}}));
  // The provider name comes from the library path: libshiny_ep.so.1 loses its last extension,
  // giving libshiny_ep.so, and the device text gpu sets the device class.
  EXPECT_EQ(named_plugin->kind, ProviderKind(PluginProvider{"/p/libshiny_ep.so.1", "libshiny_ep.so", {{"k", "1"}, {"k", "2"}}, "gpu"}));
  EXPECT_EQ(named_plugin->device.device_class, DeviceClass::Gpu);
  EXPECT_EQ(named_plugin->device.label, "plugin");
  // An explicit ep_name replaces the name taken from the path.
  s.ep_name = "ShinyEp";
  EXPECT_EQ(std::get<PluginProvider>(ExecutionProviderSpec::from_request(NamedProviderRequest{"plugin", {}}, s)->kind).provider_name,
            "ShinyEp");
  s.ep_library.reset();
  // Without a library path a plugin request yields no entry.
  EXPECT_FALSE(ExecutionProviderSpec::from_request(NamedProviderRequest{"plugin", {}}, s));

  // Inline plugin entries.
  auto inline_plugin = ExecutionProviderSpec::from_request(PluginProviderRequest{"/q/mine.so", {{"o", "v"}}, std::nullopt, "tpu"}, s);
  // An inline entry keeps its options inside the plugin kind and leaves the entry's own options
  // empty; its device text tpu is no known class, so the class is Any.
  ASSERT_TRUE(inline_plugin);
  EXPECT_TRUE(inline_plugin->options.empty());
  EXPECT_EQ(inline_plugin->kind, ProviderKind(PluginProvider{"/q/mine.so", "mine", {{"o", "v"}}, "tpu"}));
  EXPECT_EQ(inline_plugin->device.device_class, DeviceClass::Any);
  base::log::CaptureLog log;
  // A default request has an empty library path and is dropped with a warning.
  EXPECT_FALSE(ExecutionProviderSpec::from_request(PluginProviderRequest{}, s));
  EXPECT_TRUE(log.contains(base::log::Level::Warn, "Ignoring inline plugin entry with an empty library path"));
}

TEST(ExecutionProviderSpec, DefaultPluginProviderName) {
  // The name is the last path part with one extension removed, so x.so.2 gives x.so. A trailing
  // slash is ignored, and paths with no usable part fall back to sabrel_ep_plugin. A leading-dot
  // name keeps its dot, and an invalid UTF-8 byte becomes U+FFFD.
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/libmy_ep.so", "libmy_ep"}, {"mine", "mine"},     {"/lib/x.so.2", "x.so"},
      {"/opt/dir/", "dir"},             {"", "sabrel_ep_plugin"}, {"/", "sabrel_ep_plugin"},
      {"..", "sabrel_ep_plugin"},       {"/p/.hidden", ".hidden"}, {"/p/bad\xff.so", "bad\xef\xbf\xbd"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(default_plugin_provider_name(path), want) << path;
}

TEST(ExecutionProviderSpec, DeviceQuestions) {
  const std::pair<const char*, std::optional<DeviceClass>> classes[] = {
      {" gpu ", DeviceClass::Gpu}, {"CPU", DeviceClass::Cpu}, {"Npu", DeviceClass::Npu}, {"tpu", std::nullopt}, {"", std::nullopt}};
  // Parsing trims spaces and ignores case; unknown or empty text gives no class.
  for (const auto& [text, want] : classes) EXPECT_EQ(parse_device_class(text), want) << text;

  ProviderDevice d;
  EXPECT_FALSE(vendor_is_nvidia(d));
  // Vendor matching finds nvidia anywhere in the text, in any case.
  for (const char* v : {"NVIDIA", "nvidia corp", "Acme NVidia"}) {
    d.vendor = v;
    EXPECT_TRUE(vendor_is_nvidia(d)) << v;
  }
  d.vendor = "";
  EXPECT_FALSE(vendor_is_nvidia(d));

  RuntimeConfig s = settings_with();
  s.cuda_device = 3;
  std::vector<ExecutionProviderSpec> entries = {ExecutionProviderSpec::from_name("cpu", {}, s),
                                                ExecutionProviderSpec::from_name("webgpu", {}, s)};
  // Neither cpu nor webgpu carries a CUDA device id or an NVIDIA vendor.
  EXPECT_EQ(find_cuda_device_id(entries), std::nullopt);
  EXPECT_FALSE(has_nvidia_gpu(entries));
  entries.push_back(ExecutionProviderSpec::from_name("cuda", {}, s));
  EXPECT_EQ(find_cuda_device_id(entries), 3);
  EXPECT_TRUE(has_nvidia_gpu(entries));
  // Without its device id the cuda entry gives no id but still counts as an NVIDIA GPU through its
  // vendor.
  entries.back().device.device_id.reset();
  EXPECT_EQ(find_cuda_device_id(entries), std::nullopt);
  EXPECT_TRUE(has_nvidia_gpu(entries));
}

TEST(SessionConfig, DefaultsAndInvalidAttention) {
  RuntimeConfig s = settings_with();
  s.cuda_attention = runtime_config::CudaAttention::Unfused;
  const SessionConfig c = SessionConfig::make_default(s);
  // The default is a single cpu entry, with the attention choice copied from the settings.
  ASSERT_EQ(c.execution_providers.size(), 1u);
  EXPECT_EQ(c.execution_providers[0].name, "cpu");
  EXPECT_EQ(c.cuda_attention, CudaAttention::Unfused);
  EXPECT_EQ(c.graph_optimization_level, 99);
  EXPECT_EQ(c.intra_op_threads, 0);
  EXPECT_EQ(c.inter_op_threads, 0);
  EXPECT_FALSE(c.graph_capture || c.webgpu_validation_disabled || c.cpu_fallback);

  // An invalid attention setting falls back to Auto with a warning.
  s.cuda_attention = std::unexpected("Flash");
  base::log::CaptureLog log;
  EXPECT_EQ(SessionConfig::make_default(s).cuda_attention, CudaAttention::Auto);
  EXPECT_TRUE(log.contains(base::log::Level::Warn,
                           "Ignoring invalid SABREL_CUDA_ATTENTION=Flash; expected 'auto', 'fused', or 'unfused'"));
}

TEST(SessionConfig, FromEnvAndDerivedFlags) {
  struct Case {
    std::vector<runtime_config::ProviderRequest> requests;
    bool cuda_graph, webgpu_capture, webgpu_validation;
    std::vector<std::string> names;
    bool graph_capture, validation_disabled;
  };
  const NamedProviderRequest cpu{"cpu", {}}, cuda{"cuda", {}}, webgpu{"webgpu", {}}, coreml{"coreml", {}};
  // With webgpu capture on, graph capture follows only for cpu plus webgpu, not for coreml or cuda
  // plus webgpu; cuda plus webgpu gets it from cuda_graph instead. Validation is disabled in each
  // case that lists webgpu with webgpu_validation off. A plugin request with no library is
  // dropped, which leaves cpu.
  const Case cases[] = {
      {{cpu, webgpu}, false, true, false, {"cpu", "webgpu"}, true, true},
      {{coreml, webgpu}, false, true, true, {"coreml", "webgpu"}, false, false},
      {{cuda, webgpu}, true, false, false, {"cuda", "webgpu"}, true, true},
      {{cuda, webgpu}, false, true, false, {"cuda", "webgpu"}, false, true},
      {{PluginProviderRequest{}}, true, true, false, {"cpu"}, false, false},
      {{cpu}, true, true, false, {"cpu"}, false, false},
  };
  for (const Case& c : cases) {
    RuntimeConfig s = settings_with(c.requests);
    s.cuda_graph = c.cuda_graph;
    s.webgpu_graph_capture = c.webgpu_capture;
    s.webgpu_validation = c.webgpu_validation;
    const SessionConfig config = SessionConfig::from_env(s);
    std::vector<std::string> names;
    for (const ExecutionProviderSpec& e : config.execution_providers) names.push_back(e.name);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(config.graph_capture, c.graph_capture) << c.names[0];
    EXPECT_EQ(config.webgpu_validation_disabled, c.validation_disabled) << c.names[0];
  }
}

}  // namespace
}  // namespace sabrel::ort
