// Execution-provider entries and the session configuration.
//
// The requested providers of the run-time settings become
// `ExecutionProviderSpec` entries: the CPU (nothing appended), CUDA (through
// CUDA provider options), providers appended by name (WebGPU, CoreML, any
// unknown name) and plugin libraries registered with the environment.
// `SessionConfig` holds the entries with the CUDA attention choice, thread
// counts, optimisation level and the switches derived from the entries; it is
// a plain value, copied into every session load.
//
// Functions that read run-time settings take them as an argument defaulting
// to the process snapshot. Log events use the target "sabrel_ort::session".
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sabrel-runtime-config/runtime_config.h"

namespace sabrel::ort {

using runtime_config::CudaAttention;
using runtime_config::RuntimeConfig;
using OptionPairs = std::vector<std::pair<std::string, std::string>>;

// Numbered like ONNX Runtime's hardware device types (Cpu 0, Gpu 1, Npu 2).
enum class DeviceClass : uint8_t { Cpu, Gpu, Npu, Any };

inline constexpr std::string_view kCapGraphCapture = "graph_capture";
inline constexpr std::string_view kCapDeviceKv = "device_kv";
inline constexpr std::string_view kCapDeviceSampling = "device_sampling";
inline constexpr std::string_view kCapFixedCapacityPresentBinding = "fixed_capacity_present_binding";

struct ProviderDevice {
  std::string label;
  std::optional<std::string> vendor;
  std::optional<int32_t> device_id;
  std::set<std::string, std::less<>> capabilities;
  DeviceClass device_class = DeviceClass::Any;

  bool has_capability(std::string_view c) const { return capabilities.contains(c); }
  friend bool operator==(const ProviderDevice&, const ProviderDevice&) = default;
};

struct CpuProvider {
  friend bool operator==(const CpuProvider&, const CpuProvider&) = default;
};
struct CudaProvider {
  int32_t device_id = 0;
  friend bool operator==(const CudaProvider&, const CudaProvider&) = default;
};
struct ByNameProvider {
  std::string api_name;  // given to SessionOptionsAppendExecutionProvider and the availability check
  std::string ort_name;  // the provider's full name, for messages
  friend bool operator==(const ByNameProvider&, const ByNameProvider&) = default;
};
struct PluginProvider {
  std::filesystem::path library;
  std::string provider_name;  // also the registration name
  OptionPairs plugin_options;
  std::optional<std::string> device_filter;
  friend bool operator==(const PluginProvider&, const PluginProvider&) = default;
};
using ProviderKind = std::variant<CpuProvider, CudaProvider, ByNameProvider, PluginProvider>;

struct ExecutionProviderSpec {
  std::string name;
  std::map<std::string, std::string> options;
  ProviderDevice device;
  ProviderKind kind;
  bool graph_capture_enabled = false;
  bool is_webgpu = false;

  // The entry for a lower-case provider name ("cpu", "cuda", "webgpu", ...).
  // An unknown name is logged as a warning and appended by name.
  static ExecutionProviderSpec from_name(std::string_view name, const std::map<std::string, std::string>& options,
                                         const RuntimeConfig& settings = runtime_config::runtime_config());
  static ExecutionProviderSpec plugin(std::string name, std::map<std::string, std::string> options,
                                      std::filesystem::path library, std::string provider_name, OptionPairs plugin_options,
                                      std::optional<std::string> device_filter);
  // The entry a request yields, or none (a "plugin" request without
  // SABREL_EP_LIBRARY, an inline plugin with an empty library path).
  static std::optional<ExecutionProviderSpec> from_request(const runtime_config::ProviderRequest& request,
                                                           const RuntimeConfig& settings = runtime_config::runtime_config());

  friend bool operator==(const ExecutionProviderSpec&, const ExecutionProviderSpec&) = default;
};

// The file stem of a plugin library path, or "sabrel_ep_plugin".
std::string default_plugin_provider_name(const std::filesystem::path& library);
// The configured CUDA device; an invalid setting logs a warning and gives 0.
int32_t configured_cuda_device(const RuntimeConfig& settings = runtime_config::runtime_config());
// "CPU", "GPU" or "NPU" after trimming and upper-casing.
std::optional<DeviceClass> parse_device_class(std::string_view text);
bool vendor_is_nvidia(const ProviderDevice& device);
// The device id of the first NVIDIA GPU entry that has one.
std::optional<int32_t> find_cuda_device_id(const std::vector<ExecutionProviderSpec>& entries);
bool has_nvidia_gpu(const std::vector<ExecutionProviderSpec>& entries);

struct SessionConfig {
  std::vector<ExecutionProviderSpec> execution_providers;
  CudaAttention cuda_attention = CudaAttention::Auto;
  int32_t graph_optimization_level = 99;  // 0, 1, 2 as given; anything else means 99
  int32_t intra_op_threads = 0;           // <= 0: the run-time setting decides
  int32_t inter_op_threads = 0;           // <= 0: left unset
  bool graph_capture = false;
  bool webgpu_validation_disabled = false;
  bool cpu_fallback = false;

  // One "cpu" entry and the CUDA attention setting (an invalid one is warned
  // about and taken as Auto).
  static SessionConfig make_default(const RuntimeConfig& settings = runtime_config::runtime_config());
  // The defaults with the requested providers and the derived switches.
  static SessionConfig from_env(const RuntimeConfig& settings = runtime_config::runtime_config());
  void derive_provider_flags(const RuntimeConfig& settings = runtime_config::runtime_config());
  bool has_nvidia_gpu() const { return ort::has_nvidia_gpu(execution_providers); }
};

}  // namespace sabrel::ort
