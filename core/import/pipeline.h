#pragma once
// Pieces of the per-file import pipeline: the head read for sniffing, the
// thumbnail file with the data of its catalog row, and the EXIF search text.
#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/hash/content_hash.h"
#include "core/util/io_error.h"
#include "core/util/result.h"

namespace vornelic::import::pipeline {

// Every registered decoder's probe needs at most this many bytes.
inline constexpr std::size_t kHeadBytes = 64;

// Up to the first 64 bytes of the file (fewer for a shorter one), in one read.
[[nodiscard]] Result<std::string, IoError> read_head(const std::filesystem::path& path);

struct EncodedThumb {
  std::string bytes{};
  std::uint32_t size = 0;  // the edge label, 512 for import thumbnails
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The data of one `thumbs` row.
struct ThumbFile {
  std::string path{};  // library-relative
  std::int64_t generated_at = 0;
  std::uint32_t size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const ThumbFile&) const = default;
};

// Writes the thumbnail once at its place in the library's thumbnail folder. A
// file already there (this or another device wrote it for the same content)
// counts as written, and its own width and height are reported when readable.
[[nodiscard]] Result<ThumbFile, IoError> write_thumb_file(const std::filesystem::path& root,
                                                          const hash::ContentHash& hash, const EncodedThumb& thumb,
                                                          std::int64_t generated_at);

// The values of an EXIF field map in key order, one blank between pieces:
// numbers in their JSON form, non-empty strings as they are, arrays and objects
// recursively; null and booleans add nothing. Trimmed of white space.
std::string collect_names(const nlohmann::json& fields);

}  // namespace vornelic::import::pipeline
