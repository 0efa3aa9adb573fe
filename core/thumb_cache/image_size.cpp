#include "core/thumb_cache/image_size.h"

#include <fcntl.h>
#include <libheif/heif.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "core/thumb_cache/sniff.h"
#include "core/thumb_cache/still_decoder.h"
#include "core/util/byte_reader.h"
#include "core/util/unique_fd.h"

namespace vornelic::thumb_cache {

namespace {

using util::ByteReader;
using util::Endian;

// As much of the head as import hands the recognition tests.
constexpr std::size_t kSniffBytes = 64;

// Small positioned reads of a file's (or a buffer's) head. The descriptor, when
// there is one, is only lent to libheif.
class HeaderFile {
 public:
  HeaderFile(int fd, const util::ByteSource& source) : fd_(fd), source_(source) {}

  int fd() const { return fd_; }
  // The first n bytes, fewer for a shorter file.
  std::string head(std::size_t n) const {
    std::string out;
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(n, source_.size()));
    if (!source_.read_at(0, length, out)) return {};
    return out;
  }
  // Exactly n bytes at offset, or nothing.
  std::optional<std::string> read(std::uint64_t offset, std::size_t n) const {
    std::string out;
    if (!source_.read_at(offset, n, out)) return std::nullopt;
    return out;
  }

 private:
  int fd_;
  const util::ByteSource& source_;
};

std::optional<PixelSize> sized(std::optional<std::uint32_t> w, std::optional<std::uint32_t> h) {
  if (!w || !h || *w == 0 || *h == 0) return std::nullopt;
  return PixelSize{*w, *h};
}

// Walks a JPEG's marker segments from its start. `stop` sees each segment's
// marker and the offset of its length field and ends the walk by answering
// true: that segment is the result. A scan (whose marker `stop` sees too), the
// end of the image or damage ends it with nothing.
template <typename Stop>
std::optional<std::pair<std::uint8_t, std::uint64_t>> walk_jpeg(const HeaderFile& f, Stop stop) {
  auto soi = f.read(0, 2);
  if (!soi || *soi != "\xFF\xD8") return std::nullopt;
  std::uint64_t pos = 2;
  for (int guard = 0; guard < 100000; ++guard) {
    auto head = f.read(pos, 2);
    if (!head || static_cast<std::uint8_t>((*head)[0]) != 0xFF) return std::nullopt;
    const auto marker = static_cast<std::uint8_t>((*head)[1]);
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    pos += 2;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (stop(marker, pos)) return std::pair{marker, pos};
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // end, or a scan
    auto length = f.read(pos, 2);
    if (!length) return std::nullopt;
    const std::uint32_t len = ByteReader(*length).be16(0).value_or(0);
    if (len < 2) return std::nullopt;
    pos += len;
  }
  return std::nullopt;
}

// The first start-of-frame's size.
std::optional<PixelSize> jpeg_size(const HeaderFile& f) {
  const auto sof = walk_jpeg(f, [](std::uint8_t marker, std::uint64_t) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
  });
  if (!sof) return std::nullopt;
  auto length = f.read(sof->second, 2);
  if (!length) return std::nullopt;
  const std::uint32_t len = ByteReader(*length).be16(0).value_or(0);
  auto frame = len < 7 ? std::nullopt : f.read(sof->second, 7);
  if (!frame) return std::nullopt;
  const ByteReader r(*frame);
  return sized(r.be16(5), r.be16(3));
}

std::optional<PixelSize> png_size(const HeaderFile& f) {
  auto head = f.read(0, 24);
  if (!head) return std::nullopt;
  const ByteReader r(*head);
  if (!r.matches(0, "\x89PNG\r\n\x1A\n") || !r.matches(12, "IHDR")) return std::nullopt;
  return sized(r.be32(16), r.be32(20));
}

std::optional<PixelSize> gif_size(const HeaderFile& f) {
  auto head = f.read(0, 10);
  if (!head) return std::nullopt;
  const ByteReader r(*head);
  if (!r.matches(0, "GIF87a") && !r.matches(0, "GIF89a")) return std::nullopt;
  return sized(r.le16(6), r.le16(8));
}

std::optional<PixelSize> bmp_size(const HeaderFile& f) {
  auto head = f.read(0, 18);
  if (!head) return std::nullopt;
  const auto dib = ByteReader(*head).le32(14);
  if (!dib || !ByteReader(*head).matches(0, "BM")) return std::nullopt;
  if (*dib == 12) {  // OS/2 core header: 16-bit sizes
    auto core = f.read(18, 4);
    if (!core) return std::nullopt;
    const ByteReader r(*core);
    return sized(r.le16(0), r.le16(2));
  }
  auto info = *dib < 40 ? std::nullopt : f.read(18, 8);
  if (!info) return std::nullopt;
  const ByteReader r(*info);
  const auto w = static_cast<std::int32_t>(r.le32(0).value_or(0));
  const auto h = static_cast<std::int32_t>(r.le32(4).value_or(0));  // negative: rows stored top-down
  if (w <= 0 || h == 0 || h == INT32_MIN) return std::nullopt;
  return sized(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h < 0 ? -h : h));
}

std::optional<PixelSize> webp_size(const HeaderFile& f) {
  auto head = f.read(0, 30);
  if (!head) return std::nullopt;
  const ByteReader r(*head);
  if (!r.matches(0, "RIFF") || !r.matches(8, "WEBP")) return std::nullopt;
  constexpr std::uint64_t d = 20;  // the first chunk's payload
  if (r.matches(12, "VP8 ")) {
    // Frame tag (3 bytes), start code 9d 01 2a, then 14-bit width and height.
    if (!r.matches(d + 3, "\x9D\x01\x2A")) return std::nullopt;
    return sized(r.le16(d + 6).value_or(0) & 0x3FFF, r.le16(d + 8).value_or(0) & 0x3FFF);
  }
  if (r.matches(12, "VP8L")) {
    const auto bits = r.le32(d + 1);
    if (r.u8(d) != 0x2F || !bits) return std::nullopt;
    return sized((*bits & 0x3FFF) + 1, ((*bits >> 14) & 0x3FFF) + 1);
  }
  if (r.matches(12, "VP8X")) {
    const auto w = r.le24(d + 4), h = r.le24(d + 7);
    if (!w || !h) return std::nullopt;
    return sized(*w + 1, *h + 1);
  }
  return std::nullopt;
}

std::optional<PixelSize> tiff_size(const HeaderFile& f) {
  auto head = f.read(0, 8);
  if (!head) return std::nullopt;
  const ByteReader h(*head);
  Endian e;
  if (h.matches(0, std::string_view("II*\0", 4))) e = Endian::little;
  else if (h.matches(0, std::string_view("MM\0*", 4))) e = Endian::big;
  else return std::nullopt;
  const auto ifd = h.u32(4, e);
  auto count_bytes = ifd ? f.read(*ifd, 2) : std::nullopt;
  if (!count_bytes) return std::nullopt;
  const std::uint32_t count = ByteReader(*count_bytes).u16(0, e).value_or(0);
  std::optional<std::uint32_t> width, height;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto entry = f.read(*ifd + 2 + 12ull * i, 12);
    if (!entry) return std::nullopt;
    const ByteReader r(*entry);
    const auto tag = r.u16(0, e);
    if (tag != 256 && tag != 257) continue;
    const auto type = r.u16(2, e);
    std::optional<std::uint32_t> value;
    if (type == 3) value = r.u16(8, e);        // SHORT, left-justified in the value field
    else if (type == 4) value = r.u32(8, e);   // LONG
    else return std::nullopt;
    (tag == 256 ? width : height) = value;
  }
  return sized(width, height);
}

// libheif parses the container boxes only; nothing is decoded here. It reads
// the file's bytes in memory when they are there, else the descriptor.
std::optional<PixelSize> heif_size(int fd, std::optional<std::string_view> bytes) {
  std::unique_ptr<heif_context, void (*)(heif_context*)> ctx(heif_context_alloc(), heif_context_free);
  if (!ctx) return std::nullopt;
  heif_error err{};
  if (bytes) {
    err = heif_context_read_from_memory_without_copy(ctx.get(), bytes->data(), bytes->size(), nullptr);
  } else {
    if (fd < 0) return std::nullopt;
    // libheif opens by name: the name of the descriptor we hold, so it reads the
    // file already opened (and confined), never whatever a path leads to now.
    const std::string own = "/proc/self/fd/" + std::to_string(fd);
    err = heif_context_read_from_file(ctx.get(), own.c_str(), nullptr);
  }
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

std::optional<PixelSize> header_size(const HeaderFile& f, const std::filesystem::path& path,
                                     std::optional<std::string_view> bytes = std::nullopt) {
  const std::string head = f.head(kSniffBytes);
  // The decoders' own recognition picks the format, so a size is read exactly
  // when the file would decode, whatever its name says.
  const auto kind = decoder_registry()->classify(head, path);
  if (!kind) return std::nullopt;
  switch (*kind) {
    case SourceKind::JpegPng:
      return is_png_signature(head) ? png_size(f) : jpeg_size(f);
    case SourceKind::Gif: return gif_size(f);
    case SourceKind::Bmp: return bmp_size(f);
    case SourceKind::WebP: return webp_size(f);
    case SourceKind::Tiff: return tiff_size(f);
    case SourceKind::Avif:
    case SourceKind::Heif: return heif_size(f.fd(), bytes);
    default: return std::nullopt;  // ICO, SVG, JPEG XL, RAW and video: no header size read here
  }
}

}  // namespace

std::optional<PixelSize> read_image_size(const std::filesystem::path& path) {
  util::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return read_image_size(file, path);
}

std::optional<PixelSize> read_image_size(const util::UniqueFd& file, const std::filesystem::path& path) {
  if (!file.valid()) return std::nullopt;
  const util::FileSource source(file.get());
  if (!source.ok()) return std::nullopt;
  return header_size(HeaderFile(file.get(), source), path);
}

std::optional<std::uint64_t> jpeg_first_scan(std::string_view bytes) {
  const util::MemorySource source(bytes);
  const auto scan = walk_jpeg(HeaderFile(-1, source), [](std::uint8_t marker, std::uint64_t) { return marker == 0xDA; });
  if (!scan) return std::nullopt;
  return scan->second - 2;
}

std::optional<PixelSize> read_image_size(std::string_view bytes, const std::filesystem::path& name) {
  const util::MemorySource source(bytes);
  return header_size(HeaderFile(-1, source), name, bytes);
}

}  // namespace vornelic::thumb_cache
