#pragma once
// A library with a few assets for the faces tests of this folder: faces put in
// as the face pass or an ingest leaves them, the faces generation set as a
// rescan (or another device's op) sets it, and counts over the catalog.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/derived/artifact.h"
#include "core/derived/artifact_rows.h"
#include "core/library/db/transaction.h"
#include "core/oplog/journal.h"
#include "core/search/fts_writer.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/library_world.h"

namespace vornelic::derived::testing {

struct FacesWorld {
  vornelic::testing::LibraryWorld w;
  library::Library& lib = *w.lib;
  std::vector<vornelic::testing::AssetRow> assets;

  explicit FacesWorld(int n, const std::string& status = "pending") {
    for (int i = 0; i < n; ++i) {
      vornelic::testing::AssetRow row{.id = Uuid::new_v4().to_string(),
                                      .original_path = "p" + std::to_string(i) + ".jpg",
                                      .filename = "p.jpg",
                                      .face_scan_status = status};
      row.hash.bytes[0] = static_cast<std::uint8_t>(i + 1);
      assets.push_back(row);
    }
    vornelic::testing::insert_assets(*lib.pool, assets);
    // Each asset's search document, as the import writes it.
    auto conn = lib.pool->acquire();
    for (const auto& a : assets) EXPECT_TRUE(search::fts_writer::write_row(**conn, a.id, {.filename = "p.jpg"}));
  }

  Uuid id(int asset) const { return *Uuid::parse(assets[asset].id); }

  // The faces as an applied artifact writes them, the status left as it was.
  void put_faces(int asset, const std::vector<ArtifactFace>& faces) {
    const std::string status = text("SELECT face_scan_status FROM assets WHERE id = ?1", {assets[asset].id});
    auto conn = lib.pool->acquire();
    auto r = rows::apply_artifact_rows(**conn, id(asset), DerivedArtifact{FacesArtifact{ArtifactOutcome::done, faces}}, 1);
    ASSERT_TRUE(r) << r.error().display();
    exec("UPDATE assets SET face_scan_status = ?2 WHERE id = ?1", {assets[asset].id, status});
  }

  void set_generation(const json::Value& value) {
    auto r = lib.settings.set(*lib.pool, oplog::SettingOps({*lib.clock, lib.op_device}), "faces_generation", value);
    ASSERT_TRUE(r) << r.error().display();
  }

  void exec(const std::string& sql, const std::vector<std::optional<std::string>>& args = {}) {
    vornelic::testing::exec_sql(*lib.pool, sql, args);
  }
  std::int64_t count(const std::string& sql, const std::vector<std::optional<std::string>>& args = {}) {
    return vornelic::testing::query_int(*lib.pool, sql, args);
  }
  // Column 0 of the first row as text; "(none)" without a row, "(null)" for NULL.
  std::string text(const std::string& sql, const std::vector<std::optional<std::string>>& args = {}) {
    auto conn = lib.pool->acquire();
    auto st = (*conn)->prepare(sql);
    EXPECT_TRUE(st) << st.error().display();
    for (std::size_t i = 0; i < args.size(); ++i) st->bind(static_cast<int>(i + 1), args[i]);
    auto row = st->step();
    EXPECT_TRUE(row);
    if (!row || !*row) return "(none)";
    return st->is_null(0) ? "(null)" : st->column_text(0);
  }
  std::string names(int asset) {
    return text("SELECT person_names FROM assets_fts_map WHERE asset_id = ?1", {assets[asset].id});
  }
};

inline ArtifactFace a_face(std::optional<Uuid> person = {}, bool by_user = false) {
  return ArtifactFace{Uuid::new_v4(), {0.1, 0.2, 0.3, 0.4}, 0.9, person, by_user, std::vector<float>(4, 0.5f)};
}

}  // namespace vornelic::derived::testing
