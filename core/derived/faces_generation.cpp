#include "core/derived/faces_generation.h"

#include <optional>

#include "core/derived/artifact_files.h"
#include "core/derived/face_rows.h"
#include "core/library/db/transaction.h"
#include "core/library/library.h"
#include "core/oplog/journal.h"
#include "core/util/uuid.h"

namespace vornelic::derived::generation {

namespace {

using library::LibraryError;
using library::db::Connection;

Result<void, LibraryError> run(Connection& conn, std::string_view sql) {
  auto st = VORNELIC_TRY(conn.prepare(sql));
  VORNELIC_TRY_VOID(st.run());
  return {};
}

constexpr std::string_view kSettingKey = "faces_generation";

// The setting as the catalog holds it (what the settings in memory are loaded
// from), read on the caller's connection.
Result<std::optional<std::string>, LibraryError> stored_setting(Connection& conn) {
  auto st = VORNELIC_TRY(conn.prepare("SELECT value_json FROM library_settings WHERE key = ?1"));
  st.bind(1, kSettingKey);
  if (!VORNELIC_TRY(st.step())) return std::optional<std::string>();
  auto value = json::parse_strict(st.column_text(0));
  if (!value) return std::optional<std::string>();
  return faces_generation_from(std::optional<json::Value>(std::move(*value)));
}

Result<std::optional<std::string>, LibraryError> recorded_generation(Connection& conn) {
  auto st = VORNELIC_TRY(conn.prepare("SELECT faces_generation FROM derived_state WHERE id = 1"));
  if (!VORNELIC_TRY(st.step())) return std::optional<std::string>();
  return st.column_opt_text(0);
}

}  // namespace

std::string new_generation() {
  std::string hex;
  for (char c : Uuid::new_v4().to_string())
    if (c != '-') hex += c;
  return hex.substr(0, 12);
}

Result<void, LibraryError> forget_exports(Connection& conn) {
  auto st = VORNELIC_TRY(conn.prepare("DELETE FROM derived_exports WHERE kind = ?1"));
  VORNELIC_TRY_VOID(st.bind(1, "faces").run());
  return {};
}

Result<void, LibraryError> store_generation(Connection& conn, std::string_view generation) {
  auto st = VORNELIC_TRY(conn.prepare(
      "INSERT INTO derived_state (id, faces_generation) VALUES (1, ?1)\n"
      "ON CONFLICT (id) DO UPDATE SET faces_generation = excluded.faces_generation"));
  VORNELIC_TRY_VOID(st.bind(1, generation).run());
  return {};
}

Result<void, LibraryError> start_faces_generation(library::Library& library) {
  const std::string generation = new_generation();
  {
    // The setting and this catalog's record of it commit together: a sync of
    // this device between the two would otherwise see a generation it does
    // not record and drop the faces the rescan just kept.
    auto conn = VORNELIC_TRY(library.pool->acquire());
    auto tx = VORNELIC_TRY(library::db::Transaction::immediate(*conn));
    VORNELIC_TRY_VOID(oplog::SettingOps({*library.clock, library.op_device})
                          .record_setting(*conn, kSettingKey, json::Value(generation)));
    VORNELIC_TRY_VOID(forget_exports(*conn));
    VORNELIC_TRY_VOID(store_generation(*conn, generation));
    VORNELIC_TRY_VOID(tx.commit());
  }
  return library.settings.reload(*library.pool);
}

Result<bool, LibraryError> sync_faces_generation(library::Library& library) {
  const std::optional<std::string> setting = faces_generation_setting(library);
  if (!setting) return false;
  auto conn = VORNELIC_TRY(library.pool->acquire());
  // In line is the common case: it is told without taking the write lock.
  if (VORNELIC_TRY(recorded_generation(*conn)) == setting) return false;
  auto tx = VORNELIC_TRY(library::db::Transaction::immediate(*conn));
  // Asked again under the write lock, of the catalog itself: another call may
  // have reset and faces come in since the read above, and the settings held
  // in memory follow the catalog only once a change has committed.
  const std::optional<std::string> current = VORNELIC_TRY(stored_setting(*conn));
  if (!current || VORNELIC_TRY(recorded_generation(*conn)) == current) return false;
  // A cover on a person's own face waits for that face to come back with the
  // generation; the names in the search index would find photos by people no
  // face shows any more.
  VORNELIC_TRY_VOID(rows::clear_covers_for_new_generation(*conn));
  VORNELIC_TRY_VOID(run(*conn, "DELETE FROM face_embeddings"));
  VORNELIC_TRY_VOID(run(*conn, "DELETE FROM faces"));
  VORNELIC_TRY_VOID(run(*conn,
                        "DELETE FROM people WHERE NOT EXISTS (\n"
                        "SELECT 1 FROM sync_field_clock c WHERE c.entity = 'person:' || people.id)"));
  VORNELIC_TRY_VOID(run(*conn, "UPDATE assets SET face_scan_status = 'pending' WHERE face_scan_status <> 'pending'"));
  VORNELIC_TRY_VOID(forget_exports(*conn));
  VORNELIC_TRY_VOID(store_generation(*conn, *current));
  VORNELIC_TRY_VOID(rows::clear_all_person_names(*conn));
  VORNELIC_TRY_VOID(tx.commit());
  // The faces folder is computed from the settings in memory: they must name
  // the generation just recorded.
  if (current != setting) VORNELIC_TRY_VOID(library.settings.reload(*library.pool));
  return true;
}

}  // namespace vornelic::derived::generation
