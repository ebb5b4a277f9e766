/*
 * Runs greedy and sampling token selection on logits already in CUDA device memory, using kernels
 * compiled at run time with NVRTC and launched through the driver API. `create` retains the
 * device's primary context. `build` compiles two programs, argmax and sample, for the device's
 * compute capability, looks up one kernel per float type in each, and allocates two one-element
 * scratch buffers. Each selection locks the argmax scratch, binds the context through `enter`,
 * grows the scratch it needs, launches one block per row and copies one 32-bit result per row back
 * to the host. The destructor gives back buffers, modules and the context reference.
 */
#include "sabrel-ort/device/cuda_sampler.h"

#include <fmt/format.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "lib/base/log.h"
#include "sabrel-ort/device/kernel_source.h"
#include "sabrel-ort/device/sample_args.h"

namespace sabrel::ort {
namespace {

// Threads per block; the grid has one block per row of logits.
constexpr unsigned kBlock = 1024;
// Largest element count a scratch may grow to: at 4 bytes each it still fits in 64 bits, (2^62 -
// 1) * 4 = 2^64 - 4.
constexpr size_t kScratchLimit = (size_t{1} << 62) - 1;

// A scratch lock left by a failing holder: its buffer and capacity can no
// longer be trusted, and no caller could repair that.
[[noreturn]] void scratch_poisoned(std::string_view what) {
  base::log::error("sabrel_ort::device", "device sampler scratch lock poisoned", {{"lock", what}});
  std::fprintf(stderr, "sabrel: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

CuDevicePtr device_address(const void* p) { return static_cast<CuDevicePtr>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

void* CudaSampler::Kernels::pick(ElementType type) const {
  switch (type) {
    case ElementType::Float32: return f32;
    case ElementType::Float16: return f16;
    case ElementType::BFloat16: return bf16;
    // Other element types yield null, which the callers report as an unsupported dtype.
    default: return nullptr;
  }
}

OrtResult<std::unique_ptr<CudaSampler>> CudaSampler::create(size_t device) {
  return create(cuda_driver(), nvrtc(), device, argmax_ctx_sync_enabled());
}

OrtResult<std::unique_ptr<CudaSampler>> CudaSampler::create(const std::expected<CudaDriver, std::string>& driver,
                                                            const std::expected<Nvrtc, std::string>& nvrtc,
                                                            size_t device, bool ctx_sync) {
  auto context_failure = [device](std::string cause) {
    return fail(cuda_error(fmt::format("create primary context for device {}: {}", device, cause)));
  };
  if (!driver) return context_failure(driver.error());
  // The driver takes the ordinal as an int, so larger values are refused before any driver call.
  if (device > static_cast<size_t>(INT_MAX)) return context_failure("device ordinal exceeds i32");
  const CudaDriver& d = *driver;
  if (int rc = d.init(0); rc != CudaDriver::kSuccess) return context_failure(d.describe(rc));
  int handle = 0;
  if (int rc = d.device_get(&handle, static_cast<int>(device)); rc != CudaDriver::kSuccess) {
    return context_failure(d.describe(rc));
  }
  // From here on the destructor gives back whatever was taken.
  std::unique_ptr<CudaSampler> sampler(new CudaSampler(d, ctx_sync));
  void* context = nullptr;
  if (int rc = d.primary_ctx_retain(&context, handle); rc != CudaDriver::kSuccess) {
    return context_failure(d.describe(rc));
  }
  // context_ is assigned only after the retain succeeded; the destructor releases the primary
  // context only when context_ is set.
  sampler->device_ = handle;
  sampler->context_ = context;
  sampler->stream_ = nullptr;  // the default stream of the context
  // A build failure drops the sampler, whose destructor frees what build managed to set up.
  if (auto ok = sampler->build(nvrtc, handle); !ok) return fail(std::move(ok.error()));
  return sampler;
}

OrtResult<void> CudaSampler::build(const std::expected<Nvrtc, std::string>& nvrtc, int device) {
  // Module loads and allocations below go to whatever context is current, so the sampler's own is
  // bound first.
  if (int rc = driver_.ctx_set_current(context_); rc != CudaDriver::kSuccess) return driver_failure("bind context", rc);
  int major = 0, minor = 0;
  if (int rc = driver_.device_get_attribute(&major, CudaDriver::kAttributeComputeCapabilityMajor, device);
      rc != CudaDriver::kSuccess) {
    return driver_failure("query CC major", rc);
  }
  if (int rc = driver_.device_get_attribute(&minor, CudaDriver::kAttributeComputeCapabilityMinor, device);
      rc != CudaDriver::kSuccess) {
    return driver_failure("query CC minor", rc);
  }
  // The single option: precision, math and include paths stay at their defaults.
  const std::vector<std::string> options = {fmt::format("--gpu-architecture=compute_{}{}", major, minor)};

  // With major 8 and minor 6 the option reads --gpu-architecture=compute_86; both programs are
  // built with it, argmax first.
  if (auto ok = load_program(nvrtc, argmax_kernel_source(), "argmax", options, argmax_module_, argmax_kernels_); !ok) {
    return ok;
  }
  if (auto ok = load_program(nvrtc, sample_kernel_source(), "sample", options, sample_module_, sample_kernels_); !ok) {
    return ok;
  }

  // Both scratches start at one element and grow on demand.
  struct Initial {
    base::PoisonMutex<Scratch>* scratch;
    const char* step;
  };
  // Each scratch starts at four bytes, one 32-bit element; if the second allocation fails, the
  // first stays in place for the destructor to free.
  for (const Initial& i :
       {Initial{&argmax_scratch_, "alloc argmax scratch"}, Initial{&sample_scratch_, "alloc sample scratch"}}) {
    auto guard = i.scratch->lock();
    CuDevicePtr address = 0;
    if (int rc = driver_.mem_alloc(&address, 4); rc != CudaDriver::kSuccess) return driver_failure(i.step, rc);
    *guard = Scratch{address, 1};
  }
  return {};
}

OrtResult<void> CudaSampler::load_program(const std::expected<Nvrtc, std::string>& nvrtc, std::string_view source,
                                          std::string_view what, const std::vector<std::string>& options,
                                          void*& module, Kernels& kernels) {
  // An NVRTC load failure is reported per program, as "NVRTC compile argmax: <text>".
  if (!nvrtc) return fail(cuda_error(fmt::format("NVRTC compile {}: {}", what, nvrtc.error())));
  auto ptx = compile_to_ptx(*nvrtc, source, fmt::format("sabrel_{}.cu", what), options);
  if (!ptx) return fail(cuda_error(fmt::format("NVRTC compile {}: {}", what, ptx.error())));
  if (int rc = driver_.module_load_data(&module, ptx->c_str()); rc != CudaDriver::kSuccess) {
    // Cleared so the destructor does not unload a module that never loaded.
    module = nullptr;
    return driver_failure(fmt::format("load {} module", what), rc);
  }
  struct Lookup {
    const char* type;
    void** slot;
  };
  // Kernel names join the program name and type, e.g. sample_bf16; a missing one fails the build
  // but leaves the module for the destructor to unload.
  for (const Lookup& l : {Lookup{"f16", &kernels.f16}, Lookup{"bf16", &kernels.bf16}, Lookup{"f32", &kernels.f32}}) {
    const std::string name = fmt::format("{}_{}", what, l.type);
    if (int rc = driver_.module_get_function(l.slot, module, name.c_str()); rc != CudaDriver::kSuccess) {
      return driver_failure(fmt::format("load {}", name), rc);
    }
  }
  return {};
}

CudaSampler::~CudaSampler() {
  // Without a context there is nothing to unbind, free or release.
  if (!context_) return;
  // Memory and modules belong to the context, so they are freed only after binding it; if binding
  // fails they are left, and only the context reference is dropped.
  if (driver_.ctx_set_current(context_) == CudaDriver::kSuccess) {
    for (base::PoisonMutex<Scratch>* scratch : {&argmax_scratch_, &sample_scratch_}) {
      auto guard = scratch->lock();
      // A poisoned scratch is skipped, since its address cannot be trusted.
      if (!guard.poisoned() && guard->address != 0) (void)driver_.mem_free(guard->address);
    }
    if (sample_module_) (void)driver_.module_unload(sample_module_);
    if (argmax_module_) (void)driver_.module_unload(argmax_module_);
  }
  (void)driver_.primary_ctx_release(device_);  // nothing to report to from a destructor
}

std::unexpected<OrtError> CudaSampler::driver_failure(std::string_view step, int result) const {
  return fail(cuda_error(fmt::format("{}: {}", step, driver_.describe(result))));
}

// Called with the scratch lock held, before every launch or copy; it binds the context on each
// call because the driver's current context is per thread.
OrtResult<void> CudaSampler::enter() const {
  if (int rc = driver_.ctx_set_current(context_); rc != CudaDriver::kSuccess) return driver_failure("bind context", rc);
  // ONNX Runtime queues its work on a stream of its own; waiting for the whole
  // context makes sure the logits are written before the kernels read them.
  if (ctx_sync_) {
    if (int rc = driver_.ctx_synchronize(); rc != CudaDriver::kSuccess) return driver_failure("ctx synchronize", rc);
  }
  return {};
}

OrtResult<void> CudaSampler::grow(Scratch& scratch, size_t elements, const char* overflow, std::string_view what) const {
  // Never shrinks: a larger earlier request keeps its buffer.
  if (scratch.capacity >= elements) return {};
  if (elements > kScratchLimit) return fail(cuda_error(overflow));
  CuDevicePtr fresh = 0;
  // Allocation comes first, so on failure the old buffer and capacity stay unchanged.
  if (int rc = driver_.mem_alloc(&fresh, elements * 4); rc != CudaDriver::kSuccess) {
    return driver_failure(fmt::format("grow {}", what), rc);
  }
  if (scratch.address != 0) (void)driver_.mem_free(scratch.address);  // the new buffer is in place either way
  scratch.address = fresh;
  scratch.capacity = elements;
  return {};
}

OrtResult<void> CudaSampler::launch_and_collect(void* kernel, size_t rows, void** params, CuDevicePtr out,
                                                uint32_t* dest, std::string_view launch, std::string_view copy) const {
  // Grid x is the row count and block x is kBlock, with no dynamic shared memory, on the context's
  // default stream.
  if (int rc = driver_.launch_kernel(kernel, static_cast<unsigned>(rows), 1, 1, kBlock, 1, 1, 0, stream_, params,
                                     nullptr);
      rc != CudaDriver::kSuccess) {
    return driver_failure(launch, rc);
  }
  // rows * 4 bytes: one uint32_t result per row, written into dest.
  if (int rc = driver_.memcpy_dtoh(dest, out, rows * 4); rc != CudaDriver::kSuccess) return driver_failure(copy, rc);
  if (int rc = driver_.stream_synchronize(stream_); rc != CudaDriver::kSuccess) {
    return driver_failure("stream synchronize", rc);
  }
  return {};
}

OrtResult<void> CudaSampler::argmax(ElementType type, const void* logits, size_t rows, size_t vocab,
                                    uint32_t* dest) {
  // No rows means no lock, no launch, and dest left untouched.
  if (rows == 0) return {};
  // The argmax scratch receives one result per row; holding its lock also keeps this sampler's
  // launches from overlapping.
  auto out = argmax_scratch_.lock();
  if (out.poisoned()) scratch_poisoned("cuda argmax scratch poisoned");
  if (auto ok = enter(); !ok) return ok;
  if (auto ok = grow(*out, rows, "argmax scratch size overflow", "argmax scratch"); !ok) return ok;
  void* kernel = argmax_kernels_.pick(type);
  if (!kernel) {
    return fail(cuda_error(fmt::format("device argmax unsupported logits dtype {}", element_type_name(type))));
  }
  if (auto ok = check_kernel_bounds(rows, vocab); !ok) return ok;

  CuDevicePtr logits_address = device_address(logits), out_address = out->address;
  int32_t rows_arg = static_cast<int32_t>(rows), vocab_arg = static_cast<int32_t>(vocab);
  // Parameters go by address, in this order: logits address, rows, vocab, output address.
  void* params[] = {&logits_address, &rows_arg, &vocab_arg, &out_address};
  return launch_and_collect(kernel, rows, params, out_address, dest, "launch argmax", "copy argmax result");
}

OrtResult<void> CudaSampler::sample(ElementType type, const void* logits, size_t rows, size_t vocab,
                                    const DeviceSamplingParams& params, uint32_t* dest) {
  if (rows == 0) return {};
  if (vocab == 0) return fail(cuda_error("device sample requires vocab > 0"));
  // Both scratches are locked, the argmax scratch first; the other paths lock only the argmax
  // scratch.
  auto out = argmax_scratch_.lock();
  if (out.poisoned()) scratch_poisoned("cuda sample out scratch poisoned");
  auto work = sample_scratch_.lock();
  if (work.poisoned()) scratch_poisoned("cuda sample work scratch poisoned");
  if (auto ok = enter(); !ok) return ok;
  if (auto ok = grow(*out, rows, "argmax scratch size overflow", "argmax scratch"); !ok) return ok;
  size_t cells = 0;
  // Work space is one 4-byte cell per logit: 2 rows of a 32000-token vocabulary need 64000 cells,
  // 256000 bytes.
  if (__builtin_mul_overflow(rows, vocab, &cells)) return fail(cuda_error("sample scratch size overflow"));
  if (auto ok = grow(*work, cells, "sample scratch size overflow", "sample scratch"); !ok) return ok;
  void* kernel = sample_kernels_.pick(type);
  if (!kernel) {
    return fail(cuda_error(fmt::format("device sample unsupported logits dtype {}", element_type_name(type))));
  }
  if (auto ok = check_kernel_bounds(rows, vocab); !ok) return ok;

  // sample_args turns the sampling settings into the kernel's scalar arguments, given the
  // vocabulary size.
  const SampleArgs a = sample_args(params, vocab);
  CuDevicePtr logits_address = device_address(logits), work_address = work->address, out_address = out->address;
  int32_t rows_arg = static_cast<int32_t>(rows), vocab_arg = static_cast<int32_t>(vocab), top_k = a.top_k;
  float temperature = a.temperature, top_p = a.top_p, min_p = a.min_p, draw = a.draw;
  void* args[] = {&logits_address, &rows_arg, &vocab_arg, &work_address, &temperature,
                  &top_k,          &top_p,    &min_p,     &draw,         &out_address};
  return launch_and_collect(kernel, rows, args, out_address, dest, "launch sample", "copy sample result");
}

OrtResult<std::vector<uint32_t>> CudaSampler::argmax_rows(ElementType type, const void* logits, size_t rows,
                                                          size_t vocab) {
  // Zero rows gives an empty vector without touching the device.
  std::vector<uint32_t> ids(rows, 0);
  if (auto ok = argmax(type, logits, rows, vocab, ids.data()); !ok) return fail(std::move(ok.error()));
  return ids;
}

OrtResult<std::vector<uint32_t>> CudaSampler::sample_rows(ElementType type, const void* logits, size_t rows,
                                                          size_t vocab, const DeviceSamplingParams& params) {
  // Greedy settings take the argmax path and ignore the other sampling fields.
  if (params.greedy) return argmax_rows(type, logits, rows, vocab);
  std::vector<uint32_t> ids(rows, 0);
  if (auto ok = sample(type, logits, rows, vocab, params, ids.data()); !ok) return fail(std::move(ok.error()));
  return ids;
}

OrtResult<uint32_t> CudaSampler::sample_one(ElementType type, const void* logits, size_t vocab,
                                            const DeviceSamplingParams& params) {
  uint32_t id = 0;
  auto ok = params.greedy ? argmax(type, logits, 1, vocab, &id) : sample(type, logits, 1, vocab, params, &id);
  if (!ok) return fail(std::move(ok.error()));
  return id;
}

OrtResult<void> CudaSampler::copy_logits_to_host(ElementType type, const void* logits, size_t count, void* dest,
                                                 size_t dest_bytes) {
  auto held = argmax_scratch_.lock();  // serialises all device work of the sampler
  if (held.poisoned()) scratch_poisoned("cuda argmax scratch poisoned");
  if (auto ok = enter(); !ok) return ok;
  // Only types the kernels read are copied, even though no kernel runs here.
  if (!kernel_reads(type)) {
    return fail(cuda_error(fmt::format("device logits unsupported dtype {}", element_type_name(type))));
  }
  size_t expected = 0;
  // E.g. 32000 Float16 logits give 64000 bytes; dest_bytes must equal that exactly, neither larger
  // nor smaller.
  if (__builtin_mul_overflow(count, element_size(type), &expected)) {
    return fail(cuda_error("logits byte size overflow"));
  }
  if (dest_bytes != expected) {
    return fail(cuda_error(fmt::format("device logits copy expected {} bytes, got {}", expected, dest_bytes)));
  }
  if (int rc = driver_.memcpy_dtoh(dest, device_address(logits), expected); rc != CudaDriver::kSuccess) {
    return driver_failure("copy logits to host", rc);
  }
  // The copy is followed by a wait on the default stream, as after a launch.
  if (int rc = driver_.stream_synchronize(stream_); rc != CudaDriver::kSuccess) {
    return driver_failure("stream synchronize", rc);
  }
  return {};
}

}  // namespace sabrel::ort
