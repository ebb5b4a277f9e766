// The sampler's platform libraries on this machine: the kernel programs
// through the real NVRTC when it is installed, the loaders' failure texts, and
// creation of a sampler where there is no CUDA device.
#include "sabrel-ort/device/nvrtc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sabrel-ort/device/cuda_driver.h"
#include "sabrel-ort/device/kernel_source.h"
#include "sabrel-ort/device/sampler.h"

namespace sabrel::ort {
namespace {

const std::string kFakeDir = SABREL_FAKE_CUDART_DIR;

// Each search restarts one character past the previous hit, so overlapping matches each count:
// "aa" in "aaa" gives 2.
size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Nvrtc, KernelProgramsCompileToPtx) {
  const auto& api = nvrtc();
  // Skips rather than fails when the library cannot be loaded, so machines without the toolkit
  // still pass; the loader's error text goes into the skip message.
  if (!api) GTEST_SKIP() << "NVRTC is not installed on this machine: " << api.error();
  struct Program {
    std::string_view source;
    const char* name;
    std::vector<std::string> kernels;
  };
  const Program programs[] = {
      {argmax_kernel_source(), "sabrel_argmax.cu", {"argmax_f32", "argmax_f16", "argmax_bf16"}},
      {sample_kernel_source(), "sabrel_sample.cu", {"sample_f32", "sample_f16", "sample_bf16"}},
  };
  // Each program is compiled for four virtual architectures, and the PTX target line must name the
  // matching real one, e.g. compute_80 must yield ".target sm_80".
  for (const char* arch : {"75", "80", "86", "90"}) {
    const std::vector<std::string> options = {std::string("--gpu-architecture=compute_") + arch};
    for (const Program& p : programs) {
      auto ptx = compile_to_ptx(*api, p.source, p.name, options);
      ASSERT_TRUE(ptx) << p.name << " for compute_" << arch << ": " << ptx.error();
      EXPECT_NE(ptx->find(std::string(".target sm_") + arch), std::string::npos) << p.name;
      // C linkage keeps the plain names; every kernel is built for blocks of 1024.
      for (const std::string& kernel : p.kernels) {
        // The "(" after the name keeps a name that is a prefix of another from matching, and a
        // count of exactly 1 rules out duplicates.
        EXPECT_EQ(occurrences(*ptx, ".entry " + kernel + "("), 1u) << kernel << " for compute_" << arch;
      }
      // Three equals the number of kernels in each program, so no entry lacks the launch bound.
      EXPECT_EQ(occurrences(*ptx, ".maxntid 1024, 1, 1"), 3u) << p.name;
    }
  }
}

TEST(Nvrtc, CompileFailuresCarryTheOptionsAndTheLog) {
  const auto& api = nvrtc();
  if (!api) GTEST_SKIP() << "NVRTC is not installed on this machine: " << api.error();
  const std::vector<std::string> options = {"--gpu-architecture=compute_75"};
  // The undeclared identifier makes compilation itself fail; the error must give the step, the
  // NVRTC result name, the bracketed options and then the compiler log, which starts with the file
  // name and line "sabrel_broken.cu(1)".
  auto broken = compile_to_ptx(*api, "extern \"C\" __global__ void k(int* p) { *p = undeclared_value; }\n",
                               "sabrel_broken.cu", options);
  ASSERT_FALSE(broken);
  const std::string& text = broken.error();
  EXPECT_TRUE(text.starts_with("compile program: NVRTC_ERROR_COMPILATION; options "
                               "[\"--gpu-architecture=compute_75\"]; log:\nsabrel_broken.cu(1): error"))
      << text;
  EXPECT_NE(text.find("undeclared_value"), std::string::npos) << text;

  // A valid program with an architecture NVRTC rejects fails on the option instead; only the text
  // up to "log:\n" is checked, so the log's contents are not pinned.
  auto bad_option = compile_to_ptx(*api, "extern \"C\" __global__ void k() {}\n", "sabrel_empty.cu",
                                   std::vector<std::string>{"--gpu-architecture=compute_1"});
  ASSERT_FALSE(bad_option);
  EXPECT_TRUE(bad_option.error().starts_with("compile program: NVRTC_ERROR_INVALID_OPTION; options "
                                             "[\"--gpu-architecture=compute_1\"]; log:\n"))
      << bad_option.error();
}

TEST(Nvrtc, LibraryNamesTryTheDriversMajorVersionFirst) {
  using Names = std::vector<std::string>;
  // Without a driver version the newest-first default order holds; a version moves its major to
  // the front: 12040 puts libnvrtc.so.12 first, 13000 keeps the default since .so.13 already
  // leads, and 14010 adds libnvrtc.so.14 ahead of the rest. The unversioned name comes last in
  // every case.
  EXPECT_EQ(nvrtc_library_names(std::nullopt),
            (Names{"libnvrtc.so.13", "libnvrtc.so.12", "libnvrtc.so.11.2", "libnvrtc.so"}));
  EXPECT_EQ(nvrtc_library_names(12040),
            (Names{"libnvrtc.so.12", "libnvrtc.so.13", "libnvrtc.so.11.2", "libnvrtc.so"}));
  EXPECT_EQ(nvrtc_library_names(13000),
            (Names{"libnvrtc.so.13", "libnvrtc.so.12", "libnvrtc.so.11.2", "libnvrtc.so"}));
  EXPECT_EQ(nvrtc_library_names(14010),
            (Names{"libnvrtc.so.14", "libnvrtc.so.13", "libnvrtc.so.12", "libnvrtc.so.11.2", "libnvrtc.so"}));
}

TEST(Nvrtc, LoadFailuresNameTheLastCandidate) {
  const std::string missing = "libsabrel-missing.so";
  const std::string incomplete = kFakeDir + "/libcudart_alt.so";  // a library, but not this one
  const std::string_view both[] = {missing, incomplete};
  const std::string_view only_missing[] = {missing};
  // The expected text names the missing file twice: once as the loader's prefix and once inside
  // the system loader's own message.
  const std::string not_found = missing + ": " + missing + ": cannot open shared object file: No such file or directory";

  EXPECT_EQ(Nvrtc::load(only_missing).error(), "could not load NVRTC (libnvrtc): " + not_found);
  // With two candidates the error reports only the last one tried, the incomplete library, not the
  // missing one before it.
  EXPECT_EQ(Nvrtc::load(both).error(),
            "could not load NVRTC (libnvrtc): " + incomplete + ": missing one of the NVRTC entry points the sampler uses");
  EXPECT_EQ(CudaDriver::load(only_missing).error(), "could not load CUDA driver (libcuda): " + not_found);
  EXPECT_EQ(CudaDriver::load(both).error(), "could not load CUDA driver (libcuda): " + incomplete +
                                                ": missing one of the CUDA driver entry points the sampler uses");
  // An empty candidate list gets its own message rather than an empty error.
  EXPECT_EQ(CudaDriver::load(std::span<const std::string_view>()).error(),
            "could not load CUDA driver (libcuda): no candidate library names were tried");
}

// Without a CUDA device a sampler cannot be created: the driver library is
// missing (a toolkit alone does not bring it), or it loads and finds no device.
TEST(CudaSamplerOnThisMachine, CreationFailsAtTheContextWithoutADevice) {
  // Only the failure path is checked, so a machine where device 0 yields a sampler skips.
  auto sampler = create_cuda_sampler(0);
  if (sampler) GTEST_SKIP() << "this machine has a CUDA device";
  const std::string text = sampler.error().to_string();
  EXPECT_EQ(sampler.error().kind(), OrtError::Kind::Cuda);
  EXPECT_TRUE(text.starts_with("CUDA error: create primary context for device 0: ")) << text;
  // When the driver library itself failed to load, the whole text is fixed: the prefix followed by
  // exactly the loader's error; otherwise only the prefix is checked.
  if (!cuda_driver()) {
    EXPECT_EQ(text, "CUDA error: create primary context for device 0: " + cuda_driver().error());
  }
}

}  // namespace
}  // namespace sabrel::ort
