#include "sabrel-preprocess/audio_input.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "lib/base/base64.h"
#include "sabrel-preprocess/tests/fixtures.h"

namespace sabrel::preprocess {
namespace {

using testing::media_fixture;

// A 16 kHz mono PCM16 WAV of `seconds` of a 440 Hz tone.
std::vector<uint8_t> tone_wav(double seconds) {
  const uint32_t n = static_cast<uint32_t>(seconds * 16000);
  std::vector<uint8_t> out;
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  u32(36 + 2 * n);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  u32(2 * n);
  for (uint32_t i = 0; i < n; ++i) u16(static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(i * 2 * M_PI * 440 / 16000))));
  return out;
}

TEST(AudioInput, DeclaredSpecs) {
  auto dynamic = AudioInputSpec::from_declared("encoder.input_features", 128, -1);
  ASSERT_TRUE(dynamic.has_value());
  EXPECT_EQ(dynamic->frames, 3000u);
  EXPECT_EQ(AudioInputSpec::from_declared("encoder.input_features", 64, 3000).error().to_string(),
            "audio input 'encoder.input_features' must declare 80 or 128 mel bins, got 64");
}

TEST(AudioInput, FormatsAndBase64) {
  struct Case {
    const char* data;
    const char* format;
    const char* message;
  } cases[] = {
      {"UklGRg==", "WAV", "unsupported input_audio format 'WAV'"},
      {"UklGRg==", "mp3", "MP3 audio is not supported yet; provide a PCM16 WAV file"},
      {"UklGRg", "wav", "input_audio.data must be valid base64"},
      {"UklG\nRg==", "wav", "input_audio.data must be valid base64"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_input_audio(c.data, c.format).error().to_string(), c.message);
  EXPECT_EQ(decode_input_audio("", "wav")->size(), 0u);
  auto empty = resolve_chat_audio("", "wav", *AudioInputSpec::from_declared("a", 80, 3000));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().status, 400);
  EXPECT_EQ(empty.error().message, "invalid audio input: failed to decode WAV: no RIFF tag found");
  const auto f32 = media_fixture("float32.wav");
  auto flt = resolve_chat_audio(base::base64_encode(f32), "wav", *AudioInputSpec::from_declared("a", 80, 3000));
  EXPECT_EQ(flt.error().message,
            "invalid audio input: unsupported WAV input: expected 16-bit integer PCM, got Float with 32 bits");
}

TEST(AudioInput, FeaturesFitTheDeclaredFrames) {
  // [1, 80, 3000]: 5 s are padded inside the features, 40 s cut to 30 s.
  auto spec = *AudioInputSpec::from_declared("encoder.input_features", 80, 3000);
  for (double seconds : {5.0, 40.0}) {
    auto t = resolve_chat_audio(base::base64_encode(tone_wav(seconds)), "wav", spec);
    ASSERT_TRUE(t.has_value()) << t.error().message;
    EXPECT_EQ(t->shape, (std::vector<int64_t>{1, 80, 3000}));
    EXPECT_EQ(t->name, "encoder.input_features");
    EXPECT_EQ(std::get<std::vector<float>>(t->data).size(), 240000u);
  }
  // [1, 128, 1500]: 20 s (2000 frames) are cut per row; 5 s (500 frames) are
  // followed by 1000 values of -1.5 in every row.
  auto short_spec = *AudioInputSpec::from_declared("encoder.input_features", 128, 1500);
  auto longer = prepare_audio_features(tone_wav(20), short_spec);
  ASSERT_TRUE(longer.has_value());
  auto x = *WhisperFeatureExtractor::create(128, 16000);
  auto decoded = decode_wav(tone_wav(20));
  auto full = x.extract(decoded->samples, 16000);
  ASSERT_EQ(full->frames, 2000u);
  const auto& cut = std::get<std::vector<float>>(longer->data);
  ASSERT_EQ(cut.size(), 128u * 1500u);
  for (size_t m : {0u, 64u, 127u}) {
    EXPECT_TRUE(std::equal(cut.begin() + m * 1500, cut.begin() + m * 1500 + 1500, full->values.begin() + m * 2000));
  }
  auto shorter = prepare_audio_features(tone_wav(5), short_spec);
  ASSERT_TRUE(shorter.has_value());
  const auto& padded = std::get<std::vector<float>>(shorter->data);
  for (size_t m : {0u, 127u}) {
    EXPECT_NE(padded[m * 1500 + 499], -1.5f);
    for (size_t t = 500; t < 1500; ++t) ASSERT_EQ(padded[m * 1500 + t], -1.5f);
  }
}

TEST(AudioInput, AFrameCountBeyondMemoryIsRefused) {
  // A graph may declare any positive frame count: mel bins times frames past
  // the 64-bit range once wrapped to a tiny matrix that every row was then
  // copied past.
  for (int64_t frames : {int64_t{1} << 62, std::numeric_limits<int64_t>::max()}) {
    auto spec = *AudioInputSpec::from_declared("encoder.input_features", 80, frames);
    auto refused = resolve_chat_audio(base::base64_encode(tone_wav(1)), "wav", spec);
    ASSERT_FALSE(refused.has_value()) << frames;
    EXPECT_EQ(refused.error().status, 400);
    EXPECT_EQ(refused.error().message,
              fmt::format("invalid audio input: audio input 'encoder.input_features' declares 80 mel bins by {} "
                          "frames, more values than can be held",
                          frames));
  }
}

}  // namespace
}  // namespace sabrel::preprocess
