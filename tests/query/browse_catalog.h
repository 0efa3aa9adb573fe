#pragma once
// A migrated catalog with the browsing indexes in a temp folder, and quick ways
// to put assets, thumbnails and edits into it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/library/catalog_indexes.h"
#include "core/util/uuid.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/temp_dir.h"

namespace vornelic::testing {

struct BrowseCatalog {
  TempDir dir;
  std::shared_ptr<library::db::Pool> pool = open_catalog_file(dir / "catalog.db");
  std::filesystem::path root = dir / "lib";
  int next = 0;

  BrowseCatalog() {
    auto r = library::catalog_indexes::ensure(*pool);
    EXPECT_TRUE(r) << r.error().display();
  }

  // An asset row with a fresh id, hash and path; the caller sets the rest.
  AssetRow row() {
    AssetRow r;
    r.id = Uuid::new_v4().to_string();
    r.hash = hash::ContentHash::of_bytes(r.id);
    r.original_path = "p/" + std::to_string(next) + ".jpg";
    r.filename = std::to_string(next++) + ".jpg";
    return r;
  }
  std::string add(AssetRow r) {
    insert_asset(*pool, r);
    return r.id;
  }
  std::string dated(std::optional<std::int64_t> capture_time) {
    auto r = row();
    r.capture_time = capture_time;
    return add(r);
  }
  void thumb(const std::string& id, std::int64_t size, const std::string& path, std::int64_t w = 10, std::int64_t h = 8) {
    exec_sql(*pool, "INSERT INTO thumbs (asset_id, size, path, width, height, generated_at) VALUES (?1, ?2, ?3, ?4, ?5, 0)",
             {id, std::to_string(size), path, std::to_string(w), std::to_string(h)});
  }
  void edit(const std::string& id) {
    exec_sql(*pool, "INSERT INTO edits (asset_id, version, stack_json, updated_at) VALUES (?1, 1, '{}', 0)", {id});
  }
};

// Parameterless SQL (the overloads with arguments take std::string).
inline void run_sql(library::db::Pool& pool, std::string_view sql) { exec_sql(pool, sql); }
inline std::int64_t count_of(library::db::Pool& pool, std::string_view sql) { return query_int(pool, sql); }

inline std::vector<std::string> texts(const std::vector<Uuid>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) out.push_back(id.to_string());
  return out;
}

}  // namespace vornelic::testing
