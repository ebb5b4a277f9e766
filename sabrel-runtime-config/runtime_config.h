// The run-time settings snapshot: the SABREL_* environment variables that
// choose execution providers and their options, CUDA and WebGPU switches,
// thread counts, KV binding switches, device sampling, profiling and tracing.
//
// `runtime_config()` reads the environment once per process, on its first
// call, and every caller gets the same immutable snapshot afterwards (later
// changes of the environment have no effect). Invalid values never stop the
// program: they are kept as given (the error side of the std::expected fields)
// and reported as warnings by the code that uses them, which then falls back
// to its default. `read_runtime_config` applies the same rules to any source
// of variables, so the parser can be tested on explicit input.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace sabrel::runtime_config {

// The CUDA attention choice. The snapshot keeps unrecognised text as the error
// side of its std::expected; session configuration only ever holds these three.
enum class CudaAttention : uint8_t { Auto, Fused, Unfused };
std::string_view cuda_attention_name(CudaAttention a);  // "Auto", "Fused", "Unfused"

// A provider requested by name, e.g. "cuda" or "webgpu" (ASCII lower case).
struct NamedProviderRequest {
  std::string name;
  std::map<std::string, std::string> options;  // ordered by key
  friend bool operator==(const NamedProviderRequest&, const NamedProviderRequest&) = default;
};

// An inline plugin entry: "plugin:<library>|name=..|device=..|opt.<key>=<value>".
struct PluginProviderRequest {
  std::string library;  // trimmed; may be empty
  std::vector<std::pair<std::string, std::string>> options;  // in the order written
  std::optional<std::string> name;
  std::optional<std::string> device;
  friend bool operator==(const PluginProviderRequest&, const PluginProviderRequest&) = default;
};

using ProviderRequest = std::variant<NamedProviderRequest, PluginProviderRequest>;
using OptionPairs = std::vector<std::pair<std::string, std::string>>;

struct RuntimeConfig {
  std::vector<ProviderRequest> execution_providers;                 // SABREL_EP
  OptionPairs ep_options;                                           // SABREL_EP_OPTIONS
  std::expected<int32_t, std::string> cuda_device = 0;              // SABREL_CUDA_DEVICE
  std::expected<CudaAttention, std::string> cuda_attention = CudaAttention::Auto;  // SABREL_CUDA_ATTENTION
  std::optional<std::expected<int32_t, std::string>> intra_op_threads;  // SABREL_INTRA_OP_THREADS
  bool webgpu_validation = false;                                   // SABREL_WEBGPU_VALIDATION
  bool webgpu_graph_capture = false;                                // SABREL_WEBGPU_GRAPH_CAPTURE
  bool cuda_graph = false;                                          // SABREL_CUDA_GRAPH
  bool device_kv = false;                                           // SABREL_DEVICE_KV
  bool shared_kv_present_binding = false;                           // SABREL_SHARED_KV_PRESENT_BINDING
  std::optional<std::filesystem::path> metal_ep_library;            // SABREL_METAL_EP_LIB, SABREL_MLX_EP_LIBRARY
  std::optional<std::filesystem::path> ep_library;                  // SABREL_EP_LIBRARY
  std::optional<std::string> ep_name;                               // SABREL_EP_NAME
  std::optional<std::string> ep_device;                             // SABREL_EP_DEVICE
  // The device sampling switches default to on and have rules of their own:
  // SABREL_DEVICE_ARGMAX is off only when set to exactly "0",
  // SABREL_ARGMAX_CTX_SYNC only when set to "0" or to the empty text (values
  // that are not UTF-8 count as on).
  bool device_argmax = true;                                        // SABREL_DEVICE_ARGMAX
  bool argmax_ctx_sync = true;                                      // SABREL_ARGMAX_CTX_SYNC
  bool profile = false;                                             // SABREL_PROFILE
  std::optional<std::string> trace;                                 // SABREL_TRACE
};

// Looks a variable up; the raw bytes of its value, or none when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process-wide snapshot, read from the environment on the first call.
const RuntimeConfig& runtime_config();

// Builds a snapshot from the given variables (from the process environment
// when no lookup is given). Never fails.
RuntimeConfig read_runtime_config(const EnvLookup& lookup);
RuntimeConfig read_runtime_config();

// The flag rule: trimmed, ASCII-lower-cased, true for "1", "on", "yes",
// "true"; false otherwise, when unset and when not UTF-8.
bool parse_flag(const std::optional<std::string>& raw);
// The flag rule applied to a variable of the process environment.
bool env_flag(const char* name);

// The provider list of SABREL_EP; a single Named "cpu" when nothing results.
std::vector<ProviderRequest> parse_provider_list(std::string_view value);
// The pairs of SABREL_EP_OPTIONS in input order.
OptionPairs parse_ep_options(std::string_view value);

}  // namespace sabrel::runtime_config
