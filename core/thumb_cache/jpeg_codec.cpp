#include "core/thumb_cache/jpeg_codec.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <string>
#include <vector>

#include "core/compute/parallel_for.h"
#include "core/thumb_cache/resample.h"
#include "core/util/pixel_buffers.h"

namespace vornelic::thumb_cache {
namespace {

// libjpeg's fatal errors arrive through a callback that must not return: it jumps
// back into the step that called libjpeg. Each step of Decompressor arms the jump
// itself and keeps only trivially destructible locals, so the jump skips no
// destructor; the output buffer is allocated between steps.
struct ErrorJump {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  bool damaged;  // a warning was seen that costs pixels
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorJump*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// libjpeg reports much damage only as a warning (an early end of file, broken
// progressive scans) and fills in grey; we take nothing but stray bytes between
// markers, which many cameras write and which lose no pixel. The first other
// warning is kept as the failure's text.
void on_message(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace output
  auto* err = reinterpret_cast<ErrorJump*>(cinfo->err);
  if (cinfo->err->msg_code == JWRN_EXTRANEOUS_DATA || err->damaged) return;
  err->damaged = true;
  (*cinfo->err->format_message)(cinfo, err->message);
}

// Owns one libjpeg decompressor over bytes held in memory. libjpeg's working
// memory is capped as our output is: a progressive or multi-scan file keeps every
// DCT coefficient of the image (2 bytes per sample and more), so a small file
// declaring a huge frame would otherwise allocate gigabytes even when a tiny
// scaled rendition is asked for. Past the cap libjpeg fails (it has no backing
// store) before touching the memory.
class Decompressor {
 public:
  Decompressor() {
    jpeg_std_error(&err_.mgr);
    err_.mgr.error_exit = on_error;
    err_.mgr.emit_message = on_message;
    err_.damaged = false;
    err_.message[0] = '\0';
    cinfo_.err = &err_.mgr;
  }
  ~Decompressor() {
    if (created_) jpeg_destroy_decompress(&cinfo_);
  }
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  bool read_header(Bytes bytes) {
    if (setjmp(err_.jump)) return false;
    jpeg_create_decompress(&cinfo_);
    created_ = true;
    cinfo_.mem->max_memory_to_use = static_cast<long>(kMaxDecodedBytes);
    jpeg_mem_src(&cinfo_, byte_data(bytes), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo_, TRUE);
    return true;
  }

  // Chooses the output colour space and the 1/denom scale; output_width and
  // output_height then hold the size of what start() will produce.
  bool set_output(J_COLOR_SPACE space, unsigned denom) {
    if (setjmp(err_.jump)) return false;
    cinfo_.out_color_space = space;
    cinfo_.scale_num = 1;
    cinfo_.scale_denom = denom;
    jpeg_calc_output_dimensions(&cinfo_);
    return true;
  }

  // Sets up decoding; a progressive or multi-scan file is read whole here, into
  // the coefficient buffers the memory cap applies to.
  bool start() {
    if (setjmp(err_.jump)) return false;
    jpeg_start_decompress(&cinfo_);
    return true;
  }

  // Decodes every row into `pixels` (output_width * output_components bytes per row).
  bool read_rows(std::uint8_t* pixels) {
    if (setjmp(err_.jump)) return false;
    const std::size_t stride = std::size_t{cinfo_.output_width} * static_cast<std::size_t>(cinfo_.output_components);
    while (cinfo_.output_scanline < cinfo_.output_height) {
      JSAMPROW rows[16];
      const JDIMENSION left = std::min<JDIMENSION>(cinfo_.output_height - cinfo_.output_scanline, 16);
      for (JDIMENSION i = 0; i < left; ++i) rows[i] = pixels + (cinfo_.output_scanline + std::size_t{i}) * stride;
      // Only a suspending source returns no row, and the memory source never suspends.
      if (jpeg_read_scanlines(&cinfo_, rows, left) == 0) return false;
    }
    jpeg_finish_decompress(&cinfo_);
    return !err_.damaged;
  }

  // Rows [first, end) of the output into `pixels` (which holds the whole
  // output): the rows before are entropy-decoded only, as libjpeg skips them.
  // A range that reaches the last row finishes the file as read_rows does.
  bool read_row_range(std::uint8_t* pixels, JDIMENSION first, JDIMENSION end) {
    if (setjmp(err_.jump)) return false;
    if (first > 0 && jpeg_skip_scanlines(&cinfo_, first) != first) return false;
    const std::size_t stride = std::size_t{cinfo_.output_width} * static_cast<std::size_t>(cinfo_.output_components);
    while (cinfo_.output_scanline < end) {
      JSAMPROW row = pixels + std::size_t{cinfo_.output_scanline} * stride;
      if (jpeg_read_scanlines(&cinfo_, &row, 1) == 0) return false;
    }
    if (end == cinfo_.output_height) jpeg_finish_decompress(&cinfo_);
    return !err_.damaged;
  }

  // A baseline file: every component in one scan, read as the rows go.
  bool single_scan() {
    if (setjmp(err_.jump)) return false;
    return !jpeg_has_multiple_scans(&cinfo_);
  }

  const jpeg_decompress_struct& info() const { return cinfo_; }
  std::string error() const { return err_.message; }
  // The failure was the memory cap (libjpeg wanted more than it may use).
  bool over_memory_cap() const { return err_.mgr.msg_code == JERR_NO_BACKING_STORE; }

 private:
  ErrorJump err_;
  jpeg_decompress_struct cinfo_{};
  bool created_ = false;
};

Result<void, ImageError> read_header(Decompressor& d, Bytes bytes) {
  if (!d.read_header(bytes)) return fail(ImageError{"JPEG header: " + d.error()});
  if (d.info().image_width == 0 || d.info().image_height == 0)
    return fail(ImageError{"JPEG header: image has no pixels"});
  return {};
}

bool is_cmyk(const Decompressor& d) {
  return d.info().jpeg_color_space == JCS_CMYK || d.info().jpeg_color_space == JCS_YCCK;
}

std::string too_large(std::uint64_t w, std::uint64_t h) {
  return "JPEG of " + std::to_string(w) + "x" + std::to_string(h) + " exceeds the 512 MiB decode limit";
}

// Decodes at 1/denom into RGBA held in `pixels`, or into CMYK first and then
// RGBA. The output size is checked against the limit, and libjpeg has taken its
// own memory, before the pixel buffer is sized.
Result<void, ImageError> decode_rgba_into(Decompressor& d, unsigned denom, std::vector<std::uint8_t>& pixels) {
  const bool cmyk = is_cmyk(d);
  if (!d.set_output(cmyk ? JCS_CMYK : JCS_EXT_RGBA, denom)) return fail(ImageError{"JPEG: " + d.error()});
  const std::uint64_t w = d.info().output_width, h = d.info().output_height;
  const auto size = rgba_buffer_size(w, h);
  if (!size) return fail(ImageError{too_large(d.info().image_width, d.info().image_height)});
  if (!d.start()) {
    if (d.over_memory_cap()) return fail(ImageError{too_large(d.info().image_width, d.info().image_height)});
    return fail(ImageError{"JPEG: " + d.error()});
  }
  pixels.resize(*size);
  if (!d.read_rows(pixels.data())) return fail(ImageError{"JPEG: " + d.error()});
  if (!cmyk) return {};

  // Adobe's APP14 marker means the CMYK samples are stored inverted (Photoshop's
  // convention, which nearly every CMYK JPEG follows).
  const bool inverted = d.info().saw_Adobe_marker;
  std::uint8_t* p = pixels.data();
  for (std::size_t i = 0; i < *size; i += 4) {
    unsigned c = p[i], m = p[i + 1], y = p[i + 2], k = p[i + 3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    p[i] = static_cast<std::uint8_t>((c * k + 127) / 255);
    p[i + 1] = static_cast<std::uint8_t>((m * k + 127) / 255);
    p[i + 2] = static_cast<std::uint8_t>((y * k + 127) / 255);
    p[i + 3] = 255;
  }
  return {};
}

Result<RgbaImage, ImageError> decode_rgba(Decompressor& d, unsigned denom) {
  RgbaImage image;
  VORNELIC_TRY_VOID(decode_rgba_into(d, denom, image.pixels));
  image.width = d.info().output_width;
  image.height = d.info().output_height;
  return image;
}

// A large single-scan file decoded in horizontal strips, each by a decompressor
// of its own on the background pool. libjpeg skips the rows above a strip
// without the inverse DCT, upsampling or colour conversion and gives the
// strip's rows exactly as a decode from the top does; only the entropy decoding
// above a strip is done again. False: not worth it, or a strip failed (the
// caller then decodes the whole file in one go, which also words any error).
constexpr std::uint64_t kStripMinPixels = 4'000'000;
constexpr std::size_t kStrips = 4;

bool decode_rgba_in_strips(Bytes bytes, Decompressor& d, unsigned denom, std::vector<std::uint8_t>& pixels) {
  if (is_cmyk(d) || !d.single_scan()) return false;
  if (!d.set_output(JCS_EXT_RGBA, denom)) return false;
  const std::uint64_t w = d.info().output_width, h = d.info().output_height;
  if (w * h < kStripMinPixels || h < 16 * kStrips) return false;
  const auto size = rgba_buffer_size(w, h);
  if (!size) return false;
  pixels.resize(*size);
  std::atomic<bool> ok{true};
  compute::background_parallel_for(kStrips, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end && ok.load(std::memory_order_relaxed); ++k) {
      Decompressor strip;
      const auto first = static_cast<JDIMENSION>(h * k / kStrips), last = static_cast<JDIMENSION>(h * (k + 1) / kStrips);
      const bool done = strip.read_header(bytes) && strip.set_output(JCS_EXT_RGBA, denom) && strip.start() &&
                        strip.info().output_width == w && strip.info().output_height == h &&
                        strip.read_row_range(pixels.data(), first, last);
      if (!done) ok.store(false, std::memory_order_relaxed);
    }
  });
  return ok.load();
}

// Only these decode scaled; the rest (CMYK above all) take the caller's full decode.
Result<void, ImageError> scalable(const Decompressor& d) {
  const auto space = d.info().jpeg_color_space;
  if (space != JCS_RGB && space != JCS_YCbCr && space != JCS_GRAYSCALE)
    return fail(ImageError{"JPEG: only RGB, YCbCr and greyscale files decode scaled"});
  return {};
}

// The first of 1/8, 1/4 and 1/2 at which either side reaches its request; else 1.
unsigned first_denom(std::uint64_t w, std::uint64_t h, std::uint64_t req_w, std::uint64_t req_h) {
  for (unsigned candidate : {8u, 4u, 2u}) {
    const std::uint64_t sw = (w + candidate - 1) / candidate, sh = (h + candidate - 1) / candidate;
    if (sw >= req_w || sh >= req_h) return candidate;
  }
  return 1;
}

}  // namespace

Result<RgbaImage, ImageError> decode_jpeg(Bytes bytes) {
  Decompressor d;
  VORNELIC_TRY_VOID(read_header(d, bytes));
  return decode_rgba(d, 1);
}

Result<ThumbnailSource, ImageError> decode_jpeg_for_thumbnail(Bytes bytes, std::uint32_t max_edge) {
  Decompressor d;
  VORNELIC_TRY_VOID(read_header(d, bytes));
  VORNELIC_TRY_VOID(scalable(d));
  const std::uint32_t w = d.info().image_width, h = d.info().image_height;
  const PixelSize fitted = fit_size(w, h, max_edge);
  if (max_edge == 0 || (fitted.width == w && fitted.height == h)) {
    auto image = VORNELIC_TRY(decode_rgba(d, 1));
    return ThumbnailSource{std::move(image), w, h};
  }
  // Only the longer side must reach the edge; the DCT rendition is then resized
  // to the size that fitting the full image gives, which the rendition's rounded
  // up sides would not always give.
  const unsigned den = w >= h ? first_denom(w, h, max_edge, 65536) : first_denom(w, h, 65536, max_edge);
  // The rendition is resized at once: its buffer is kept for the next decode.
  RgbaImage rendition;
  const std::uint64_t scaled_w = (std::uint64_t{w} + den - 1) / den, scaled_h = (std::uint64_t{h} + den - 1) / den;
  if (const auto size = rgba_buffer_size(scaled_w, scaled_h)) rendition.pixels = util::pixel_buffers::take(*size);
  VORNELIC_TRY_VOID(decode_rgba_into(d, den, rendition.pixels));
  rendition.width = d.info().output_width;
  rendition.height = d.info().output_height;
  RgbaImage image = resize(rendition, fitted.width, fitted.height, Filter::Lanczos3);
  util::pixel_buffers::give(std::move(rendition.pixels));
  return ThumbnailSource{std::move(image), w, h};
}

Result<RgbaImage, ImageError> decode_jpeg_scaled(Bytes bytes, std::uint32_t target) {
  return decode_jpeg_scaled(bytes, target, ScaledDecode{});
}

Result<RgbaImage, ImageError> decode_jpeg_scaled(Bytes bytes, std::uint32_t target, const ScaledDecode& how) {
  Decompressor d;
  VORNELIC_TRY_VOID(read_header(d, bytes));
  VORNELIC_TRY_VOID(scalable(d));
  // The request leaves the longer side free (65535), so the shorter side decides.
  const std::uint64_t t = std::min<std::uint32_t>(target, 65535);
  const std::uint64_t w = d.info().image_width, h = d.info().image_height;
  const unsigned den = w >= h ? first_denom(w, h, 65535, std::min(t, h)) : first_denom(w, h, std::min(t, w), 65535);
  RgbaImage image;
  if (how.reuse) image.pixels = std::move(*how.reuse);
  if (how.strips && decode_rgba_in_strips(bytes, d, den, image.pixels)) {
    image.width = d.info().output_width;
    image.height = d.info().output_height;
    return image;
  }
  if (how.strips) {
    Decompressor again;  // the first one may have been set up for the strips
    VORNELIC_TRY_VOID(read_header(again, bytes));
    VORNELIC_TRY_VOID(decode_rgba_into(again, den, image.pixels));
    image.width = again.info().output_width;
    image.height = again.info().output_height;
    return image;
  }
  VORNELIC_TRY_VOID(decode_rgba_into(d, den, image.pixels));
  image.width = d.info().output_width;
  image.height = d.info().output_height;
  return image;
}

}  // namespace vornelic::thumb_cache
