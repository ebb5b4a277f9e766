// Audio front end of speech models: WAV bytes to mono samples, windowed-sinc
// resampling to 16 kHz, and Whisper-style log-mel spectrogram features.
//
// Pure computation: no I/O, no threads, no global state. A
// `WhisperFeatureExtractor` is immutable once built (its FFT plan is shared),
// so one extractor may serve several threads; every extraction allocates its
// own buffers.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lib/media/fft.h"
#include "lib/media/wav.h"

namespace sabrel::preprocess {

class AudioError {
 public:
  struct InvalidConfig { std::string message; };
  struct InvalidSampleRate {};
  struct UnsupportedWav { std::string message; };
  struct Wav { media::WavError error; };
  using Variant = std::variant<InvalidConfig, InvalidSampleRate, UnsupportedWav, Wav>;

  AudioError(Variant v) : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  const Variant& variant() const { return v_; }
  std::string to_string() const;

 private:
  Variant v_;
};

template <class T>
using AudioResult = std::expected<T, AudioError>;

struct DecodedAudio {
  std::vector<float> samples;  // mono, nominally in [-1, 1)
  uint32_t sample_rate = 0;    // from the header, unchecked
};

// 16-bit integer PCM only; channels are averaged into one.
AudioResult<DecodedAudio> decode_wav(std::span<const uint8_t> bytes);

// Lanczos-windowed sinc (half-width 16 input samples) in double precision.
AudioResult<std::vector<float>> resample_audio(std::span<const float> samples, uint32_t source_rate,
                                               uint32_t target_rate);

struct LogMelFeatures {
  std::vector<float> values;  // mel-major: bin m at frame t is values[m * frames + t]
  uint32_t n_mels = 0;
  size_t frames = 0;
};

class WhisperFeatureExtractor {
 public:
  static constexpr uint32_t kSampleRate = 16000;
  static constexpr size_t kWindow = 400;
  static constexpr size_t kBins = kWindow / 2 + 1;
  static constexpr size_t kHop = 160;
  static constexpr size_t kPaddedSamples = 480000;

  // n_mels 80 or 128 (checked first), sample_rate 16000.
  static AudioResult<WhisperFeatureExtractor> create(uint32_t n_mels, uint32_t sample_rate);

  // The whole audio, resampled to 16 kHz first.
  AudioResult<LogMelFeatures> extract(std::span<const float> samples, uint32_t sample_rate) const;
  // Exactly 30 s: resampled, then cut or zero-padded to 480000 samples.
  AudioResult<LogMelFeatures> extract_padded(std::span<const float> samples, uint32_t sample_rate) const;
  // Samples already at 16 kHz.
  LogMelFeatures log_mel(std::span<const float> samples) const;

  uint32_t n_mels() const { return n_mels_; }
  std::span<const float> window() const { return window_; }
  std::span<const float> mel_filters() const { return mel_filters_; }

 private:
  std::vector<float> window_;
  std::vector<float> mel_filters_;  // n_mels x kBins, row-major by mel bin
  // Per mel bin, the frequency bins [first, last) with a nonzero weight: the
  // projection skips the zero products, which leaves every sum unchanged.
  std::vector<std::pair<uint32_t, uint32_t>> mel_support_;
  std::shared_ptr<const media::Fft> fft_;
  uint32_t n_mels_ = 0;
};

}  // namespace sabrel::preprocess
