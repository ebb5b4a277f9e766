// Appending execution providers to the options of a session being created.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "lib/base/display.h"
#include "lib/base/log.h"
#include "sabrel-ort/binding/api.h"
#include "sabrel-ort/binding/env.h"
#include "sabrel-ort/binding/session.h"

namespace sabrel::ort {
namespace {

// Log target shared by every info and warning message in this file.
constexpr std::string_view kTarget = "sabrel_ort::session";
// Suffix that provider_listed treats as optional, so a short name and its suffixed form match each
// other.
constexpr std::string_view kSuffix = "ExecutionProvider";
constexpr std::string_view kCudaProviderLibrary = "libonnxruntime_providers_cuda.so";
constexpr std::string_view kLibraryPathVariable = "LD_LIBRARY_PATH";

// Compares two strings ignoring case for ASCII letters only; any other byte must match exactly,
// and strings of different length never match, e.g. "Cuda" and "CUDA" are equal while "Cuda" and
// "CUDA " are not.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Keys and values converted for the C API, with pointer arrays over them.
struct CStringPairs {
  // The converted strings are owned here, so the pointer arrays stay valid only while this object
  // is alive and not copied.
  std::vector<std::string> keys, values;
  // The pointer arrays are filled only after every string is stored, because pushing into keys or
  // values can reallocate and move short strings, which would leave earlier c_str pointers
  // dangling.
  std::vector<const char*> key_ptrs, value_ptrs;

  // Accepts any range whose items unpack into two parts, such as a map or a vector of pairs,
  // converts both parts with to_c_string and stops at the first failure with the matching message;
  // an empty range gives size zero.
  static OrtResult<CStringPairs> make(const auto& pairs, std::string_view key_message, std::string_view value_message) {
    CStringPairs out;
    for (const auto& [k, v] : pairs) {
      OrtResult<std::string> ck = to_c_string(k, key_message);
      if (!ck) return fail(ck.error());
      OrtResult<std::string> cv = to_c_string(v, value_message);
      if (!cv) return fail(cv.error());
      out.keys.push_back(std::move(*ck));
      out.values.push_back(std::move(*cv));
    }
    for (size_t i = 0; i < out.keys.size(); ++i) {
      out.key_ptrs.push_back(out.keys[i].c_str());
      out.value_ptrs.push_back(out.values[i].c_str());
    }
    return out;
  }
  size_t size() const { return keys.size(); }
  // An empty set hands the C API a null array together with a count of zero.
  const char* const* key_array() const { return key_ptrs.empty() ? nullptr : key_ptrs.data(); }
  const char* const* value_array() const { return value_ptrs.empty() ? nullptr : value_ptrs.data(); }
};

struct EpDevice {
  const OrtEpDevice* handle;
  std::string provider;  // empty when the device reports no name
};

// The environment's execution-provider devices with their provider names.
OrtResult<std::vector<EpDevice>> list_ep_devices(const OrtEnvironment& env) {
  const OrtEpDevice* const* devices = nullptr;
  size_t count = 0;
  // The device list is fetched before the name entry is looked up, so a missing GetEpDevices entry
  // is reported first.
  if (auto r = call<entry::GetEpDevices>(static_cast<const OrtEnv*>(env.handle()), &devices, &count); !r) return fail(r.error());
  std::vector<EpDevice> out;
  OrtResult<Api> api = ort_api();
  if (!api) return fail(api.error());
  OrtResult<entry::EpDevice_EpName::Fn> name_of = api->require<entry::EpDevice_EpName>();
  if (!name_of) return fail(name_of.error());
  // A null array yields an empty list whatever count was reported.
  for (size_t i = 0; devices && i < count; ++i) {
    if (!devices[i]) continue;
    const char* name = (*name_of)(devices[i]);
    out.push_back(EpDevice{devices[i], name ? from_c_string(name) : std::string()});
  }
  return out;
}

// Devices with an empty provider name are not counted; the map keeps names in byte order, which
// resolve_plugin_provider relies on when it picks a name.
std::map<std::string, size_t> count_by_provider(const std::vector<EpDevice>& devices) {
  std::map<std::string, size_t> counts;
  for (const EpDevice& d : devices)
    if (!d.provider.empty()) ++counts[d.provider];
  return counts;
}

// Unlike append_by_name, every failure here is returned as an error rather than falling back to
// CPU.
OrtResult<void> append_cuda(OrtSessionOptions* options, const CudaProvider& cuda, const SessionConfig& config,
                            const std::vector<std::string>& available) {
  // Checked before any API entry is used, so a missing provider library produces a message about
  // loading rather than an API error.
  if (!provider_listed("CUDAExecutionProvider", available)) {
    return fail(OrtError::session_creation(fmt::format(
        "CUDAExecutionProvider was requested, but the linked ONNX Runtime does not report it (available providers: {}). "
        "The CUDA provider library '{}' is missing or could not be loaded. Put the directory containing both the ONNX "
        "Runtime core library and '{}' first in {}, and ensure its CUDA/cuDNN dependencies are loadable; to "
        "intentionally run on CPU, request it explicitly with SABREL_EP=cpu",
        base::quoted_list(available), kCudaProviderLibrary, kCudaProviderLibrary, kLibraryPathVariable)));
  }
  // All four entries are required up front so the release entry exists for the options created
  // below.
  if (auto r = require_entries<entry::CreateCUDAProviderOptions, entry::UpdateCUDAProviderOptions,
                               entry::SessionOptionsAppendExecutionProvider_CUDA_V2, entry::ReleaseCUDAProviderOptions>();
      !r) {
    return fail(r.error());
  }
  OrtCUDAProviderOptionsV2* cuda_options = nullptr;
  if (auto r = call<entry::CreateCUDAProviderOptions>(&cuda_options); !r) return fail(r.error());

  // Options go to the runtime as strings, e.g. device 1 becomes device_id "1"; graph capture and
  // unfused attention each add one more pair.
  std::vector<std::pair<std::string, std::string>> pairs = {{"device_id", std::to_string(cuda.device_id)}};
  if (config.graph_capture) pairs.emplace_back("enable_cuda_graph", "1");
  if (config.cuda_attention == CudaAttention::Unfused) pairs.emplace_back("sdpa_kernel", "16");
  // Conversion, update and append are gathered into one result so that the options are released
  // once, below, whichever step fails.
  OrtResult<void> appended = [&]() -> OrtResult<void> {
    OrtResult<CStringPairs> c = CStringPairs::make(pairs, "CUDA provider option key contains NUL",
                                                   "CUDA provider option value contains NUL");
    if (!c) return fail(c.error());
    if (auto r = call<entry::UpdateCUDAProviderOptions>(cuda_options, c->key_array(), c->value_array(), c->size()); !r) {
      return r;
    }
    return call<entry::SessionOptionsAppendExecutionProvider_CUDA_V2>(options, static_cast<const OrtCUDAProviderOptionsV2*>(cuda_options));
  }();
  // Runs on both success and failure, after the append call has already read the options.
  release_handle<entry::ReleaseCUDAProviderOptions>(cuda_options);
  // Any inner failure is rewrapped as a session-creation error that names the device and the
  // loading hints.
  if (!appended) {
    return fail(OrtError::session_creation(fmt::format(
        "failed to initialize requested CUDAExecutionProvider for device {}: {}. Verify that {} and its CUDA/cuDNN "
        "dependencies are loadable from {}; to intentionally run on CPU, request it explicitly with SABREL_EP=cpu",
        cuda.device_id, appended.error().to_string(), kCudaProviderLibrary, kLibraryPathVariable)));
  }
  base::log::info(kTarget, "Enabled ONNX Runtime CUDA execution provider",
                  {{"device_id", cuda.device_id},
                   {"graph_capture", config.graph_capture},
                   base::log::Field::display("attention_mode", runtime_config::cuda_attention_name(config.cuda_attention))});
  return {};
}

// A provider absent from the build, or one the runtime refuses, is only logged and treated as
// success so the session continues on CPU; only a missing append entry or a NUL in the name or
// options fails.
OrtResult<void> append_by_name(OrtSessionOptions* options, const ExecutionProviderSpec& spec, const ByNameProvider& by_name,
                               const std::vector<std::string>& available) {
  // Availability is checked by api_name, while the later messages report ort_name.
  if (!provider_listed(by_name.api_name, available)) {
    base::log::warn(kTarget, fmt::format("Requested ONNX Runtime execution provider {} is unavailable in this build; falling "
                                         "back to CPU. Available providers: {}",
                                         by_name.api_name, base::quoted_list(available)));
    return {};
  }
  if (auto r = require_entries<entry::SessionOptionsAppendExecutionProvider>(); !r) return fail(r.error());
  OrtResult<std::string> c_name = to_c_string(by_name.api_name, "execution provider name contains NUL");
  if (!c_name) return fail(c_name.error());
  OrtResult<CStringPairs> c = CStringPairs::make(spec.options, "provider option key contains NUL", "provider option value contains NUL");
  if (!c) return fail(c.error());
  if (auto r = call<entry::SessionOptionsAppendExecutionProvider>(options, c_name->c_str(), c->key_array(), c->value_array(),
                                                                  c->size());
      !r) {
    base::log::warn(kTarget, fmt::format("Failed to enable ONNX Runtime execution provider {}: {}; falling back to CPU",
                                         by_name.ort_name, r.error().to_string()));
    return {};
  }
  base::log::info(kTarget, fmt::format("Enabled ONNX Runtime execution provider {}", by_name.ort_name));
  return {};
}

// Which provider name a plugin serves; holds the discovery lock throughout.
OrtResult<std::string> resolve_plugin_provider(const OrtEnvironment& env, const PluginProvider& plugin,
                                               std::vector<EpDevice>& devices_after) {
  OrtResult<DiscoveryGuard> discovery = lock_discovery();
  if (!discovery) return fail(discovery.error());
  // Devices are listed before and after registration so that names whose device count grows can be
  // attributed to this plugin.
  OrtResult<std::vector<EpDevice>> before = list_ep_devices(env);
  if (!before) return fail(before.error());
  OrtResult<bool> registered = register_ep_library(env, plugin.provider_name, plugin.library);
  if (!registered) return fail(registered.error());
  OrtResult<std::vector<EpDevice>> after = list_ep_devices(env);
  if (!after) return fail(after.error());
  // The post-registration list is handed back on every path that gets this far, including the
  // already-registered one.
  devices_after = std::move(*after);

  // When registration reports false the library was registered before, so the before and after
  // lists would match and the name must come from the registry instead.
  if (!*registered) {
    OrtResult<std::optional<std::string>> known = EpRegistry::lookup(plugin.provider_name);
    if (!known) return fail(known.error());
    if (!*known) {
      return invalid_argument(fmt::format("execution provider plugin '{}' (from {}) was already registered but its provider name is unknown",
                                          plugin.provider_name, path_display(plugin.library)));
    }
    return std::move(**known);
  }
  // A name counts as contributed when its device count grows, e.g. before {A:1} and after {A:1,
  // B:2} gives [B], while after {A:2} gives [A].
  const std::map<std::string, size_t> counts_before = count_by_provider(*before);
  std::vector<std::string> contributed;  // sorted by bytes, as the map is
  for (const auto& [name, n] : count_by_provider(devices_after)) {
    auto it = counts_before.find(name);
    if (n > (it == counts_before.end() ? 0 : it->second)) contributed.push_back(name);
  }
  if (contributed.empty()) {
    return invalid_argument(fmt::format("execution provider plugin '{}' registered from {} but contributed no new execution-provider devices",
                                        plugin.provider_name, path_display(plugin.library)));
  }
  // Prefers the first contributed name without a dot, otherwise the first in byte order, e.g.
  // ["x.gpu", "y"] picks "y" and ["a.b", "c.d"] picks "a.b".
  auto no_dot = std::find_if(contributed.begin(), contributed.end(),
                             [](const std::string& n) { return n.find('.') == std::string::npos; });
  std::string chosen = no_dot != contributed.end() ? *no_dot : contributed.front();
  // Records the chosen name so a later registration of the same plugin can find it through the
  // lookup above.
  if (auto r = EpRegistry::resolve(plugin.provider_name, chosen); !r) return fail(r.error());
  return chosen;
}

// Steps run in this order: check the library file exists, require the entries, resolve the
// provider name, gather its devices, apply the optional hardware filter, then append with the
// plugin options.
OrtResult<void> append_plugin(const OrtEnvironment& env, OrtSessionOptions* options, const PluginProvider& plugin) {
  // The error_code overload makes a filesystem error read as a missing library instead of
  // throwing.
  std::error_code ec;
  if (!std::filesystem::exists(plugin.library, ec)) {
    return invalid_argument(fmt::format("execution provider plugin library not found at {}", path_display(plugin.library)));
  }
  if (auto r = require_entries<entry::GetEpDevices, entry::EpDevice_EpName, entry::SessionOptionsAppendExecutionProvider_V2>();
      !r) {
    return fail(r.error());
  }
  std::vector<EpDevice> listed;
  OrtResult<std::string> provider = resolve_plugin_provider(env, plugin, listed);
  if (!provider) return fail(provider.error());

  // Every listed device with the resolved name is taken, including ones already present before
  // this registration.
  std::vector<const OrtEpDevice*> selected;
  for (const EpDevice& d : listed)
    if (d.provider == *provider) selected.push_back(d.handle);
  if (selected.empty()) {
    return invalid_argument(fmt::format("execution provider plugin '{}' registered from {} but contributed no execution-provider devices",
                                        plugin.provider_name, path_display(plugin.library)));
  }
  // An unrecognized filter is only logged and all selected devices are kept; a recognized one
  // narrows the selection to exactly one device.
  if (plugin.device_filter) {
    std::optional<DeviceClass> wanted = parse_device_class(*plugin.device_filter);
    if (!wanted) {
      base::log::warn(kTarget, "SABREL_EP_DEVICE is not a recognized hardware class (expected CPU, GPU, or NPU); ignoring",
                      {{"requested", *plugin.device_filter}});
    } else {
      OrtResult<Api> api = ort_api();
      if (!api) return fail(api.error());
      auto device_of = api->get<entry::EpDevice_Device>();
      auto type_of = api->get<entry::HardwareDevice_Type>();
      if (!device_of || !type_of) {
        return fail(OrtError::api_unavailable("EpDevice_Device/HardwareDevice_Type (required for SABREL_EP_DEVICE selection)"));
      }
      std::vector<const OrtEpDevice*> matching;
      for (const OrtEpDevice* d : selected) {
        const OrtHardwareDevice* hw = device_of(d);
        // The two enums are compared by their numeric values, so the result depends on DeviceClass
        // values lining up with the runtime's hardware types; devices with no hardware record
        // never match.
        if (hw && static_cast<int>(type_of(hw)) == static_cast<int>(*wanted)) matching.push_back(d);
      }
      if (matching.empty()) {
        return invalid_argument(fmt::format("execution provider plugin '{}' exposes no {} device; unset SABREL_EP_DEVICE or "
                                            "choose an available hardware class",
                                            plugin.provider_name, *plugin.device_filter));
      }
      // Only the first matching device is kept, even when several share the class.
      selected = {matching.front()};
    }
  }
  OrtResult<CStringPairs> c = CStringPairs::make(plugin.plugin_options, "EP option key contains NUL", "EP option value contains NUL");
  if (!c) return fail(c.error());
  if (auto r = call<entry::SessionOptionsAppendExecutionProvider_V2>(options, env.handle(), selected.data(), selected.size(),
                                                                     c->key_array(), c->value_array(), c->size());
      !r) {
    return fail(r.error());
  }
  base::log::info(kTarget, "Enabled ONNX Runtime execution provider plugin",
                  {{"plugin", path_display(plugin.library)},
                   {"registration", plugin.provider_name},
                   {"provider", *provider},
                   {"devices", selected.size()}});
  return {};
}

}  // namespace

// Copies the runtime's names and then releases its array; if the release fails the copy is
// discarded and the error returned.
OrtResult<std::vector<std::string>> available_providers() {
  char** names = nullptr;
  int count = 0;
  if (auto r = call<entry::GetAvailableProviders>(&names, &count); !r) return fail(r.error());
  std::vector<std::string> out;
  for (int i = 0; names && i < count; ++i)
    if (names[i]) out.push_back(from_c_string(names[i]));
  if (auto r = call<entry::ReleaseAvailableProviders>(names, count); !r) return fail(r.error());
  return out;
}

// Matches a name against the list ignoring ASCII case and whether either side carries the suffix;
// an empty list never matches.
bool provider_listed(std::string_view name, std::span<const std::string> listed) {
  const bool has_suffix = name.size() >= kSuffix.size() && name.ends_with(kSuffix);
  for (const std::string& l : listed) {
    // Exact match, e.g. "cuda" against "CUDA".
    if (iequals(l, name)) return true;
    // The listed name is the requested one plus the suffix, e.g. "cuda" against
    // "CUDAExecutionProvider".
    if (l.size() == name.size() + kSuffix.size() && std::string_view(l).ends_with(kSuffix) &&
        iequals(std::string_view(l).substr(0, name.size()), name)) {
      return true;
    }
    // The requested name carries the suffix and the listed one does not, e.g.
    // "CUDAExecutionProvider" against "CUDA".
    if (has_suffix && iequals(l, name.substr(0, name.size() - kSuffix.size()))) return true;
  }
  return false;
}

// If listing fails, available stays empty, so a CUDA spec then fails and a by-name spec falls back
// to CPU.
OrtResult<void> OnnxSession::configure_providers(const OrtEnvironment& env, OrtSessionOptions* options,
                                                 const SessionConfig& config) {
  std::vector<std::string> available;
  if (OrtResult<std::vector<std::string>> listed = available_providers()) {
    available = std::move(*listed);
  } else {
    base::log::warn(kTarget, fmt::format("Could not query available ORT execution providers: {}", listed.error().to_string()));
  }
  // Specs are appended in configuration order and the first error stops the loop, leaving earlier
  // providers already appended to the options.
  for (const ExecutionProviderSpec& spec : config.execution_providers) {
    OrtResult<void> r;
    if (const auto* cuda = std::get_if<CudaProvider>(&spec.kind)) {
      r = append_cuda(options, *cuda, config, available);
    } else if (const auto* by_name = std::get_if<ByNameProvider>(&spec.kind)) {
      r = append_by_name(options, spec, *by_name, available);
    } else if (const auto* plugin = std::get_if<PluginProvider>(&spec.kind)) {
      r = append_plugin(env, options, *plugin);
    }
    if (!r) return r;
  }
  return {};
}

// Checks that the entry exists before converting, then rejects a key or value containing NUL.
OrtResult<void> OnnxSession::add_config_entry(OrtSessionOptions* options, std::string_view key, std::string_view value) {
  if (auto r = require_entries<entry::AddSessionConfigEntry>(); !r) return fail(r.error());
  OrtResult<std::string> c_key = to_c_string(key, "session config key contains NUL");
  if (!c_key) return fail(c_key.error());
  OrtResult<std::string> c_value = to_c_string(value, "session config value contains NUL");
  if (!c_value) return fail(c_value.error());
  return call<entry::AddSessionConfigEntry>(options, c_key->c_str(), c_value->c_str());
}

// Does nothing unless some spec is marked as WebGPU; the graph_capture flag it reads is the same
// one append_cuda uses.
OrtResult<void> webgpu_session_entries(OrtSessionOptions* options, const SessionConfig& config) {
  auto webgpu = std::find_if(config.execution_providers.begin(), config.execution_providers.end(),
                             [](const ExecutionProviderSpec& e) { return e.is_webgpu; });
  if (webgpu == config.execution_providers.end()) return {};
  // Each entry that fails stops the function before any later entry is added.
  if (config.webgpu_validation_disabled) {
    if (auto r = OnnxSession::add_config_entry(options, "ep.webgpuexecutionprovider.validationMode", "disabled"); !r) return r;
  }
  if (config.graph_capture) {
    if (auto r = OnnxSession::add_config_entry(options, "ep.webgpuexecutionprovider.enableGraphCapture", "1"); !r) return r;
    base::log::info(kTarget, "Enabled ONNX Runtime WebGPU graph capture");
  }
  return {};
}

}  // namespace sabrel::ort
