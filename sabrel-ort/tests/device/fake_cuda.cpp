/*
 * Stands in for the CUDA driver and NVRTC callbacks that driver() and nvrtc() install, working
 * over host memory. Every entry shares the one State from state(): it asks failing() for an
 * injected result code and records what it did in events, launches, allocations and the other
 * logs. Handles are addresses of fixed objects (the context tag, the two Module objects, the
 * kKernels entries), so only handles these entries handed out are accepted. The text from ptx_of()
 * is exactly what module_load_data() recognises, so a compiled program loads as its module, and
 * launch_kernel() then runs the matching host kernel.
 */
#include "sabrel-ort/tests/device/fake_cuda.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "sabrel-ort/binding/value.h"
#include "sabrel-ort/device/host_selection.h"

namespace sabrel::ort::fake_cuda {
namespace {

// Allocations above this get an address that is never backed: tests use them
// only where the sampler must refuse before launching.
constexpr size_t kBackedLimit = size_t{64} << 20;
// Each unbacked allocation takes the current value, and the counter then moves on by that
// allocation's size, so such addresses never overlap. reset() does not touch it, so it keeps
// growing across tests.
CuDevicePtr next_unbacked = 0x7f0000000000ull;

// Its address is the only context handle: retain() hands it out and set_current() refuses anything
// else.
int context_tag = 0;
struct Module {
  std::string program;
};
// Each object's address is a module handle. module_get_function() picks the kernel-name prefix by
// comparing against the argmax module's address.
Module argmax_module{"sabrel_argmax.cu"}, sample_module{"sabrel_sample.cu"};
struct Kernel {
  const char* name;
  ElementType type;
  bool sample;
};
// The address of an entry is the function handle. launch_kernel() reads the entry's type and
// sample flag to choose and run the host kernel.
const Kernel kKernels[] = {{"argmax_f32", ElementType::Float32, false}, {"argmax_f16", ElementType::Float16, false},
                           {"argmax_bf16", ElementType::BFloat16, false}, {"sample_f32", ElementType::Float32, true},
                           {"sample_f16", ElementType::Float16, true},  {"sample_bf16", ElementType::BFloat16, true}};

// A key that is absent yields 0, so callers written as `if (int rc = failing(...)) return rc` go
// on. A key set to 0 behaves the same as an absent one.
int failing(const std::string& key) {
  auto it = state().fail.find(key);
  return it == state().fail.end() ? 0 : it->second;
}

template <class T>
T* host(CuDevicePtr p) {
  // A "device" pointer is a host address in integer form. Dereferencing an unbacked address from
  // mem_alloc would not point at real memory.
  return reinterpret_cast<T*>(static_cast<uintptr_t>(p));
}

// Driver entries.
int init(unsigned) { return failing("cuInit"); }
int driver_get_version(int* v) {
  *v = 12040;
  return 0;
}
int device_get(int* device, int ordinal) {
  if (int rc = failing("cuDeviceGet")) return rc;
  *device = ordinal + 100;  // a handle that is not the ordinal
  state().device_handle = *device;
  return 0;
}
int device_get_attribute(int* value, int attribute, int device) {
  if (device != state().device_handle) return kInvalidDevice;
  if (int rc = failing("attr" + std::to_string(attribute))) return rc;
  if (attribute == CudaDriver::kAttributeComputeCapabilityMajor) *value = state().cc_major;
  else if (attribute == CudaDriver::kAttributeComputeCapabilityMinor) *value = state().cc_minor;
  else return kInvalidValue;
  return 0;
}
int retain(void** context, int device) {
  if (device != state().device_handle) return kInvalidDevice;
  if (int rc = failing("retain")) return rc;
  *context = &context_tag;
  return 0;
}
int release(int device) {
  if (device != state().device_handle) return kInvalidDevice;
  ++state().releases;
  return 0;
}
int set_current(void* context) {
  if (context != &context_tag) return kInvalidValue;
  // The event is recorded before the failure check, so a failed bind still shows in events.
  state().events.push_back("bind");
  return failing("bind");
}
int ctx_synchronize() {
  state().events.push_back("ctx_sync");
  return failing("ctx_sync");
}
int module_load_data(void** module, const void* image) {
  // The image is read as a NUL-terminated string and must equal the text ptx_of() builds.
  const std::string ptx(static_cast<const char*>(image));
  Module* m = nullptr;
  if (ptx == "fake PTX of sabrel_argmax.cu") m = &argmax_module;
  if (ptx == "fake PTX of sabrel_sample.cu") m = &sample_module;
  if (!m) return kInvalidPtx;
  if (int rc = failing("load:" + m->program)) return rc;
  *module = m;
  return 0;
}
int module_unload(void* module) {
  if (module != &argmax_module && module != &sample_module) return kInvalidValue;
  ++state().unloads;
  return 0;
}
int module_get_function(void** function, void* module, const char* name) {
  if (int rc = failing(std::string("fn:") + name)) return rc;
  // Any handle other than the argmax module gets "sample_". For example, asking the argmax module
  // for "sample_f32" finds the entry but fails the prefix test and returns kNotFound.
  const std::string prefix = module == &argmax_module ? "argmax_" : "sample_";
  for (const Kernel& k : kKernels) {
    if (name == std::string(k.name) && std::string(name).starts_with(prefix)) {
      *function = const_cast<Kernel*>(&k);
      return 0;
    }
  }
  return kNotFound;
}
int launch_kernel(void* function, unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by, unsigned bz,
                  unsigned shared, void* stream, void** params, void** extra) {
  const Kernel& k = *static_cast<const Kernel*>(function);
  // The launch is logged before the injected failure and the `extra` check, so rejected launches
  // still appear in launches and events.
  state().events.push_back(std::string("launch ") + k.name);
  state().launches.push_back(Launch{k.name, {gx, gy, gz}, {bx, by, bz}, shared, stream});
  if (int rc = failing("launch")) return rc;
  if (extra != nullptr) return kInvalidValue;
  // Argument slots: 0 holds the logits device pointer, 1 the rows and 2 the vocab, both int32.
  // Slot 3 holds the argmax output pointer, or for sampling a float work buffer, followed by a
  // float, an int32 and three floats in slots 4 to 8 and the int32 output pointer in slot 9.
  auto arg = [params](int i) { return params[i]; };
  const void* logits = host<const void>(*static_cast<CuDevicePtr*>(arg(0)));
  const int32_t rows = *static_cast<int32_t*>(arg(1));
  const int32_t vocab = *static_cast<int32_t*>(arg(2));
  if (!k.sample) {
    host_argmax_kernel(k.type, logits, rows, vocab, host<int32_t>(*static_cast<CuDevicePtr*>(arg(3))));
    return 0;
  }
  host_sample_kernel(k.type, logits, rows, vocab, host<float>(*static_cast<CuDevicePtr*>(arg(3))),
                     *static_cast<float*>(arg(4)), *static_cast<int32_t*>(arg(5)), *static_cast<float*>(arg(6)),
                     *static_cast<float*>(arg(7)), *static_cast<float*>(arg(8)),
                     host<int32_t>(*static_cast<CuDevicePtr*>(arg(9))));
  return 0;
}
int mem_alloc(CuDevicePtr* address, size_t bytes) {
  State& s = state();
  // The size is recorded before the throw and the failure check, so the "alloc:<n>" key counts
  // every call from 1, failed ones included.
  s.allocations.push_back(bytes);
  s.events.push_back("alloc " + std::to_string(bytes));
  if (s.throw_on_alloc) {
    // Cleared before throwing, so only one allocation throws per setting.
    s.throw_on_alloc = false;
    throw std::runtime_error("allocation interrupted");
  }
  if (int rc = failing("alloc:" + std::to_string(s.allocations.size()))) return rc;
  // A 100 MiB request, for example, is above the 64 MiB limit: it takes next_unbacked, and the
  // counter advances by 100 MiB. Smaller requests get zero-filled host memory.
  if (bytes > kBackedLimit) {
    *address = next_unbacked;
    next_unbacked += bytes;
  } else {
    *address = static_cast<CuDevicePtr>(reinterpret_cast<uintptr_t>(std::calloc(bytes, 1)));
  }
  s.live[*address] = bytes;
  return 0;
}
int mem_free(CuDevicePtr address) {
  State& s = state();
  auto it = s.live.find(address);
  // An address not in live is refused, including one already freed, so a double free returns
  // kInvalidValue instead of freeing twice.
  if (it == s.live.end()) return kInvalidValue;
  if (it->second <= kBackedLimit) std::free(host<void>(address));
  s.live.erase(it);
  ++s.frees;
  s.events.push_back("free");
  return 0;
}
int memcpy_dtoh(void* dst, CuDevicePtr src, size_t bytes) {
  state().events.push_back("copy " + std::to_string(bytes));
  if (int rc = failing("copy")) return rc;
  std::memcpy(dst, host<const void>(src), bytes);
  return 0;
}
int stream_synchronize(void* stream) {
  // Only the default null stream is accepted.
  if (stream != nullptr) return kInvalidValue;
  state().events.push_back("stream_sync");
  return failing("stream_sync");
}
// error_name() and error_string() answer kInvalidValue for any code not listed here.
const std::map<int, std::pair<const char*, const char*>> kDriverErrors = {
    {kInvalidValue, {"CUDA_ERROR_INVALID_VALUE", "invalid argument"}},
    {kOutOfMemory, {"CUDA_ERROR_OUT_OF_MEMORY", "out of memory"}},
    {kNoDevice, {"CUDA_ERROR_NO_DEVICE", "no CUDA-capable device is detected"}},
    {kInvalidDevice, {"CUDA_ERROR_INVALID_DEVICE", "invalid device ordinal"}},
    {kInvalidPtx, {"CUDA_ERROR_INVALID_PTX", "a PTX JIT compilation failed"}},
    {kNotFound, {"CUDA_ERROR_NOT_FOUND", "named symbol not found"}},
    {kLaunchFailed, {"CUDA_ERROR_LAUNCH_FAILED", "unspecified launch failure"}}};
int error_name(int result, const char** text) {
  auto it = kDriverErrors.find(result);
  if (it == kDriverErrors.end()) return kInvalidValue;
  *text = it->second.first;
  return 0;
}
int error_string(int result, const char** text) {
  auto it = kDriverErrors.find(result);
  if (it == kDriverErrors.end()) return kInvalidValue;
  *text = it->second.second;
  return 0;
}

// NVRTC entries.
struct Program {
  std::string name;
};
int create_program(void** program, const char* source, const char* name, int, const char* const*,
                   const char* const*) {
  if (int rc = failing("nvrtc:create")) return rc;
  state().sources.emplace_back(source);
  *program = new Program{name};
  return 0;
}
int compile_program(void* program, int count, const char* const* options) {
  const auto* p = static_cast<Program*>(program);
  state().compiled.push_back(p->name);
  state().options.emplace_back(options, options + count);
  // The failure key carries the program name, so one program can fail while the other compiles.
  return failing("nvrtc:compile:" + p->name);
}
std::string log_of(void* program) {
  return static_cast<Program*>(program)->name + "(1): error: fake failure\n";
}
std::string ptx_of(void* program) { return "fake PTX of " + static_cast<Program*>(program)->name; }
// A text with its terminating NUL, as NVRTC hands out logs and PTX.
int text_size(const std::string& text, const char* fail_key, size_t* size) {
  if (int rc = failing(fail_key)) return rc;
  *size = text.size() + 1;
  return 0;
}
int copy_text(const std::string& text, char* out) {
  // The caller's buffer must hold the size that text_size() reported for the same text.
  std::memcpy(out, text.c_str(), text.size() + 1);
  return 0;
}
int log_size(void* program, size_t* size) { return text_size(log_of(program), "nvrtc:log", size); }
int log_text(void* program, char* out) { return copy_text(log_of(program), out); }
int ptx_size(void* program, size_t* size) { return text_size(ptx_of(program), "nvrtc:ptx", size); }
int ptx_text(void* program, char* out) { return copy_text(ptx_of(program), out); }
int destroy_program(void** program) {
  // The program is deleted and the handle cleared before the failure check, so even a failing
  // destroy frees it.
  delete static_cast<Program*>(*program);
  *program = nullptr;
  return failing("nvrtc:destroy");
}
const char* nvrtc_error(int result) {
  switch (result) {
    case kNvrtcOutOfMemory: return "NVRTC_ERROR_OUT_OF_MEMORY";
    case kNvrtcInvalidProgram: return "NVRTC_ERROR_INVALID_PROGRAM";
    case kNvrtcCompilation: return "NVRTC_ERROR_COMPILATION";
    // Codes not listed map to a null pointer.
    default: return nullptr;
  }
}

}  // namespace

State& state() {
  // A function-local static, so every test and every fake entry in the process see the same State.
  static State s;
  return s;
}

void reset() {
  // Only backed blocks are freed. Unbacked addresses were never allocated.
  for (const auto& [address, bytes] : state().live) {
    if (bytes <= kBackedLimit) std::free(host<void>(address));
  }
  state() = State{};
}

int count(const std::string& event) {
  // The event must match in full, for example "launch argmax_f32", not a prefix.
  return static_cast<int>(std::count(state().events.begin(), state().events.end(), event));
}

// Every field is filled from this file, and the result never holds an error.
std::expected<CudaDriver, std::string> driver() {
  CudaDriver d;
  d.init = init;
  d.driver_get_version = driver_get_version;
  d.device_get = device_get;
  d.device_get_attribute = device_get_attribute;
  d.primary_ctx_retain = retain;
  d.primary_ctx_release = release;
  d.ctx_set_current = set_current;
  d.ctx_synchronize = ctx_synchronize;
  d.module_load_data = module_load_data;
  d.module_unload = module_unload;
  d.module_get_function = module_get_function;
  d.launch_kernel = launch_kernel;
  d.mem_alloc = mem_alloc;
  d.mem_free = mem_free;
  d.memcpy_dtoh = memcpy_dtoh;
  d.stream_synchronize = stream_synchronize;
  d.get_error_name = error_name;
  d.get_error_string = error_string;
  return d;
}

std::expected<Nvrtc, std::string> nvrtc() {
  Nvrtc n;
  n.create_program = create_program;
  n.compile_program = compile_program;
  n.get_program_log_size = log_size;
  n.get_program_log = log_text;
  n.get_ptx_size = ptx_size;
  n.get_ptx = ptx_text;
  n.destroy_program = destroy_program;
  n.get_error_string = nvrtc_error;
  return n;
}

}  // namespace sabrel::ort::fake_cuda
