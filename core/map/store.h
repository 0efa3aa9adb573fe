#pragma once
// Opening the map's two SQLite files: the writable resource cache (created when
// missing, WAL, one connection so every cache statement runs in turn) and the
// read-only basemap pack (never created, immutable, up to four readers).
#include <filesystem>
#include <memory>

#include "core/library/db/pool.h"

namespace vornelic::map {

[[nodiscard]] Result<std::shared_ptr<library::db::Pool>, library::db::DbError> open_store(
    const std::filesystem::path& path, bool writable);

}  // namespace vornelic::map
