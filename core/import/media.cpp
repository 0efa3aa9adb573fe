/*
 * Derives the MIME type and modification time of a file for import. The MIME type follows the
 * format code passed in; only the shared JPEG/PNG code consults the head bytes and only video
 * consults the path. The time functions form a chain from path to stat to timespec, so the range
 * checks and the conversion sit in the last one alone.
 */
#include "core/import/media.h"

#include <sys/stat.h>

#include <limits>

namespace vornelic::import {
namespace {

using thumb_cache::SourceKind;

std::string video_mime(const std::filesystem::path& path) {
  static constexpr std::pair<std::string_view, std::string_view> kVideo[] = {
      {"mov", "video/quicktime"}, {"mp4", "video/mp4"},         {"m4v", "video/x-m4v"},    {"webm", "video/webm"},
      {"mkv", "video/x-matroska"}, {"avi", "video/x-msvideo"},  {"mts", "video/mp2t"},     {"m2ts", "video/mp2t"},
      {"3gp", "video/3gpp"},       {"3g2", "video/3gpp2"},      {"mpg", "video/mpeg"},     {"mpeg", "video/mpeg"},
      {"wmv", "video/x-ms-wmv"},
  };
  // A path without an extension skips the table and gets the same fallback as an extension no row
  // matches.
  if (const auto ext = thumb_cache::file_extension(path))
    for (const auto& [name, mime] : kVideo)
      if (*ext == name) return std::string(mime);
  return "video/quicktime";
}

}  // namespace

std::string media_mime(SourceKind format, std::string_view head, const std::filesystem::path& path) {
  switch (format) {
    // One code covers both formats, so any head without the PNG signature is reported as JPEG.
    case SourceKind::JpegPng: return thumb_cache::is_png_signature(head) ? "image/png" : "image/jpeg";
    case SourceKind::WebP: return "image/webp";
    case SourceKind::Avif: return "image/avif";
    case SourceKind::JpegXl: return "image/jxl";
    case SourceKind::Gif: return "image/gif";
    case SourceKind::Ico: return "image/x-icon";
    case SourceKind::Svg: return "image/svg+xml";
    case SourceKind::Tiff: return "image/tiff";
    case SourceKind::Bmp: return "image/bmp";
    case SourceKind::Raw: return "image/x-raw";
    case SourceKind::Heif: return "image/heic";
    case SourceKind::Video: return video_mime(path);
  }
  return "application/octet-stream";
}

std::optional<std::int64_t> file_mtime_ms(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return mtime_ms_of(st);
}

std::optional<std::int64_t> mtime_ms_of(const struct stat& st) { return mtime_ms_of(st.st_mtim); }

std::optional<std::int64_t> mtime_ms_of(const struct timespec& mtime) {
  if (mtime.tv_sec < 0) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t seconds = mtime.tv_sec;
  if (seconds > kMax / 1000) return std::nullopt;
  // Integer division drops what is below a millisecond: 1 s and 500,999,999 ns give 1500.
  return seconds * 1000 + mtime.tv_nsec / 1'000'000;
}

}  // namespace vornelic::import
