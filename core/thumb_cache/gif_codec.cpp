/*
 * Decodes the first image of a GIF held in memory onto a transparent canvas the size of the
 * logical screen. giflib pulls its input through read_bytes, which advances a Reader over the
 * buffer. decode_gif walks the records in file order, remembering the transparent index from
 * extensions, until an image descriptor comes; it then reads all index rows, maps them to colours
 * and returns. A giflib error at any step on the way fails the whole decode.
 */
#include "core/thumb_cache/gif_codec.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace vornelic::thumb_cache {
namespace {

struct Reader {
  Bytes bytes;
  std::size_t at = 0;
};

// Returns fewer bytes than wanted at the end of the buffer, which giflib takes as a read error.
// `at` never passes the size, so the subtraction cannot wrap.
int read_bytes(GifFileType* gif, GifByteType* out, int wanted) {
  auto* r = static_cast<Reader*>(gif->UserData);
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(wanted, 0)), r->bytes.size() - r->at);
  std::memcpy(out, r->bytes.data() + r->at, n);
  r->at += n;
  return static_cast<int>(n);
}

// Owns an open giflib decoder.
class GifFile {
 public:
  explicit GifFile(Reader* reader) { gif_ = DGifOpen(reader, read_bytes, &open_error_); }
  ~GifFile() {
    if (gif_) {
      int ignored = 0;
      DGifCloseFile(gif_, &ignored);
    }
  }
  // A copy would close the same decoder twice.
  GifFile(const GifFile&) = delete;
  GifFile& operator=(const GifFile&) = delete;

  GifFileType* get() const { return gif_; }
  std::string error() const {
    // When opening fails there is no decoder to ask, so the code comes from open_error_.
    const char* text = GifErrorString(gif_ ? gif_->Error : open_error_);
    return std::string("GIF: ") + (text ? text : "unknown error");
  }

 private:
  GifFileType* gif_ = nullptr;
  int open_error_ = 0;
};

}  // namespace

Result<RgbaImage, ImageError> decode_gif(Bytes bytes) {
  // Declared before the GifFile so that it outlives the decoder, which keeps a pointer to it.
  Reader reader{bytes};
  GifFile file(&reader);
  GifFileType* gif = file.get();
  if (!gif) return fail(ImageError{file.error()});

  const auto sw = static_cast<std::uint32_t>(std::max(gif->SWidth, 0));
  const auto sh = static_cast<std::uint32_t>(std::max(gif->SHeight, 0));
  const auto size = rgba_buffer_size(sw, sh);
  if (!size)
    return fail(ImageError{"GIF logical screen of " + std::to_string(sw) + "x" + std::to_string(sh) +
                           " is empty or exceeds the 512 MiB decode limit"});

  // -1 matches no pixel, as indexes run from 0 to 255. A later control block without the
  // transparency flag sets it back to -1.
  int transparent = -1;
  for (;;) {
    GifRecordType record;
    if (DGifGetRecordType(gif, &record) == GIF_ERROR) return fail(ImageError{file.error()});
    if (record == TERMINATE_RECORD_TYPE) return fail(ImageError{"GIF: the file has no image"});
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return fail(ImageError{file.error()});
      // The graphics control block before the first image names its transparent index.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) transparent = (ext[1] & 1) ? ext[4] : -1;
      // The remaining sub-blocks must be read up to the null that ends them before the next record
      // can be fetched.
      while (ext) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return fail(ImageError{file.error()});
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;

    if (DGifGetImageDesc(gif) == GIF_ERROR) return fail(ImageError{file.error()});
    const GifImageDesc& desc = gif->Image;
    // The image's own colour table takes precedence over the global one.
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (!map) return fail(ImageError{"GIF: the first image has no colour table"});
    if (desc.Width <= 0 || desc.Height <= 0) return fail(ImageError{"GIF: the first image has no pixels"});
    const auto fw = static_cast<std::size_t>(desc.Width), fh = static_cast<std::size_t>(desc.Height);
    // The frame may be larger than the screen, so it is checked separately, before its index
    // buffer is allocated.
    if (!rgba_buffer_size(fw, fh)) return fail(ImageError{"GIF: the first image exceeds the 512 MiB decode limit"});

    std::vector<GifPixelType> rows(fw * fh);
    // Interlaced rows arrive in four passes and are put straight into display order. For a height
    // of 10 they come as 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
    if (desc.Interlace) {
      static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (std::size_t y = kStart[pass]; y < fh; y += kStep[pass])
          if (DGifGetLine(gif, rows.data() + y * fw, static_cast<int>(fw)) == GIF_ERROR)
            return fail(ImageError{file.error()});
    } else {
      for (std::size_t y = 0; y < fh; ++y)
        if (DGifGetLine(gif, rows.data() + y * fw, static_cast<int>(fw)) == GIF_ERROR)
          return fail(ImageError{file.error()});
    }

    RgbaImage image{sw, sh, std::vector<std::uint8_t>(*size, 0)};
    for (std::size_t y = 0; y < fh; ++y) {
      // Parts of the frame outside the screen are clipped. On a screen 100 wide, a frame 20 wide
      // at Left 90 draws its columns 0 to 9 only.
      const std::int64_t cy = static_cast<std::int64_t>(desc.Top) + static_cast<std::int64_t>(y);
      if (cy < 0 || cy >= sh) continue;
      for (std::size_t x = 0; x < fw; ++x) {
        const std::int64_t cx = static_cast<std::int64_t>(desc.Left) + static_cast<std::int64_t>(x);
        if (cx < 0 || cx >= sw) continue;
        const int index = rows[y * fw + x];
        // Skipped pixels keep the canvas's zeros; the second test also prevents a read past the
        // colour table.
        if (index == transparent || index >= map->ColorCount) continue;
        std::uint8_t* p = image.pixels.data() + (static_cast<std::size_t>(cy) * sw + static_cast<std::size_t>(cx)) * 4;
        p[0] = map->Colors[index].Red;
        p[1] = map->Colors[index].Green;
        p[2] = map->Colors[index].Blue;
        p[3] = 255;
      }
    }
    return image;
  }
}

}  // namespace vornelic::thumb_cache
