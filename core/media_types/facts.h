#pragma once
// Building the classification facts of one asset: from a catalog row (back-fill)
// or from a file being imported.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/exif/parse.h"
#include "core/media_types/classify.h"
#include "core/util/byte_reader.h"

namespace vornelic::media_types {

// The photo facts read from the catalog's EXIF text ("Primary.<tag>" members).
struct ExifFacts {
  bool camera_make_present = false;
  std::optional<std::string> lens_model;
  std::optional<std::uint32_t> custom_rendered;
  std::optional<std::string> user_comment;
};

// Absent or unparsable text, or a text that is not a JSON object: no facts.
ExifFacts exif_facts_from_json(std::string_view exif_json);

// "normal process" 0, "custom process" 1, "[reserved custom rendered N]" N.
std::optional<std::uint32_t> parse_custom_rendered(std::string_view text);

// A pending asset as read by the back-fill.
struct PendingRow {
  std::string id;
  std::string kind;
  std::string file_name;
  std::string mime_type;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::string original_path;  // catalog path, relative to the root
  std::optional<std::string> exif_json;
};

// What a video's "moov" says about its duration and size.
struct Probe {
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;

  bool operator==(const Probe&) const = default;
};

struct ClassifiedRow {
  std::string id;
  MediaTypeSet labels;
  std::optional<Probe> probe;
};

// Blocking: opens each video beneath the root (never through a symbolic link or
// out of the root) and reads only its box headers and "moov".
std::vector<ClassifiedRow> classify_rows(const std::filesystem::path& root, const std::vector<PendingRow>& rows);

// The EXIF summary an import has read from a file.
using ExifSummary = exif::parse::ExifSummary;

struct PixelSize {
  std::uint32_t width;
  std::uint32_t height;
};

struct ImportMetadata {
  bool is_video = false;
  std::string file_name;
  std::string mime_type;
  // Sizes the import measured itself, tried in this order.
  std::optional<PixelSize> measured{};
  std::optional<PixelSize> measured_fallback{};
  std::optional<std::uint64_t> duration_ms{};  // the import's own, if any
  ExifSummary exif{};
};

struct FileClassification {
  MediaTypeSet labels;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
};

// Blocking only in the sense of parsing; the file's bytes are already in memory.
FileClassification classify_file(std::string_view bytes, const ImportMetadata& meta);
// The same reading only the container's box headers and "moov" from `source`
// (a video is never read whole).
FileClassification classify_file(const util::ByteSource& source, const ImportMetadata& meta);

}  // namespace vornelic::media_types
