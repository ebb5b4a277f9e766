// WAV (RIFF/WAVE) container reader over bytes in memory.
//
// `WavReader::open` parses the container: the RIFF and WAVE tags, chunks in
// any order with odd-sized chunks padded to even length, a "fmt " chunk in the
// plain (PCM, IEEE float) or extensible form, and the "data" chunk. It reports
// the four header facts (sample format, bits per sample, channel count, sample
// rate) without judging them: a header with zero channels opens, so callers
// can say what they need. Sample data is read on demand; a data chunk that is
// shorter than it declares opens, and reading its samples fails.
//
// The reader views the caller's bytes, which must outlive it. It is immutable
// after `open` and may be read from several threads.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace media {

enum class WavSampleFormat { Int, Float };

// "Int" or "Float".
const char* wav_sample_format_name(WavSampleFormat f);

struct WavSpec {
  WavSampleFormat sample_format = WavSampleFormat::Int;
  uint16_t bits_per_sample = 0;
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
};

struct WavError {
  std::string message;
  std::string to_string() const { return message; }
};

class WavReader {
 public:
  static std::expected<WavReader, WavError> open(std::span<const uint8_t> bytes);

  const WavSpec& spec() const { return spec_; }
  // Interleaved samples the data chunk declares (all channels together).
  uint64_t declared_samples() const;

  // Every sample of the data chunk as a signed 16-bit integer, interleaved by
  // channel. Needs 16-bit integer samples; fails on a truncated data chunk or
  // one that ends inside a sample.
  std::expected<std::vector<int16_t>, WavError> read_i16() const;

 private:
  WavSpec spec_;
  std::span<const uint8_t> data_;  // the bytes present of the data chunk
  uint64_t declared_data_len_ = 0;
};

}  // namespace media
