// Access to the ONNX Runtime C API table.
//
// Every call into ONNX Runtime reads the one entry it needs by its position in
// the version-27 table, checks it, calls it, and turns the returned status
// into an `OrtError`, releasing the status. The table is obtained (the API
// base, then GetApi(27)) by the first call that succeeds in getting it and
// kept for all later ones; setting an API base hook (`set_api_base_hook`)
// drops it, so a test can swap the base and drive every failure path with a
// fake table. Entries past the end of the header's `OrtApi` struct are reached
// by position all the same.
//
// This header pulls in the runtime's C header; include it only from .cpp files
// of the binding and of components that make raw calls.
#pragma once

#include <onnxruntime_c_api.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "sabrel-ort/binding/error.h"

namespace sabrel::ort {

inline constexpr uint32_t kOrtApiVersion = 27;

// The function that yields the API base. Defaults to the runtime's
// `OrtGetApiBase`; `set_api_base_hook(nullptr)` restores it. Process-wide;
// meant for tests that substitute a fake table, and set while nothing else
// calls into the runtime. Setting it again (with the same function) makes
// the next call fetch the table anew.
using ApiBaseFn = const OrtApiBase* (*)();
void set_api_base_hook(ApiBaseFn fn);

// Table entries: position in the version-27 table, public name, function type.
namespace entry {
// The header marks status-returning entries warn_unused_result; the attribute
// does not survive as a template argument, so the function types are rebuilt
// without it. Every status is checked anyway.
template <class R, class... A>
auto plain_fn(R (*)(A...) noexcept) -> R (*)(A...) noexcept;
template <class R, class... A>
auto plain_fn(R (*)(A...)) -> R (*)(A...);

#define SABREL_ORT_ENTRY(NAME, POS)                                          \
  struct NAME {                                                              \
    static constexpr size_t position = POS;                                  \
    static constexpr std::string_view name = #NAME;                          \
    using Fn = decltype(plain_fn(std::declval<const OrtApi&>().NAME));       \
  };                                                                         \
  static_assert(offsetof(OrtApi, NAME) == (POS) * sizeof(void*), "position of " #NAME);

SABREL_ORT_ENTRY(GetErrorCode, 1)
SABREL_ORT_ENTRY(GetErrorMessage, 2)
SABREL_ORT_ENTRY(CreateEnv, 3)
SABREL_ORT_ENTRY(CreateSession, 7)
SABREL_ORT_ENTRY(CreateSessionFromArray, 8)
SABREL_ORT_ENTRY(Run, 9)
SABREL_ORT_ENTRY(CreateSessionOptions, 10)
SABREL_ORT_ENTRY(SetSessionGraphOptimizationLevel, 23)
SABREL_ORT_ENTRY(SetIntraOpNumThreads, 24)
SABREL_ORT_ENTRY(SetInterOpNumThreads, 25)
SABREL_ORT_ENTRY(SessionGetInputCount, 30)
SABREL_ORT_ENTRY(SessionGetOutputCount, 31)
SABREL_ORT_ENTRY(SessionGetInputTypeInfo, 33)
SABREL_ORT_ENTRY(SessionGetOutputTypeInfo, 34)
SABREL_ORT_ENTRY(SessionGetInputName, 36)
SABREL_ORT_ENTRY(SessionGetOutputName, 37)
SABREL_ORT_ENTRY(CreateRunOptions, 39)
SABREL_ORT_ENTRY(CreateTensorAsOrtValue, 48)
SABREL_ORT_ENTRY(CreateTensorWithDataAsOrtValue, 49)
SABREL_ORT_ENTRY(GetTensorMutableData, 51)
SABREL_ORT_ENTRY(CastTypeInfoToTensorInfo, 55)
SABREL_ORT_ENTRY(GetTensorElementType, 60)
SABREL_ORT_ENTRY(GetDimensionsCount, 61)
SABREL_ORT_ENTRY(GetDimensions, 62)
SABREL_ORT_ENTRY(GetTensorTypeAndShape, 65)
SABREL_ORT_ENTRY(CreateMemoryInfo, 68)
SABREL_ORT_ENTRY(CreateCpuMemoryInfo, 69)
SABREL_ORT_ENTRY(AllocatorFree, 76)
SABREL_ORT_ENTRY(GetAllocatorWithDefaultOptions, 78)
SABREL_ORT_ENTRY(ReleaseEnv, 92)
SABREL_ORT_ENTRY(ReleaseStatus, 93)
SABREL_ORT_ENTRY(ReleaseMemoryInfo, 94)
SABREL_ORT_ENTRY(ReleaseSession, 95)
SABREL_ORT_ENTRY(ReleaseValue, 96)
SABREL_ORT_ENTRY(ReleaseRunOptions, 97)
SABREL_ORT_ENTRY(ReleaseTypeInfo, 98)
SABREL_ORT_ENTRY(ReleaseTensorTypeAndShapeInfo, 99)
SABREL_ORT_ENTRY(ReleaseSessionOptions, 100)
SABREL_ORT_ENTRY(SessionGetModelMetadata, 111)
SABREL_ORT_ENTRY(ModelMetadataLookupCustomMetadataMap, 116)
SABREL_ORT_ENTRY(ReleaseModelMetadata, 118)
SABREL_ORT_ENTRY(GetAvailableProviders, 125)
SABREL_ORT_ENTRY(ReleaseAvailableProviders, 126)
SABREL_ORT_ENTRY(AddSessionConfigEntry, 130)
SABREL_ORT_ENTRY(CreateAllocator, 131)
SABREL_ORT_ENTRY(ReleaseAllocator, 132)
SABREL_ORT_ENTRY(RunWithBinding, 133)
SABREL_ORT_ENTRY(CreateIoBinding, 134)
SABREL_ORT_ENTRY(ReleaseIoBinding, 135)
SABREL_ORT_ENTRY(BindInput, 136)
SABREL_ORT_ENTRY(BindOutput, 137)
SABREL_ORT_ENTRY(BindOutputToDevice, 138)
SABREL_ORT_ENTRY(GetBoundOutputValues, 140)
SABREL_ORT_ENTRY(ClearBoundInputs, 141)
SABREL_ORT_ENTRY(ClearBoundOutputs, 142)
SABREL_ORT_ENTRY(AddRunConfigEntry, 165)
SABREL_ORT_ENTRY(SessionOptionsAppendExecutionProvider_CUDA_V2, 204)
SABREL_ORT_ENTRY(CreateCUDAProviderOptions, 205)
SABREL_ORT_ENTRY(UpdateCUDAProviderOptions, 206)
SABREL_ORT_ENTRY(ReleaseCUDAProviderOptions, 208)
SABREL_ORT_ENTRY(SessionOptionsAppendExecutionProvider, 216)
SABREL_ORT_ENTRY(RegisterExecutionProviderLibrary, 301)
SABREL_ORT_ENTRY(GetEpDevices, 303)
SABREL_ORT_ENTRY(SessionOptionsAppendExecutionProvider_V2, 304)
SABREL_ORT_ENTRY(HardwareDevice_Type, 307)
SABREL_ORT_ENTRY(EpDevice_EpName, 312)
SABREL_ORT_ENTRY(EpDevice_Device, 316)
SABREL_ORT_ENTRY(CreateMemoryInfo_V2, 320)
SABREL_ORT_ENTRY(GetTensorSizeInBytes, 318)
// Where a value's memory lives; when either is missing, memory counts as host memory.
SABREL_ORT_ENTRY(GetTensorMemoryInfo, 194)
SABREL_ORT_ENTRY(MemoryInfoGetDeviceType, 225)
#undef SABREL_ORT_ENTRY

// Past the header's struct: discards the CUDA graph a session captured under
// an annotation id (the "gpu_graph_id" of binding runs).
struct ReleaseCapturedGraph {
  static constexpr size_t position = 421;
  static constexpr std::string_view name = "ReleaseCapturedGraph";
  using Fn = OrtStatus*(ORT_API_CALL*)(OrtSession* session, int32_t graph_annotation_id);
};

// The largest position the binding reads; fake tables must be at least this long.
inline constexpr size_t kMaxPosition = 421;
}  // namespace entry

// One fetched API table.
class Api {
 public:
  explicit Api(const OrtApi* table) : table_(table) {}

  // The entry at E's position, possibly null.
  template <class E>
  typename E::Fn get() const {
    typename E::Fn fn;
    static_assert(sizeof fn == sizeof(void*));
    std::memcpy(&fn, reinterpret_cast<const char*>(table_) + E::position * sizeof(void*), sizeof fn);
    return fn;
  }

  // The entry, or ApiUnavailable with its name when it is null.
  template <class E>
  OrtResult<typename E::Fn> require() const {
    typename E::Fn fn = get<E>();
    if (!fn) return fail(OrtError::api_unavailable(E::name));
    return fn;
  }

  const OrtApi* table() const { return table_; }

 private:
  const OrtApi* table_;
};

namespace detail {
// The table once fetched; null until then and after a hook is set.
extern std::atomic<const OrtApi*> g_api_table;
OrtResult<Api> fetch_api();
}  // namespace detail

// The kept table, or the steps that obtain it: the API base (null:
// NullPointer), its GetApi (null: ApiUnavailable "GetApi"), GetApi(27) (null:
// NullPointer). A failure is not kept: the next call tries again.
inline OrtResult<Api> ort_api() {
  if (const OrtApi* table = detail::g_api_table.load(std::memory_order_acquire)) return Api(table);
  return detail::fetch_api();
}

// A null status is success; otherwise Runtime with the status's code and
// message (invalid UTF-8 replaced by U+FFFD, "<no ORT error message>" when the
// runtime gives none). The status is released when ReleaseStatus exists.
OrtResult<void> check_status(OrtStatus* status);

// Obtains the table, requires entry E, calls it and checks its status.
template <class E, class... Args>
OrtResult<void> call(Args... args) {
  OrtResult<Api> api = ort_api();
  if (!api) return fail(std::move(api.error()));
  OrtResult<typename E::Fn> fn = api->template require<E>();
  if (!fn) return fail(std::move(fn.error()));
  return check_status((*fn)(args...));
}

// The same for an entry that may be absent: a null entry is skipped as success.
template <class E, class... Args>
OrtResult<void> call_optional(Args... args) {
  OrtResult<Api> api = ort_api();
  if (!api) return fail(std::move(api.error()));
  typename E::Fn fn = api->template get<E>();
  if (!fn) return {};
  return check_status(fn(args...));
}

// Releases a handle through a release entry returning nothing; an unavailable
// table or a null entry skips the release.
template <class E, class H>
void release_handle(H* handle) {
  if (!handle) return;
  OrtResult<Api> api = ort_api();
  if (!api) return;
  if (typename E::Fn fn = api->template get<E>()) fn(handle);
}

// Checks that every listed entry is present before any of them is called.
template <class... Es>
OrtResult<void> require_entries() {
  OrtResult<Api> api = ort_api();
  if (!api) return fail(std::move(api.error()));
  OrtResult<void> out;
  ((out ? (api->template get<Es>() ? void() : void(out = fail(OrtError::api_unavailable(Es::name)))) : void()), ...);
  return out;
}

// An owned NUL-terminated copy of text for the C API; an interior NUL gives
// InvalidArgument with `message` and nothing is called.
OrtResult<std::string> to_c_string(std::string_view text, std::string_view message);

// Copies a NUL-terminated C string out of the runtime, replacing invalid UTF-8.
std::string from_c_string(const char* s);

}  // namespace sabrel::ort
