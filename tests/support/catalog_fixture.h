#pragma once
// Catalog fixtures: a device context in a temp folder and catalogs built by running
// the real migrations (all of them, or only the first N for an old catalog).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/library/db/pool.h"
#include "core/library/device_context.h"
#include "core/library/migrate.h"

namespace vornelic::testing {

// A DeviceContext whose local data directory is `local_data_dir` (device.json made).
library::DeviceContext make_device_context(const std::filesystem::path& local_data_dir);

// A pool on `file` with the catalog's settings, migrated up to `version`.
std::shared_ptr<library::db::Pool> open_catalog_file(const std::filesystem::path& file,
                                                     std::int64_t version = library::migrate::kLatestVersion);

// Runs SQL that must succeed (fails the test otherwise).
void exec_sql(library::db::Pool& pool, std::string_view sql);
// Column 0 of the first row as an integer (fails the test when there is none).
std::int64_t query_int(library::db::Pool& pool, std::string_view sql);

// The catalog's schema as stable text: one "type name tbl_name\n  sql" block per
// sqlite_schema row, ordered by type and name.
std::string schema_dump(library::db::Pool& pool);

}  // namespace vornelic::testing
