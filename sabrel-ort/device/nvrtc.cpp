/*
 * Loads NVRTC at run time into a table of entry points and uses that table to compile CUDA C to
 * PTX. nvrtc() fills the process-wide table once, first asking the CUDA driver for its version so
 * that the matching compiler is tried first. compile_to_ptx creates a program, compiles it and
 * reads the PTX back, while a scoped Program destroys the program on every path.
 */
#include "sabrel-ort/device/nvrtc.h"

#include <fmt/format.h>

#include "lib/base/display.h"
#include "sabrel-ort/device/cuda_driver.h"
#include "sabrel-ort/device/dynamic_library.h"

namespace sabrel::ort {
namespace {

constexpr std::string_view kNvrtcNames[] = {"libnvrtc.so.13", "libnvrtc.so.12", "libnvrtc.so.11.2", "libnvrtc.so"};

// Text an NVRTC call wrote into a buffer of `size` bytes, without the
// terminating NUL and trailing line breaks.
std::string trimmed_text(std::string text) {
  while (!text.empty() && (text.back() == '\0' || text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Destroys the program on every path; reports a failure only when asked.
class Program {
 public:
  Program(const Nvrtc& api, void* handle) : api_(api), handle_(handle) {}
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    if (handle_) (void)api_.destroy_program(&handle_);  // an earlier failure is the one reported
  }
  void* get() const { return handle_; }
  int destroy() {
    const int rc = api_.destroy_program(&handle_);
    // Clearing the handle keeps the destructor from destroying the program a second time.
    handle_ = nullptr;
    return rc;
  }

 private:
  const Nvrtc& api_;
  void* handle_;
};

std::expected<std::string, std::string> read_text(const Nvrtc& api, void* program, Nvrtc::GetSizeFn size_of,
                                                  Nvrtc::GetTextFn text_of, std::string_view step) {
  size_t size = 0;
  if (int rc = size_of(program, &size); rc != 0) return std::unexpected(fmt::format("{}: {}", step, api.describe(rc)));
  // The string is sized first and then written in place by NVRTC; a size of 0 skips the text call
  // and yields an empty string.
  std::string text(size, '\0');
  if (size > 0) {
    if (int rc = text_of(program, text.data()); rc != 0) {
      return std::unexpected(fmt::format("{}: {}", step, api.describe(rc)));
    }
  }
  return trimmed_text(std::move(text));
}

}  // namespace

std::expected<Nvrtc, std::string> Nvrtc::load(std::span<const std::string_view> names) {
  Nvrtc n;
  // Each candidate overwrites every field, so a library that fails the check leaves nothing behind
  // in a table that is returned.
  auto bind = [&n](void* lib) {
    n.create_program = library_symbol<CreateProgramFn>(lib, "nvrtcCreateProgram");
    n.compile_program = library_symbol<CompileProgramFn>(lib, "nvrtcCompileProgram");
    n.get_program_log_size = library_symbol<GetSizeFn>(lib, "nvrtcGetProgramLogSize");
    n.get_program_log = library_symbol<GetTextFn>(lib, "nvrtcGetProgramLog");
    n.get_ptx_size = library_symbol<GetSizeFn>(lib, "nvrtcGetPTXSize");
    n.get_ptx = library_symbol<GetTextFn>(lib, "nvrtcGetPTX");
    n.destroy_program = library_symbol<DestroyProgramFn>(lib, "nvrtcDestroyProgram");
    n.get_error_string = library_symbol<GetErrorStringFn>(lib, "nvrtcGetErrorString");
    return n.create_program && n.compile_program && n.get_program_log_size && n.get_program_log && n.get_ptx_size &&
           n.get_ptx && n.destroy_program && n.get_error_string;
  };
  auto library = open_first_library(names, bind, "missing one of the NVRTC entry points the sampler uses");
  if (!library) return std::unexpected("could not load NVRTC (libnvrtc): " + library.error());
  n.library = *library;
  return n;
}

std::string Nvrtc::describe(int result) const {
  // A missing or empty message falls back to the numeric code, for example "NVRTC error 6".
  const char* text = get_error_string ? get_error_string(result) : nullptr;
  if (!text || !*text) return fmt::format("NVRTC error {}", result);
  return text;
}

std::vector<std::string> nvrtc_library_names(std::optional<int> driver_version) {
  std::vector<std::string> names;
  // A version of 12040 gives "libnvrtc.so.12" (12040 / 1000 = 12); a version below 1000 adds no
  // versioned name.
  if (driver_version && *driver_version >= 1000) names.push_back(fmt::format("libnvrtc.so.{}", *driver_version / 1000));
  for (std::string_view name : kNvrtcNames) {
    // Only the driver-derived name can be at the front, so the fixed list skips just a repeat of
    // it: 12040 yields so.12, so.13, so.11.2, so.
    if (names.empty() || names.front() != name) names.emplace_back(name);
  }
  return names;
}

const std::expected<Nvrtc, std::string>& nvrtc() {
  // A function-local static is initialised once even with concurrent callers, and a failed load is
  // stored as well, so later calls get the same error.
  static const std::expected<Nvrtc, std::string> cell = [] {
    std::optional<int> version;
    if (const auto& driver = cuda_driver(); driver) {
      int v = 0;
      if (driver->driver_get_version(&v) == CudaDriver::kSuccess) version = v;
    }
    const std::vector<std::string> names = nvrtc_library_names(version);
    const std::vector<std::string_view> views(names.begin(), names.end());
    return Nvrtc::load(views);
  }();  // once, never retried
  return cell;
}

std::expected<std::string, std::string> compile_to_ptx(const Nvrtc& api, std::string_view source,
                                                       std::string_view program_name,
                                                       std::span<const std::string> options) {
  // NVRTC takes C strings, so the views are copied to get NUL-terminated text.
  const std::string src(source), name(program_name);
  void* handle = nullptr;
  if (int rc = api.create_program(&handle, src.c_str(), name.c_str(), 0, nullptr, nullptr); rc != 0) {
    return std::unexpected(fmt::format("create program: {}", api.describe(rc)));
  }
  Program program(api, handle);
  // These pointers borrow from `options`, which outlives the compile call.
  std::vector<const char*> raw;
  raw.reserve(options.size());
  for (const std::string& o : options) raw.push_back(o.c_str());
  if (int rc = api.compile_program(program.get(), static_cast<int>(raw.size()), raw.data()); rc != 0) {
    // When the log itself cannot be read, that failure is returned in place of the compile error.
    auto log = read_text(api, program.get(), api.get_program_log_size, api.get_program_log, "get program log");
    if (!log) return std::unexpected(std::move(log.error()));
    return std::unexpected(fmt::format("compile program: {}; options {}; log:\n{}", api.describe(rc),
                                       base::quoted_list(options), *log));
  }
  auto ptx = read_text(api, program.get(), api.get_ptx_size, api.get_ptx, "get PTX");
  if (!ptx) return std::unexpected(std::move(ptx.error()));
  // Destroying the program explicitly lets its failure be reported; the destructor would discard
  // it.
  if (int rc = program.destroy(); rc != 0) return std::unexpected(fmt::format("destroy program: {}", api.describe(rc)));
  return std::move(*ptx);
}

}  // namespace sabrel::ort
