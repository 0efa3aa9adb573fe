/*
 * Wraps the input bytes in a Source that libtiff reads through callbacks, then turns the decoded
 * raster into RGBA bytes in one buffer. decode_tiff drives it: TiffFile opens the stream,
 * RgbaReader prepares the image, the size is checked, and only then is the pixel buffer made and
 * filled. Source is shared state, since the callbacks move its position and the error handler
 * leaves its text there for tiff_error. The locals depend on their order: the reader is destroyed
 * before the TIFF it reads, and the Source outlives both.
 */
#include "core/thumb_cache/tiff_codec.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace vornelic::thumb_cache {
namespace {

struct Source {
  Bytes bytes;
  toff_t at = 0;
  std::string error{};  // libtiff's last error message
};

tsize_t read_proc(thandle_t h, tdata_t buf, tsize_t size) {
  auto* s = static_cast<Source*>(h);
  // A seek may leave the position past the end, so this test also keeps the subtraction below from
  // wrapping.
  if (size <= 0 || s->at >= s->bytes.size()) return 0;
  const auto n = std::min<std::size_t>(static_cast<std::size_t>(size), s->bytes.size() - s->at);
  std::memcpy(buf, s->bytes.data() + s->at, n);
  s->at += n;
  return static_cast<tsize_t>(n);
}
// The stream is opened for reading only, so any write is reported as failed.
tsize_t write_proc(thandle_t, tdata_t, tsize_t) { return -1; }
toff_t seek_proc(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<Source*>(h);
  toff_t base = 0;
  if (whence == SEEK_CUR) base = s->at;
  if (whence == SEEK_END) base = s->bytes.size();
  // libtiff passes negative offsets as large unsigned values.
  const toff_t next = base + off;
  // The sum wraps modulo 2^64, which makes negative offsets work: position 100 with offset -8
  // gives 92. A seek to before the start wraps to a huge value and is refused here. Up to 1 MiB
  // past the end is accepted, and a read there returns 0 bytes.
  if (next > s->bytes.size() + (1u << 20)) return static_cast<toff_t>(-1);
  s->at = next;
  return s->at;
}
// Nothing to close: the Source belongs to decode_tiff.
int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t h) { return static_cast<Source*>(h)->bytes.size(); }
int map_proc(thandle_t, tdata_t*, toff_t*) { return 0; }
void unmap_proc(thandle_t, tdata_t, toff_t) {}

int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* s = static_cast<Source*>(user);
  // Longer messages are cut to fit, as vsnprintf keeps the terminating null within the array.
  char text[512];
  std::vsnprintf(text, sizeof text, fmt, ap);
  s->error = module && *module ? std::string(module) + ": " + text : std::string(text);
  // A nonzero return marks the message as handled, so libtiff does not pass it on to its
  // process-wide handler.
  return 1;
}
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Owns the open TIFF and its options.
class TiffFile {
 public:
  explicit TiffFile(Source* source) {
    options_ = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options_, on_error, source);
    TIFFOpenOptionsSetWarningHandlerExtR(options_, on_warning, source);
    // Caps each single allocation inside libtiff, which the check of the output size in
    // decode_tiff does not cover.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options_, static_cast<tmsize_t>(kMaxDecodedBytes));
    // The "m" turns off memory mapping, in line with map_proc, so the data comes through
    // read_proc.
    tiff_ = TIFFClientOpenExt("memory", "rm", source, read_proc, write_proc, seek_proc, close_proc, size_proc, map_proc,
                              unmap_proc, options_);
  }
  ~TiffFile() {
    if (tiff_) TIFFClose(tiff_);
    TIFFOpenOptionsFree(options_);
  }
  TiffFile(const TiffFile&) = delete;
  TiffFile& operator=(const TiffFile&) = delete;
  TIFF* get() const { return tiff_; }

 private:
  TIFFOpenOptions* options_ = nullptr;
  TIFF* tiff_ = nullptr;
};

// Owns a TIFFRGBAImage read state.
class RgbaReader {
 public:
  RgbaReader() { std::memset(&img_, 0, sizeof img_); }
  ~RgbaReader() {
    if (begun_) TIFFRGBAImageEnd(&img_);
  }
  RgbaReader(const RgbaReader&) = delete;
  RgbaReader& operator=(const RgbaReader&) = delete;

  bool begin(TIFF* tiff, std::string& error) {
    char message[1024] = {0};
    // The 0 tells libtiff not to stop at the first read error, so a damaged strip need not fail
    // the whole image.
    if (!TIFFRGBAImageOK(tiff, message) || !TIFFRGBAImageBegin(&img_, tiff, 0, message)) {
      error = message;
      return false;
    }
    // Set only after a successful begin, because the destructor must not end a state that was
    // never set up.
    begun_ = true;
    return true;
  }
  TIFFRGBAImage& img() { return img_; }

 private:
  TIFFRGBAImage img_;
  bool begun_ = false;
};

ImageError tiff_error(const Source& s, const char* fallback) {
  return ImageError{"TIFF: " + (s.error.empty() ? std::string(fallback) : s.error)};
}

}  // namespace

Result<RgbaImage, ImageError> decode_tiff(Bytes bytes) {
  Source source{bytes};
  TiffFile file(&source);
  if (!file.get()) return fail(tiff_error(source, "not a readable TIFF file"));

  RgbaReader reader;
  std::string message;
  if (!reader.begin(file.get(), message)) {
    // Replaces whatever the handler recorded; if libtiff left the message empty, tiff_error uses
    // the fallback text.
    source.error = message;
    return fail(tiff_error(source, "unsupported TIFF layout"));
  }
  TIFFRGBAImage& img = reader.img();
  const auto size = rgba_buffer_size(img.width, img.height);
  if (!size)
    return fail(ImageError{"TIFF of " + std::to_string(img.width) + "x" + std::to_string(img.height) +
                           " exceeds the 512 MiB decode limit"});
  // Ask for the orientation the file already has: libtiff then copies rows as
  // stored, and the Orientation tag is applied once, later, by the caller.
  img.req_orientation = img.orientation;

  RgbaImage image{img.width, img.height, {}};
  image.pixels.resize(*size);
  // The raster is read into the pixel buffer itself and converted in place.
  if (!TIFFRGBAImageGet(&img, reinterpret_cast<std::uint32_t*>(image.pixels.data()), img.width, img.height))
    return fail(tiff_error(source, "read failed"));
  std::uint8_t* out = image.pixels.data();
  // libtiff hands out premultiplied colour whenever there is alpha (it even
  // multiplies unassociated alpha in); undo that for straight alpha.
  const bool has_alpha = img.alpha != 0;
  for (std::size_t i = 0; i < *size; i += 4, out += 4) {
    // Unpacking the 32-bit value and writing single bytes gives R, G, B, A order in memory
    // whatever the host's byte order. Each pixel is read whole before its four bytes are
    // overwritten.
    std::uint32_t abgr;
    std::memcpy(&abgr, out, 4);
    std::uint32_t r = TIFFGetR(abgr), g = TIFFGetG(abgr), b = TIFFGetB(abgr);
    const std::uint32_t a = TIFFGetA(abgr);
    if (has_alpha && a != 255) {
      // Nothing can be recovered from zero alpha, and the division below needs a nonzero divisor.
      if (a == 0) {
        r = g = b = 0;
      } else {
        // Adding a / 2 rounds to nearest: r 64 with a 128 gives (16320 + 64) / 128 = 128. The cap
        // handles colour larger than its alpha, such as r 200 with a 100, which would give 510.
        r = std::min<std::uint32_t>(255, (r * 255 + a / 2) / a);
        g = std::min<std::uint32_t>(255, (g * 255 + a / 2) / a);
        b = std::min<std::uint32_t>(255, (b * 255 + a / 2) / a);
      }
    }
    out[0] = static_cast<std::uint8_t>(r);
    out[1] = static_cast<std::uint8_t>(g);
    out[2] = static_cast<std::uint8_t>(b);
    out[3] = static_cast<std::uint8_t>(a);
  }
  return image;
}

}  // namespace vornelic::thumb_cache
