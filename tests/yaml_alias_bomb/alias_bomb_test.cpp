// Hostile YAML metadata whose aliases would replay into huge values is
// refused before the values are built. This binary replaces the global
// allocation functions to watch the peak of live heap bytes while reading.
#include "inference-metadata/inference_metadata.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

// Each block carries its size in front, so frees can be counted.
constexpr size_t kHeader = alignof(std::max_align_t);

void* counted_alloc(size_t n) {
  void* p = std::malloc(n + kHeader);
  if (!p) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  size_t live = g_live.fetch_add(n) + n;
  size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(p) + kHeader;
}

void counted_free(void* p) {
  if (!p) return;
  void* block = static_cast<char*>(p) - kHeader;
  g_live.fetch_sub(*static_cast<size_t*>(block));
  std::free(block);
}

}  // namespace

void* operator new(size_t n) { return counted_alloc(n); }
void* operator new[](size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }

namespace sabrel::metadata {
namespace {

struct Outcome {
  std::string error;
  size_t peak_bytes;
};

Outcome read_watched(const std::string& text) {
  const size_t before = g_live.load();
  g_peak.store(before);
  auto r = InferenceMetadata::from_yaml_str(text);
  return {r ? std::string("ok") : r.error().to_string(), g_peak.load() - before};
}

// A pipeline whose strategy state (a generic value) is `state`, after `anchors`.
std::string with_state(const std::string& anchors, const std::string& state) {
  return anchors + "pipeline:\n  models: {}\n  strategy:\n    kind: composite\n    state: " + state + "\n";
}

constexpr size_t kMiB = size_t{1} << 20;

TEST(YamlAliasBomb, NestedAliasesAreRefused) {
  // Nine levels of ten aliases each: 10^9 scalars if replayed.
  std::string anchors = "x:\n  - &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i <= 9; ++i) {
    anchors += fmt::format("  - &l{} [", i);
    for (int k = 0; k < 10; ++k) anchors += fmt::format("{}*l{}", k ? ", " : "", i - 1);
    anchors += "]\n";
  }
  Outcome o = read_watched(with_state(anchors, "*l9"));
  EXPECT_EQ(o.error, "repetition limit exceeded");
  EXPECT_LT(o.peak_bytes, 16 * kMiB);
}

TEST(YamlAliasBomb, ALargeNodeAliasedManyTimesIsRefused) {
  // A mapping of 20000 entries, listed 5000 times: 10^8 values if replayed,
  // yet only 5000 alias jumps, far below a hundred per event.
  std::string anchors = "x: &big {";
  for (int i = 0; i < 20000; ++i) anchors += fmt::format("{}k{}: {}", i ? ", " : "", i, i);
  anchors += "}\n";
  std::string state = "[";
  for (int i = 0; i < 5000; ++i) state += fmt::format("{}*big", i ? ", " : "");
  state += "]";
  Outcome o = read_watched(with_state(anchors, state));
  EXPECT_EQ(o.error, "repetition limit exceeded");
  EXPECT_LT(o.peak_bytes, 64 * kMiB);
}

TEST(YamlAliasBomb, ALongTextAliasedManyTimesIsRefused) {
  // One megabyte of text, listed 2000 times: 2 GB of strings if replayed.
  std::string text = "x: &s " + std::string(kMiB, 'a') + "\nrequired_capabilities: [";
  for (int i = 0; i < 2000; ++i) text += fmt::format("{}*s", i ? ", " : "");
  text += "]\n";
  Outcome o = read_watched(text);
  EXPECT_EQ(o.error, "repetition limit exceeded");
  EXPECT_LT(o.peak_bytes, 64 * kMiB);
}

TEST(YamlAliasBomb, OrdinaryReuseOfAnchorsIsRead) {
  // The same large IO description shared by eight components.
  std::string text = "x: &io\n  kv_inputs: [";
  for (int i = 0; i < 500; ++i) text += fmt::format("{}past.{}.key", i ? ", " : "", i);
  text += "]\npipeline:\n  strategy: {kind: composite}\n  models:\n";
  for (int i = 0; i < 8; ++i) text += fmt::format("    c{}: {{filename: c.onnx, type: decoder, io: *io}}\n", i);
  Outcome o = read_watched(text);
  EXPECT_EQ(o.error, "ok");
}

}  // namespace
}  // namespace sabrel::metadata
