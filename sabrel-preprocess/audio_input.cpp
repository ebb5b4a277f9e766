/*
 * Turns a chat request's audio input into a float mel-feature tensor for a speech model's declared
 * input. from_declared checks the model's declared mel and frame dimensions. resolve_chat_audio
 * base64-decodes the payload through decode_input_audio, then prepare_audio_features decodes the
 * WAV, runs the Whisper feature extractor and fits the result to the declared frame count.
 * Failures at either stage come back as a 400 MediaInputError carrying the underlying message.
 */
#include "sabrel-preprocess/audio_input.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "lib/base/base64.h"

namespace sabrel::preprocess {

base::Result<AudioInputSpec> AudioInputSpec::from_declared(std::string name, int64_t mel_dim, int64_t frame_dim) {
  // Only the two mel counts WhisperFeatureExtractor::create accepts are allowed, so a mismatch is
  // caught when the model is described rather than per request.
  if (mel_dim != 80 && mel_dim != 128) {
    return base::fail(fmt::format("audio input '{}' must declare 80 or 128 mel bins, got {}", name, mel_dim));
  }
  AudioInputSpec spec;
  spec.name = std::move(name);
  spec.n_mels = static_cast<uint32_t>(mel_dim);
  // A non-positive declared frame dimension falls back to 3000, the frame count extract_padded
  // produces for 480000 samples at a 160-sample hop.
  spec.frames = frame_dim > 0 ? static_cast<size_t>(frame_dim) : 3000;
  return spec;
}

base::Result<std::vector<uint8_t>> decode_input_audio(std::string_view data, std::string_view format) {
  // Format names are matched exactly, so "WAV" falls through to the unsupported-format error.
  if (format == "wav") {
    auto bytes = base::base64_decode(data);
    if (!bytes) return base::fail("input_audio.data must be valid base64");
    return std::move(*bytes);
  }
  if (format == "mp3") return base::fail("MP3 audio is not supported yet; provide a PCM16 WAV file");
  return base::fail(fmt::format("unsupported input_audio format '{}'", format));
}

namespace {

std::unexpected<base::Error> too_many_features(const AudioInputSpec& spec) {
  return base::fail(fmt::format("audio input '{}' declares {} mel bins by {} frames, more values than can be held",
                                spec.name, spec.n_mels, spec.frames));
}

}  // namespace

base::Result<MediaTensor> prepare_audio_features(std::span<const uint8_t> wav, const AudioInputSpec& spec) {
  auto audio = decode_wav(wav);
  if (!audio) return std::unexpected(base::Error(audio.error()));
  // Silence padded to the model's frames would still be transcribed into text.
  if (audio->samples.empty()) return base::fail("the audio holds no samples");
  // A new extractor, with its window, filter bank and FFT plan, is built on each call.
  auto extractor = WhisperFeatureExtractor::create(spec.n_mels, WhisperFeatureExtractor::kSampleRate);
  if (!extractor) return std::unexpected(base::Error(extractor.error()));
  // A declared count of 3000 takes the padded path, whose result already has 3000 frames. Any
  // other count takes the whole audio and is fitted below.
  auto features = spec.frames == 3000 ? extractor->extract_padded(audio->samples, audio->sample_rate)
                                      : extractor->extract(audio->samples, audio->sample_rate);
  if (!features) return std::unexpected(base::Error(features.error()));
  std::vector<float> values;
  if (features->frames == spec.frames) {
    values = std::move(features->values);
  } else {
    // Digital silence (-1.5) pads short audio; long audio is cut per mel row.
    // The frame count comes from the model's graph: a count whose matrix
    // cannot be held is refused here rather than wrapped or thrown past the
    // caller.
    const size_t n_mels = spec.n_mels;
    // Dividing before multiplying detects a matrix too large to hold without computing the
    // overflowing product n_mels * frames.
    if (n_mels != 0 && spec.frames > values.max_size() / n_mels) return too_many_features(spec);
    // The size check passed, but the allocation itself may still fail. That failure becomes the
    // same error instead of an escaping exception.
    try {
      values.assign(n_mels * spec.frames, -1.5f);
    } catch (const std::exception&) {
      return too_many_features(spec);
    }
    // Each mel row is copied up to the shorter length. With 1500 declared frames, 2000 computed
    // frames are cut to 1500, and 1000 computed frames leave 500 at -1.5.
    const size_t keep = std::min(spec.frames, features->frames);
    for (size_t m = 0; m < spec.n_mels; ++m) {
      std::copy_n(features->values.begin() + static_cast<ptrdiff_t>(m * features->frames), keep,
                  values.begin() + static_cast<ptrdiff_t>(m * spec.frames));
    }
  }
  // The tensor shape is [1, n_mels, frames], a batch of one.
  const std::vector<int64_t> shape{1, static_cast<int64_t>(spec.n_mels), static_cast<int64_t>(spec.frames)};
  return MediaTensor{spec.name, ImageTensorData(std::move(values)), shape, shape, ort::ElementType::Float32};
}

std::expected<MediaTensor, MediaInputError> resolve_chat_audio(std::string_view data, std::string_view format,
                                                              const AudioInputSpec& spec) {
  auto bytes = decode_input_audio(data, format);
  // Both failure paths use status 400 and the same prefix, so the caller sees one kind of error
  // for bad input.
  if (!bytes) return std::unexpected(MediaInputError{400, "invalid audio input: " + bytes.error().message()});
  auto tensor = prepare_audio_features(*bytes, spec);
  if (!tensor) return std::unexpected(MediaInputError{400, "invalid audio input: " + tensor.error().message()});
  return std::move(*tensor);
}

}  // namespace sabrel::preprocess
