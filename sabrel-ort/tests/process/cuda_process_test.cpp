// The process-wide CUDA runtime cell filled from the stand-in libcudart.so.12
// (found on LD_LIBRARY_PATH by its standard name), the wrappers, the device
// guard and the device row operations over it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <vector>

#include "sabrel-ort/decode/tensor_rows.h"
#include "sabrel-ort/device/cuda_runtime.h"
#include "sabrel-ort/tests/test_util.h"

namespace sabrel::ort {
namespace {

using testing::error_text;
using testing::ok;

enum { kMemcpy, kMemset, kSync, kSetDevice, kGetDevice };

// The control functions of the stand-in library.
struct Fake {
  void (*set_error)(int, int);
  int (*calls)(int);
  int (*last_kind)();
  int (*current_device)();
  void (*reset)();
};

// RTLD_NOLOAD only finds a library already in the process, so the control functions come from the
// same copy the runtime cell uses; if it is absent the failure is recorded and every pointer stays
// null.
const Fake& fake() {
  static const Fake f = [] {
    void* lib = ::dlopen("libcudart.so.12", RTLD_LAZY | RTLD_NOLOAD);
    EXPECT_NE(lib, nullptr) << "the stand-in CUDA runtime is not loaded";
    Fake out{};
    if (!lib) return out;
    out.set_error = reinterpret_cast<void (*)(int, int)>(::dlsym(lib, "fake_cudart_set_error"));
    out.calls = reinterpret_cast<int (*)(int)>(::dlsym(lib, "fake_cudart_calls"));
    out.last_kind = reinterpret_cast<int (*)()>(::dlsym(lib, "fake_cudart_last_kind"));
    out.current_device = reinterpret_cast<int (*)()>(::dlsym(lib, "fake_cudart_current_device"));
    out.reset = reinterpret_cast<void (*)()>(::dlsym(lib, "fake_cudart_reset"));
    return out;
  }();
  return f;
}

class CudaProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cuda_runtime()) << cuda_runtime().error();
    fake().reset();
  }
};

TEST_F(CudaProcessTest, WrappersCallThroughAndReportCodes) {
  // Ordinary host buffers serve as device pointers, so the results are read back from them
  // directly.
  std::vector<uint8_t> device(16, 0xAB), host(16);
  for (size_t i = 0; i < host.size(); ++i) host[i] = static_cast<uint8_t>(i);
  EXPECT_TRUE(cuda_memcpy_host_to_device(device.data(), host.data(), 16));
  // 1 and 3 are the cudaMemcpyKind values for host-to-device and device-to-device.
  EXPECT_EQ(fake().last_kind(), 1);
  EXPECT_EQ(device, host);
  // Bytes 8..15 are copied onto 0..7, so device[0] becomes 8; zeroing 4 bytes then clears 0..3 and
  // leaves device[4] at 12.
  EXPECT_TRUE(cuda_memcpy_device_to_device(device.data(), device.data() + 8, 8));
  EXPECT_EQ(fake().last_kind(), 3);
  EXPECT_EQ(device[0], 8);
  EXPECT_TRUE(cuda_memset_zero(device.data(), 4));
  EXPECT_EQ(device[3], 0);
  EXPECT_EQ(device[4], 12);
  EXPECT_TRUE(cuda_device_synchronize());

  struct Case {
    int entry;
    int code;
    OrtResult<void> (*call)(void*);
    const char* message;
  };
  const Case cases[] = {
      {kMemset, 2, [](void* p) { return cuda_memset_zero(p, 1); }, "cudaMemset failed with CUDA error code 2"},
      {kSync, 700, [](void*) { return cuda_device_synchronize(); }, "cudaDeviceSynchronize failed with CUDA error code 700"},
      {kMemcpy, 1, [](void* p) { return cuda_memcpy_host_to_device(p, p, 1); },
       "cudaMemcpy (host-to-device) failed with CUDA error code 1"},
      {kMemcpy, 11, [](void* p) { return cuda_memcpy_device_to_device(p, p, 1); },
       "cudaMemcpy (device-to-device) failed with CUDA error code 11"},
  };
  // Each case arms one entry with an error code, checks the exact message, then sets the code back
  // to 0 so later cases and checks run without it.
  for (const Case& c : cases) {
    fake().set_error(c.entry, c.code);
    EXPECT_EQ(error_text(c.call(device.data())), std::string("Invalid argument: ") + c.message);
    fake().set_error(c.entry, 0);
  }
  const int memsets = fake().calls(kMemset);
  EXPECT_TRUE(cuda_memset_zero(device.data(), 0));  // no call for zero bytes
  EXPECT_EQ(fake().calls(kMemset), memsets);
}

TEST_F(CudaProcessTest, DeviceGuardSetsAndRestores) {
  {
    // A guard for the device already current reports false from restore and makes no cudaSetDevice
    // call, as the count of 0 shows.
    auto same = ok(CudaDeviceGuard::create(0));
    EXPECT_FALSE(same.restore());
    EXPECT_EQ(same.previous_device(), 0);
  }
  EXPECT_EQ(fake().calls(kSetDevice), 0);  // neither when made nor when dropped
  {
    // Switching to device 3 takes one set call and dropping the guard one more back to device 0,
    // making the count 2.
    auto other = ok(CudaDeviceGuard::create(3));
    EXPECT_TRUE(other.restore());
    EXPECT_EQ(other.previous_device(), 0);
    EXPECT_EQ(fake().current_device(), 3);
  }
  EXPECT_EQ(fake().current_device(), 0);
  EXPECT_EQ(fake().calls(kSetDevice), 2);

  // A failing cudaGetDevice stops creation; a failing cudaSetDevice names the requested device in
  // its message.
  fake().set_error(kGetDevice, 35);
  EXPECT_EQ(error_text(CudaDeviceGuard::create(1)), "Invalid argument: cudaGetDevice failed with CUDA error code 35");
  fake().set_error(kGetDevice, 0);
  fake().set_error(kSetDevice, 101);
  EXPECT_EQ(error_text(CudaDeviceGuard::create(2)), "Invalid argument: cudaSetDevice(2) failed with CUDA error code 101");
}

TEST_F(CudaProcessTest, DeviceRowWrites) {
  auto t = ok(OrtTensor::from_i64_vec(std::vector<int64_t>(6, -1), Shape{2, 3}));
  // Fills 3 elements from flat index 1 with 0, leaving index 0 and indices 4 and 5 at -1.
  EXPECT_TRUE(fill_i64_range_device(t, 1, 3, 0, 2));
  EXPECT_EQ(ok(t.to_i64_vec()), (std::vector<int64_t>{-1, 0, 0, 0, -1, -1}));
  EXPECT_EQ(fake().current_device(), 0);  // the guard put device 0 back
  // Two set calls show the operation switched device and switched back.
  EXPECT_EQ(fake().calls(kSetDevice), 2);
  EXPECT_TRUE(fill_i64_range_device(t, 4, 2, 9, 0));
  const std::vector<int64_t> prefix = {5, 6};
  EXPECT_TRUE(write_i64_prefix_device(t, prefix, 0));
  EXPECT_EQ(ok(t.to_i64_vec()), (std::vector<int64_t>{5, 6, 0, 0, 9, 9}));
  EXPECT_EQ(fake().last_kind(), 1);

  // The copy failure is passed up with its code, and the guard still restores device 0.
  fake().set_error(kMemcpy, 4);
  EXPECT_EQ(error_text(write_i64_prefix_device(t, prefix, 1)),
            "Invalid argument: cudaMemcpy (host-to-device) failed with CUDA error code 4");
  EXPECT_EQ(fake().current_device(), 0);  // restored on the failing path too
  fake().set_error(kMemcpy, 0);
  fake().set_error(kGetDevice, 9);
  const int copies = fake().calls(kMemcpy);
  // The device query fails before any copy, so the copy count is unchanged and element 0 keeps the
  // 5 written earlier.
  EXPECT_EQ(error_text(fill_i64_range_device(t, 0, 1, 1, 0)), "Invalid argument: cudaGetDevice failed with CUDA error code 9");
  EXPECT_EQ(fake().calls(kMemcpy), copies);  // nothing copied
  EXPECT_EQ(ok(t.to_i64_vec())[0], 5);
}

}  // namespace
}  // namespace sabrel::ort
