#pragma once
// Format sniffing: the recognition tests of the six still decoders, from the head
// of a file (import passes its first 64 bytes) and then its file-name extension.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace vornelic::thumb_cache {

// The code a recognition test returns; import stores it with the file.
enum class SourceKind : std::uint8_t {
  JpegPng = 0,
  WebP = 1,
  Avif = 2,
  JpegXl = 3,
  Gif = 4,
  Ico = 5,
  Svg = 6,
  Tiff = 7,
  Bmp = 8,
  Raw = 9,
  Heif = 10,
  Video = 11,
};

// The text after the last "." of the last path component, ASCII letters lower-
// cased. None when there is no ".", when the only "." is the first character
// (".jpg" has none), for the component "..", and for a name that is not UTF-8.
std::optional<std::string> file_extension(const std::filesystem::path& path);

// True when file_extension(path) equals one of `names`.
bool has_extension(const std::filesystem::path& path, std::initializer_list<std::string_view> names);

// The sixteen camera RAW extensions, handled by RawDecoder only.
bool has_raw_extension(const std::filesystem::path& path);

std::optional<SourceKind> match_jpeg_png(std::string_view head, const std::filesystem::path& path);
std::optional<SourceKind> match_modern(std::string_view head, const std::filesystem::path& path);
std::optional<SourceKind> match_svg(std::string_view head, const std::filesystem::path& path);
std::optional<SourceKind> match_raw(std::string_view head, const std::filesystem::path& path);
std::optional<SourceKind> match_heic(std::string_view head, const std::filesystem::path& path);
std::optional<SourceKind> match_video(std::string_view head, const std::filesystem::path& path);

// Content-only signature tests shared with the decoders.
bool is_jpeg_signature(std::string_view head);
bool is_png_signature(std::string_view head);  // needs all 8 bytes
bool is_gif_signature(std::string_view head);
bool is_tiff_signature(std::string_view head);  // either byte order
bool is_ico_signature(std::string_view head);
bool is_webp_signature(std::string_view head);
bool is_jxl_signature(std::string_view head);
bool is_avif_signature(std::string_view head);
// An ISO base media file: a first box of type "ftyp" (HEIF, AVIF, MP4, CR3 ...).
bool is_iso_bmff_signature(std::string_view head);
// "BM" followed by a header whose DIB size and pixel offset make sense.
bool is_bmp_signature(std::string_view head);
// An XML prolog (if any) followed by an <svg> root element, or an svg DOCTYPE.
bool is_svg_signature(std::string_view head);

}  // namespace vornelic::thumb_cache
