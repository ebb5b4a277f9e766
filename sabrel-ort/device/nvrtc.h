// NVRTC, the CUDA run-time compiler, opened at run time.
//
// The device sampler compiles its kernel sources to PTX once per sampler.
// The library is opened with the dynamic loader on first use and kept in a
// process-wide cell (filled once, never retried); a machine without it can
// do everything but sample on a GPU. `Nvrtc` is a plain table of the entry
// points used, declared from their documented C signatures with the program
// handle as an opaque pointer and result codes as ints.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sabrel::ort {

struct Nvrtc {
  using CreateProgramFn = int (*)(void** program, const char* source, const char* name, int header_count,
                                  const char* const* headers, const char* const* include_names);
  using CompileProgramFn = int (*)(void* program, int option_count, const char* const* options);
  using GetSizeFn = int (*)(void* program, size_t* size);
  using GetTextFn = int (*)(void* program, char* out);
  using DestroyProgramFn = int (*)(void** program);
  using GetErrorStringFn = const char* (*)(int result);

  CreateProgramFn create_program = nullptr;
  CompileProgramFn compile_program = nullptr;
  GetSizeFn get_program_log_size = nullptr;
  GetTextFn get_program_log = nullptr;
  GetSizeFn get_ptx_size = nullptr;
  GetTextFn get_ptx = nullptr;
  DestroyProgramFn destroy_program = nullptr;
  GetErrorStringFn get_error_string = nullptr;
  void* library = nullptr;

  // Opens the first candidate that has every entry point. The error is
  // "could not load NVRTC (libnvrtc): <last failure>".
  static std::expected<Nvrtc, std::string> load(std::span<const std::string_view> names);

  // The result's name, e.g. "NVRTC_ERROR_COMPILATION", or "NVRTC error <n>".
  std::string describe(int result) const;
};

// The names to try. PTX from a compiler newer than the driver does not load,
// so the compiler of the driver's own major version comes first when the
// driver's version (e.g. 12040) is known.
std::vector<std::string> nvrtc_library_names(std::optional<int> driver_version);

// The process-wide cell, filled on first use with the names for the version
// of the process's CUDA driver, if one loads.
const std::expected<Nvrtc, std::string>& nvrtc();

// Compiles one CUDA C source to PTX with exactly `options`. The error names
// the step that failed ("create program", "compile program", "get program
// log", "get PTX", "destroy program") and the NVRTC result; a failed
// compilation also carries the options and the compiler's log.
std::expected<std::string, std::string> compile_to_ptx(const Nvrtc& nvrtc, std::string_view source,
                                                       std::string_view program_name,
                                                       std::span<const std::string> options);

}  // namespace sabrel::ort
