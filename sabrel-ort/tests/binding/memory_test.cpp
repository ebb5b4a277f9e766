/*
 * Checks MemoryInfo for the CPU, a named device and WebGPU buffers on the real runtime, then the
 * handle ownership of DeviceAllocator. A default CPU allocator is borrowed and not released, while
 * a created one is released. The memory information each allocator holds is released once,
 * including when creation fails. FakeOrt entries count the releases and force null handles.
 */
#include "sabrel-ort/binding/memory.h"

#include <gtest/gtest.h>

#include "sabrel-ort/tests/fake_ort.h"
#include "sabrel-ort/tests/test_util.h"

namespace sabrel::ort {
namespace {

using testing::FakeOrt;
using testing::error_text;
using testing::ok;

// Memory-info releases are counted and still freed for real; allocator releases are only counted,
// since one test below hands out a made-up allocator handle.
void count_releases(FakeOrt& fake) {
  fake.set<entry::ReleaseMemoryInfo>([](OrtMemoryInfo* m) {
    testing::count("ReleaseMemoryInfo");
    FakeOrt::real<entry::ReleaseMemoryInfo>()(m);
  });
  fake.set<entry::ReleaseAllocator>([](OrtAllocator*) { testing::count("ReleaseAllocator"); });
}

TEST(MemoryInfo, KindsOnTheRealRuntime) {
  struct Case {
    // A plain function pointer; the captureless lambda for the Cuda case converts to it.
    OrtResult<MemoryInfo> (*make)();
    const char* name;
    int32_t device_id;
    bool host;
  };
  const Case cases[] = {
      {&MemoryInfo::cpu, "Cpu", 0, true},
      {[] { return MemoryInfo::device("Cuda", 1); }, "Cuda", 1, false},
      {&MemoryInfo::webgpu_buffer, "WebGPU_Buffer", 0, false},
  };
  for (const Case& c : cases) {
    auto info = c.make();
    ASSERT_TRUE(info) << error_text(info);
    EXPECT_EQ(info->name(), c.name);
    EXPECT_EQ(info->device_id(), c.device_id);
    EXPECT_EQ(info->is_host(), c.host);
    EXPECT_NE(info->handle(), nullptr);
  }
}

TEST(MemoryInfo, NulNameAndNullHandles) {
  FakeOrt fake;
  fake.set<entry::CreateMemoryInfo>([](const char*, OrtAllocatorType, int, OrtMemType, OrtMemoryInfo** out) noexcept -> OrtStatus* {
    testing::count("CreateMemoryInfo");
    *out = nullptr;
    return nullptr;
  });
  // The name is checked for NUL before CreateMemoryInfo is called, as the zero count shows.
  EXPECT_EQ(error_text(MemoryInfo::device(std::string_view("Cu\0da", 5), 0)),
            "Invalid argument: memory device name contains NUL");
  EXPECT_EQ(testing::calls("CreateMemoryInfo"), 0);
  EXPECT_EQ(error_text(MemoryInfo::device("Cuda", 0)), "Null pointer returned from ORT API");
  // webgpu_buffer needs CreateMemoryInfo_V2 and names it when it is missing.
  fake.remove<entry::CreateMemoryInfo_V2>();
  EXPECT_EQ(error_text(MemoryInfo::webgpu_buffer()), "ORT API function unavailable: CreateMemoryInfo_V2");
}

TEST(DeviceAllocator, DefaultAllocatorIsNotReleased) {
  FakeOrt fake;
  count_releases(fake);
  {
    auto a = DeviceAllocator::cpu_default();
    ASSERT_TRUE(a) << error_text(a);
    EXPECT_FALSE(a->owned());
    EXPECT_EQ(a->memory_info().name(), "Cpu");
  }
  // The allocator's memory information is released once, but the borrowed default allocator is
  // not.
  EXPECT_EQ(testing::calls("ReleaseMemoryInfo"), 1);
  EXPECT_EQ(testing::calls("ReleaseAllocator"), 0);
}

TEST(DeviceAllocator, NullAllocatorHandlesAreErrors) {
  FakeOrt fake;
  count_releases(fake);
  fake.set<entry::GetAllocatorWithDefaultOptions>([](OrtAllocator** out) noexcept -> OrtStatus* {
    *out = nullptr;
    return nullptr;
  });
  EXPECT_EQ(error_text(DeviceAllocator::cpu_default()), "Null pointer returned from ORT API");

  fake.set<entry::CreateAllocator>([](const OrtSession*, const OrtMemoryInfo*, OrtAllocator** out) noexcept -> OrtStatus* {
    *out = nullptr;
    return nullptr;
  });
  auto info = MemoryInfo::cpu();
  ASSERT_TRUE(info);
  // create takes the memory information by value and releases it even when allocator creation
  // fails.
  EXPECT_EQ(error_text(DeviceAllocator::create(nullptr, std::move(*info))), "Null pointer returned from ORT API");
  EXPECT_EQ(testing::calls("ReleaseMemoryInfo"), 1);  // the memory information given was released

  fake.set<entry::CreateAllocator>([](const OrtSession*, const OrtMemoryInfo*, OrtAllocator** out) noexcept -> OrtStatus* {
    *out = reinterpret_cast<OrtAllocator*>(0x10);
    return nullptr;
  });
  {
    auto owned = DeviceAllocator::create(nullptr, std::move(*MemoryInfo::device("Cuda", 0)));
    ASSERT_TRUE(owned);
    EXPECT_TRUE(owned->owned());
    EXPECT_EQ(owned->memory_info().device_id(), 0);
  }
  // Leaving scope releases the owned allocator and its memory information.
  EXPECT_EQ(testing::calls("ReleaseAllocator"), 1);
  EXPECT_EQ(testing::calls("ReleaseMemoryInfo"), 2);
}

}  // namespace
}  // namespace sabrel::ort
