/*
 * Parses a RIFF/WAVE byte span into a WavReader. open walks the chunk list from offset 12, hands
 * the first "fmt " chunk to parse_fmt to fill the WavSpec, and stops at the data chunk. It keeps a
 * view of the data bytes actually present and the chunk's declared length. read_i16 later decodes
 * that view as little-endian 16-bit samples, and declared_samples divides the declared length by
 * the sample size. Every failure is a WavError from wav_fail, with wording the tests compare
 * verbatim.
 */
#include "lib/media/wav.h"

#include <fmt/format.h>

#include <cstring>

namespace media {
namespace {

// Little-endian readers. The caller must guarantee that 2 or 4 bytes are in range at p.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

std::unexpected<WavError> wav_fail(std::string message) { return std::unexpected(WavError{std::move(message)}); }

// Renders a four-byte chunk tag for error messages. Bytes outside 0x20..0x7e print as \xNN, so a
// byte 0x01 becomes the four characters \x01.
std::string printable_tag(const uint8_t* p) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    const uint8_t c = p[i];
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

constexpr uint16_t kFormatPcm = 0x0001;
constexpr uint16_t kFormatFloat = 0x0003;
constexpr uint16_t kFormatExtensible = 0xFFFE;
// The tail shared by the KSDATAFORMAT_SUBTYPE GUIDs of PCM and IEEE float.
constexpr uint8_t kSubformatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Reads the plain fmt layout: tag at 0, channels at 2, rate at 4, bits at 14. Bytes 8..13 are not
// read. In the extensible form, the 16-bit extra-size field at 16 must be at least 22, and the
// sub-format GUID sits at 24. Its first two bytes become the tag, which then passes the same
// PCM/float check.
std::expected<WavSpec, WavError> parse_fmt(const uint8_t* p, uint32_t len) {
  if (len < 16) return wav_fail(fmt::format("fmt chunk is {} bytes, expected at least 16", len));
  WavSpec spec;
  uint16_t tag = le16(p);
  spec.channels = le16(p + 2);
  spec.sample_rate = le32(p + 4);
  spec.bits_per_sample = le16(p + 14);
  if (tag == kFormatExtensible) {
    // 40 bytes is the GUID's offset 24 plus its 16 bytes, so the memcmp and le16 below stay inside
    // the chunk.
    if (len < 40) return wav_fail(fmt::format("extensible fmt chunk is {} bytes, expected at least 40", len));
    const uint16_t extra = le16(p + 16);
    if (extra < 22) return wav_fail(fmt::format("extensible fmt chunk declares {} extra bytes, expected 22", extra));
    const uint8_t* guid = p + 24;
    // Only bytes 2..15 of the GUID are compared, because bytes 0..1 carry the format tag read just
    // below.
    if (std::memcmp(guid + 2, kSubformatTail, sizeof kSubformatTail) != 0) {
      return wav_fail("unsupported extensible sub-format");
    }
    tag = le16(guid);
  }
  if (tag == kFormatPcm) {
    spec.sample_format = WavSampleFormat::Int;
  } else if (tag == kFormatFloat) {
    spec.sample_format = WavSampleFormat::Float;
  } else {
    return wav_fail(fmt::format("unsupported format tag 0x{:04x}", tag));
  }
  if (spec.bits_per_sample == 0) return wav_fail("bits per sample is zero");
  return spec;
}

}  // namespace

const char* wav_sample_format_name(WavSampleFormat f) { return f == WavSampleFormat::Int ? "Int" : "Float"; }

std::expected<WavReader, WavError> WavReader::open(std::span<const uint8_t> bytes) {
  // The size check comes first so that both 4-byte comparisons, at offsets 0 and 8, stay in range.
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return wav_fail("no RIFF tag found");
  if (std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) return wav_fail("no WAVE tag found");
  WavReader r;
  bool have_fmt = false;
  size_t pos = 12;
  while (true) {
    // pos never exceeds bytes.size(): a chunk is skipped only after its length is checked against
    // what remains, and the pad byte is skipped only when present. So this subtraction cannot
    // wrap.
    if (bytes.size() - pos < 8) {
      return wav_fail(have_fmt ? "no data chunk found" : "no fmt chunk found");
    }
    const uint8_t* head = bytes.data() + pos;
    const uint32_t len = le32(head + 4);
    pos += 8;
    const size_t remaining = bytes.size() - pos;
    // The data chunk is handled before the length check so that a truncated data chunk still
    // opens. Its view is clamped to the remaining bytes, and read_i16 reports the shortfall later.
    if (std::memcmp(head, "data", 4) == 0) {
      if (!have_fmt) return wav_fail("data chunk comes before the fmt chunk");
      r.declared_data_len_ = len;
      r.data_ = bytes.subspan(pos, std::min<size_t>(len, remaining));
      return r;
    }
    if (len > remaining) {
      return wav_fail(fmt::format("chunk '{}' declares {} bytes, but only {} remain", printable_tag(head), len,
                                  remaining));
    }
    if (std::memcmp(head, "fmt ", 4) == 0) {
      // Only the first fmt chunk is accepted; a second one fails the open rather than overriding
      // the spec.
      if (have_fmt) return wav_fail("duplicate fmt chunk");
      auto spec = parse_fmt(bytes.data() + pos, len);
      if (!spec) return std::unexpected(std::move(spec.error()));
      r.spec_ = *spec;
      have_fmt = true;
    }
    // Chunks are padded to an even length; a missing pad byte at the very end is tolerated.
    pos += len;
    // Example: a 5-byte chunk whose body starts at 20 moves pos to 25 and then to 26. If 25 is
    // already the end of the file, the loop instead reports the missing chunk.
    if ((len & 1u) != 0 && pos < bytes.size()) ++pos;
  }
}

uint64_t WavReader::declared_samples() const {
  // Rounds bits up to whole bytes: 24 bits gives 3 bytes and 12 bits gives 2. Zero bits gives 0,
  // which the ternary turns into 0 samples instead of a division by zero.
  const uint64_t bytes_per_sample = (spec_.bits_per_sample + 7u) / 8u;
  return bytes_per_sample == 0 ? 0 : declared_data_len_ / bytes_per_sample;
}

std::expected<std::vector<int16_t>, WavError> WavReader::read_i16() const {
  if (spec_.sample_format != WavSampleFormat::Int || spec_.bits_per_sample != 16) {
    return wav_fail(fmt::format("cannot read {} samples of {} bits as 16-bit integers",
                                wav_sample_format_name(spec_.sample_format), spec_.bits_per_sample));
  }
  // data_ can only be shorter than the declared length when open clamped it to the end of the
  // file.
  if (data_.size() < declared_data_len_) {
    return wav_fail(fmt::format("data chunk is truncated: it declares {} bytes, but only {} are present",
                                declared_data_len_, data_.size()));
  }
  if (data_.size() % 2 != 0) {
    return wav_fail(fmt::format("data chunk of {} bytes ends inside a 16-bit sample", data_.size()));
  }
  std::vector<int16_t> out;
  try {
    // A very large data chunk can make resize throw; the exception becomes a WavError instead of
    // escaping.
    out.resize(data_.size() / 2);
  } catch (const std::exception&) {
    return wav_fail(fmt::format("failed to allocate {} samples", data_.size() / 2));
  }
  const uint8_t* p = data_.data();
  // The cast reinterprets the unsigned value as two's complement: bytes 00 C0 give 0xC000, which
  // becomes -16384.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<int16_t>(le16(p + 2 * i));
  return out;
}

}  // namespace media
