// ONNX Runtime sessions: creation from a model file, introspection, runs.
//
// `OnnxSession::load` creates the session options from a `SessionConfig`,
// appends the execution providers (with their fallbacks), creates the session
// from a binary model by path or from a text-form model converted in memory,
// retries once on the CPU where the configuration allows, and lists the inputs
// and outputs. The result is complete and immutable, shared through a
// `std::shared_ptr<const OnnxSession>`; any thread may run it, and the runtime
// session is released when the last holder lets go. The environment the
// session was created in must outlive it.
//
// Log events use the target "sabrel_ort::session".
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sabrel-ort/binding/error.h"
#include "sabrel-ort/binding/memory.h"
#include "sabrel-ort/binding/provider.h"
#include "sabrel-ort/binding/value.h"

struct OrtSession;
struct OrtSessionOptions;
struct OrtTypeInfo;

namespace sabrel::ort {

class OrtEnvironment;
class IoBinding;

// How a run under a graph id failed: before the session ran (run options or
// the graph id could not be set) or in the run itself. Callers treat the two
// differently.
struct GraphRunFailure {
  enum class Stage : uint8_t { BeforeRun, Run };
  Stage stage;
  OrtError error;
};

// One input or output of a session; negative dimensions are symbolic.
struct IoTensorInfo {
  std::string name;
  ElementType element_type = ElementType::Float32;
  Shape dims;
  friend bool operator==(const IoTensorInfo&, const IoTensorInfo&) = default;
};

// A named input of a run; the caller keeps the tensor alive during the call.
struct NamedInput {
  std::string_view name;
  const OrtTensor* tensor;
};

class OnnxSession {
 public:
  // Loads a model file ("*.textproto" files are converted from text first).
  static OrtResult<std::shared_ptr<const OnnxSession>> load(
      const OrtEnvironment& env, const std::filesystem::path& model_path, SessionConfig config,
      const RuntimeConfig& settings = runtime_config::runtime_config());

  // Creates a session from model bytes, or by path when there are none.
  // Session options live only within this call.
  static OrtResult<OrtSession*> create_raw(const OrtEnvironment& env, std::optional<std::span<const uint8_t>> model_bytes,
                                           const std::string& model_path, const SessionConfig& config,
                                           const RuntimeConfig& settings = runtime_config::runtime_config());

  // Element type and dimensions of a type information handle.
  static OrtResult<std::pair<ElementType, Shape>> tensor_info(const OrtTypeInfo* type_info);

  // Appends the configuration's providers to session options being built.
  static OrtResult<void> configure_providers(const OrtEnvironment& env, OrtSessionOptions* options,
                                             const SessionConfig& config);
  // Adds one session configuration entry.
  static OrtResult<void> add_config_entry(OrtSessionOptions* options, std::string_view key, std::string_view value);

  OnnxSession(const OnnxSession&) = delete;
  OnnxSession& operator=(const OnnxSession&) = delete;
  ~OnnxSession();

  const std::string& model_path() const { return model_path_; }
  const std::vector<std::string>& input_names() const { return input_names_; }
  const std::vector<std::string>& output_names() const { return output_names_; }
  const std::vector<IoTensorInfo>& inputs() const { return inputs_; }
  const std::vector<IoTensorInfo>& outputs() const { return outputs_; }
  const std::vector<ExecutionProviderSpec>& execution_providers() const { return execution_providers_; }
  OrtSession* handle() const { return handle_; }
  bool graph_capture() const { return graph_capture_; }

  // One entry of the model's custom metadata, or none.
  OrtResult<std::optional<std::string>> metadata_value(std::string_view key) const;
  // Whether the model asks for one shared past/present KV buffer.
  bool past_present_share_buffer() const;
  bool fixed_capacity_present_binding(const RuntimeConfig& settings = runtime_config::runtime_config()) const;
  // The allocator for device-resident KV buffers, or none for host buffers.
  OrtResult<std::optional<DeviceAllocator>> device_kv_allocator(
      const RuntimeConfig& settings = runtime_config::runtime_config()) const;
  bool has_nvidia_gpu() const { return ort::has_nvidia_gpu(execution_providers_); }

  // Runs with named inputs; returns one tensor per output, in output order.
  OrtResult<std::vector<OrtTensor>> run(std::span<const NamedInput> inputs) const;

  // Runs with the inputs and outputs of a binding.
  OrtResult<void> run_with_binding(const IoBinding& binding) const;
  // The same with the run configuration entry "gpu_graph_id" set to `graph_id`.
  std::expected<void, GraphRunFailure> run_with_binding_graph(const IoBinding& binding, int32_t graph_id) const;
  // Discards the graph captured under `graph_id`; success without effect when
  // the runtime offers no such release.
  OrtResult<void> release_graph(int32_t graph_id) const;

  // How many runs were started on the session, by any of the run calls
  // above, whatever their outcome.
  uint64_t run_count() const { return runs_.load(std::memory_order_relaxed); }

 private:
  OnnxSession() = default;
  void count_run() const { runs_.fetch_add(1, std::memory_order_relaxed); }

  std::string model_path_;
  std::vector<std::string> input_names_;
  std::vector<std::string> output_names_;
  std::vector<IoTensorInfo> inputs_;
  std::vector<IoTensorInfo> outputs_;
  std::vector<ExecutionProviderSpec> execution_providers_;
  OrtSession* handle_ = nullptr;
  bool graph_capture_ = false;
  mutable std::atomic<uint64_t> runs_{0};
};

// Wraps output values in order, each tensor owning its value. At the first
// value that cannot be wrapped, the tensors made so far and every value not
// yet wrapped (the failing one included) are released and the error returned.
OrtResult<std::vector<OrtTensor>> collect_output_tensors(std::span<OrtValue* const> values);

// The providers the linked runtime reports.
OrtResult<std::vector<std::string>> available_providers();
// Whether a provider name is among the listed ones: equal ignoring ASCII
// case, or equal with or without the "ExecutionProvider" suffix.
bool provider_listed(std::string_view name, std::span<const std::string> listed);
// The WebGPU session configuration entries of the first WebGPU entry.
OrtResult<void> webgpu_session_entries(OrtSessionOptions* options, const SessionConfig& config);

}  // namespace sabrel::ort
