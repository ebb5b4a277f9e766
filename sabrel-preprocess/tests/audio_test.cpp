#include "sabrel-preprocess/audio.h"

#include <gtest/gtest.h>

#include <cmath>

#include "sabrel-preprocess/tests/fixtures.h"

namespace sabrel::preprocess {
namespace {

using testing::media_array;
using testing::media_fixture;

TEST(DecodeWav, MixesChannelsDownToMono) {
  auto frames = decode_wav(media_fixture("pcm16_frames.wav"));  // stereo frames (1000, -1000), (1000, 3000)
  ASSERT_TRUE(frames.has_value()) << frames.error().to_string();
  EXPECT_EQ(frames->sample_rate, 16000u);
  EXPECT_EQ(frames->samples, (std::vector<float>{0.0f, 2000.0f / 32768.0f}));

  auto three = decode_wav(media_fixture("pcm16_3ch_10.wav"));  // 10 samples, 3 channels: the 10th is dropped
  ASSERT_TRUE(three.has_value());
  ASSERT_EQ(three->samples.size(), 3u);
  EXPECT_FLOAT_EQ(three->samples[2], (600.0f + 700.0f + 800.0f) / 3.0f / 32768.0f);

  auto ext = decode_wav(media_fixture("pcm16_extensible.wav"));
  ASSERT_TRUE(ext.has_value());
  EXPECT_EQ(ext->samples.size(), 4u);
}

TEST(DecodeWav, RefusalsCarryTheirVariantText) {
  struct Case {
    const char* file;
    const char* text;
  } cases[] = {
      {"int24.wav", "unsupported WAV input: expected 16-bit integer PCM, got Int with 24 bits"},
      {"float32.wav", "unsupported WAV input: expected 16-bit integer PCM, got Float with 32 bits"},
      {"float32_extensible.wav", "unsupported WAV input: expected 16-bit integer PCM, got Float with 32 bits"},
      {"zero_channels.wav", "unsupported WAV input: channel count is zero"},
      {"truncated_data.wav",
       "failed to decode WAV: data chunk is truncated: it declares 100 bytes, but only 6 are present"},
      {"not_riff.bin", "failed to decode WAV: no RIFF tag found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = decode_wav(media_fixture(c.file));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  EXPECT_EQ(decode_wav({}).error().to_string(), "failed to decode WAV: no RIFF tag found");
}

TEST(DecodeWav, ZeroSampleRateFailsInResampling) {
  auto audio = decode_wav(media_fixture("rate_zero.wav"));
  ASSERT_TRUE(audio.has_value());
  auto x = WhisperFeatureExtractor::create(80, 16000);
  ASSERT_TRUE(x.has_value());
  auto r = x->extract(audio->samples, audio->sample_rate);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "sample rate must be greater than zero");
}

TEST(ResampleAudio, LengthsAndValuesMatchTheReference) {
  const auto mono = decode_wav(media_fixture("pcm16_mono_16k.wav"));
  ASSERT_TRUE(mono.has_value());
  const std::vector<float>& x = mono->samples;

  auto same = resample_audio(x, 16000, 16000);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, x);

  struct Case {
    std::vector<float> input;
    uint32_t from;
    const char* reference;
    size_t expected_len;
  } cases[] = {
      {{}, 8000, "resample_8k_16k.f32", 2000},
      {std::vector<float>(x.begin(), x.begin() + 4410), 44100, "resample_44k_16k.f32", 1600},
  };
  cases[0].input.reserve(1000);
  for (size_t i = 0; i < 2000; i += 2) cases[0].input.push_back(x[i]);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    auto out = resample_audio(c.input, c.from, 16000);
    ASSERT_TRUE(out.has_value());
    const auto want = media_array<float>(c.reference);
    ASSERT_EQ(out->size(), c.expected_len);
    ASSERT_EQ(want.size(), c.expected_len);
    for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR((*out)[i], want[i], 1e-6) << i;
  }
  EXPECT_EQ(resample_audio(x, 0, 16000).error().to_string(), "sample rate must be greater than zero");
  EXPECT_EQ(resample_audio(x, 16000, 0).error().to_string(), "sample rate must be greater than zero");
  // A constant signal keeps unit gain.
  auto flat = resample_audio(std::vector<float>(300, 0.25f), 22050, 16000);
  ASSERT_TRUE(flat.has_value());
  for (float v : *flat) ASSERT_NEAR(v, 0.25f, 1e-6);
}

TEST(WhisperFeatureExtractor, ConfigurationChecksComeInOrder) {
  struct Case {
    uint32_t mels, rate;
    const char* text;
  } cases[] = {
      {100, 8000, "invalid audio configuration: Whisper supports 80 or 128 mel bins, got 100"},
      {80, 8000, "invalid audio configuration: Whisper requires a 16000 Hz target sample rate"},
  };
  for (const Case& c : cases) {
    auto r = WhisperFeatureExtractor::create(c.mels, c.rate);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

TEST(WhisperFeatureExtractor, WindowAndFiltersMatchTheReference) {
  for (uint32_t mels : {80u, 128u}) {
    auto x = WhisperFeatureExtractor::create(mels, 16000);
    ASSERT_TRUE(x.has_value());
    const auto want = media_array<float>("mel_filters_" + std::to_string(mels) + ".f32");
    ASSERT_EQ(x->mel_filters().size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(x->mel_filters()[i], want[i], 1e-9 + 1e-6 * std::fabs(want[i]));
    EXPECT_EQ(x->window()[0], 0.0f);
    EXPECT_NEAR(x->window()[200], 1.0f, 1e-7);
  }
}

TEST(WhisperFeatureExtractor, LogMelMatchesTheReference) {
  const auto mono = decode_wav(media_fixture("pcm16_mono_16k.wav"));
  ASSERT_TRUE(mono.has_value());
  struct Case {
    uint32_t mels;
    size_t samples;
    const char* reference;
  } cases[] = {{80, 32000, "logmel_80_mono16k.f32"}, {128, 4000, "logmel_128_short.f32"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    auto x = WhisperFeatureExtractor::create(c.mels, 16000);
    ASSERT_TRUE(x.has_value());
    auto f = x->extract(std::span<const float>(mono->samples).first(c.samples), 16000);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->n_mels, c.mels);
    EXPECT_EQ(f->frames, c.samples / 160);
    const auto want = media_array<float>(c.reference);
    ASSERT_EQ(f->values.size(), want.size());
    double worst = 0.0;
    for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, double(std::fabs(f->values[i] - want[i])));
    EXPECT_LT(worst, 2e-4);
  }
}

TEST(WhisperFeatureExtractor, FrameCountsSilenceAndPadding) {
  auto x = WhisperFeatureExtractor::create(80, 16000);
  ASSERT_TRUE(x.has_value());
  // Digital silence is -1.5 everywhere.
  auto silent = x->log_mel(std::vector<float>(1600, 0.0f));
  EXPECT_EQ(silent.frames, 10u);
  for (float v : silent.values) ASSERT_EQ(v, -1.5f);
  // Fewer than one hop gives no frames; exactly one hop gives one frame that
  // reaches 200 samples before the start by reflection.
  EXPECT_EQ(x->log_mel(std::vector<float>(159, 0.1f)).frames, 0u);
  EXPECT_TRUE(x->log_mel(std::vector<float>(159, 0.1f)).values.empty());
  std::vector<float> ramp(160);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 160.0f;
  auto one = x->log_mel(ramp);
  EXPECT_EQ(one.frames, 1u);
  EXPECT_EQ(one.values.size(), 80u);

  // extract_padded always gives 3000 frames: 40 s is cut to its first 30 s,
  // 1 s is zero-padded; 30 s exactly agrees with extract.
  const auto mono = decode_wav(media_fixture("pcm16_mono_16k.wav"));
  ASSERT_TRUE(mono.has_value());
  std::vector<float> long_audio(640000);
  for (size_t i = 0; i < long_audio.size(); ++i) long_audio[i] = mono->samples[i % mono->samples.size()];
  auto cut = x->extract_padded(long_audio, 16000);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->frames, 3000u);
  long_audio.resize(480000);
  auto exact = x->extract(long_audio, 16000);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->frames, 3000u);
  EXPECT_EQ(exact->values, cut->values);

  // A header rate of 1 Hz stretches every input sample over 16000 output
  // samples; the 30 s kept come from the first 46 inputs (and the taps
  // around them), whatever follows, so four million samples cost no more.
  std::vector<float> slow(4000000);
  for (size_t i = 0; i < slow.size(); ++i) slow[i] = mono->samples[i % mono->samples.size()];
  auto slow_all = x->extract_padded(slow, 1);
  ASSERT_TRUE(slow_all.has_value());
  auto slow_head = x->extract_padded(std::span<const float>(slow).first(64), 1);
  ASSERT_TRUE(slow_head.has_value());
  EXPECT_EQ(slow_all->frames, 3000u);
  EXPECT_EQ(slow_all->values, slow_head->values);

  auto padded = x->extract_padded(std::span<const float>(mono->samples).first(16000), 16000);
  ASSERT_TRUE(padded.has_value());
  EXPECT_EQ(padded->frames, 3000u);
  // Frames well inside the zero padding sit at the floor of the dynamic range.
  const float top = *std::max_element(padded->values.begin(), padded->values.end());
  EXPECT_NEAR(padded->values[2999], std::max(-10.0f, top * 4.0f - 4.0f - 8.0f) / 4.0f + 1.0f, 1e-6);
}

}  // namespace
}  // namespace sabrel::preprocess
