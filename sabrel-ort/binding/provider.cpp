/*
 * Turns the provider requests in the runtime settings into ExecutionProviderSpec entries. Each
 * known name gets a device with its capability set and a provider kind. Plugins get a library path
 * and a provider name, and unknown names are appended by name with no capabilities. SessionConfig
 * starts with a CPU entry, replaces it with whatever entries the requests yield, and then derives
 * the WebGPU-validation and graph-capture flags from the final list. Invalid settings are logged
 * and replaced by defaults, never returned as errors.
 */
#include "sabrel-ort/binding/provider.h"

#include <fmt/format.h>

#include "lib/base/log.h"
#include "lib/base/utf8.h"

namespace sabrel::ort {
namespace {

constexpr std::string_view kTarget = "sabrel_ort::session";

// Only ASCII letters change; every other byte, including the bytes of UTF-8 multibyte characters,
// is copied unchanged.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

ProviderDevice make_device(std::string label, DeviceClass cls, std::set<std::string, std::less<>> caps,
                      std::optional<std::string> vendor = std::nullopt, std::optional<int32_t> id = std::nullopt) {
  // The fields follow ProviderDevice's declaration order: label, vendor, id, capabilities, class.
  return ProviderDevice{std::move(label), std::move(vendor), id, std::move(caps), cls};
}

}  // namespace

ExecutionProviderSpec ExecutionProviderSpec::from_name(std::string_view name,
                                                       const std::map<std::string, std::string>& options,
                                                       const RuntimeConfig& settings) {
  ExecutionProviderSpec s;
  s.name = std::string(name);
  s.options = options;
  const std::string fixed(kCapFixedCapacityPresentBinding);
  if (name == "cpu") {
    s.device = make_device("cpu", DeviceClass::Cpu, {fixed});
    s.kind = CpuProvider{};
  } else if (name == "cuda") {
    // An invalid configured device id falls back to 0 with a warning.
    const int32_t id = configured_cuda_device(settings);
    s.device = make_device("cuda", DeviceClass::Gpu,
                      {fixed, std::string(kCapGraphCapture), std::string(kCapDeviceKv), std::string(kCapDeviceSampling)},
                      "NVIDIA", id);
    s.kind = CudaProvider{id};
    // The setting alone does not enable capture; derive_provider_flags also requires the
    // graph-capture capability.
    s.graph_capture_enabled = settings.cuda_graph;
  } else if (name == "webgpu" || name == "web-gpu" || name == "web_gpu") {
    s.device = make_device("webgpu", DeviceClass::Gpu, {fixed, std::string(kCapGraphCapture), std::string(kCapDeviceKv)});
    s.kind = ByNameProvider{"WebGPU", "WebGpuExecutionProvider"};
    s.graph_capture_enabled = settings.webgpu_graph_capture;
    s.is_webgpu = true;
  } else if (name == "coreml" || name == "core-ml" || name == "core_ml") {
    s.device = make_device("coreml", DeviceClass::Npu, {});
    s.kind = ByNameProvider{"CoreML", "CoreMLExecutionProvider"};
  } else if (name == "metal") {
    OptionPairs pairs(options.begin(), options.end());
    s.device = make_device("metal", DeviceClass::Gpu, {fixed});
    // A missing library setting leaves an empty path; the request's options become the plugin's
    // option pairs.
    s.kind = PluginProvider{settings.metal_ep_library.value_or(std::filesystem::path()), "onnxruntime_mlx_ep",
                            std::move(pairs), std::nullopt};
  } else {
    base::log::warn(kTarget, fmt::format("Unrecognized SABREL_EP={}; attempting to append it to ONNX Runtime by name with "
                                         "conservative capabilities (no device-resident KV/sampling, no graph capture, "
                                         "no fixed-capacity present binding)",
                                         name));
    s.device = make_device(std::string(name), DeviceClass::Any, {});
    // For example, "foo" becomes provider "fooExecutionProvider", with device class Any and no
    // capabilities.
    s.kind = ByNameProvider{std::string(name), fmt::format("{}ExecutionProvider", name)};
  }
  return s;
}

ExecutionProviderSpec ExecutionProviderSpec::plugin(std::string name, std::map<std::string, std::string> options,
                                                    std::filesystem::path library, std::string provider_name,
                                                    OptionPairs plugin_options, std::optional<std::string> device_filter) {
  ExecutionProviderSpec s;
  // A filter that does not parse gives Any; make_device copies name before the next line moves it
  // out, so this order matters.
  s.device = make_device(name, device_filter ? parse_device_class(*device_filter).value_or(DeviceClass::Any) : DeviceClass::Any, {});
  s.name = std::move(name);
  s.options = std::move(options);
  s.kind = PluginProvider{std::move(library), std::move(provider_name), std::move(plugin_options), std::move(device_filter)};
  return s;
}

std::optional<ExecutionProviderSpec> ExecutionProviderSpec::from_request(const runtime_config::ProviderRequest& request,
                                                                         const RuntimeConfig& settings) {
  if (const auto* named = std::get_if<runtime_config::NamedProviderRequest>(&request)) {
    // Only the name "plugin" takes the plugin route, and it needs ep_library; without it the
    // request yields no entry.
    if (named->name != "plugin") return from_name(named->name, named->options, settings);
    if (!settings.ep_library) return std::nullopt;
    // value_or evaluates its argument first, so the default name is computed even when ep_name is
    // set.
    std::string provider = settings.ep_name.value_or(default_plugin_provider_name(*settings.ep_library));
    return plugin("plugin", named->options, *settings.ep_library, std::move(provider), settings.ep_options,
                  settings.ep_device);
  }
  const auto& inline_plugin = std::get<runtime_config::PluginProviderRequest>(request);
  if (inline_plugin.library.empty()) {
    base::log::warn(kTarget, "Ignoring inline plugin entry with an empty library path");
    return std::nullopt;
  }
  const std::filesystem::path library(inline_plugin.library);
  std::string provider = inline_plugin.name.value_or(default_plugin_provider_name(library));
  // Inline plugins carry no map options, only their own plugin option pairs.
  return plugin("plugin", {}, library, std::move(provider), inline_plugin.options, inline_plugin.device);
}

std::string default_plugin_provider_name(const std::filesystem::path& library) {
  std::string raw = library.native();
  while (raw.size() > 1 && raw.back() == '/') raw.pop_back();  // "dir/" names "dir"
  const std::filesystem::path p(raw);
  const std::filesystem::path file = p.filename();
  // For example, "/" and "libs/.." both give "sabrel_ep_plugin", while "lib/libfoo_ep.so" gives
  // "libfoo_ep".
  if (file.empty() || file == "." || file == "..") return "sabrel_ep_plugin";
  const std::string stem = base::from_utf8_lossy(file.stem().native());
  return stem.empty() ? "sabrel_ep_plugin" : stem;
}

int32_t configured_cuda_device(const RuntimeConfig& settings) {
  // cuda_device holds either the id or, as its error, the text that failed to parse.
  if (settings.cuda_device) return *settings.cuda_device;
  base::log::warn(kTarget, fmt::format("Ignoring invalid SABREL_CUDA_DEVICE={}; expected a non-negative integer, using device 0",
                                       settings.cuda_device.error()));
  return 0;
}

std::optional<DeviceClass> parse_device_class(std::string_view text) {
  // Surrounding whitespace and letter case are ignored: " gpu " gives Gpu.
  const std::string upper = ascii_upper(base::trim_whitespace(text));
  if (upper == "CPU") return DeviceClass::Cpu;
  if (upper == "GPU") return DeviceClass::Gpu;
  if (upper == "NPU") return DeviceClass::Npu;
  return std::nullopt;
}

bool vendor_is_nvidia(const ProviderDevice& device) {
  // This is a case-insensitive substring match, so "NVIDIA Corporation" matches; a device without
  // a vendor does not.
  return device.vendor && ascii_lower(*device.vendor).find("nvidia") != std::string::npos;
}

std::optional<int32_t> find_cuda_device_id(const std::vector<ExecutionProviderSpec>& entries) {
  for (const ExecutionProviderSpec& e : entries) {
    // The first NVIDIA GPU entry that carries an id wins; such entries without an id are skipped.
    if (vendor_is_nvidia(e.device) && e.device.device_class == DeviceClass::Gpu && e.device.device_id) {
      return e.device.device_id;
    }
  }
  return std::nullopt;
}

bool has_nvidia_gpu(const std::vector<ExecutionProviderSpec>& entries) {
  for (const ExecutionProviderSpec& e : entries)
    if (vendor_is_nvidia(e.device) && e.device.device_class == DeviceClass::Gpu) return true;
  return false;
}

SessionConfig SessionConfig::make_default(const RuntimeConfig& settings) {
  SessionConfig c;
  c.execution_providers.push_back(ExecutionProviderSpec::from_name("cpu", {}, settings));
  // An invalid setting leaves cuda_attention at its SessionConfig default and logs a warning.
  if (settings.cuda_attention) {
    c.cuda_attention = *settings.cuda_attention;
  } else {
    base::log::warn(kTarget, fmt::format("Ignoring invalid SABREL_CUDA_ATTENTION={}; expected 'auto', 'fused', or 'unfused'",
                                         settings.cuda_attention.error()));
  }
  return c;
}

SessionConfig SessionConfig::from_env(const RuntimeConfig& settings) {
  SessionConfig c = make_default(settings);
  std::vector<ExecutionProviderSpec> entries;
  for (const runtime_config::ProviderRequest& request : settings.execution_providers) {
    if (std::optional<ExecutionProviderSpec> e = ExecutionProviderSpec::from_request(request, settings)) {
      entries.push_back(std::move(*e));
    }
  }
  // When no request yields an entry, the CPU entry from make_default stays.
  if (!entries.empty()) c.execution_providers = std::move(entries);
  c.derive_provider_flags(settings);
  return c;
}

void SessionConfig::derive_provider_flags(const RuntimeConfig& settings) {
  for (const ExecutionProviderSpec& e : execution_providers) {
    // The first WebGPU entry sets the validation flag; without one, the field keeps its default.
    if (e.is_webgpu) {
      webgpu_validation_disabled = !settings.webgpu_validation;
      break;
    }
  }
  for (const ExecutionProviderSpec& e : execution_providers) {
    // Only the first non-CPU entry decides: [cpu, cuda] with cuda_graph set gives true, while
    // [coreml, cuda] gives false because coreml declares no capabilities.
    if (e.device.device_class != DeviceClass::Cpu) {
      graph_capture = e.device.has_capability(kCapGraphCapture) && e.graph_capture_enabled;
      return;
    }
  }
  graph_capture = false;  // the implied CPU device declares no graph capture
}

}  // namespace sabrel::ort
