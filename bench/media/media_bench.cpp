// Cost of the media front ends per request.
//
// Audio: Whisper log-mel features of 30 s of 16 kHz audio (3000 frames) with
// 80 and 128 mel bins, against the FFTs alone over the same frames as the
// baseline; and the same features from 44.1 kHz audio, which adds resampling.
// Image: one run of a typical vision program over a 640x480 RGB image (bicubic
// stretch to 336x336, rescale, normalize, patchify 14/2/2 → [576, 1176]),
// against the resampling alone as the baseline.
// Run: make bench, or build-bench/bench/bench_media.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "lib/media/fft.h"
#include "lib/media/raster.h"
#include "sabrel-preprocess/audio.h"
#include "sabrel-preprocess/image.h"
#include "sabrel-preprocess/image_packed.h"

namespace {

using namespace sabrel::preprocess;

std::vector<float> noise(size_t n) {
  std::mt19937 gen(11);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<float> x(n);
  for (float& v : x) v = d(gen);
  return x;
}

void BM_LogMel30s(benchmark::State& state) {
  const auto x = noise(480000);
  auto ex = WhisperFeatureExtractor::create(static_cast<uint32_t>(state.range(0)), 16000);
  for (auto _ : state) {
    auto f = ex->extract_padded(x, 16000);
    benchmark::DoNotOptimize(f->values.data());
  }
  state.SetLabel("30 s, " + std::to_string(state.range(0)) + " mel bins");
}
BENCHMARK(BM_LogMel30s)->Arg(80)->Arg(128)->Unit(benchmark::kMillisecond);

void BM_LogMel30sFrom44k(benchmark::State& state) {
  const auto x = noise(1323000);
  auto ex = WhisperFeatureExtractor::create(80, 16000);
  for (auto _ : state) {
    auto f = ex->extract_padded(x, 44100);
    benchmark::DoNotOptimize(f->values.data());
  }
}
BENCHMARK(BM_LogMel30sFrom44k)->Unit(benchmark::kMillisecond);

void BM_Baseline_Fft3000Frames(benchmark::State& state) {
  auto fft = media::Fft::plan(400);
  std::vector<media::Complex32> in(400), out(400);
  const auto x = noise(400);
  for (size_t i = 0; i < 400; ++i) in[i] = {x[i], 0.0f};
  for (auto _ : state) {
    for (int t = 0; t < 3000; ++t) {
      fft->forward(in.data(), out.data());
      benchmark::DoNotOptimize(out.data());
    }
  }
}
BENCHMARK(BM_Baseline_Fft3000Frames)->Unit(benchmark::kMillisecond);

media::Image photo() {
  media::Image img;
  img.width = 640;
  img.height = 480;
  img.bytes.resize(640 * 480 * 3);
  std::mt19937 gen(3);
  for (auto& b : img.bytes) b = static_cast<uint8_t>(gen());
  return img;
}

void BM_ImageProgram(benchmark::State& state) {
  using sabrel::metadata::ImageTransform;
  ImageTransform decode, resize, rescale, normalize, patchify;
  decode.op = "decode";
  resize.op = "resize";
  resize.size = sabrel::metadata::ImageSizeSpec{336u};
  rescale.op = "rescale";
  rescale.scale = 1.0 / 255.0;
  normalize.op = "normalize";
  normalize.mean = std::vector<float>{0.48145466f, 0.4578275f, 0.40821073f};
  normalize.std_ = std::vector<float>{0.26862954f, 0.26130258f, 0.27577711f};
  patchify.op = "patchify";
  patchify.patch_size = 14;
  patchify.temporal_patch_size = 2;
  patchify.merge_size = 2;
  sabrel::metadata::ImageOutputBinding out;
  out.name = "pixel_values";
  out.content = "pixels";
  out.dtype = "fp32";
  const std::vector<int64_t> shape{-1, 1176};
  auto p = ImagePreprocessor::create(shape, {{decode, resize, rescale, normalize, patchify}, {out}});
  if (!p) {
    state.SkipWithError(p.error().to_string().c_str());
    return;
  }
  const std::vector<media::Image> images{photo()};
  for (auto _ : state) {
    auto batch = p->prepare_batch(images);
    benchmark::DoNotOptimize(batch->tensors.data());
  }
}
BENCHMARK(BM_ImageProgram)->Unit(benchmark::kMillisecond);

void BM_Baseline_Resize640To336(benchmark::State& state) {
  auto rgb = media::to_rgb8(photo());
  for (auto _ : state) {
    auto r = media::resize(*rgb, 336, 336, media::ResampleFilter::CatmullRom);
    benchmark::DoNotOptimize(r->data.data());
  }
}
BENCHMARK(BM_Baseline_Resize640To336)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
