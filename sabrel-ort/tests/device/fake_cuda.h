// A CUDA driver and an NVRTC over host memory, for driving the CUDA sampler on
// machines without a GPU. "Device" buffers are host allocations; launching a
// kernel runs the host build of that kernel on its own argument list, so
// results depend on how the sampler marshals its arguments. Every entry can
// be made to fail with a chosen result code, and the calls are recorded in
// order. One process-wide state, reset per test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "sabrel-ort/device/cuda_driver.h"
#include "sabrel-ort/device/nvrtc.h"

namespace sabrel::ort::fake_cuda {

// Driver result codes the fake knows by name.
inline constexpr int kInvalidValue = 1;
inline constexpr int kOutOfMemory = 2;
inline constexpr int kNoDevice = 100;
inline constexpr int kInvalidDevice = 101;
inline constexpr int kInvalidPtx = 218;
inline constexpr int kNotFound = 500;
inline constexpr int kLaunchFailed = 719;
// NVRTC result codes.
inline constexpr int kNvrtcOutOfMemory = 1;
inline constexpr int kNvrtcInvalidProgram = 4;
inline constexpr int kNvrtcCompilation = 6;

struct Launch {
  std::string kernel;
  unsigned grid[3];
  unsigned block[3];
  unsigned shared_bytes;
  void* stream;
};

struct State {
  // Entries that fail, by key, with the result to return:
  //   "cuInit", "cuDeviceGet", "retain", "bind", "ctx_sync", "attr75", "attr76",
  //   "load:<program name>", "fn:<kernel>", "launch", "copy", "stream_sync",
  //   "alloc:<n>" (the n-th allocation, from 1),
  //   "nvrtc:create", "nvrtc:compile:<program name>", "nvrtc:log", "nvrtc:ptx", "nvrtc:destroy".
  std::map<std::string, int> fail;
  bool throw_on_alloc = false;  // the next allocation throws
  int cc_major = 8;
  int cc_minor = 6;

  std::vector<std::string> events;  // "bind", "ctx_sync", "launch <kernel>", "copy <bytes>", "stream_sync", ...
  std::vector<size_t> allocations;  // bytes, in call order
  std::map<CuDevicePtr, size_t> live;  // allocations not yet freed
  std::vector<Launch> launches;
  std::vector<std::string> compiled;                // program names
  std::vector<std::vector<std::string>> options;    // per compilation
  std::vector<std::string> sources;                 // per compilation
  int releases = 0;
  int unloads = 0;
  int frees = 0;
  int device_handle = 0;  // what cuDeviceGet returned
};

State& state();
// Clears the state and frees what the previous test left allocated.
void reset();
int count(const std::string& event);

// The fake tables.
std::expected<CudaDriver, std::string> driver();
std::expected<Nvrtc, std::string> nvrtc();

}  // namespace sabrel::ort::fake_cuda
