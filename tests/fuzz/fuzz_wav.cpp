// Fuzz harness of the WAV reader and the audio decoding above it: any bytes
// must end in samples or an error, never a crash or an over-read. A file that
// opens must report samples consistent with its header, and decoding must
// agree with the reader on success.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "lib/media/wav.h"
#include "sabrel-preprocess/audio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  auto reader = media::WavReader::open(bytes);
  auto decoded = sabrel::preprocess::decode_wav(bytes);
  if (!reader) {
    if (decoded) std::abort();  // decoding cannot succeed where the reader fails
    return 0;
  }
  auto samples = reader->read_i16();
  if (samples && samples->size() > size) std::abort();
  if (decoded) {
    const auto& spec = reader->spec();
    if (!samples || spec.channels == 0) std::abort();
    if (decoded->samples.size() != samples->size() / spec.channels) std::abort();
    if (decoded->sample_rate != spec.sample_rate) std::abort();
    for (float v : decoded->samples) {
      if (!(v >= -1.0f && v < 1.0f)) std::abort();
    }
  }
  return 0;
}
