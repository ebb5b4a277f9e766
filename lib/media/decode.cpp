/*
 * Decodes PNG or JPEG bytes, chosen by their leading signature, into an Image whose samples are
 * always 8-bit, refusing images whose pixel buffer would exceed a byte limit. Header mode stops
 * after the size and pixel format, and read_image_size uses it. Both decoders handle library
 * errors with setjmp/longjmp: the library's callback copies the message into a fixed buffer and
 * jumps back into the decode function. The *_into functions therefore keep every object with a
 * destructor in the caller's frame, and thin wrappers turn their bool and error string into a
 * base::Result.
 */
#include "lib/media/decode.h"

#include <fmt/format.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <jerror.h>

namespace media {
namespace {

// decode compares the first eight input bytes against this table.
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Read cursor over the caller's bytes; png_read_bytes advances pos.
struct PngSource {
  std::span<const uint8_t> bytes;
  size_t pos = 0;
};

// Passed to libpng as its error pointer. message is a plain array, so nothing needs destruction
// when longjmp leaves the frame.
struct PngFailure {
  std::jmp_buf jump;
  char message[256];
};

// Comparing remaining bytes with n avoids overflow in pos + n. png_error does not return here
// because png_fail jumps, so pos never passes the end.
void png_read_bytes(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (src->bytes.size() - src->pos < n) png_error(png, "unexpected end of data");
  std::memcpy(out, src->bytes.data() + src->pos, n);
  src->pos += n;
}

// Messages longer than 255 characters are truncated.
void png_fail(png_structp png, png_const_charp message) {
  auto* f = static_cast<PngFailure*>(png_get_error_ptr(png));
  std::snprintf(f->message, sizeof f->message, "%s", message);
  std::longjmp(f->jump, 1);
}

// libpng warnings are dropped.
void png_quiet(png_structp, png_const_charp) {}

// Whether a decoder stops after the header (size only) or decodes the pixels.
enum class Read { Header, Pixels };

// Runs with no C++ objects that need destruction between setjmp and a
// possible longjmp: the image is owned by the caller.
bool decode_png_into(std::span<const uint8_t> bytes, uint64_t limit, Read read, Image& img, std::string& error) {
  PngFailure failure;
  failure.message[0] = '\0';
  PngSource src{bytes, 0};
  // failure and png_fail receive every libpng error; png_quiet receives the warnings.
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure, png_fail, png_quiet);
  // png_destroy_read_struct is called with whichever pointers were created, including null ones.
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (png == nullptr || info == nullptr) {
    png_destroy_read_struct(&png, &info, nullptr);
    error = "failed to allocate PNG decoder";
    return false;
  }
  // setjmp returns nonzero when png_fail jumps back; any error from the calls below lands here.
  if (setjmp(failure.jump) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    error = fmt::format("invalid PNG image: {}", failure.message);
    return false;
  }
  png_set_read_fn(png, &src, png_read_bytes);
  // Raises libpng's own per-dimension limit, so the byte-limit check below decides which images
  // are too large.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const int color = png_get_color_type(png, info);
  const bool has_trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  // The channels after the expansions below: palettes become RGB, tRNS adds alpha.
  const unsigned channels = (color == PNG_COLOR_TYPE_PALETTE ? 3u : png_get_channels(png, info)) + (has_trns ? 1u : 0u);
  img.width = width;
  img.height = height;
  img.format = channels == 1 ? PixelFormat::Gray : channels == 2 ? PixelFormat::GrayAlpha
               : channels == 3 ? PixelFormat::Rgb : PixelFormat::Rgba;
  // Header mode leaves img.bytes empty.
  if (read == Read::Header) {
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
  }
  // libpng reserves two rows at the file's sample size when the transforms are
  // set up, so the size is checked first: a header alone can claim rows of gigabytes.
  const unsigned row_sample_bytes = png_get_bit_depth(png, info) == 16 ? 2u : 1u;
  // 128-bit arithmetic: two dimensions up to 0x7fffffff times four channels can exceed 64 bits.
  const unsigned __int128 need = static_cast<unsigned __int128>(width) * height * channels;
  // Two rows at the source sample size: 16-bit RGBA 1000 pixels wide needs 1000 * 4 * 2 * 2 =
  // 16000 bytes.
  const unsigned __int128 rows = static_cast<unsigned __int128>(width) * channels * row_sample_bytes * 2;
  if (need + rows > limit) {
    png_destroy_read_struct(&png, &info, nullptr);
    error = fmt::format("PNG image {}x{} needs more than the decoding memory limit of {} bytes", width, height, limit);
    return false;
  }
  // Everything becomes 8-bit grey, grey-alpha, RGB or RGBA.
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  // Grey images of 1, 2 or 4 bits expand to 8 bits per sample.
  if (color == PNG_COLOR_TYPE_GRAY) png_set_expand_gray_1_2_4_to_8(png);
  if (has_trns) png_set_tRNS_to_alpha(png);
  // 16-bit samples are scaled down to 8, so need counts one byte per channel.
  png_set_scale_16(png);
  // Returns 7 for Adam7-interlaced images and 1 otherwise. Each pass reads into the same full-size
  // buffer, so later passes build on the rows already there.
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // The buffer size was computed from the predicted channel count, so any mismatch stops the
  // decode before rows are read.
  if (const unsigned got = png_get_channels(png, info); got != channels) {
    png_destroy_read_struct(&png, &info, nullptr);
    error = fmt::format("invalid PNG image: {} channels after expansion, expected {}", got, channels);
    return false;
  }
  try {
    // img belongs to the caller, so a later longjmp does not skip its destructor. A throw from
    // resize is caught before it can cross libpng frames.
    img.bytes.resize(static_cast<size_t>(need));
  } catch (const std::exception&) {
    png_destroy_read_struct(&png, &info, nullptr);
    error = fmt::format("failed to allocate decoded PNG image with {} bytes", static_cast<uint64_t>(need));
    return false;
  }
  // y is 32-bit but stride is size_t, so y * stride is computed in size_t.
  const size_t stride = static_cast<size_t>(width) * static_cast<size_t>(channels);
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, img.bytes.data() + y * stride, nullptr);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// Any failure returns base::fail carrying the message; img is discarded.
base::Result<Image> decode_png(std::span<const uint8_t> bytes, uint64_t limit, Read read) {
  Image img;
  std::string error;
  if (!decode_png_into(bytes, limit, read, img, error)) return base::fail(error);
  return img;
}

// mgr must stay the first member: jpeg_fail casts cinfo->err, which points at mgr, back to
// JpegError.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Formats the library's current message into err->message (JMSG_LENGTH_MAX bytes), then jumps to
// the setjmp in decode_jpeg_into.
void jpeg_fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Warnings are quiet, except those that say the data ran out: the decoder
// would fill the missing rows in and answer with pixels nobody sent.
void jpeg_warn(j_common_ptr cinfo, int level) {
  // A negative level marks a warning. Only these two codes are promoted to errors; trace messages
  // and other warnings are ignored.
  if (level < 0 && (cinfo->err->msg_code == JWRN_JPEG_EOF || cinfo->err->msg_code == JWRN_HIT_MARKER)) {
    jpeg_fail(cinfo);
  }
}

// Runs with no C++ objects that need destruction between setjmp and a
// possible longjmp: the output buffer is owned by the caller.
bool decode_jpeg_into(std::span<const uint8_t> bytes, uint64_t limit, Read read, Image& img,
                      std::vector<uint8_t>& pixels, std::string& error) {
  // cinfo and err live in this frame, and jpeg_fail jumps back into it.
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_warn;
  err.message[0] = '\0';
  // Reached after any libjpeg error. The message is formatted before cinfo is destroyed.
  if (setjmp(err.jump) != 0) {
    error = fmt::format("invalid JPEG image: {}", err.message);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  // Passes the same byte limit to libjpeg's memory manager for its working memory.
  cinfo.mem->max_memory_to_use = static_cast<long>(limit);
  // libjpeg reads straight from the caller's span, which must outlive cinfo.
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  // TRUE makes a stream without an image an error, not a header-only success.
  jpeg_read_header(&cinfo, TRUE);
  // Every component count other than 1 is reported as Rgb. In header mode the CMYK check below is
  // never reached, so four-component files also report Rgb.
  const bool gray = cinfo.num_components == 1;
  img.width = cinfo.image_width;
  img.height = cinfo.image_height;
  img.format = gray ? PixelFormat::Gray : PixelFormat::Rgb;
  if (read == Read::Header) {
    jpeg_destroy_decompress(&cinfo);
    return true;
  }
  if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) {
    error = "unsupported JPEG color space: CMYK";
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // Requests conversion to grey or RGB, so the output has 1 or 3 components, matching channels.
  cinfo.out_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
  const uint64_t channels = gray ? 1 : 3;
  // Width * height * channels in 128 bits, so the product cannot wrap before the comparison.
  const unsigned __int128 need = static_cast<unsigned __int128>(cinfo.image_width) * cinfo.image_height * channels;
  if (need > limit) {
    error = fmt::format("JPEG image {}x{} needs more than the decoding memory limit of {} bytes", cinfo.image_width,
                        cinfo.image_height, limit);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  try {
    // pixels is owned by decode_jpeg, so a longjmp from the library calls below does not skip its
    // destructor.
    pixels.resize(static_cast<size_t>(need));
  } catch (const std::exception&) {
    error = fmt::format("failed to allocate decoded JPEG image with {} bytes", static_cast<uint64_t>(need));
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // Sets output_width and output_components, which the stride uses.
  jpeg_start_decompress(&cinfo);
  const size_t stride = static_cast<size_t>(cinfo.output_width) * cinfo.output_components;
  // Reads one scanline per call; libjpeg advances output_scanline, which picks each row's offset.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = pixels.data() + static_cast<size_t>(cinfo.output_scanline) * stride;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  // May still raise a libjpeg error, which jumps to the setjmp handler.
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// The pixel buffer moves into the image only after a successful decode.
base::Result<Image> decode_jpeg(std::span<const uint8_t> bytes, uint64_t limit, Read read) {
  Image img;
  std::vector<uint8_t> pixels;
  std::string error;
  if (!decode_jpeg_into(bytes, limit, read, img, pixels, error)) return base::fail(error);
  img.bytes = std::move(pixels);
  return img;
}

base::Result<Image> decode(std::span<const uint8_t> bytes, uint64_t limit, Read read) {
  // PNG needs its full 8-byte signature. JPEG needs the start-of-image bytes FF D8 followed by
  // another FF. Shorter input fails with the unsupported-format error.
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), kPngSignature, 8) == 0) return decode_png(bytes, limit, read);
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return decode_jpeg(bytes, limit, read);
  return base::fail("unsupported image format: expected PNG or JPEG data");
}

}  // namespace

// Decodes pixels under the caller's memory limit.
base::Result<Image> decode_image(std::span<const uint8_t> bytes, uint64_t memory_limit) {
  return decode(bytes, memory_limit, Read::Pixels);
}

// Reads only the header under the default limit. The channel count comes from the pixel format a
// full decode would produce.
base::Result<ImageSize> read_image_size(std::span<const uint8_t> bytes) {
  auto header = decode(bytes, kDefaultDecodeMemoryLimit, Read::Header);
  if (!header) return std::unexpected(header.error());
  return ImageSize{header->width, header->height, channel_count(header->format)};
}

}  // namespace media
