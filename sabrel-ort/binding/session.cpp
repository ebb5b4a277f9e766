/*
 * Turns a model file and a SessionConfig into a shared, immutable OnnxSession, and serves runs and
 * metadata queries on it. load checks that the file exists, converts a textproto model to binary
 * bytes in memory, then passes those bytes or the C path to create_raw. create_raw builds the
 * session options (optimisation level, thread counts, providers, WebGPU entries) and creates the
 * runtime session; when that fails and the configuration allows it, load retries once with the
 * default CPU configuration. The record takes the handle before inputs and outputs are listed, so
 * every later error path still releases it through the destructor.
 */
#include "sabrel-ort/binding/session.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "lib/base/log.h"
#include "lib/base/utf8.h"
#include "onnx-std/proto_serde.h"
#include "sabrel-ort/binding/api.h"
#include "sabrel-ort/binding/env.h"

namespace sabrel::ort {
namespace {

constexpr std::string_view kTarget = "sabrel_ort::session";

// Session options released when the creation step ends, however it ends.
struct OptionsGuard {
  OrtSessionOptions* handle = nullptr;
  ~OptionsGuard() { release_handle<entry::ReleaseSessionOptions>(handle); }
};

// The text after the last dot of the file name; a name whose only dot leads
// has no extension.
std::optional<std::string> extension_of(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  const size_t dot = name.rfind('.');
  // Examples: "net.textproto" has its dot at 3 and gives "textproto"; "a.b.onnx" gives "onnx";
  // ".textproto" has its dot at 0 and gives none, as does "model".
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Reads the whole file in 64 KiB chunks until fread returns 0, then uses ferror to tell end of
// file from a read error.
OrtResult<std::string> read_utf8_file(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return fail(OrtError::io(IoError::from_errno(errno)));
  std::string text;
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // errno is captured before fclose, which could otherwise overwrite it.
  const int err = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (err) return fail(OrtError::io(IoError::from_errno(err)));
  // The UTF-8 check runs on the full text, so one bad byte anywhere fails the read with
  // InvalidData.
  if (!base::is_valid_utf8(text)) {
    return fail(OrtError::io(IoError::custom(IoError::Kind::InvalidData, "stream did not contain valid UTF-8")));
  }
  return text;
}

// An explicit cpu_fallback always allows the retry. Otherwise any CUDA or plugin entry forbids it,
// and it is allowed only if some entry's device class is not Cpu (the default Any counts).
// Examples: one WebGPU entry of class Gpu gives true; a lone entry of class Cpu gives false; an
// empty list gives false.
bool retry_on_cpu_allowed(const SessionConfig& config) {
  if (config.cpu_fallback) return true;
  bool non_cpu = false;
  for (const ExecutionProviderSpec& e : config.execution_providers) {
    if (std::holds_alternative<CudaProvider>(e.kind) || std::holds_alternative<PluginProvider>(e.kind)) return false;
    non_cpu |= e.device.device_class != DeviceClass::Cpu;
  }
  return non_cpu;
}

// Lists the inputs (or outputs) of a new session.
template <class CountE, class NameE, class TypeInfoE>
OrtResult<std::vector<IoTensorInfo>> list_io(OrtSession* session) {
  // The count comes first so the output can be reserved, and each index is then queried for its
  // name and its type.
  size_t count = 0;
  if (auto r = call<CountE>(session, &count); !r) return fail(r.error());
  std::vector<IoTensorInfo> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    OrtResult<DeviceAllocator> allocator = DeviceAllocator::cpu_default();
    if (!allocator) return fail(allocator.error());
    char* raw_name = nullptr;
    if (auto r = call<NameE>(session, i, allocator->handle(), &raw_name); !r) return fail(r.error());
    if (!raw_name) return fail(OrtError::null_pointer());
    std::string name = from_c_string(raw_name);
    // The name was allocated by the runtime through this allocator, so it is copied first and then
    // freed through the same allocator.
    if (auto r = call<entry::AllocatorFree>(allocator->handle(), static_cast<void*>(raw_name)); !r) return fail(r.error());
    OrtTypeInfo* type_info = nullptr;
    if (auto r = call<TypeInfoE>(session, i, &type_info); !r) return fail(r.error());
    OrtResult<std::pair<ElementType, Shape>> info = OnnxSession::tensor_info(type_info);
    // Type info is released before its result is checked, so it is freed on success and on failure
    // alike.
    release_handle<entry::ReleaseTypeInfo>(type_info);
    if (!info) return fail(info.error());
    out.push_back(IoTensorInfo{std::move(name), info->first, std::move(info->second)});
  }
  return out;
}

// Lower-cases ASCII only and does not trim: "YES" and "On" give true, while " true" and "2" give
// false.
bool is_true_word(const std::optional<std::string>& value) {
  if (!value) return false;
  std::string v = *value;
  for (char& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

}  // namespace

OrtResult<std::pair<ElementType, Shape>> OnnxSession::tensor_info(const OrtTypeInfo* type_info) {
  if (!type_info) return fail(OrtError::null_pointer());
  // All four entries are required up front, so a runtime lacking any of them fails before the cast
  // is tried.
  if (auto r = require_entries<entry::CastTypeInfoToTensorInfo, entry::GetTensorElementType, entry::GetDimensionsCount,
                               entry::GetDimensions>();
      !r) {
    return fail(r.error());
  }
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  if (auto r = call<entry::CastTypeInfoToTensorInfo>(type_info, &tensor); !r) return fail(r.error());
  if (!tensor) return invalid_argument("model input/output is not a tensor");
  return describe_tensor_info(tensor);
}

OrtResult<OrtSession*> OnnxSession::create_raw(const OrtEnvironment& env, std::optional<std::span<const uint8_t>> model_bytes,
                                               const std::string& model_path, const SessionConfig& config,
                                               const RuntimeConfig& settings) {
  // The guard exists before CreateSessionOptions, so every early return below releases the
  // options.
  OptionsGuard options;
  if (auto r = call<entry::CreateSessionOptions>(&options.handle); !r) return fail(r.error());
  if (!options.handle) return fail(OrtError::null_pointer());

  const int32_t level = config.graph_optimization_level;
  // Levels 0, 1 and 2 pass through; anything else, such as -1 or 5, becomes 99.
  const auto applied = static_cast<GraphOptimizationLevel>(level >= 0 && level <= 2 ? level : 99);
  if (auto r = call_optional<entry::SetSessionGraphOptimizationLevel>(options.handle, applied); !r) return fail(r.error());

  // Precedence: a positive config value wins (4 gives 4 whatever the setting). Otherwise an unset
  // setting leaves the count unset, a valid one (8) is used, and an invalid one is warned about
  // and left unset.
  std::optional<int32_t> intra;
  if (config.intra_op_threads > 0) {
    intra = config.intra_op_threads;
  } else if (settings.intra_op_threads) {
    if (*settings.intra_op_threads) {
      intra = **settings.intra_op_threads;
    } else {
      base::log::warn(kTarget, fmt::format("Ignoring invalid SABREL_INTRA_OP_THREADS={}; expected a positive integer",
                                           settings.intra_op_threads->error()));
    }
  }
  if (intra) {
    if (auto r = call_optional<entry::SetIntraOpNumThreads>(options.handle, *intra); !r) return fail(r.error());
  }
  // The inter-op count is set only when positive; otherwise the runtime's own default stands.
  if (config.inter_op_threads > 0) {
    if (auto r = call_optional<entry::SetInterOpNumThreads>(options.handle, config.inter_op_threads); !r) return fail(r.error());
  }
  // Providers and the WebGPU entries go in after the thread and optimisation settings, all before
  // creation reads the options.
  if (auto r = configure_providers(env, options.handle, config); !r) return fail(r.error());
  if (auto r = webgpu_session_entries(options.handle, config); !r) return fail(r.error());

  OrtSession* session = nullptr;
  // Bytes exist only for a converted textproto model; a binary model is created from its path.
  OrtResult<void> created = model_bytes
      ? call<entry::CreateSessionFromArray>(env.handle(), static_cast<const void*>(model_bytes->data()),
                                            model_bytes->size(), options.handle, &session)
      : call<entry::CreateSession>(env.handle(), model_path.c_str(), options.handle, &session);
  if (!created) return fail(created.error());
  return session;
}

OrtResult<std::shared_ptr<const OnnxSession>> OnnxSession::load(const OrtEnvironment& env,
                                                                 const std::filesystem::path& model_path,
                                                                 SessionConfig config, const RuntimeConfig& settings) {
  const std::string shown = path_display(model_path);
  struct stat st;
  // Any stat failure is reported as NotFound; stat only proves the file is there.
  if (::stat(model_path.c_str(), &st) != 0) {
    return fail(OrtError::io(IoError::custom(IoError::Kind::NotFound, "Model file not found: " + shown)));
  }

  std::optional<std::vector<uint8_t>> model_bytes;
  // The comparison is case-sensitive, so "m.TEXTPROTO" is loaded by path as a binary model.
  if (extension_of(model_path) == "textproto") {
    OrtResult<std::string> text = read_utf8_file(model_path);
    if (!text) return fail(text.error());
    auto bytes = onnx_std::text_proto_to_binary(*text);
    if (!bytes) return invalid_argument(fmt::format("failed to convert textproto model {}: {}", shown, bytes.error().to_string()));
    model_bytes = std::move(*bytes);
  }
  // The C path is built even when bytes exist, because create_raw takes it in either case.
  OrtResult<std::string> c_path = to_c_string(model_path.native(), "model path contains NUL");
  if (!c_path) return fail(c_path.error());
  // Only a failure matters here; the API value itself is discarded.
  if (OrtResult<Api> api = ort_api(); !api) return fail(api.error());

  std::optional<std::span<const uint8_t>> bytes_view;
  if (model_bytes) bytes_view = std::span<const uint8_t>(*model_bytes);
  // The copy lets the retry replace the list, so the session records the providers that actually
  // created it.
  std::vector<ExecutionProviderSpec> providers = config.execution_providers;
  OrtResult<OrtSession*> handle = create_raw(env, bytes_view, *c_path, config, settings);
  if (!handle) {
    // The retry happens at most once; if it also fails, its error is returned rather than the
    // first one.
    if (!retry_on_cpu_allowed(config)) return fail(handle.error());
    base::log::warn(kTarget, fmt::format("ORT session creation failed with requested execution provider(s): {}; retrying with CPU",
                                         handle.error().to_string()));
    // The default configuration carries none of the original thread counts or optimisation level,
    // though the intra-op setting can still come from settings.
    SessionConfig cpu = SessionConfig::make_default(settings);
    handle = create_raw(env, bytes_view, *c_path, cpu, settings);
    if (!handle) return fail(handle.error());
    providers = std::move(cpu.execution_providers);
  }
  // A null handle behind a success is owned by nothing yet, so there is nothing to release.
  if (!*handle) return fail(OrtError::null_pointer());

  // Plain new is used because the constructor is private and std::make_shared cannot reach it.
  std::shared_ptr<OnnxSession> session(new OnnxSession());
  session->handle_ = *handle;  // released by the record from here on, also on a failed listing
  auto inputs = list_io<entry::SessionGetInputCount, entry::SessionGetInputName, entry::SessionGetInputTypeInfo>(*handle);
  if (!inputs) return fail(inputs.error());
  auto outputs = list_io<entry::SessionGetOutputCount, entry::SessionGetOutputName, entry::SessionGetOutputTypeInfo>(*handle);
  if (!outputs) return fail(outputs.error());
  // Names are copied out before the info vectors are moved into the record.
  for (const IoTensorInfo& i : *inputs) session->input_names_.push_back(i.name);
  for (const IoTensorInfo& o : *outputs) session->output_names_.push_back(o.name);
  base::log::info(kTarget, fmt::format("Loading model: {}", shown));
  session->model_path_ = shown;
  session->inputs_ = std::move(*inputs);
  session->outputs_ = std::move(*outputs);
  session->execution_providers_ = std::move(providers);
  session->graph_capture_ = config.graph_capture;
  // Handing it out as a pointer to const keeps holders from changing the record.
  return std::shared_ptr<const OnnxSession>(std::move(session));
}

// The exchange leaves the handle null once it has been released.
OnnxSession::~OnnxSession() { release_handle<entry::ReleaseSession>(std::exchange(handle_, nullptr)); }

// Returns none when the model has no metadata or the key is absent; errors come from the NUL
// check, a missing entry, or a failing call.
OrtResult<std::optional<std::string>> OnnxSession::metadata_value(std::string_view key) const {
  OrtResult<std::string> c_key = to_c_string(key, "metadata key contains NUL");
  if (!c_key) return fail(c_key.error());
  OrtResult<DeviceAllocator> allocator = DeviceAllocator::cpu_default();
  if (!allocator) return fail(allocator.error());
  if (auto r = require_entries<entry::SessionGetModelMetadata, entry::ModelMetadataLookupCustomMetadataMap,
                               entry::ReleaseModelMetadata, entry::AllocatorFree>();
      !r) {
    return fail(r.error());
  }
  OrtModelMetadata* metadata = nullptr;
  if (auto r = call<entry::SessionGetModelMetadata>(handle_, &metadata); !r) return fail(r.error());
  if (!metadata) return std::optional<std::string>();
  // The lambda collects every outcome of the lookup into one value, so the metadata is released
  // exactly once afterwards, on every path.
  auto lookup = [&]() -> OrtResult<std::optional<std::string>> {
    char* value = nullptr;
    if (auto r = call<entry::ModelMetadataLookupCustomMetadataMap>(metadata, allocator->handle(), c_key->c_str(), &value); !r) {
      return fail(r.error());
    }
    // A null value means the key is not in the map.
    if (!value) return std::optional<std::string>();
    std::string text = from_c_string(value);
    if (auto r = call<entry::AllocatorFree>(allocator->handle(), static_cast<void*>(value)); !r) return fail(r.error());
    return std::optional<std::string>(std::move(text));
  }();
  release_handle<entry::ReleaseModelMetadata>(metadata);
  return lookup;
}

bool OnnxSession::past_present_share_buffer() const {
  // Both spellings are tried in order; a lookup error counts as not set. Example:
  // "past.present.share_buffer" = "On" gives true.
  for (std::string_view key : {"past_present_share_buffer", "past.present.share_buffer"}) {
    OrtResult<std::optional<std::string>> v = metadata_value(key);
    if (v && is_true_word(*v)) return true;
  }
  return false;
}

// The setting forces true; an empty list gives false; otherwise every entry needs the capability,
// so a CUDA entry with it beside a CPU entry without it gives false.
bool OnnxSession::fixed_capacity_present_binding(const RuntimeConfig& settings) const {
  if (settings.shared_kv_present_binding) return true;
  if (execution_providers_.empty()) return false;
  for (const ExecutionProviderSpec& e : execution_providers_) {
    if (!e.device.has_capability(kCapFixedCapacityPresentBinding)) return false;
  }
  return true;
}

OrtResult<std::optional<DeviceAllocator>> OnnxSession::device_kv_allocator(const RuntimeConfig& settings) const {
  using Out = std::optional<DeviceAllocator>;
  // Nothing happens unless at least one entry advertises device KV.
  bool any_device_kv = false;
  for (const ExecutionProviderSpec& e : execution_providers_) any_device_kv |= e.device.has_capability(kCapDeviceKv);
  if (!any_device_kv) return Out();

  // The first NVIDIA GPU entry with a device id takes the CUDA path without needing
  // SABREL_DEVICE_KV. A memory-info failure is returned as an error, while an allocator failure
  // falls back to host buffers.
  if (std::optional<int32_t> cuda = find_cuda_device_id(execution_providers_)) {
    OrtResult<MemoryInfo> info = MemoryInfo::device("Cuda", *cuda);
    if (!info) return fail(info.error());
    OrtResult<DeviceAllocator> allocator = DeviceAllocator::create(handle_, std::move(*info));
    if (!allocator) {
      base::log::warn(kTarget, fmt::format("Could not create CUDA device KV allocator for device {} ({}); falling back to CPU KV buffers",
                                           *cuda, allocator.error().to_string()));
      return Out();
    }
    base::log::info(kTarget, "allocating shared GQA KV on CUDA device memory", {{"device_id", *cuda}});
    return Out(std::move(*allocator));
  }
  // WebGPU device KV is used only when the setting opts in, and each of its failures falls back to
  // host buffers.
  if (!settings.device_kv) return Out();

  OrtResult<MemoryInfo> info = MemoryInfo::webgpu_buffer();
  if (!info) {
    base::log::warn(kTarget, fmt::format("WebGPU device memory info unavailable ({}); using CPU KV buffers", info.error().to_string()));
    return Out();
  }
  OrtResult<DeviceAllocator> allocator = DeviceAllocator::create(handle_, std::move(*info));
  if (!allocator) {
    base::log::warn(kTarget, fmt::format("Could not create WebGPU device KV allocator ({}); falling back to CPU KV buffers",
                                         allocator.error().to_string()));
    return Out();
  }
  base::log::warn(kTarget,
                  "SABREL_DEVICE_KV=1: allocating shared GQA KV on the WebGPU device allocator (EXPERIMENTAL; ORT 1.27 "
                  "WebGPU may segfault during multi-step decode)");
  return Out(std::move(*allocator));
}

OrtResult<std::vector<OrtTensor>> OnnxSession::run(std::span<const NamedInput> inputs) const {
  // Input names are string_views with no promise of a terminating NUL, so each is copied into an
  // owned string whose c_str the runtime can read.
  std::vector<std::string> input_names;
  input_names.reserve(inputs.size());
  for (const NamedInput& in : inputs) {
    // The message is made only for a name that fails.
    if (in.name.find('\0') != std::string_view::npos) {
      return invalid_argument(fmt::format("input name contains NUL: {}", in.name));
    }
    input_names.emplace_back(in.name);
  }
  std::vector<const char*> input_ptrs;
  std::vector<const OrtValue*> input_values;
  input_ptrs.reserve(inputs.size());
  input_values.reserve(inputs.size());
  // Pointers are taken only after every name is stored, so no later growth can move them.
  for (size_t i = 0; i < inputs.size(); ++i) {
    input_ptrs.push_back(input_names[i].c_str());
    input_values.push_back(inputs[i].tensor->value());
  }
  std::vector<const char*> output_ptrs;
  output_ptrs.reserve(output_names_.size());
  for (const std::string& name : output_names_) {
    // Output names come from the runtime as C strings and hold no NUL, but are checked all the same.
    if (name.find('\0') != std::string::npos) return invalid_argument(fmt::format("output name contains NUL: {}", name));
    output_ptrs.push_back(name.c_str());
  }
  // Output slots start null so the runtime allocates each output; on failure every slot is passed
  // to release.
  std::vector<OrtValue*> outputs(output_names_.size(), nullptr);
  // Counted before the call, so failed runs are included.
  count_run();
  if (auto r = call<entry::Run>(handle_, static_cast<const OrtRunOptions*>(nullptr), input_ptrs.data(), input_values.data(),
                                input_values.size(), output_ptrs.data(), output_ptrs.size(), outputs.data());
      !r) {
    for (OrtValue* v : outputs) release_handle<entry::ReleaseValue>(v);
    return fail(r.error());
  }
  // Ownership of every output value passes to collect_output_tensors.
  return collect_output_tensors(outputs);
}

OrtResult<std::vector<OrtTensor>> collect_output_tensors(std::span<OrtValue* const> values) {
  std::vector<OrtTensor> out;
  out.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    OrtResult<OrtTensor> t = OrtTensor::from_ort_value(values[i]);
    if (!t) {
      // Example with three values where the second fails: clearing destroys the first tensor,
      // which releases its value, and the loop releases the second and third.
      out.clear();
      for (size_t j = i; j < values.size(); ++j) release_handle<entry::ReleaseValue>(values[j]);
      return fail(t.error());
    }
    out.push_back(std::move(*t));
  }
  return out;
}

}  // namespace sabrel::ort
