#include "core/thumb_cache/image_size.h"

#include <fcntl.h>
#include <libheif/heif.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <string>

#include "core/util/unique_fd.h"

namespace vornelic::thumb_cache {

namespace {

// Small positioned reads of one file; the descriptor closes with the object.
class HeaderFile {
 public:
  explicit HeaderFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}

  bool ok() const { return fd_.valid(); }
  // Exactly n bytes at offset, or false.
  bool read(std::uint64_t offset, std::uint8_t* out, std::size_t n) const {
    std::size_t done = 0;
    while (done < n) {
      ssize_t got = ::pread(fd_.get(), out + done, n - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  }

 private:
  util::UniqueFd fd_;
};

std::uint32_t be16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t le16(const std::uint8_t* p) { return (std::uint32_t{p[1]} << 8) | p[0]; }
std::uint32_t be32(const std::uint8_t* p) { return (be16(p) << 16) | be16(p + 2); }
std::uint32_t le32(const std::uint8_t* p) { return (le16(p + 2) << 16) | le16(p); }
std::uint32_t le24(const std::uint8_t* p) { return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16); }

std::optional<PixelSize> sized(std::uint32_t w, std::uint32_t h) {
  if (w == 0 || h == 0) return std::nullopt;
  return PixelSize{w, h};
}

// Walks the marker segments up to the first start-of-frame.
std::optional<PixelSize> jpeg_size(const HeaderFile& f) {
  std::uint8_t b[9];
  if (!f.read(0, b, 2) || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  std::uint64_t pos = 2;
  for (int guard = 0; guard < 100000; ++guard) {
    if (!f.read(pos, b, 2)) return std::nullopt;
    if (b[0] != 0xFF) return std::nullopt;
    const std::uint8_t marker = b[1];
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    pos += 2;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;           // end, or scan before any frame
    if (!f.read(pos, b, 2)) return std::nullopt;
    const std::uint32_t len = be16(b);
    if (len < 2) return std::nullopt;
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      if (len < 7 || !f.read(pos, b, 7)) return std::nullopt;
      return sized(be16(b + 5), be16(b + 3));
    }
    pos += len;
  }
  return std::nullopt;
}

std::optional<PixelSize> png_size(const HeaderFile& f) {
  static constexpr std::uint8_t kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::uint8_t b[24];
  if (!f.read(0, b, sizeof b) || !std::equal(kSig, kSig + 8, b)) return std::nullopt;
  if (std::string(reinterpret_cast<char*>(b + 12), 4) != "IHDR") return std::nullopt;
  return sized(be32(b + 16), be32(b + 20));
}

std::optional<PixelSize> gif_size(const HeaderFile& f) {
  std::uint8_t b[10];
  if (!f.read(0, b, sizeof b)) return std::nullopt;
  const std::string sig(reinterpret_cast<char*>(b), 6);
  if (sig != "GIF87a" && sig != "GIF89a") return std::nullopt;
  return sized(le16(b + 6), le16(b + 8));
}

std::optional<PixelSize> bmp_size(const HeaderFile& f) {
  std::uint8_t b[26];
  if (!f.read(0, b, 18) || b[0] != 'B' || b[1] != 'M') return std::nullopt;
  const std::uint32_t dib = le32(b + 14);
  if (dib == 12) {  // OS/2 core header: 16-bit sizes
    if (!f.read(18, b + 18, 4)) return std::nullopt;
    return sized(le16(b + 18), le16(b + 20));
  }
  if (dib < 40 || !f.read(18, b + 18, 8)) return std::nullopt;
  const auto w = static_cast<std::int32_t>(le32(b + 18));
  const auto h = static_cast<std::int32_t>(le32(b + 22));  // negative: rows stored top-down
  if (w <= 0 || h == 0 || h == INT32_MIN) return std::nullopt;
  return sized(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h < 0 ? -h : h));
}

std::optional<PixelSize> webp_size(const HeaderFile& f) {
  std::uint8_t b[30];
  if (!f.read(0, b, sizeof b)) return std::nullopt;
  if (std::string(reinterpret_cast<char*>(b), 4) != "RIFF" || std::string(reinterpret_cast<char*>(b + 8), 4) != "WEBP") {
    return std::nullopt;
  }
  const std::string chunk(reinterpret_cast<char*>(b + 12), 4);
  const std::uint8_t* d = b + 20;
  if (chunk == "VP8 ") {
    // Frame tag (3 bytes), start code 9d 01 2a, then 14-bit width and height.
    if (d[3] != 0x9D || d[4] != 0x01 || d[5] != 0x2A) return std::nullopt;
    return sized(le16(d + 6) & 0x3FFF, le16(d + 8) & 0x3FFF);
  }
  if (chunk == "VP8L") {
    if (d[0] != 0x2F) return std::nullopt;
    const std::uint32_t bits = le32(d + 1);
    return sized((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
  }
  if (chunk == "VP8X") return sized(le24(d + 4) + 1, le24(d + 7) + 1);
  return std::nullopt;
}

std::optional<PixelSize> tiff_size(const HeaderFile& f) {
  std::uint8_t b[12];
  if (!f.read(0, b, 8)) return std::nullopt;
  bool little;
  if (b[0] == 'I' && b[1] == 'I' && b[2] == 42 && b[3] == 0) little = true;
  else if (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 42) little = false;
  else return std::nullopt;
  auto u16 = [&](const std::uint8_t* p) { return little ? le16(p) : be16(p); };
  auto u32 = [&](const std::uint8_t* p) { return little ? le32(p) : be32(p); };
  const std::uint64_t ifd = u32(b + 4);
  if (!f.read(ifd, b, 2)) return std::nullopt;
  const std::uint32_t count = u16(b);
  std::optional<std::uint32_t> width, height;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!f.read(ifd + 2 + 12ull * i, b, 12)) return std::nullopt;
    const std::uint32_t tag = u16(b);
    if (tag != 256 && tag != 257) continue;
    const std::uint32_t type = u16(b + 2);
    std::uint32_t value;
    if (type == 3) value = u16(b + 8);        // SHORT, left-justified in the value field
    else if (type == 4) value = u32(b + 8);   // LONG
    else return std::nullopt;
    (tag == 256 ? width : height) = value;
  }
  if (!width || !height) return std::nullopt;
  return sized(*width, *height);
}

// libheif parses the container boxes only; nothing is decoded here.
std::optional<PixelSize> heif_size(const std::filesystem::path& path) {
  std::unique_ptr<heif_context, void (*)(heif_context*)> ctx(heif_context_alloc(), heif_context_free);
  if (!ctx) return std::nullopt;
  heif_error err = heif_context_read_from_file(ctx.get(), path.c_str(), nullptr);
  if (err.code != heif_error_Ok) return std::nullopt;
  heif_image_handle* raw = nullptr;
  err = heif_context_get_primary_image_handle(ctx.get(), &raw);
  if (err.code != heif_error_Ok || raw == nullptr) return std::nullopt;
  std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> handle(raw, heif_image_handle_release);
  const int w = heif_image_handle_get_width(handle.get());
  const int h = heif_image_handle_get_height(handle.get());
  if (w <= 0 || h <= 0) return std::nullopt;
  return PixelSize{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

}  // namespace

std::optional<PixelSize> read_image_size(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (ext.empty()) return std::nullopt;
  ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });

  if (ext == "heic" || ext == "heif" || ext == "hif" || ext == "avif") return heif_size(path);

  HeaderFile f(path);
  if (!f.ok()) return std::nullopt;
  if (ext == "jpg" || ext == "jpeg" || ext == "jpe" || ext == "jfif") return jpeg_size(f);
  if (ext == "png" || ext == "apng") return png_size(f);
  if (ext == "gif") return gif_size(f);
  if (ext == "bmp") return bmp_size(f);
  if (ext == "webp") return webp_size(f);
  if (ext == "tif" || ext == "tiff") return tiff_size(f);
  return std::nullopt;
}

}  // namespace vornelic::thumb_cache
