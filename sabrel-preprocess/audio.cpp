/*
 * Turns WAV bytes into mono float samples, resamples them with a normalized windowed-sinc filter,
 * and computes Whisper-style log-mel features. decode_wav averages the channels. resample_prefix
 * does the resampling for both resample_audio and extract_padded, the latter capped at 480000
 * output samples. WhisperFeatureExtractor::create builds the window, the triangular mel filter
 * bank, each filter's nonzero bin range and an FFT plan once. log_mel only reads them, framing,
 * transforming, projecting and log-compressing the samples, and extract and extract_padded
 * resample to 16 kHz before calling it.
 */
#include "sabrel-preprocess/audio.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace sabrel::preprocess {
namespace {

// Below this magnitude a sinc argument is treated as zero and a weight sum as empty.
constexpr double kEpsilon = 2.220446049250313e-16;

double sinc(double y) {
  // sin(py) / py is 0/0 at y = 0, so the limit 1 is returned for arguments this close to zero.
  if (std::fabs(y) < kEpsilon) return 1.0;
  const double py = M_PI * y;
  return std::sin(py) / py;
}

std::unexpected<AudioError> invalid_config(std::string message) {
  return std::unexpected(AudioError(AudioError::InvalidConfig{std::move(message)}));
}

}  // namespace

std::string AudioError::to_string() const {
  struct Visit {
    std::string operator()(const InvalidConfig& e) const { return "invalid audio configuration: " + e.message; }
    std::string operator()(const InvalidSampleRate&) const { return "sample rate must be greater than zero"; }
    std::string operator()(const UnsupportedWav& e) const { return "unsupported WAV input: " + e.message; }
    std::string operator()(const Wav& e) const { return "failed to decode WAV: " + e.error.message; }
  };
  return std::visit(Visit{}, v_);
}

AudioResult<DecodedAudio> decode_wav(std::span<const uint8_t> bytes) {
  auto reader = media::WavReader::open(bytes);
  if (!reader) return std::unexpected(AudioError(AudioError::Wav{std::move(reader.error())}));
  const media::WavSpec& spec = reader->spec();
  if (spec.sample_format != media::WavSampleFormat::Int || spec.bits_per_sample != 16) {
    return std::unexpected(AudioError(AudioError::UnsupportedWav{
        fmt::format("expected 16-bit integer PCM, got {} with {} bits", media::wav_sample_format_name(spec.sample_format),
                    spec.bits_per_sample)}));
  }
  // Refused here because the frame count below divides by the channel count.
  if (spec.channels == 0) return std::unexpected(AudioError(AudioError::UnsupportedWav{"channel count is zero"}));
  auto raw = reader->read_i16();
  if (!raw) return std::unexpected(AudioError(AudioError::Wav{std::move(raw.error())}));
  const size_t channels = spec.channels;
  // Integer division drops a trailing partial frame, e.g. 7 samples in 2 channels give 3 frames.
  const size_t frames = raw->size() / channels;
  DecodedAudio out;
  out.sample_rate = spec.sample_rate;
  out.samples.resize(frames);
  const float divisor = static_cast<float>(channels);
  constexpr float kScale = 1.0f / 32768.0f;
  const int16_t* s = raw->data();
  for (size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (size_t c = 0; c < channels; ++c) sum += static_cast<float>(s[f * channels + c]);
    // Averaging first and then scaling by 1/32768 maps -32768 to -1.0 and 32767 to just under 1.
    // For example, a stereo frame (16384, 0) gives 8192 / 32768 = 0.25.
    out.samples[f] = sum / divisor * kScale;
  }
  return out;
}

namespace {

// The first `keep` samples of the resampled audio at most: each output sample
// depends only on the input around its own position, so a prefix needs no
// more than its own share of the work.
AudioResult<std::vector<float>> resample_prefix(std::span<const float> samples, uint32_t source_rate,
                                                uint32_t target_rate, size_t keep) {
  // A zero rate is an error even for empty input, because this check comes first.
  if (source_rate == 0 || target_rate == 0) return std::unexpected(AudioError(AudioError::InvalidSampleRate{}));
  // Empty input or equal rates need no filtering, so the first min(keep, size) samples are copied
  // unchanged.
  if (samples.empty() || source_rate == target_rate) {
    return std::vector<float>(samples.begin(), samples.begin() + static_cast<ptrdiff_t>(std::min(keep, samples.size())));
  }
  const double n_in = static_cast<double>(samples.size());
  const double ratio = static_cast<double>(target_rate) / static_cast<double>(source_rate);
  // The output length scales the input length by the rate ratio, e.g. 44100 samples from 44100 Hz
  // to 16000 Hz give 16000.
  const double len = std::round(n_in * ratio);
  size_t n_out = 0;
  // A zero or negative length leaves n_out at 0, and a length beyond size_t saturates instead of
  // overflowing the conversion.
  if (len > 0.0) {
    n_out = len >= static_cast<double>(std::numeric_limits<size_t>::max()) ? std::numeric_limits<size_t>::max()
                                                                             : static_cast<size_t>(len);
  }
  n_out = std::min(n_out, keep);
  std::vector<float> out(n_out);
  // When downsampling, the sinc cutoff drops to the ratio so that content above the new Nyquist
  // frequency is filtered out. When upsampling it stays at 1.
  const double fc = std::min(ratio, 1.0);
  // Output sample i sits at position t = i * step in input samples.
  const double step = static_cast<double>(source_rate) / static_cast<double>(target_rate);
  const int64_t last = static_cast<int64_t>(samples.size());
  for (size_t i = 0; i < n_out; ++i) {
    const double t = static_cast<double>(i) * step;
    const double fl = std::floor(t);
    // Clamping keeps the floor inside the int64 range before the conversion.
    const int64_t c = fl >= 9.2e18 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(fl);
    double sum = 0.0;
    double total = 0.0;
    // Taps run from c - 15 to c + 16 and are clipped at the ends of the input. For 44100 to 16000
    // Hz, step is about 2.756, so output 1 has t ≈ 2.756, c = 2, lo = 0 and hi = 18.
    const int64_t lo = std::max<int64_t>(c - 15, 0);
    const int64_t hi = std::min<int64_t>(c + 16, last - 1);
    for (int64_t j = lo; j <= hi; ++j) {
      const double x = t - static_cast<double>(j);
      const double s1 = sinc(fc * x);
      // The second sinc is the taper that shrinks the weights toward zero at 16 input samples from
      // t.
      const double s2 = sinc(x / 16.0);
      const double weight = fc * s1 * s2;
      sum += static_cast<double>(samples[static_cast<size_t>(j)]) * weight;
      total += weight;
    }
    // Dividing by the weight sum keeps a constant input constant, including at the edges where
    // taps are missing. A near-zero sum gives 0.
    out[i] = std::fabs(total) > kEpsilon ? static_cast<float>(sum / total) : 0.0f;
  }
  return out;
}

}  // namespace

AudioResult<std::vector<float>> resample_audio(std::span<const float> samples, uint32_t source_rate,
                                               uint32_t target_rate) {
  return resample_prefix(samples, source_rate, target_rate, std::numeric_limits<size_t>::max());
}

AudioResult<WhisperFeatureExtractor> WhisperFeatureExtractor::create(uint32_t n_mels, uint32_t sample_rate) {
  // The mel count is checked before the rate, so a call with both wrong reports the mel error.
  if (n_mels != 80 && n_mels != 128) {
    return invalid_config(fmt::format("Whisper supports 80 or 128 mel bins, got {}", n_mels));
  }
  if (sample_rate != kSampleRate) {
    return invalid_config(fmt::format("Whisper requires a {} Hz target sample rate", kSampleRate));
  }
  WhisperFeatureExtractor x;
  x.n_mels_ = n_mels;
  x.window_.resize(kWindow);
  const float two_pi = static_cast<float>(2.0 * M_PI);  // 6.2831855
  for (size_t n = 0; n < kWindow; ++n) {
    // Dividing by kWindow rather than kWindow - 1 gives the periodic Hann form: window_[0] is 0
    // and window_[200] is 1.
    x.window_[n] = 0.5f - 0.5f * std::cos((static_cast<float>(n) * two_pi) / static_cast<float>(kWindow));
  }
  // Slaney mel scale: linear below 1000 Hz (15 mels), logarithmic above.
  std::vector<double> edges(n_mels + 2);
  // n_mels + 2 edges evenly spaced in mel give n_mels overlapping triangles, each spanning three
  // consecutive edges.
  for (size_t i = 0; i < edges.size(); ++i) {
    const double m = static_cast<double>(i) * 45.245640471924965 / static_cast<double>(n_mels + 1);
    edges[i] = m < 14.999999999999998 ? m * 66.66666666666667
                                      : 1000.0 * std::exp((m - 14.999999999999998) * 0.06875177742094912);
  }
  x.mel_filters_.assign(static_cast<size_t>(n_mels) * kBins, 0.0f);
  for (size_t m = 0; m < n_mels; ++m) {
    const double f0 = edges[m], f1 = edges[m + 1], f2 = edges[m + 2];
    // A triangle with base f2 - f0 and peak 2 / (f2 - f0) has unit area, so wider high-frequency
    // filters get lower peaks.
    const double norm = 2.0 / (f2 - f0);
    for (size_t k = 0; k < kBins; ++k) {
      // FFT bin k is centered at 16000 * k / 400 = 40k Hz, so bins 0 to 200 cover 0 to 8000 Hz.
      const double b = static_cast<double>(k) * 16000.0 / 400.0;
      const double lower = (b - f0) / (f1 - f0);
      const double upper = (f2 - b) / (f2 - f1);
      // The smaller of the rising and falling slopes, clipped at zero, traces the triangle: 1 at
      // f1 and 0 at and beyond f0 and f2.
      x.mel_filters_[m * kBins + k] = static_cast<float>(std::max(0.0, std::min(lower, upper)) * norm);
    }
  }
  x.mel_support_.resize(n_mels);
  for (size_t m = 0; m < n_mels; ++m) {
    const float* w = x.mel_filters_.data() + m * kBins;
    uint32_t first = 0, last = 0;
    while (first < kBins && w[first] == 0.0f) ++first;
    for (uint32_t k = first; k < kBins; ++k) {
      if (w[k] != 0.0f) last = k + 1;
    }
    // A row with no nonzero weight gets {kBins, kBins}, an empty range, because first ran to the
    // end.
    x.mel_support_[m] = {first, std::max(first, last)};
  }
  auto fft = media::Fft::plan(kWindow);
  if (!fft) return invalid_config(fft.error().to_string());
  // Held by shared_ptr, so copies of the extractor share one plan.
  x.fft_ = std::make_shared<const media::Fft>(std::move(*fft));
  return x;
}

LogMelFeatures WhisperFeatureExtractor::log_mel(std::span<const float> samples) const {
  LogMelFeatures out;
  out.n_mels = n_mels_;
  const size_t n = samples.size();
  // One frame per 160 samples, e.g. 480000 samples give 3000 frames. Fewer than 160 samples give
  // no frames and empty values.
  const size_t frames = n / kHop;
  out.frames = frames;
  if (frames == 0) return out;
  out.values.assign(static_cast<size_t>(n_mels_) * frames, 0.0f);

  std::vector<media::Complex32> in(kWindow), spectrum(kWindow);
  std::vector<float> power(kBins);
  // Reflection about both ends without repeating the edge sample, period 2n - 2.
  const int64_t period = 2 * static_cast<int64_t>(n) - 2;
  const int64_t ni = static_cast<int64_t>(n);
  for (size_t t = 0; t < frames; ++t) {
    // Frame t is centered on sample 160t, so its window starts 200 samples earlier.
    const int64_t start = static_cast<int64_t>(kHop * t) - static_cast<int64_t>(kWindow / 2);
    const bool inside = start >= 0 && start + static_cast<int64_t>(kWindow) <= ni;
    for (size_t j = 0; j < kWindow; ++j) {
      const int64_t p = start + static_cast<int64_t>(j);
      int64_t index = p;
      if (!inside) {
        // Example with n = 5, so the period is 8: p = -2 gives q = 6 and index 2, and p = 5 gives
        // index 3. When n = 1 the period is 0 and every index is 0.
        int64_t q = period > 0 ? p % period : 0;
        if (q < 0) q += period;
        index = q < ni ? q : period - q;
      }
      in[j] = {samples[static_cast<size_t>(index)] * window_[j], 0.0f};
    }
    fft_->forward(in.data(), spectrum.data());
    // Only the 201 non-negative frequency bins are kept, since the input is real.
    for (size_t k = 0; k < kBins; ++k) power[k] = spectrum[k].re * spectrum[k].re + spectrum[k].im * spectrum[k].im;
    for (size_t m = 0; m < n_mels_; ++m) {
      const float* w = mel_filters_.data() + m * kBins;
      float e = 0.0f;
      for (size_t k = mel_support_[m].first; k < mel_support_[m].second; ++k) e += w[k] * power[k];
      // The floor keeps log10 finite: zero energy gives -10. Values are stored mel-major.
      out.values[m * frames + t] = std::log10(std::max(e, 1e-10f));
    }
  }
  // values is nonempty here because frames > 0 and n_mels is 80 or 128.
  const float top = *std::max_element(out.values.begin(), out.values.end());
  const float floor_value = top - 8.0f;
  // Values are clamped to 8 decades below the loudest one and then mapped as (v + 4) / 4.
  // All-silent input has every v at -10 and so yields -1.5 throughout.
  for (float& v : out.values) v = (std::max(v, floor_value) + 4.0f) * 0.25f;
  return out;
}

AudioResult<LogMelFeatures> WhisperFeatureExtractor::extract(std::span<const float> samples,
                                                             uint32_t sample_rate) const {
  auto resampled = resample_audio(samples, sample_rate, kSampleRate);
  if (!resampled) return std::unexpected(std::move(resampled.error()));
  return log_mel(*resampled);
}

AudioResult<LogMelFeatures> WhisperFeatureExtractor::extract_padded(std::span<const float> samples,
                                                                    uint32_t sample_rate) const {
  // Only the first 30 s are kept: a low header rate must not make the rest of
  // the file expand into samples that are thrown away.
  auto resampled = resample_prefix(samples, sample_rate, kSampleRate, kPaddedSamples);
  if (!resampled) return std::unexpected(std::move(resampled.error()));
  // The prefix was capped at kPaddedSamples, so this only appends zeros.
  resampled->resize(kPaddedSamples, 0.0f);
  return log_mel(*resampled);
}

}  // namespace sabrel::preprocess
