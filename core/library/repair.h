#pragma once
// Catalog repair at open: fills in the pixel sizes the catalog lacks, measured from
// the files' headers. Never fails the open; a failure is one warning in the log.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/library/db/pool.h"
#include "core/library/error.h"
#include "core/util/result.h"

namespace vornelic::library::repair {

struct MissingSize {
  std::string asset_id;
  std::string catalog_path;
  std::optional<std::int64_t> orientation;
};

struct MeasuredSize {
  std::string asset_id;
  std::int64_t width;
  std::int64_t height;
};

// Reads each file's header (blocking; run it off the interface thread). Rows whose
// file cannot be measured are left out silently; EXIF orientations 5-8 swap the two
// sides so the catalog holds the upright size. Output keeps input order.
std::vector<MeasuredSize> measure_missing_sizes(const std::filesystem::path& root, const std::vector<MissingSize>& rows);

// The pass itself, with its failure as a value (tests); the first failing update
// stops it, sizes written before stay.
[[nodiscard]] Result<void, LibraryError> try_backfill_dimensions(db::Pool& pool, const std::filesystem::path& root);

// The pass of every open: try_backfill_dimensions, a failure logged as the warning
// "asset dimension backfill failed". Blocking: the open runs it off the interface thread.
void backfill_dimensions(db::Pool& pool, const std::filesystem::path& root);

}  // namespace vornelic::library::repair
