// The CUDA sampler over the fake driver and compiler of fake_cuda.h: creation
// and its failures, the two launch paths with their scratches, the logits
// copy, the locks and the release of everything at drop.
#include "sabrel-ort/device/cuda_sampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>

#include "lib/base/half.h"
#include "sabrel-ort/device/host_selection.h"
#include "sabrel-ort/device/kernel_source.h"
#include "sabrel-ort/tests/device/fake_cuda.h"
#include "sabrel-ort/tests/test_util.h"

namespace sabrel::ort {
namespace {

using testing::error_text;
using testing::ok;
namespace fake = fake_cuda;

// Resets the fake CUDA state before and after each test, so allocation lists, counters and failure
// keys never carry over between tests.
class FakeCudaSampler : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
  void TearDown() override { fake::reset(); }

  // The fake driver and compiler are passed in explicitly; ctx_sync defaults to on and device to
  // 0.
  std::unique_ptr<CudaSampler> make(bool ctx_sync = true, size_t device = 0) {
    return ok(CudaSampler::create(driver_, nvrtc_, device, ctx_sync));
  }
  // Device 3 by default, the ordinal the creation-failure messages name.
  std::string create_error(size_t device = 3) {
    return error_text(CudaSampler::create(driver_, nvrtc_, device, true));
  }

  // Member initialisers run when the fixture is constructed, before SetUp resets the fake state.
  std::expected<CudaDriver, std::string> driver_ = fake::driver();
  std::expected<Nvrtc, std::string> nvrtc_ = fake::nvrtc();
};

DeviceSamplingParams sampling(size_t top_k, float temperature, float top_p, float min_p, float uniform) {
  // Fields in order: top_k, temperature, top_p, min_p, uniform, then false for the last flag.
  return DeviceSamplingParams{top_k, temperature, top_p, min_p, uniform, false};
}

// A row whose selection depends on every sampling argument.
std::vector<float> graded_row(size_t vocab, float phase) {
  std::vector<float> row(vocab);
  // 4 sin(0.37 i + phase) stays within [-4, 4] and orders entries differently for each phase, so
  // every row ranks its tokens differently.
  for (size_t i = 0; i < vocab; ++i) row[i] = 4.0f * std::sin(0.37f * static_cast<float>(i) + phase);
  return row;
}

TEST_F(FakeCudaSampler, CreationCompilesBothProgramsForTheDevicesArchitecture) {
  // Compute capability 9.0 turns into compute_90, the only option passed to either compile.
  fake::state().cc_major = 9;
  fake::state().cc_minor = 0;
  auto sampler = make(true, 2);
  const fake::State& s = fake::state();
  EXPECT_STREQ(sampler->name(), "cuda_sampler");
  EXPECT_EQ(s.compiled, (std::vector<std::string>{"sabrel_argmax.cu", "sabrel_sample.cu"}));
  const std::vector<std::string> only_arch = {"--gpu-architecture=compute_90"};
  EXPECT_EQ(s.options, (std::vector<std::vector<std::string>>{only_arch, only_arch}));
  ASSERT_EQ(s.sources.size(), 2u);
  EXPECT_EQ(s.sources[0], argmax_kernel_source());
  EXPECT_EQ(s.sources[1], sample_kernel_source());
  // Creation allocates two 4-byte scratches, the argmax one and then the sample one, in the order
  // the failure cases below name them.
  EXPECT_EQ(s.allocations, (std::vector<size_t>{4, 4}));
  EXPECT_EQ(s.device_handle, 102);  // cuDeviceGet asked for ordinal 2

  // Dropping frees both scratches, unloads both modules and releases the primary context once.
  sampler.reset();
  EXPECT_TRUE(s.live.empty());
  EXPECT_EQ(s.unloads, 2);
  EXPECT_EQ(s.releases, 1);
}

TEST_F(FakeCudaSampler, CreationFailuresNameTheStep) {
  struct Case {
    std::string key;
    int result;
    std::string want;
    // Also the number of unloads expected after that failure.
    int unloads;  // modules loaded before the failure
  };
  const std::string compile_failed = "compile program: NVRTC_ERROR_COMPILATION; options "
                                     "[\"--gpu-architecture=compute_86\"]; log:\n";
  const std::string not_found = "CUDA_ERROR_NOT_FOUND (named symbol not found)";
  const std::string bad_ptx = "CUDA_ERROR_INVALID_PTX (a PTX JIT compilation failed)";
  const std::string no_memory = "CUDA_ERROR_OUT_OF_MEMORY (out of memory)";
  const std::string invalid = "CUDA_ERROR_INVALID_VALUE (invalid argument)";
  // Ordered like creation itself: context retention, bind, the two capability queries, argmax
  // compile, load and functions, sample compile, load and functions, then the two scratches;
  // unloads grow to 1 after the argmax module and to 2 after the sample module.
  const Case cases[] = {
      {"cuInit", fake::kNoDevice,
       "create primary context for device 3: CUDA_ERROR_NO_DEVICE (no CUDA-capable device is detected)", 0},
      {"cuInit", 12345, "create primary context for device 3: CUDA driver error 12345", 0},
      {"cuDeviceGet", fake::kInvalidDevice,
       "create primary context for device 3: CUDA_ERROR_INVALID_DEVICE (invalid device ordinal)", 0},
      {"retain", fake::kOutOfMemory, "create primary context for device 3: " + no_memory, 0},
      {"bind", fake::kInvalidValue, "bind context: " + invalid, 0},
      {"attr75", fake::kInvalidValue, "query CC major: " + invalid, 0},
      {"attr76", fake::kInvalidValue, "query CC minor: " + invalid, 0},
      {"nvrtc:create", fake::kNvrtcOutOfMemory, "NVRTC compile argmax: create program: NVRTC_ERROR_OUT_OF_MEMORY", 0},
      {"nvrtc:compile:sabrel_argmax.cu", fake::kNvrtcCompilation,
       "NVRTC compile argmax: " + compile_failed + "sabrel_argmax.cu(1): error: fake failure", 0},
      {"nvrtc:ptx", fake::kNvrtcInvalidProgram, "NVRTC compile argmax: get PTX: NVRTC_ERROR_INVALID_PROGRAM", 0},
      {"nvrtc:destroy", fake::kNvrtcInvalidProgram, "NVRTC compile argmax: destroy program: NVRTC_ERROR_INVALID_PROGRAM",
       0},
      {"load:sabrel_argmax.cu", fake::kInvalidPtx, "load argmax module: " + bad_ptx, 0},
      {"fn:argmax_f16", fake::kNotFound, "load argmax_f16: " + not_found, 1},
      {"fn:argmax_bf16", fake::kNotFound, "load argmax_bf16: " + not_found, 1},
      {"fn:argmax_f32", fake::kNotFound, "load argmax_f32: " + not_found, 1},
      {"nvrtc:compile:sabrel_sample.cu", fake::kNvrtcCompilation,
       "NVRTC compile sample: " + compile_failed + "sabrel_sample.cu(1): error: fake failure", 1},
      {"load:sabrel_sample.cu", fake::kInvalidPtx, "load sample module: " + bad_ptx, 1},
      {"fn:sample_f16", fake::kNotFound, "load sample_f16: " + not_found, 2},
      {"fn:sample_bf16", fake::kNotFound, "load sample_bf16: " + not_found, 2},
      {"fn:sample_f32", fake::kNotFound, "load sample_f32: " + not_found, 2},
      {"alloc:1", fake::kOutOfMemory, "alloc argmax scratch: " + no_memory, 2},
      {"alloc:2", fake::kOutOfMemory, "alloc sample scratch: " + no_memory, 2},
  };
  for (const Case& c : cases) {
    fake::reset();
    fake::state().fail[c.key] = c.result;
    EXPECT_EQ(create_error(), "CUDA error: " + c.want) << c.key;
    // Whatever was taken before the failure is given back.
    const bool retained = c.key != "cuInit" && c.key != "cuDeviceGet" && c.key != "retain";
    EXPECT_EQ(fake::state().releases, retained ? 1 : 0) << c.key;
    // Even after alloc:2 fails, the first scratch is freed again.
    EXPECT_TRUE(fake::state().live.empty()) << c.key;
    EXPECT_EQ(fake::state().unloads, c.unloads) << c.key;
  }
  // A failed compilation whose log cannot be read reports the log failure.
  fake::reset();
  fake::state().fail["nvrtc:compile:sabrel_argmax.cu"] = fake::kNvrtcCompilation;
  // When reading the log also fails, that failure replaces the compilation error.
  fake::state().fail["nvrtc:log"] = fake::kNvrtcInvalidProgram;
  EXPECT_EQ(create_error(), "CUDA error: NVRTC compile argmax: get program log: NVRTC_ERROR_INVALID_PROGRAM");
}

TEST_F(FakeCudaSampler, MissingLibrariesAreReportedAtTheirStep) {
  const std::string no_driver = "could not load CUDA driver (libcuda): libcuda.so.1: cannot open shared object file";
  const std::string no_nvrtc = "could not load NVRTC (libnvrtc): libnvrtc.so: cannot open shared object file";
  // create takes library handles as expected values, so a missing library becomes an error at the
  // first step that needs it: the driver at context creation, NVRTC at the first compile.
  EXPECT_EQ(error_text(CudaSampler::create(std::unexpected(no_driver), nvrtc_, 0, true)),
            "CUDA error: create primary context for device 0: " + no_driver);
  EXPECT_EQ(error_text(CudaSampler::create(driver_, std::unexpected(no_nvrtc), 1, true)),
            "CUDA error: NVRTC compile argmax: " + no_nvrtc);
  EXPECT_EQ(fake::state().releases, 1);  // the context was retained before the compiler was needed
  const size_t too_large = size_t{1} << 31;
  // 2^31 is one past the largest i32, so the ordinal is refused at the context step.
  EXPECT_EQ(error_text(CudaSampler::create(driver_, nvrtc_, too_large, true)),
            "CUDA error: create primary context for device 2147483648: device ordinal exceeds i32");
}

TEST_F(FakeCudaSampler, LaunchesRunTheKernelsOnTheirArguments) {
  auto sampler = make();
  constexpr size_t kRows = 3, kVocab = 2500;
  std::vector<float> logits;
  for (size_t r = 0; r < kRows; ++r) {
    auto row = graded_row(kVocab, static_cast<float>(r));
    logits.insert(logits.end(), row.begin(), row.end());
  }
  // 9 is above every value of the sine rows, so the two equal maxima at 1025 and 2049 decide row
  // 1.
  logits[1 * kVocab + 2049] = 9.0f;  // row 1: a tie across lanes, the lower index wins
  logits[1 * kVocab + 1025] = 9.0f;
  // Each row's device result must equal the host greedy selection on the same data.
  auto argmax = ok(sampler->argmax_rows(ElementType::Float32, logits.data(), kRows, kVocab));
  for (size_t r = 0; r < kRows; ++r) {
    auto want = ok(host_select_row(ElementType::Float32, logits.data() + r * kVocab, kVocab,
                                   DeviceSamplingParams::greedy_params()));
    EXPECT_EQ(argmax[r], want) << r;
  }
  EXPECT_EQ(argmax[1], 1025u);

  // Every argument reaches the kernel in its place: each of these settings
  // changes the token somewhere in the table.
  const DeviceSamplingParams settings[] = {sampling(0, 1.0f, 1.0f, 0.0f, 0.61f),   sampling(40, 1.0f, 1.0f, 0.0f, 0.61f),
                                           sampling(0, 0.4f, 1.0f, 0.0f, 0.61f),   sampling(0, 1.0f, 0.3f, 0.0f, 0.61f),
                                           sampling(0, 1.0f, 1.0f, 0.8f, 0.61f),   sampling(0, 1.0f, 1.0f, 0.0f, 0.05f),
                                           sampling(7, 1.7f, 0.8f, 0.02f, 0.93f)};
  // Each setting's three tokens go in a set; its size equalling the number of settings means no
  // two settings gave the same result.
  std::set<std::vector<uint32_t>> distinct;
  for (const DeviceSamplingParams& p : settings) {
    auto got = ok(sampler->sample_rows(ElementType::Float32, logits.data(), kRows, kVocab, p));
    ASSERT_EQ(got.size(), kRows);
    for (size_t r = 0; r < kRows; ++r) {
      // Every setting must agree row by row with the host selection using the same parameters.
      EXPECT_EQ(got[r], ok(host_select_row(ElementType::Float32, logits.data() + r * kVocab, kVocab, p))) << r;
    }
    distinct.insert(got);
  }
  EXPECT_EQ(distinct.size(), std::size(settings));

  for (const fake::Launch& l : fake::state().launches) {
    // Every launch, argmax or sample, uses one block per row (grid 3), 1024 threads, no dynamic
    // shared memory and the null stream.
    EXPECT_EQ((std::vector<unsigned>{l.grid[0], l.grid[1], l.grid[2]}), (std::vector<unsigned>{3, 1, 1}));
    EXPECT_EQ((std::vector<unsigned>{l.block[0], l.block[1], l.block[2]}), (std::vector<unsigned>{1024, 1, 1}));
    EXPECT_EQ(l.shared_bytes, 0u);
    EXPECT_EQ(l.stream, nullptr);
  }
}

TEST_F(FakeCudaSampler, HalfPrecisionRowsUseTheirOwnKernels) {
  auto sampler = make();
  const std::vector<float> row = graded_row(300, 0.5f);
  std::vector<uint16_t> f16, bf16;
  for (float v : row) {
    // The same floats in both 16-bit encodings, so each kernel is checked against the host on data
    // of its own type.
    f16.push_back(base::f32_to_f16(v));
    bf16.push_back(base::f32_to_bf16(v));
  }
  const DeviceSamplingParams p = sampling(20, 0.8f, 0.9f, 0.0f, 0.4f);
  struct Case {
    ElementType type;
    const void* data;
    const char* argmax;
    const char* sample;
  };
  for (const Case& c : {Case{ElementType::Float16, f16.data(), "argmax_f16", "sample_f16"},
                        Case{ElementType::BFloat16, bf16.data(), "argmax_bf16", "sample_bf16"}}) {
    fake::state().launches.clear();
    // Greedy parameters go through the argmax kernel and the sampling parameters through the
    // sample kernel, hence two launches per case in that order.
    EXPECT_EQ(ok(sampler->sample_one(c.type, c.data, row.size(), DeviceSamplingParams::greedy_params())),
              ok(host_select_row(c.type, c.data, row.size(), DeviceSamplingParams::greedy_params())));
    EXPECT_EQ(ok(sampler->sample_one(c.type, c.data, row.size(), p)), ok(host_select_row(c.type, c.data, row.size(), p)));
    ASSERT_EQ(fake::state().launches.size(), 2u);
    EXPECT_EQ(fake::state().launches[0].kernel, c.argmax);
    EXPECT_EQ(fake::state().launches[1].kernel, c.sample);
  }
}

TEST_F(FakeCudaSampler, ScratchesGrowToTheExactSizeAndNeverShrink) {
  auto sampler = make();
  const std::vector<float> logits(8 * 100, 0.5f);
  auto allocated = [] { return fake::state().allocations; };
  EXPECT_EQ(allocated(), (std::vector<size_t>{4, 4}));
  // Three 4-byte ids need 12 bytes, allocated at exactly that size.
  ok(sampler->argmax_rows(ElementType::Float32, logits.data(), 3, 10));
  EXPECT_EQ(allocated(), (std::vector<size_t>{4, 4, 12}));
  // Two rows fit in 12 bytes, so no allocation follows.
  ok(sampler->argmax_rows(ElementType::Float32, logits.data(), 2, 10));
  // The two ids of this sample fit the existing 12 bytes; only the work scratch grows, to 2 x 100
  // cells of 4 bytes.
  ok(sampler->sample_rows(ElementType::Float32, logits.data(), 2, 100, sampling(0, 1, 1, 0, 0.5f)));
  EXPECT_EQ(allocated(), (std::vector<size_t>{4, 4, 12, 800}));  // 2 x 100 work cells
  // 50 cells fit in the 200-cell work scratch.
  ok(sampler->sample_rows(ElementType::Float32, logits.data(), 1, 50, sampling(0, 1, 1, 0, 0.5f)));
  ok(sampler->sample_rows(ElementType::Float32, logits.data(), 4, 10, sampling(0, 1, 1, 0, 0.5f)));
  EXPECT_EQ(allocated(), (std::vector<size_t>{4, 4, 12, 800, 16}));  // ids only; 40 cells fit in 200
  EXPECT_EQ(fake::state().live.size(), 2u);  // each grown buffer replaced the old one
  sampler.reset();
  EXPECT_TRUE(fake::state().live.empty());
}

TEST_F(FakeCudaSampler, RowCountsAndVocabularies) {
  auto sampler = make();
  fake::state().events.clear();
  // No rows: nothing to do, whatever the vocabulary.
  EXPECT_EQ(ok(sampler->argmax_rows(ElementType::Float32, nullptr, 0, 0)).size(), 0u);
  EXPECT_EQ(ok(sampler->sample_rows(ElementType::Float32, nullptr, 0, 0, sampling(0, 1, 1, 0, 0.5f))).size(), 0u);
  EXPECT_TRUE(fake::state().events.empty());
  // Rows without a vocabulary: argmax gives 0 per row, sampling refuses.
  const float none = 0.0f;
  // Two rows with vocabulary 0 each yield id 0.
  EXPECT_EQ(ok(sampler->argmax_rows(ElementType::Float32, &none, 2, 0)), (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(error_text(sampler->sample_rows(ElementType::Float32, &none, 1, 0, sampling(0, 1, 1, 0, 0.5f))),
            "CUDA error: device sample requires vocab > 0");
  // Two rows sampled in one call share the draw.
  const float twins[] = {0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(ok(sampler->sample_rows(ElementType::Float32, twins, 2, 4, sampling(0, 1, 1, 0, 0.6f))),
            (std::vector<uint32_t>{2, 2}));
}

TEST_F(FakeCudaSampler, RefusalsComeBeforeAnyLaunch) {
  auto sampler = make();
  const float row[4] = {1, 2, 3, 4};
  const size_t beyond_i32 = size_t{1} << 31;
  const DeviceSamplingParams p = sampling(0, 1, 1, 0, 0.5f);
  struct Case {
    std::string got;
    std::string want;
  };
  // Dtype refusals, i32 limits on vocab and row count, and scratch size overflows; sample_one with
  // greedy parameters reports the argmax message, since greedy goes through argmax.
  const Case cases[] = {
      {error_text(sampler->argmax_rows(ElementType::Int64, row, 1, 4)), "device argmax unsupported logits dtype Int64"},
      {error_text(sampler->sample_rows(ElementType::Float8E4M3, row, 1, 4, p)),
       "device sample unsupported logits dtype Float8E4M3"},
      {error_text(sampler->sample_one(ElementType::Int32, row, 4, DeviceSamplingParams::greedy_params())),
       "device argmax unsupported logits dtype Int32"},
      {error_text(sampler->argmax_rows(ElementType::Float32, row, 1, beyond_i32)), "vocab 2147483648 exceeds i32"},
      {error_text(sampler->sample_rows(ElementType::Float32, row, 1, beyond_i32, p)), "vocab 2147483648 exceeds i32"},
      {error_text(sampler->argmax(ElementType::Float32, row, beyond_i32, 4, nullptr)), "row count 2147483648 exceeds i32"},
      {error_text(sampler->argmax(ElementType::Float32, row, size_t{1} << 62, 4, nullptr)),
       "argmax scratch size overflow"},
      {error_text(sampler->sample(ElementType::Float32, row, beyond_i32, beyond_i32, p, nullptr)),
       "sample scratch size overflow"},  // 2^62 cells
      {error_text(sampler->sample(ElementType::Float32, row, 3, std::numeric_limits<size_t>::max() / 2, p, nullptr)),
       "sample scratch size overflow"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, "CUDA error: " + c.want);
  // None of these calls recorded a launch.
  EXPECT_TRUE(fake::state().launches.empty());
}

TEST_F(FakeCudaSampler, OperationFailuresNameTheStep) {
  const float row[4] = {1, 5, 3, 4};
  const DeviceSamplingParams p = sampling(0, 1, 1, 0, 0.5f);
  struct Case {
    std::string key;
    int result;
    // The three strings are the failing steps for argmax, sample and the logits copy.
    std::string argmax, sample, copy;  // empty: that operation succeeds
  };
  const std::string bad = ": CUDA_ERROR_LAUNCH_FAILED (unspecified launch failure)";
  const Case cases[] = {
      {"bind", fake::kLaunchFailed, "bind context", "bind context", "bind context"},
      {"ctx_sync", fake::kLaunchFailed, "ctx synchronize", "ctx synchronize", "ctx synchronize"},
      {"launch", fake::kLaunchFailed, "launch argmax", "launch sample", ""},
      {"copy", fake::kLaunchFailed, "copy argmax result", "copy sample result", "copy logits to host"},
      {"stream_sync", fake::kLaunchFailed, "stream synchronize", "stream synchronize", "stream synchronize"},
  };
  for (const Case& c : cases) {
    fake::reset();
    auto sampler = make();
    fake::state().fail[c.key] = c.result;
    uint32_t id = 0;
    float out[4];
    auto text = [&](const auto& r, const std::string& step) {
      EXPECT_EQ(error_text(r), step.empty() ? "<no error>" : "CUDA error: " + step + bad) << c.key;
    };
    text(sampler->argmax(ElementType::Float32, row, 1, 4, &id), c.argmax);
    text(sampler->sample(ElementType::Float32, row, 1, 4, p, &id), c.sample);
    text(sampler->copy_logits_to_host(ElementType::Float32, row, 4, out, sizeof out), c.copy);
    fake::state().fail.clear();  // the drop binds the context again
  }
}

TEST_F(FakeCudaSampler, AFailedGrowthKeepsThePreviousBuffer) {
  auto sampler = make();
  const std::vector<float> logits(6 * 10, 1.0f);
  const DeviceSamplingParams p = sampling(0, 1, 1, 0, 0.5f);
  // alloc:3 is the first allocation after creation: the 8 bytes for two argmax ids.
  fake::state().fail["alloc:3"] = fake::kOutOfMemory;
  EXPECT_EQ(error_text(sampler->argmax_rows(ElementType::Float32, logits.data(), 2, 10)),
            "CUDA error: grow argmax scratch: CUDA_ERROR_OUT_OF_MEMORY (out of memory)");
  // The 4-byte buffer stays live after the failed growth.
  EXPECT_EQ(fake::state().live.size(), 2u);
  fake::state().fail = {{"alloc:5", fake::kOutOfMemory}};
  // The id scratch grows (allocation 4), the work scratch fails (5) and the id scratch stays grown.
  EXPECT_EQ(error_text(sampler->sample_rows(ElementType::Float32, logits.data(), 2, 10, p)),
            "CUDA error: grow sample scratch: CUDA_ERROR_OUT_OF_MEMORY (out of memory)");
  // Failed allocations are still recorded: 8 at alloc:3, then 8 and 80 for the sample.
  EXPECT_EQ(fake::state().allocations, (std::vector<size_t>{4, 4, 8, 8, 80}));
  fake::state().fail.clear();
  ok(sampler->argmax_rows(ElementType::Float32, logits.data(), 2, 10));  // no growth needed now
  EXPECT_EQ(fake::state().allocations.size(), 5u);
  // The work scratch is retried at the same 80 bytes and now succeeds.
  ok(sampler->sample_rows(ElementType::Float32, logits.data(), 2, 10, p));
  EXPECT_EQ(fake::state().allocations, (std::vector<size_t>{4, 4, 8, 8, 80, 80}));
}

TEST_F(FakeCudaSampler, ContextSynchronisationFollowsTheSetting) {
  const float row[3] = {0, 2, 1};
  float copy[3];
  const DeviceSamplingParams p = sampling(0, 1, 1, 0, 0.5f);
  for (bool sync : {true, false}) {
    fake::reset();
    auto sampler = make(sync);
    fake::state().events.clear();
    ok(sampler->sample_rows(ElementType::Float32, row, 1, 3, DeviceSamplingParams::greedy_params()));
    ok(sampler->sample_rows(ElementType::Float32, row, 1, 3, p));
    EXPECT_EQ(error_text(sampler->copy_logits_to_host(ElementType::Float32, row, 3, copy, sizeof copy)), "<no error>");
    // Each operation binds, synchronises the context, then launches and copies one 4-byte id, or
    // for the logits copy 3 x 4 bytes, and synchronises the stream; the sample grows the 4-byte
    // work scratch to 12 bytes and frees the old one before launching.
    std::vector<std::string> want = {"bind", "ctx_sync", "launch argmax_f32", "copy 4", "stream_sync",
                                     "bind", "ctx_sync", "alloc 12", "free", "launch sample_f32", "copy 4", "stream_sync",
                                     "bind", "ctx_sync", "copy 12", "stream_sync"};
    // Without the setting the same sequence runs, minus every ctx_sync.
    if (!sync) std::erase(want, "ctx_sync");
    EXPECT_EQ(fake::state().events, want) << sync;
  }
}

TEST_F(FakeCudaSampler, LogitsCopyIsByteForByteAndChecksTheDestination) {
  auto sampler = make();
  const uint16_t half[5] = {0x3c00, 0x7e01, 0x8001, 0xfbff, 0x0400};
  uint8_t dest[12];
  // Priming with 0xaa shows any byte written past the ten expected.
  std::memset(dest, 0xaa, sizeof dest);
  ASSERT_EQ(error_text(sampler->copy_logits_to_host(ElementType::Float16, half, 5, dest, 10)), "<no error>");
  EXPECT_EQ(std::memcmp(dest, half, 10), 0);
  EXPECT_EQ(dest[10], 0xaa);

  std::memset(dest, 0xaa, sizeof dest);
  fake::state().events.clear();
  // The destination size must equal vocab x element size exactly: 5 x 2 = 10, not 9.
  EXPECT_EQ(error_text(sampler->copy_logits_to_host(ElementType::BFloat16, half, 5, dest, 9)),
            "CUDA error: device logits copy expected 10 bytes, got 9");
  // 2 x 4 = 8; a larger destination of 9 is refused too.
  EXPECT_EQ(error_text(sampler->copy_logits_to_host(ElementType::Float32, half, 2, dest, 9)),
            "CUDA error: device logits copy expected 8 bytes, got 9");
  // 2^62 x 4 bytes overflows.
  EXPECT_EQ(error_text(sampler->copy_logits_to_host(ElementType::Float32, half, size_t{1} << 62, dest, 8)),
            "CUDA error: logits byte size overflow");
  EXPECT_EQ(error_text(sampler->copy_logits_to_host(ElementType::Uint16, half, 5, dest, 10)),
            "CUDA error: device logits unsupported dtype Uint16");
  // No refused copy reached the device, and the destination kept its priming.
  EXPECT_EQ(fake::count("copy 10") + fake::count("copy 8"), 0);
  EXPECT_EQ(dest[0], 0xaa);
}

TEST_F(FakeCudaSampler, DropGivesEverythingBackOnlyWhenTheContextBinds) {
  auto sampler = make();
  const float row[2] = {1, 2};
  // The sample grows the work scratch, freeing the initial one.
  ok(sampler->sample_rows(ElementType::Float32, row, 1, 2, sampling(0, 1, 1, 0, 0.5f)));
  // From here binding fails, as it will during the drop.
  fake::state().fail["bind"] = fake::kLaunchFailed;
  sampler.reset();
  EXPECT_EQ(fake::state().frees, 1);  // the initial work scratch, replaced by the growth
  // Both current scratches stay live and no module is unloaded, yet the primary context is still
  // released once.
  EXPECT_EQ(fake::state().live.size(), 2u);
  EXPECT_EQ(fake::state().unloads, 0);
  EXPECT_EQ(fake::state().releases, 1);
}

TEST_F(FakeCudaSampler, AnInterruptedHolderPoisonsTheScratchLock) {
  // The threadsafe style runs each death test in a freshly started child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto sampler = make();
  const float row[2] = {1, 2};
  float copy[2];
  // From here every allocation throws; two rows need more than the initial 4 bytes, so the next
  // argmax must grow and throw.
  fake::state().throw_on_alloc = true;
  // The exception leaves the call while the scratch lock is held.
  EXPECT_THROW((void)sampler->argmax_rows(ElementType::Float32, row, 2, 2), std::runtime_error);
  // Any later use aborts, even one row that needs no growth.
  EXPECT_DEATH((void)sampler->argmax_rows(ElementType::Float32, row, 1, 2), "cuda argmax scratch poisoned");
  EXPECT_DEATH((void)sampler->copy_logits_to_host(ElementType::Float32, row, 2, copy, sizeof copy),
               "cuda argmax scratch poisoned");
  // The sample path aborts naming its own lock.
  EXPECT_DEATH((void)sampler->sample_rows(ElementType::Float32, row, 1, 2, sampling(0, 1, 1, 0, 0.5f)),
               "cuda sample out scratch poisoned");
  sampler.reset();
  EXPECT_EQ(fake::state().frees, 1);  // the work scratch only; the poisoned buffer is left alone
}

}  // namespace
}  // namespace sabrel::ort
