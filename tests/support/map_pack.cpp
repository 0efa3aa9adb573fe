/*
 * Writes SQLite files with a `resources` table for map tests. Both public functions open the file
 * through open_file, which ensures the table exists, and store rows through insert. write_map_pack
 * compresses each content first, while put_raw_map_row stores its bytes unchanged, which allows
 * rows that are not valid gzip.
 */
#include "tests/support/map_pack.h"

#include <gtest/gtest.h>

#include "core/library/db/connection.h"
#include "core/map/gzip.h"

namespace vornelic::testing {
namespace {

// IF NOT EXISTS lets a row be added to a file that already has the table.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS resources (key TEXT PRIMARY KEY, data BLOB NOT NULL, size INTEGER NOT NULL, "
    "stored_at INTEGER NOT NULL, used_at INTEGER NOT NULL)";

std::unique_ptr<library::db::Connection> open_file(const std::filesystem::path& path) {
  library::db::ConnectionOptions options;
  options.path = path;
  auto conn = library::db::Connection::open(options);
  EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().message);
  EXPECT_TRUE((*conn)->exec(kSchema).has_value());
  return std::move(*conn);
}

// An existing row with the same key is replaced. The size column holds the length of the stored
// bytes, so for a pack it is the compressed length, and `at` fills both stored_at and used_at. The
// return type is void because the ASSERT macros need it.
void insert(library::db::Connection& conn, const std::string& key, const std::string& data, std::int64_t at) {
  auto st = conn.prepare("INSERT OR REPLACE INTO resources VALUES (?, ?, ?, ?, ?)");
  ASSERT_TRUE(st.has_value());
  auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  auto ran = st->bind(1, key).bind_blob(2, bytes).bind(3, static_cast<std::int64_t>(data.size())).bind(4, at).bind(5, at).run();
  ASSERT_TRUE(ran.has_value()) << ran.error().message;
}

}  // namespace

void write_map_pack(const std::filesystem::path& path, const std::map<std::string, std::string>& resources) {
  auto conn = open_file(path);
  for (const auto& [key, content] : resources) {
    auto packed = map::gzip_compress(content, 6);
    ASSERT_TRUE(packed.has_value());
    insert(*conn, key, *packed, 1);
  }
  // A pack is one plain file: no WAL beside it.
  ASSERT_TRUE(conn->exec("PRAGMA journal_mode = DELETE").has_value());
}

void put_raw_map_row(const std::filesystem::path& path, const std::string& key, const std::string& data,
                     std::int64_t stored_at) {
  auto conn = open_file(path);
  insert(*conn, key, data, stored_at);
}

}  // namespace vornelic::testing
