// The audio input of a chat request: an `input_audio` part (base64 WAV data)
// becomes the one Whisper log-mel tensor that a speech model's audio input
// declares, fitted to its declared frame count.
//
// Pure functions over one request's data; a fresh feature extractor per call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "sabrel-preprocess/audio.h"
#include "sabrel-preprocess/media_tensor.h"

namespace sabrel::preprocess {

// A loaded model's declared audio input.
struct AudioInputSpec {
  std::string name;
  uint32_t n_mels = 80;   // 80 or 128
  size_t frames = 3000;   // the declared frame dimension, 3000 when dynamic
  std::optional<uint64_t> token_limit;

  // From the declared mel and frame dimensions (negative: dynamic). Fails with
  // "audio input '{}' must declare 80 or 128 mel bins, got {}".
  static base::Result<AudioInputSpec> from_declared(std::string name, int64_t mel_dim, int64_t frame_dim);
};

// The WAV bytes of an input_audio part: `format` "wav" with canonical standard
// base64 `data`; "mp3" and every other format are refused.
base::Result<std::vector<uint8_t>> decode_input_audio(std::string_view data, std::string_view format);

// Log-mel features of the WAV bytes as [1, n_mels, frames]: extract_padded when
// the input declares 3000 frames, else extract; then cut or padded with -1.5
// per mel row to the declared frame count. Errors are the AudioError texts,
// and "the audio holds no samples" for a WAV without any.
base::Result<MediaTensor> prepare_audio_features(std::span<const uint8_t> wav, const AudioInputSpec& spec);

// The chat route's audio step: 400 "invalid audio input: {}" on any failure.
std::expected<MediaTensor, MediaInputError> resolve_chat_audio(std::string_view data, std::string_view format,
                                                              const AudioInputSpec& spec);

}  // namespace sabrel::preprocess
