#pragma once
// The catalog write of one imported file: the asset and everything that belongs
// to it, in one transaction, or nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/exif/parse.h"
#include "core/hash/content_hash.h"
#include "core/import/context.h"
#include "core/import/pipeline.h"
#include "core/library/db/pool.h"
#include "core/library/error.h"
#include "core/media_types/media_type.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::import::store {

struct NewAsset {
  Uuid id{};
  std::string kind{};         // "photo" or "video"
  std::string stored_path{};  // library-relative, "/"-separated
  hash::ContentHash hash{};
  std::string filename{};
  std::optional<std::uint32_t> width{}, height{};
  std::optional<std::int64_t> capture_time{};
  std::int64_t imported_at = 0;
  std::optional<std::uint32_t> orientation{};
  std::string mime_type{};
  std::uint64_t size_bytes = 0;
  std::optional<double> latitude{}, longitude{};
  std::optional<std::int64_t> duration_ms{};
  std::optional<std::int64_t> file_mtime_ms{};
  media_types::MediaTypeSet media_types{};
  exif::parse::ExifSummary exif{};
  // Copied or moved in by this import (not found in place): a row the folder
  // watch made for this very file meanwhile is this import's own.
  bool placed = false;
  // The import's record of that placement: dropped in the row's transaction.
  std::optional<std::int64_t> placement_record{};
  std::vector<pipeline::ThumbFile> thumbs{};
};

// Inserted; or the content is already an asset (its id, and the stored path of
// its file); or the placed file had been indexed at its path before this
// import's commit, and that row (its id) now holds this import's fields.
struct Inserted {};
struct AlreadyPresent {
  std::string existing_id{};
  std::string existing_path{};
};
struct TookOver {
  std::string id{};
};
using InsertOutcome = std::variant<Inserted, AlreadyPresent, TookOver>;

// Re-checks the content, writes the asset row, its media types, EXIF, thumbnail
// rows and search row, applies the ops other devices left waiting for this
// content, journals the placement (when the context says so) and drops the
// placement's record; one transaction, rolled back on any failure. Content
// already present leaves the record.
[[nodiscard]] Result<InsertOutcome, library::LibraryError> insert_asset(library::db::Pool& pool,
                                                                       const ImportContext& context,
                                                                       const NewAsset& asset);

}  // namespace vornelic::import::store
