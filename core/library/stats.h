#pragma once
// Library statistics: the small summary shown once a library is ready.
#include <cstdint>
#include <string>

#include "core/library/db/pool.h"
#include "core/library/error.h"
#include "core/library/manifest.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::library::stats {

struct LibraryStats {
  Uuid library_uuid;
  std::uint32_t schema_version = 0;
  std::uint64_t asset_count = 0;       // assets outside the trash
  std::uint64_t total_size_bytes = 0;  // sum of their size_bytes

  // {"library_uuid":"<36 chars>","schema_version":3,"asset_count":N,"total_size_bytes":N}
  std::string to_json() const;
  bool operator==(const LibraryStats&) const = default;
};

// Two reads on the pool (not one transaction); id and version come from the
// library's effective manifest. Any database error is LibraryError::Database.
[[nodiscard]] Result<LibraryStats, LibraryError> asset_totals(db::Pool& pool, const Manifest& manifest);

// The assets in the trash, read on their deletion-time index.
[[nodiscard]] Result<std::uint64_t, LibraryError> trash_count(db::Pool& pool);

}  // namespace vornelic::library::stats
