/*
 * Checks WavReader against fixture files. It covers the header fields of each supported layout,
 * sample decoding after an odd-sized chunk, the exact messages for malformed containers, and the
 * errors that only appear once samples are read. The table-driven tests wrap each row in
 * SCOPED_TRACE so that a failure names its fixture.
 */
#include "lib/media/wav.h"

#include <gtest/gtest.h>

#include "lib/media/tests/fixture.h"

#include <fstream>
#include <iterator>
#include <string>

namespace {

using media::testing::fixture;

// The extensible rows expect the same format as their plain counterparts because parse_fmt takes
// the effective tag from the sub-format GUID. The zero-channel and zero-rate rows must open
// successfully.
TEST(WavReader, ReadsHeadersOfEveryLayout) {
  struct Case {
    const char* file;
    media::WavSampleFormat format;
    uint16_t bits, channels;
    uint32_t rate;
  } cases[] = {
      {"pcm16_mono_16k.wav", media::WavSampleFormat::Int, 16, 1, 16000},
      {"pcm16_stereo_8k.wav", media::WavSampleFormat::Int, 16, 2, 8000},
      {"pcm16_extensible.wav", media::WavSampleFormat::Int, 16, 1, 16000},
      {"pcm16_odd_chunk.wav", media::WavSampleFormat::Int, 16, 1, 16000},
      {"int24.wav", media::WavSampleFormat::Int, 24, 1, 16000},
      {"float32.wav", media::WavSampleFormat::Float, 32, 1, 16000},
      {"float32_extensible.wav", media::WavSampleFormat::Float, 32, 1, 16000},
      {"zero_channels.wav", media::WavSampleFormat::Int, 16, 0, 16000},
      {"rate_zero.wav", media::WavSampleFormat::Int, 16, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto bytes = fixture(c.file);
    auto r = media::WavReader::open(bytes);
    // ASSERT stops the row here because the following lines dereference r; the streamed message
    // shows the reader's own reason.
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->spec().sample_format, c.format);
    EXPECT_EQ(r->spec().bits_per_sample, c.bits);
    EXPECT_EQ(r->spec().channels, c.channels);
    EXPECT_EQ(r->spec().sample_rate, c.rate);
  }
}

// Passing depends on open skipping the pad byte after an odd-length chunk; otherwise the data
// chunk would not be found at the right offset.
TEST(WavReader, ReadsSamplesAfterAnOddSizedChunk) {
  const auto bytes = fixture("pcm16_odd_chunk.wav");
  auto r = media::WavReader::open(bytes);
  ASSERT_TRUE(r.has_value());
  auto s = r->read_i16();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, (std::vector<int16_t>{16384, -16384}));
}

TEST(WavReader, RefusesMalformedContainers) {
  struct Case {
    const char* file;
    const char* message;
  } cases[] = {
      {"not_riff.bin", "no RIFF tag found"},
      {"data_before_fmt.wav", "data chunk comes before the fmt chunk"},
      {"no_data.wav", "no data chunk found"},
      {"mulaw.wav", "unsupported format tag 0x0007"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto bytes = fixture(c.file);
    auto r = media::WavReader::open(bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
  }
  // An empty span fails the 12-byte size check before any tag is compared, so it gets the same
  // message as a non-RIFF file.
  const std::vector<uint8_t> empty;
  EXPECT_EQ(media::WavReader::open(empty).error().message, "no RIFF tag found");
}

TEST(WavReader, SampleReadsFailOnTruncationAndOtherFormats) {
  auto truncated = fixture("truncated_data.wav");
  auto r = media::WavReader::open(truncated);
  ASSERT_TRUE(r.has_value());
  // The file opens because open clamps the data view to the 6 bytes present; only read_i16
  // compares that view with the declared 100.
  EXPECT_EQ(r->read_i16().error().message, "data chunk is truncated: it declares 100 bytes, but only 6 are present");

  auto f32 = fixture("float32.wav");
  auto rf = media::WavReader::open(f32);
  ASSERT_TRUE(rf.has_value());
  // float32.wav opens without error; only read_i16 rejects a format other than 16-bit Int.
  EXPECT_EQ(rf->read_i16().error().message, "cannot read Float samples of 32 bits as 16-bit integers");

  // A chunk other than data that runs past the end of the file.
  std::vector<uint8_t> bytes = fixture("pcm16_mono_16k.wav");
  // Keeping 12 + 8 + 4 = 24 bytes leaves the fmt chunk declaring 16 bytes with 4 remaining, so
  // open fails on the length check before parse_fmt runs.
  bytes.resize(12 + 8 + 4);  // RIFF header, fmt header, 4 of its 16 bytes
  EXPECT_EQ(media::WavReader::open(bytes).error().message, "chunk 'fmt ' declares 16 bytes, but only 4 remain");
}

}  // namespace
