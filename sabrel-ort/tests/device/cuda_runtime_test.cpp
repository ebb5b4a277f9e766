// The CUDA runtime loader on this machine (no CUDA) and against the stand-in
// libraries built beside the tests.
#include "sabrel-ort/device/cuda_runtime.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "sabrel-ort/tests/test_util.h"

namespace sabrel::ort {
namespace {

using testing::error_text;

const std::string kFakeDir = SABREL_FAKE_CUDART_DIR;

TEST(CudaRuntime, LoadTriesCandidatesInOrderAndPassesOverIncompleteLibraries) {
  const std::string partial = kFakeDir + "/libcudart_partial.so";
  const std::string full = kFakeDir + "/libcudart_alt.so";
  const std::string_view names[] = {"libsabrel-no-such-cudart.so", partial, full};
  auto rt = CudaRuntime::load(names);
  ASSERT_TRUE(rt) << rt.error();
  EXPECT_NE(rt->get_device, nullptr);
  EXPECT_NE(rt->library, nullptr);
  // The incomplete library was closed again; the chosen one stays open.
  EXPECT_EQ(::dlopen(partial.c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr);
  void* still = ::dlopen(full.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  EXPECT_EQ(still, rt->library);
  if (still) ::dlclose(still);  // the NOLOAD reference only

  const std::string_view only_partial[] = {partial};
  EXPECT_EQ(CudaRuntime::load(only_partial).error(),
            "could not load CUDA runtime (cudart): " + partial +
                ": missing cudaMemcpy/cudaMemset/cudaDeviceSynchronize/cudaSetDevice/cudaGetDevice symbol");
  EXPECT_EQ(CudaRuntime::load(std::span<const std::string_view>()).error(),
            "could not load CUDA runtime (cudart): no candidate library names were tried");
}

TEST(CudaRuntime, FailureTextNamesTheLastCandidate) {
  const std::string_view names[] = {"cudart64_12.dll", "libsabrel-missing-cudart.so"};
  EXPECT_EQ(CudaRuntime::load(names).error(),
            "could not load CUDA runtime (cudart): libsabrel-missing-cudart.so: libsabrel-missing-cudart.so: cannot open "
            "shared object file: No such file or directory");
}

// The process-wide cell on this machine, which has no usable CUDA device: either
// no runtime library loads at all, or one loads (a toolkit without a driver)
// and its calls return error codes. Both end in errors, never in a crash.
TEST(CudaRuntime, WithoutACudaDeviceEveryUseFails) {
  int64_t cell = 7;
  // Zero-length copies and fills need no library.
  EXPECT_TRUE(cuda_memset_zero(&cell, 0));
  EXPECT_TRUE(cuda_memcpy_host_to_device(&cell, &cell, 0));
  EXPECT_TRUE(cuda_memcpy_device_to_device(&cell, &cell, 0));

  const auto& rt = cuda_runtime();
  auto guard = CudaDeviceGuard::create(0);
  if (!rt) {
    const std::string want = "Invalid argument: " + rt.error();
    EXPECT_TRUE(rt.error().starts_with("could not load CUDA runtime (cudart): libcudart.so: ")) << rt.error();
    EXPECT_EQ(error_text(guard), want);
    EXPECT_EQ(error_text(cuda_memset_zero(&cell, 8)), want);
    EXPECT_EQ(error_text(cuda_memcpy_host_to_device(&cell, &cell, 8)), want);
    EXPECT_EQ(error_text(cuda_memcpy_device_to_device(&cell, &cell, 8)), want);
    EXPECT_EQ(error_text(cuda_device_synchronize()), want);
  } else {
    if (guard) GTEST_SKIP() << "this machine has a CUDA device";
    EXPECT_TRUE(error_text(guard).starts_with("Invalid argument: cudaGetDevice failed with CUDA error code ")) << error_text(guard);
    EXPECT_TRUE(error_text(cuda_device_synchronize()).starts_with("Invalid argument: cudaDeviceSynchronize failed with CUDA error code "));
  }
  EXPECT_EQ(cell, 7);
}

}  // namespace
}  // namespace sabrel::ort
