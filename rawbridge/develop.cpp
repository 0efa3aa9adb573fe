#include "rawbridge/develop.h"

#include <libraw/libraw.h>

#include <limits>
#include <memory>
#include <vector>

#include "rawbridge/jpeg.h"

namespace vornelic::rawbridge {
namespace {

// No camera sensor comes near 2^28 pixels (the largest are about 150 MP);
// a file that declares more is hostile or broken, and developing it would
// need gigabytes before LibRaw's own limits look at it.
constexpr uint64_t kMaxPixels = uint64_t{1} << 28;
// Even lossy-compressed camera files spend well over one byte per 64 sensor
// pixels. A smaller file declares a sensor it cannot hold; refusing it keeps
// the memory a call can take proportional to its input.
constexpr uint64_t kMaxPixelsPerByte = 64;
constexpr int kPreviewQuality = 90;

// LibRaw with the one internal fact the bridge needs before unpacking a
// preview: whether the file points at one at all.
class BridgeLibRaw : public LibRaw {
 public:
  using LibRaw::LibRaw;
  bool has_preview() const { return libraw_internal_data.internal_data.toffset != 0; }
};

// One LibRaw instance per call, with its input copied: the caller's buffer may
// go away as soon as the call returns, and LibRaw keeps pointers into it.
class RawFile {
 public:
  // LibRaw's default callbacks print to stderr; a library stays quiet.
  RawFile()
      : raw_(std::make_unique<BridgeLibRaw>(LIBRAW_OPIONS_NO_MEMERR_CALLBACK |
                                      LIBRAW_OPIONS_NO_DATAERR_CALLBACK)) {
    libraw_output_params_t& params = raw_->imgdata.params;
    params.user_flip = 0;      // pixels stay in sensor order; callers orient from EXIF
    params.use_camera_wb = 1;  // the white balance the camera recorded, as it renders
    params.output_color = 1;   // sRGB primaries
    params.output_bps = 8;
    params.gamm[0] = 1.0 / 2.4;  // the sRGB transfer curve
    params.gamm[1] = 12.92;
  }
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;
  ~RawFile() { raw_->recycle(); }

  // Copies the bytes and lets LibRaw identify the format.
  [[nodiscard]] std::expected<void, std::string> open(const uint8_t* data, size_t len) {
    source_.assign(data, data + len);
    // LibRaw reads through a pointer it never writes to; its API is not const.
    const int rc = raw_->open_buffer(source_.empty() ? nullptr : source_.data(), source_.size());
    if (rc != LIBRAW_SUCCESS) return std::unexpected("unrecognized RAW: " + error_text(rc));
    const libraw_image_sizes_t& s = raw_->imgdata.sizes;
    if (uint64_t{s.raw_width} * s.raw_height > kMaxPixels ||
        uint64_t{s.width} * s.height > kMaxPixels) {
      return std::unexpected("unrecognized RAW: declared sensor of " + std::to_string(s.raw_width) +
                             "x" + std::to_string(s.raw_height) + " is too large");
    }
    if (uint64_t{s.raw_width} * s.raw_height > uint64_t{len} * kMaxPixelsPerByte) {
      return std::unexpected("unrecognized RAW: declared sensor of " + std::to_string(s.raw_width) +
                             "x" + std::to_string(s.raw_height) + " does not fit a file of " +
                             std::to_string(len) + " bytes");
    }
    return {};
  }

  BridgeLibRaw& raw() { return *raw_; }

  static std::string error_text(int rc) { return libraw_strerror(rc); }

 private:
  std::vector<uint8_t> source_;
  std::unique_ptr<BridgeLibRaw> raw_;
};

struct ProcessedImage {
  explicit ProcessedImage(libraw_processed_image_t* image) : image_(image) {}
  ~ProcessedImage() { LibRaw::dcraw_clear_mem(image_); }
  ProcessedImage(const ProcessedImage&) = delete;
  ProcessedImage& operator=(const ProcessedImage&) = delete;
  libraw_processed_image_t* operator->() const { return image_; }
  explicit operator bool() const { return image_ != nullptr; }

 private:
  libraw_processed_image_t* image_;
};

// 8-bit grey or RGB rows, tightly packed, as LibRaw's developed images are.
bool is_plain_8bit(const libraw_processed_image_t& image) {
  return image.type == LIBRAW_IMAGE_BITMAP && image.bits == 8 &&
         (image.colors == 1 || image.colors == 3) && image.width > 0 && image.height > 0 &&
         uint64_t{image.data_size} ==
             uint64_t{image.width} * image.height * static_cast<uint64_t>(image.colors);
}

}  // namespace

std::expected<Developed, std::string> develop(const uint8_t* data, size_t len) {
  RawFile file;
  if (auto opened = file.open(data, len); !opened) return std::unexpected(opened.error());
  LibRaw& raw = file.raw();
  if (const int rc = raw.unpack(); rc != LIBRAW_SUCCESS) {
    return std::unexpected("RAW decode failed: " + RawFile::error_text(rc));
  }
  if (const int rc = raw.dcraw_process(); rc != LIBRAW_SUCCESS) {
    return std::unexpected("RAW develop failed: " + RawFile::error_text(rc));
  }
  int rc = LIBRAW_SUCCESS;
  ProcessedImage image(raw.dcraw_make_mem_image(&rc));
  if (!image || rc != LIBRAW_SUCCESS || !is_plain_8bit(*image.operator->())) {
    return std::unexpected(std::string("developed image has an unsupported pixel layout"));
  }
  const uint32_t width = image->width;
  const uint32_t height = image->height;
  const size_t pixels = size_t{width} * height;
  Developed out{ExactBuffer::allocate(pixels * 4), width, height};
  const uint8_t* src = image->data;
  uint8_t* dst = out.rgba.data.get();
  if (image->colors == 3) {
    for (size_t i = 0; i < pixels; ++i, src += 3, dst += 4) {
      dst[0] = src[0];
      dst[1] = src[1];
      dst[2] = src[2];
      dst[3] = 255;
    }
  } else {
    for (size_t i = 0; i < pixels; ++i, ++src, dst += 4) {
      dst[0] = dst[1] = dst[2] = *src;
      dst[3] = 255;
    }
  }
  return out;
}

std::expected<Size, std::string> developed_size(const uint8_t* data, size_t len) {
  RawFile file;
  if (auto opened = file.open(data, len); !opened) return std::unexpected(opened.error());
  // Applies the same size rules as development (pixel aspect, rotated
  // sensors, flip as configured) without touching the sensor data.
  if (const int rc = file.raw().adjust_sizes_info_only(); rc != LIBRAW_SUCCESS) {
    return std::unexpected("RAW metadata read failed: " + RawFile::error_text(rc));
  }
  const libraw_image_sizes_t& s = file.raw().imgdata.sizes;
  const uint64_t width = s.iwidth;
  const uint64_t height = s.iheight;
  if (width > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected("RAW width " + std::to_string(width) + " is too large");
  }
  if (height > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected("RAW height " + std::to_string(height) + " is too large");
  }
  return Size{static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
}

std::expected<ExactBuffer, std::string> extract_preview(const uint8_t* data, size_t len) {
  RawFile file;
  if (auto opened = file.open(data, len); !opened) return std::unexpected(opened.error());
  BridgeLibRaw& raw = file.raw();
  // LibRaw 0.20 reads uncompressed and layered previews of broken files past
  // the end of its own buffer (heap corruption found by mutating DNG files);
  // its JPEG path checks its bounds. Only JPEG previews are taken out, then,
  // and a file with another kind is developed instead.
  if (!raw.is_jpeg_thumb() && (raw.has_preview() || raw.imgdata.thumbnail.tlength > 0)) {
    return std::unexpected(std::string("preview extraction failed: only JPEG previews are read"));
  }
  const int unpacked = raw.unpack_thumb();
  if (unpacked == LIBRAW_NO_THUMBNAIL) {
    return std::unexpected(std::string("no embedded preview in this RAW"));
  }
  if (unpacked != LIBRAW_SUCCESS) {
    return std::unexpected("preview extraction failed: " + RawFile::error_text(unpacked));
  }
  int rc = LIBRAW_SUCCESS;
  ProcessedImage thumb(raw.dcraw_make_mem_thumb(&rc));
  if (!thumb || rc != LIBRAW_SUCCESS) {
    return std::unexpected("preview extraction failed: " + RawFile::error_text(rc));
  }
  if (thumb->type != LIBRAW_IMAGE_JPEG) {
    return std::unexpected(std::string("preview extraction failed: only JPEG previews are read"));
  }
  auto image = decode_jpeg_rgb(thumb->data, thumb->data_size, kMaxPixels);
  if (!image) return std::unexpected("preview extraction failed: " + image.error());
  auto encoded = encode_jpeg_rgb(*image, kPreviewQuality);
  if (!encoded) return std::unexpected("preview JPEG encode failed: " + encoded.error());
  return std::move(*encoded);
}

}  // namespace vornelic::rawbridge
