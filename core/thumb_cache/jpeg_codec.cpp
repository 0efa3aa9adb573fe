#include "core/thumb_cache/jpeg_codec.h"

#include <turbojpeg.h>

#include <cstring>
#include <string>

#include "core/util/byte_reader.h"

namespace vornelic::thumb_cache {
namespace {

// Owns one TurboJPEG decompressor.
class Decompressor {
 public:
  Decompressor() : handle_(tjInitDecompress()) {}
  ~Decompressor() {
    if (handle_) tjDestroy(handle_);
  }
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  tjhandle get() const { return handle_; }
  std::string error() const { return tjGetErrorStr2(handle_); }

 private:
  tjhandle handle_;
};

struct Header {
  int width = 0;
  int height = 0;
  int colorspace = 0;
};

Result<Header, ImageError> read_header(const Decompressor& d, Bytes bytes) {
  Header h;
  int subsamp = 0;
  if (tjDecompressHeader3(d.get(), byte_data(bytes), static_cast<unsigned long>(bytes.size()), &h.width, &h.height,
                          &subsamp, &h.colorspace) != 0)
    return fail(ImageError{"JPEG header: " + d.error()});
  if (h.width <= 0 || h.height <= 0) return fail(ImageError{"JPEG header: image has no pixels"});
  return h;
}

// libjpeg reports much damage only as a warning (an early end of file, broken
// progressive scans) and fills in grey; we take nothing but stray bytes between
// markers, which many cameras write and which lose no pixel.
bool decode_succeeded(const Decompressor& d, int rc) {
  if (rc == 0) return true;
  if (tjGetErrorCode(d.get()) != TJERR_WARNING) return false;
  return d.error().find("extraneous bytes before marker") != std::string::npos;
}

// Adobe's APP14 marker means the CMYK samples are stored inverted (Photoshop's
// convention, which nearly every CMYK JPEG follows).
bool has_adobe_marker(Bytes b) {
  const util::ByteReader r(b);
  std::uint64_t i = 2;
  for (;;) {
    const auto prefix = r.u8(i), marker = r.u8(i + 1);
    const auto len = r.be16(i + 2);
    if (!len || prefix != 0xFF) return false;
    if (marker == 0xFF) {
      ++i;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return false;  // start of scan: headers are over
    if (*len < 2) return false;
    if (marker == 0xEE && *len >= 7 && r.matches(i + 4, "Adobe")) return true;
    i += 2 + *len;
  }
}

Result<RgbaImage, ImageError> decode_cmyk(const Decompressor& d, Bytes bytes, const Header& h, std::size_t size) {
  RgbaImage image{static_cast<std::uint32_t>(h.width), static_cast<std::uint32_t>(h.height), {}};
  image.pixels.resize(size);
  // Decode the four channels in place, then turn each CMYK quadruple into RGBA.
  const int rc = tjDecompress2(d.get(), byte_data(bytes), static_cast<unsigned long>(bytes.size()),
                               image.pixels.data(), h.width, 0, h.height, TJPF_CMYK, 0);
  if (!decode_succeeded(d, rc)) return fail(ImageError{"JPEG: " + d.error()});
  const bool inverted = has_adobe_marker(bytes);
  std::uint8_t* p = image.pixels.data();
  for (std::size_t i = 0; i < size; i += 4) {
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
  return image;
}

}  // namespace

Result<RgbaImage, ImageError> decode_jpeg(Bytes bytes) {
  Decompressor d;
  if (!d.get()) return fail(ImageError{"JPEG: could not create a decompressor"});
  const Header h = VORNELIC_TRY(read_header(d, bytes));
  const auto size = rgba_buffer_size(static_cast<std::uint32_t>(h.width), static_cast<std::uint32_t>(h.height));
  if (!size)
    return fail(ImageError{"JPEG of " + std::to_string(h.width) + "x" + std::to_string(h.height) +
                           " exceeds the 512 MiB decode limit"});
  if (h.colorspace == TJCS_CMYK || h.colorspace == TJCS_YCCK) return decode_cmyk(d, bytes, h, *size);

  RgbaImage image{static_cast<std::uint32_t>(h.width), static_cast<std::uint32_t>(h.height), {}};
  image.pixels.resize(*size);
  const int rc = tjDecompress2(d.get(), byte_data(bytes), static_cast<unsigned long>(bytes.size()),
                               image.pixels.data(), h.width, 0, h.height, TJPF_RGBA, 0);
  if (!decode_succeeded(d, rc)) return fail(ImageError{"JPEG: " + d.error()});
  return image;
}

std::optional<RgbaImage> decode_jpeg_scaled(Bytes bytes, std::uint32_t target) {
  Decompressor d;
  if (!d.get()) return std::nullopt;
  auto header = read_header(d, bytes);
  if (!header) return std::nullopt;
  const Header h = *header;
  if (h.colorspace != TJCS_RGB && h.colorspace != TJCS_YCbCr && h.colorspace != TJCS_GRAY) return std::nullopt;

  // The request leaves the longer side free (65535), so the shorter side decides.
  const std::uint64_t t = std::min<std::uint32_t>(target, 65535);
  const std::uint64_t w = static_cast<std::uint64_t>(h.width), hh = static_cast<std::uint64_t>(h.height);
  std::uint64_t req_w = 65535, req_h = 65535;
  if (w >= hh)
    req_h = std::min(t, hh);
  else
    req_w = std::min(t, w);

  std::uint64_t num = 1, den = 1;
  for (std::uint64_t candidate : {8u, 4u, 2u}) {
    const std::uint64_t sw = (w + candidate - 1) / candidate, sh = (hh + candidate - 1) / candidate;
    if (sw >= req_w || sh >= req_h) {
      den = candidate;
      break;
    }
  }
  const std::uint64_t out_w = (w * num + den - 1) / den, out_h = (hh * num + den - 1) / den;
  const auto size = rgba_buffer_size(out_w, out_h);
  if (!size) return std::nullopt;

  RgbaImage image{static_cast<std::uint32_t>(out_w), static_cast<std::uint32_t>(out_h), {}};
  image.pixels.resize(*size);
  // TurboJPEG picks the scaling factor from the output size we ask for.
  const int rc = tjDecompress2(d.get(), byte_data(bytes), static_cast<unsigned long>(bytes.size()),
                               image.pixels.data(), static_cast<int>(out_w), 0, static_cast<int>(out_h), TJPF_RGBA, 0);
  if (!decode_succeeded(d, rc)) return std::nullopt;
  return image;
}

}  // namespace vornelic::thumb_cache
