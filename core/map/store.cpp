/*
 * Turns the writable flag into a complete set of pool options, so the connection count always
 * matches the access mode.
 */
#include "core/map/store.h"

namespace vornelic::map {

Result<std::shared_ptr<library::db::Pool>, library::db::DbError> open_store(const std::filesystem::path& path,
                                                                              bool writable) {
  library::db::PoolOptions options;
  options.connection.path = path;
  options.connection.busy_timeout = std::chrono::milliseconds(10'000);
  if (writable) {
    options.connection.create_if_missing = true;
    options.max_connections = 1;
  } else {
    options.connection.create_if_missing = false;
    options.connection.read_only = true;
    // SQLite skips locking and change detection on an immutable file, so the pack must not change
    // while open.
    options.connection.immutable = true;
    options.max_connections = 4;
  }
  return library::db::Pool::open(options);
}

}  // namespace vornelic::map
