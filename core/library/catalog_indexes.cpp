#include "core/library/catalog_indexes.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/library/db/transaction.h"

namespace vornelic::library::catalog_indexes {

namespace {

// Each leads with deleted_at so that the planner, which without statistics
// believes "deleted_at IS NULL" to be selective, still prefers them over
// idx_assets_deleted: the equality and the sort order come from one index.
constexpr IndexDefinition kIndexes[] = {
    // Timeline pages, date buckets, memories: live assets by capture time, with
    // every grid column, so that pages and the bucket samples are read from the
    // index alone, in order, instead of one table seek per row.
    {"idx_browse_capture_grid",
     "CREATE INDEX IF NOT EXISTS idx_browse_capture_grid ON assets(deleted_at, capture_time DESC, id, favorite, rating, "
     "kind, width, height, duration_ms, orientation, missing_since)"},
    // Recents: live assets by import time.
    {"idx_browse_imported", "CREATE INDEX IF NOT EXISTS idx_browse_imported ON assets(deleted_at, imported_at DESC, id)"},
    // Trash: deletion time with the id tie-break.
    {"idx_browse_trash", "CREATE INDEX IF NOT EXISTS idx_browse_trash ON assets(deleted_at DESC, id)"},
    // Bucket samples: the few live assets that a favourite mark or a rating moves
    // ahead of (or behind) the newest-first order, with what ranks them (and
    // deleted_at, so that SQLite sees the statements' filter covered).
    {"idx_browse_marked_ranked",
     "CREATE INDEX IF NOT EXISTS idx_browse_marked_ranked ON assets(capture_time DESC, id, favorite, rating, deleted_at) "
     "WHERE deleted_at IS NULL AND NOT (favorite IS 0 AND rating IS NULL)"},
    // Thumbnail rows of a page or of every bucket sample without reading the
    // table: one seek per asset instead of two.
    {"idx_browse_thumbs", "CREATE INDEX IF NOT EXISTS idx_browse_thumbs ON thumbs(asset_id, size, path, width, height)"},
    // Search suggestions of places: the few assets that have one (no operation of
    // the system fills the column), instead of a scan of every live asset.
    {"idx_browse_place", "CREATE INDEX IF NOT EXISTS idx_browse_place ON assets(place) WHERE place IS NOT NULL"},
    // Every open measures the assets without a pixel size (repair): the few of
    // them, instead of reading the whole table (and, through the memory map,
    // keeping all of it resident).
    {"idx_assets_unmeasured",
     "CREATE INDEX IF NOT EXISTS idx_assets_unmeasured ON assets(id) WHERE width IS NULL OR height IS NULL"},
};

// Smart album pages walk live assets in the grid's order and test the rule on
// each. Kept apart from the browsing set above.
constexpr IndexDefinition kSmartIndexes[] = {
    // The grid index plus the location columns: a rule on favourite, rating,
    // kind or location is decided, and the page's rows read, from the index
    // alone, without a table seek per asset.
    {"idx_smart_capture_grid",
     "CREATE INDEX IF NOT EXISTS idx_smart_capture_grid ON assets(deleted_at, capture_time DESC, id, favorite, rating, "
     "kind, latitude, longitude, width, height, duration_ms, orientation, missing_since)"},
    // The same for rated assets only (usually few): a rule that requires a
    // rating (its tests all read "rating IS NOT NULL AND ...") walks these
    // instead of every live asset, which matters when little else matches.
    {"idx_smart_rated",
     "CREATE INDEX IF NOT EXISTS idx_smart_rated ON assets(deleted_at, capture_time DESC, id, rating, favorite, kind, "
     "latitude, longitude, width, height, duration_ms, orientation, missing_since) WHERE rating IS NOT NULL"},
    // Rated assets that have a location: a rule that requires both walks only
    // these, so that one matching none of them (or few) ends within a few index
    // pages instead of walking every rated asset.
    {"idx_smart_rated_located",
     "CREATE INDEX IF NOT EXISTS idx_smart_rated_located ON assets(deleted_at, capture_time DESC, id, rating, favorite, "
     "kind, latitude, longitude, width, height, duration_ms, orientation, missing_since) "
     "WHERE rating IS NOT NULL AND latitude IS NOT NULL AND longitude IS NOT NULL"},
};

// The People view's reads and the person log's writes.
constexpr IndexDefinition kPeopleIndexes[] = {
    // A person's faces in id order (its first face is the cover it falls back to,
    // and the faces pages are keyset pages on the id), counted from the index.
    {"idx_faces_person_face", "CREATE INDEX IF NOT EXISTS idx_faces_person_face ON faces(person_id, id)"},
    // The faces of each photo (its search text of person names, its removal).
    // Keyed by the photo alone: a face that moves to another person leaves its
    // entry where it is. Keyed by (photo, person), a move of N faces rewrote N
    // entries scattered over the whole index, some 40 % of the pages a large
    // merge wrote.
    {"idx_faces_asset", "CREATE INDEX IF NOT EXISTS idx_faces_asset ON faces(asset_id)"},
    // The photos of each person, from the index alone (a smart rule on a
    // person, a rename's texts); a person's entries lie together, so a merge
    // or a move rewrites few pages of it.
    {"idx_faces_person_asset",
     "CREATE INDEX IF NOT EXISTS idx_faces_person_asset ON faces(person_id, asset_id) WHERE person_id IS NOT NULL"},
    // The faces assigned to a person, which the person log moves along its
    // merge chains. Only the assigned ones: most faces never are, and a merge
    // that gives its faces their first assignment then only adds entries,
    // instead of also taking each out of the one long run of empty ones.
    {"idx_faces_assigned",
     "CREATE INDEX IF NOT EXISTS idx_faces_assigned ON faces(assigned_person_id) "
     "WHERE assigned_person_id IS NOT NULL"},
    // Import planning asks whether a file's size is a stored original's before
    // it hashes the file: one seek, not a scan of every row.
    {"idx_assets_size", "CREATE INDEX IF NOT EXISTS idx_assets_size ON assets(size_bytes) WHERE size_bytes IS NOT NULL"},
};

// Indexes of earlier versions that one above replaces.
// Two on faces are the migrations' own: one is a prefix of the People view's
// person index (every move of a face wrote the person index twice), the other
// the whole of the assigned one. idx_faces_asset_person gave way to the two
// keyed by the photo and by the person. The one on face_embeddings repeats its
// primary key's index: every embedding stored wrote a random page of each.
constexpr std::string_view kRetired[] = {"idx_browse_capture",        "idx_browse_marked",
                                         "idx_faces_person",          "idx_faces_assigned_person",
                                         "idx_face_embeddings_face",  "idx_faces_asset_person"};

// The class and hour of a capture time X, as the summary keys it.
std::string class_of(std::string_view x) {
  return fmt::format("CASE typeof({0}) WHEN 'integer' THEN 0 WHEN 'null' THEN 1 ELSE 2 END", x);
}
std::string hour_of(std::string_view x) {
  // floor(trunc(X / 1000) / 3600): SQLite's integer division truncates, so the
  // remainder is brought into 0..3599 first.
  return fmt::format("CASE typeof({0}) WHEN 'integer' THEN ({0} / 1000 - (({0} / 1000) % 3600 + 3600) % 3600) / 3600 ELSE 0 END",
                     x);
}

std::string add_one(std::string_view row, std::string_view when) {
  return fmt::format(
      "INSERT INTO {0} (class, hour, live) SELECT {1}, {2}, 1 WHERE {3}\n"
      "  ON CONFLICT (class, hour) DO UPDATE SET live = live + 1;\n",
      kCaptureHoursTable, class_of(fmt::format("{}.capture_time", row)), hour_of(fmt::format("{}.capture_time", row)),
      when);
}
std::string remove_one(std::string_view row, std::string_view when) {
  const std::string key = fmt::format("class = {} AND hour = {}", class_of(fmt::format("{}.capture_time", row)),
                                      hour_of(fmt::format("{}.capture_time", row)));
  return fmt::format(
      "UPDATE {0} SET live = live - 1 WHERE {1} AND {2};\n"
      "DELETE FROM {0} WHERE {1} AND {2} AND live <= 0;\n",
      kCaptureHoursTable, when, key);
}

struct Trigger {
  std::string name;
  std::string sql;
};

std::vector<Trigger> triggers() {
  const std::string t(kCaptureHoursTable);
  return {
      {t + "_insert", fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_insert AFTER INSERT ON assets BEGIN\n{1}END",
                                  t, add_one("NEW", "NEW.deleted_at IS NULL"))},
      {t + "_delete", fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_delete AFTER DELETE ON assets BEGIN\n{1}END",
                                  t, remove_one("OLD", "OLD.deleted_at IS NULL"))},
      {t + "_update",
       fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_update AFTER UPDATE OF capture_time, deleted_at ON assets\n"
                   "WHEN OLD.deleted_at IS NULL OR NEW.deleted_at IS NULL BEGIN\n{1}{2}END",
                   t, remove_one("OLD", "OLD.deleted_at IS NULL"), add_one("NEW", "NEW.deleted_at IS NULL"))},
  };
}

// The change stamps: one column and three triggers per table read.
constexpr std::string_view kStamped[] = {"assets", "thumbs", "edits"};

Result<void, db::DbError> ensure_stamps(db::Connection& conn) {
  const std::string t(kStampsTable);
  VORNELIC_TRY_VOID(conn.exec(fmt::format(
      "CREATE TABLE IF NOT EXISTS {0} (\n"
      "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
      "  assets INTEGER NOT NULL,\n"
      "  thumbs INTEGER NOT NULL,\n"
      "  edits INTEGER NOT NULL\n"
      ");\n"
      "INSERT OR IGNORE INTO {0} (id, assets, thumbs, edits) VALUES (1, 0, 0, 0)",
      t)));
  // Fresh values at every open, below 2^62 so that counting up stays an
  // integer: a reply kept from before (this catalog's, or another file's at
  // the same place) never matches again.
  VORNELIC_TRY_VOID(conn.exec(fmt::format(
      "UPDATE {} SET assets = random() & 4611686018427387903, thumbs = random() & 4611686018427387903, "
      "edits = random() & 4611686018427387903",
      t)));
  for (const auto table : kStamped) {
    for (const auto& [suffix, event] : {std::pair{"insert", "INSERT"}, {"update", "UPDATE"}, {"delete", "DELETE"}}) {
      VORNELIC_TRY_VOID(conn.exec(fmt::format(
          "CREATE TRIGGER IF NOT EXISTS {0}_{1}_{2} AFTER {3} ON {1} BEGIN\n"
          "UPDATE {0} SET {1} = {1} + 1;\nEND",
          t, table, suffix, event)));
    }
  }
  return {};
}

// Marks the hour of capture time X (an expression) as changed at the clock
// just raised, when `when` holds; `from` names further tables X reads.
std::string mark_hour(std::string_view x, std::string_view from, std::string_view when) {
  return fmt::format(
      "INSERT INTO {0} (class, hour, clock) SELECT {1}, {2}, c.clock FROM {3} c{4} WHERE {5}\n"
      "  ON CONFLICT (class, hour) DO UPDATE SET clock = excluded.clock;\n",
      kChangedHoursTable, class_of(x), hour_of(x), kChangesTable, from, when);
}

std::string raise_clock() { return fmt::format("UPDATE {} SET clock = clock + 1;\n", kChangesTable); }

// The hour of the live asset a thumbnail row belongs to.
std::string mark_thumb(std::string_view row) {
  return mark_hour("a.capture_time", ", assets a", fmt::format("a.id = {}.asset_id AND a.deleted_at IS NULL", row));
}

Result<void, db::DbError> ensure_changes(db::Connection& conn) {
  VORNELIC_TRY_VOID(conn.exec(fmt::format(
      "CREATE TABLE IF NOT EXISTS {0} (\n"
      "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
      "  epoch INTEGER NOT NULL,\n"
      "  clock INTEGER NOT NULL\n"
      ");\n"
      "CREATE TABLE IF NOT EXISTS {1} (\n"
      "  class INTEGER NOT NULL,\n"
      "  hour INTEGER NOT NULL,\n"
      "  clock INTEGER NOT NULL,\n"
      "  PRIMARY KEY (class, hour)\n"
      ") WITHOUT ROWID;\n"
      "CREATE INDEX IF NOT EXISTS {1}_clock ON {1}(clock);\n"
      // Whatever was written before this open (by a program without these
      // triggers, too) is behind the new epoch.
      "DELETE FROM {1};\n"
      "INSERT OR REPLACE INTO {0} (id, epoch, clock) VALUES (1, random(), 0)",
      kChangesTable, kChangedHoursTable)));
  const std::string t(kChangedHoursTable);
  const std::string triggers[] = {
      fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_assets_insert AFTER INSERT ON assets WHEN NEW.deleted_at IS NULL\n"
                  "BEGIN\n{1}{2}END",
                  t, raise_clock(), mark_hour("NEW.capture_time", "", "true")),
      fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_assets_delete AFTER DELETE ON assets WHEN OLD.deleted_at IS NULL\n"
                  "BEGIN\n{1}{2}END",
                  t, raise_clock(), mark_hour("OLD.capture_time", "", "true")),
      // What the buckets show of an asset: where it lies, whether it is live,
      // and what ranks it among the samples.
      fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_assets_update\n"
                  "AFTER UPDATE OF id, capture_time, deleted_at, favorite, rating ON assets\n"
                  "WHEN OLD.deleted_at IS NULL OR NEW.deleted_at IS NULL BEGIN\n{1}{2}{3}END",
                  t, raise_clock(), mark_hour("OLD.capture_time", "", "OLD.deleted_at IS NULL"),
                  mark_hour("NEW.capture_time", "", "NEW.deleted_at IS NULL")),
      fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_thumbs_insert AFTER INSERT ON thumbs BEGIN\n{1}{2}END", t,
                  raise_clock(), mark_thumb("NEW")),
      fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_thumbs_delete AFTER DELETE ON thumbs BEGIN\n{1}{2}END", t,
                  raise_clock(), mark_thumb("OLD")),
      fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_thumbs_update AFTER UPDATE ON thumbs BEGIN\n{1}{2}{3}END", t,
                  raise_clock(), mark_thumb("OLD"), mark_thumb("NEW")),
  };
  for (const auto& trigger : triggers) VORNELIC_TRY_VOID(conn.exec(trigger));
  return {};
}

// The search documents' change clock: an epoch drawn afresh at every open, a
// clock counting from 0 since, and per document rowid the clock of the last
// write of its shadow row (fts_writer changes a document only together with
// it). A copy of the document sizes read at (epoch, clock) is right except at
// the rowids marked later.
Result<void, db::DbError> ensure_search_changes(db::Connection& conn) {
  VORNELIC_TRY_VOID(conn.exec(fmt::format(
      "CREATE TABLE IF NOT EXISTS {0} (\n"
      "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
      "  epoch INTEGER NOT NULL,\n"
      "  clock INTEGER NOT NULL\n"
      ");\n"
      "CREATE TABLE IF NOT EXISTS {1} (\n"
      "  fts_rowid INTEGER PRIMARY KEY,\n"
      "  clock INTEGER NOT NULL\n"
      ");\n"
      "CREATE INDEX IF NOT EXISTS {1}_clock ON {1}(clock);\n"
      "DELETE FROM {1};\n"
      "INSERT OR REPLACE INTO {0} (id, epoch, clock) VALUES (1, random(), 0)",
      kSearchChangesTable, kSearchChangedDocsTable)));
  const auto mark = [](std::string_view row) {
    return fmt::format(
        "UPDATE {0} SET clock = clock + 1;\n"
        "INSERT INTO {1} (fts_rowid, clock) SELECT {2}.fts_rowid, c.clock FROM {0} c WHERE true\n"
        "  ON CONFLICT (fts_rowid) DO UPDATE SET clock = excluded.clock;\n",
        kSearchChangesTable, kSearchChangedDocsTable, row);
  };
  const std::string t(kSearchChangedDocsTable);
  for (const std::string& trigger :
       {fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_insert AFTER INSERT ON assets_fts_map BEGIN\n{1}END", t,
                    mark("NEW")),
        fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_delete AFTER DELETE ON assets_fts_map BEGIN\n{1}END", t,
                    mark("OLD")),
        // A rewrite of a document in place is one change of its rowid, not
        // two (the person names of every photo a merge touches are rewritten).
        fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_rewrite AFTER UPDATE ON assets_fts_map\n"
                    "WHEN OLD.fts_rowid IS NEW.fts_rowid BEGIN\n{1}END",
                    t, mark("NEW")),
        fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_renumber AFTER UPDATE ON assets_fts_map\n"
                    "WHEN OLD.fts_rowid IS NOT NEW.fts_rowid BEGIN\n{1}{2}END",
                    t, mark("OLD"), mark("NEW"))})
    VORNELIC_TRY_VOID(conn.exec(trigger));
  // The earlier form, which marked a rewritten document twice.
  return conn.exec(fmt::format("DROP TRIGGER IF EXISTS {}_update", t));
}

Result<bool, db::DbError> schema_has(db::Connection& conn, std::string_view type, std::string_view name) {
  auto st = VORNELIC_TRY(conn.prepare("SELECT COUNT(*) FROM sqlite_schema WHERE type = ?1 AND name = ?2"));
  st.bind(1, type).bind(2, name);
  return VORNELIC_TRY(st.single_int64()) > 0;
}

// Creates the triggers that are missing; true when every one was there already
// (a derived table whose triggers all stood is complete, else it is filled again).
Result<bool, db::DbError> install_triggers(db::Connection& conn, std::span<const Trigger> triggers) {
  bool all = true;
  for (const auto& trigger : triggers) {
    if (!VORNELIC_TRY(schema_has(conn, "trigger", trigger.name))) all = false;
    VORNELIC_TRY_VOID(conn.exec(trigger.sql));
  }
  return all;
}

// `people_face_stats`: per person_id shown by at least one face, the number of
// such faces and the smallest of their ids, kept by triggers on `faces` in the
// writer's transaction (whoever writes: the face pass, the person log, an
// ingest, a reset). The people list reads it instead of counting every face of
// every person at each call.
std::string add_face(std::string_view row) {
  return fmt::format(
      "INSERT INTO {0} (person_id, face_count, first_face_id) SELECT {1}.person_id, 1, {1}.id\n"
      "  WHERE {1}.person_id IS NOT NULL\n"
      "  ON CONFLICT (person_id) DO UPDATE SET face_count = face_count + 1,\n"
      "    first_face_id = CASE WHEN excluded.first_face_id < first_face_id THEN excluded.first_face_id\n"
      "                         ELSE first_face_id END;\n",
      kPeopleFaceStatsTable, row);
}
std::string remove_face(std::string_view row) {
  // The smallest id again only when the face that held it goes: one index seek.
  return fmt::format(
      "DELETE FROM {0} WHERE person_id = {1}.person_id AND face_count <= 1;\n"
      "UPDATE {0} SET face_count = face_count - 1,\n"
      "  first_face_id = CASE WHEN first_face_id = {1}.id\n"
      "    THEN (SELECT MIN(f.id) FROM faces f WHERE f.person_id = {1}.person_id) ELSE first_face_id END\n"
      "  WHERE person_id = {1}.person_id;\n",
      kPeopleFaceStatsTable, row);
}

// While the hold table has its row, a face that comes, goes or moves (its
// person_id or id changes) only adds its step to its people's rows in the
// noted table: the net change of their face counts and the smallest face id
// that came. Releasing the hold applies them once per person: a count plus its
// change, and a first face that is the smaller of the one before and the one
// that came when both still show under the person, else one seek of the
// person's smallest id. Its cost follows the moved faces, not the people's
// whole face lists.
std::string hold_table() { return fmt::format("{}_hold", kPeopleFaceStatsTable); }
std::string counts_noted_table() { return fmt::format("{}_noted", kPeopleFaceStatsTable); }
// The table of the earlier form, which named the people to count afresh.
std::string stale_table() { return fmt::format("{}_stale", kPeopleFaceStatsTable); }

// Rows of (person_id, delta, first_in) from `steps`, added to the noted ones.
std::string note_counts(std::string_view steps) {
  return fmt::format(
      "INSERT INTO {0} (person_id, delta, first_in) {1}\n"
      "  ON CONFLICT (person_id) DO UPDATE SET delta = delta + excluded.delta,\n"
      "    first_in = min(COALESCE(first_in, excluded.first_in), COALESCE(excluded.first_in, first_in));\n",
      counts_noted_table(), steps);
}

// The noted changes applied: rows whose faces all went are dropped, the others
// counted on (an upsert, not OR REPLACE: an outer statement's conflict policy
// would override that one), and the notes emptied.
std::string apply_noted_counts() {
  const auto still = [](std::string_view face) {
    return fmt::format("({0} IS NULL OR EXISTS (SELECT 1 FROM faces f WHERE f.id = {0} AND f.person_id = m.person_id))",
                       face);
  };
  return fmt::format(
      "DELETE FROM {0} WHERE person_id IN (SELECT person_id FROM {1})\n"
      "  AND face_count + (SELECT m.delta FROM {1} m WHERE m.person_id = {0}.person_id) <= 0;\n"
      "INSERT INTO {0} (person_id, face_count, first_face_id)\n"
      "SELECT m.person_id, COALESCE(s.face_count, 0) + m.delta,\n"
      "  COALESCE(CASE WHEN {2} AND {3}\n"
      "    THEN min(COALESCE(s.first_face_id, m.first_in), COALESCE(m.first_in, s.first_face_id)) END,\n"
      "    (SELECT MIN(f.id) FROM faces f WHERE f.person_id = m.person_id))\n"
      "FROM {1} m LEFT JOIN {0} s ON s.person_id = m.person_id\n"
      "WHERE COALESCE(s.face_count, 0) + m.delta > 0\n"
      "ON CONFLICT (person_id) DO UPDATE SET face_count = excluded.face_count, first_face_id = excluded.first_face_id\n"
      "  WHERE face_count IS NOT excluded.face_count OR first_face_id IS NOT excluded.first_face_id;\n"
      "DELETE FROM {1};\n",
      kPeopleFaceStatsTable, counts_noted_table(), still("s.first_face_id"), still("m.first_in"));
}

Result<void, db::DbError> ensure_people_stats(db::Connection& conn) {
  const std::string t(kPeopleFaceStatsTable);
  // The earlier form counted held faces afresh from the stale table, and its
  // insert and delete triggers counted under the hold too: they go, and every
  // count is taken again.
  if (VORNELIC_TRY(schema_has(conn, "table", stale_table()))) {
    for (const auto suffix : {"_insert", "_delete", "_move_held"})
      VORNELIC_TRY_VOID(conn.exec(fmt::format("DROP TRIGGER IF EXISTS {}{}", t, suffix)));
    VORNELIC_TRY_VOID(conn.exec(fmt::format("DROP TABLE {}", stale_table())));
  }
  bool complete = VORNELIC_TRY(schema_has(conn, "table", t));
  VORNELIC_TRY_VOID(conn.exec(fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (\n"
      "  person_id TEXT PRIMARY KEY NOT NULL,\n"
      "  face_count INTEGER NOT NULL,\n"
      "  first_face_id TEXT NOT NULL\n"
      ") WITHOUT ROWID;\n"
      "CREATE TABLE IF NOT EXISTS {} (id INTEGER PRIMARY KEY CHECK (id = 1));\n"
      "CREATE TABLE IF NOT EXISTS {} (\n"
      "  person_id TEXT PRIMARY KEY NOT NULL,\n"
      "  delta INTEGER NOT NULL,\n"
      "  first_in TEXT\n"
      ") WITHOUT ROWID",
      t, hold_table(), counts_noted_table())));
  // A hold is released in the transaction that took it; one found here was
  // committed unreleased, and every count is taken again.
  auto hold = VORNELIC_TRY(conn.prepare(fmt::format("SELECT EXISTS (SELECT 1 FROM {})", hold_table())));
  if (VORNELIC_TRY(hold.single_int64()) != 0) complete = false;
  const std::string held = fmt::format("EXISTS (SELECT 1 FROM {})", hold_table());
  const std::string moved = "(OLD.person_id IS NOT NEW.person_id OR OLD.id IS NOT NEW.id)";
  const Trigger triggers[] = {
      {t + "_insert", fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_insert AFTER INSERT ON faces\n"
                                  "WHEN NEW.person_id IS NOT NULL AND NOT {1} BEGIN\n{2}END",
                                  t, held, add_face("NEW"))},
      {t + "_delete", fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_delete AFTER DELETE ON faces\n"
                                  "WHEN OLD.person_id IS NOT NULL AND NOT {1} BEGIN\n{2}END",
                                  t, held, remove_face("OLD"))},
      {t + "_move", fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_move AFTER UPDATE OF id, person_id ON faces\n"
                                "WHEN {1} AND NOT {2} BEGIN\n{3}{4}END",
                                t, moved, held, remove_face("OLD"), add_face("NEW"))},
      {t + "_insert_noted", fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_insert_noted AFTER INSERT ON faces\n"
                                        "WHEN NEW.person_id IS NOT NULL AND {1} BEGIN\n{2}END",
                                        t, held, note_counts("SELECT NEW.person_id, 1, NEW.id WHERE true"))},
      {t + "_delete_noted", fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_delete_noted AFTER DELETE ON faces\n"
                                        "WHEN OLD.person_id IS NOT NULL AND {1} BEGIN\n{2}END",
                                        t, held, note_counts("SELECT OLD.person_id, -1, NULL WHERE true"))},
      {t + "_move_noted",
       fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_move_noted AFTER UPDATE OF id, person_id ON faces\n"
                   "WHEN {1} AND {2} BEGIN\n{3}END",
                   t, moved, held,
                   note_counts("SELECT OLD.person_id, -1, NULL WHERE OLD.person_id IS NOT NULL\n"
                               "  UNION ALL SELECT NEW.person_id, 1, NEW.id WHERE NEW.person_id IS NOT NULL"))},
  };
  // The earlier form of the move trigger, without the hold.
  VORNELIC_TRY_VOID(conn.exec(fmt::format("DROP TRIGGER IF EXISTS {}_update", t)));
  if (!VORNELIC_TRY(install_triggers(conn, triggers))) complete = false;
  if (!complete) {
    VORNELIC_TRY_VOID(conn.exec(fmt::format(
        "DELETE FROM {1};\n"
        "DELETE FROM {2};\n"
        "DELETE FROM {0};\n"
        "INSERT INTO {0} (person_id, face_count, first_face_id)\n"
        "SELECT person_id, COUNT(*), MIN(id) FROM faces WHERE person_id IS NOT NULL GROUP BY person_id",
        t, hold_table(), counts_noted_table())));
  }
  return {};
}

// `people_list_rows`: per people row, all the people list shows of it: its
// name, hidden mark, retired mark, face count (from people_face_stats, 0
// without a row there) and its cover: the pinned face when a face row with
// that id exists (whoever it shows under now), else the person's smallest face
// id from people_face_stats; with that face's asset, box (as the reply writes
// it, json_box), largest thumbnail and content hash. Every trigger below
// recomputes the rows of the people whose row a change can touch, from the
// tables as they stand after it, so the row is what the joins would give at
// that moment; a change of only the count or of only the person's own columns
// copies those.
//
// `people_list_items` holds per row of a person not retired the item the list
// writes of it (people_list_item, which leaves out the root's parts of its
// paths), keyed in list order, most faces first and then by id: the list reads
// these rows alone, in order, and writes them out as they come, instead of
// reading the wider rows, keeping every item and putting them in order.
// Triggers on people_list_rows keep it.
std::string list_items_table() { return std::string(kPeopleListItemsTable); }

std::string refresh_list_rows(std::string_view people_ids) {
  return fmt::format(
      "INSERT INTO {0} (person_id, name, hidden, retired, face_count, face_id, asset_id, bbox,\n"
      "  thumb_path, thumb_width, thumb_height, asset_hash)\n"
      "SELECT p.id, p.name, p.hidden, p.retired, COALESCE(s.face_count, 0), f.id, f.asset_id,\n"
      "  json_box(f.bbox_x, f.bbox_y, f.bbox_w, f.bbox_h), t.path, t.width, t.height, a.original_hash\n"
      "FROM people p\n"
      "LEFT JOIN {1} s ON s.person_id = p.id\n"
      "LEFT JOIN faces f ON f.id = COALESCE((SELECT pf.id FROM faces pf WHERE pf.id = p.cover_face_id),\n"
      "                                      s.first_face_id)\n"
      "LEFT JOIN thumbs t ON t.asset_id = f.asset_id\n"
      "  AND t.size = (SELECT MAX(tm.size) FROM thumbs tm WHERE tm.asset_id = f.asset_id)\n"
      "LEFT JOIN assets a ON a.id = f.asset_id\n"
      "WHERE p.id IN ({2})\n"
      // An upsert, not OR REPLACE: an outer statement's conflict policy would
      // override that one.
      "ON CONFLICT (person_id) DO UPDATE SET name = excluded.name, hidden = excluded.hidden,\n"
      "  retired = excluded.retired, face_count = excluded.face_count, face_id = excluded.face_id,\n"
      "  asset_id = excluded.asset_id, bbox = excluded.bbox, thumb_path = excluded.thumb_path,\n"
      "  thumb_width = excluded.thumb_width,\n"
      "  thumb_height = excluded.thumb_height, asset_hash = excluded.asset_hash;\n",
      kPeopleListTable, kPeopleFaceStatsTable, people_ids);
}

// The table and triggers of the earlier form, a cover row per person that the
// list joined with the people and their counts.
constexpr std::string_view kRetiredCoverTriggers[] = {
    "person_insert", "person_update", "person_delete", "stats_insert", "stats_delete",
    "stats_update",  "face_insert",   "face_delete",   "face_update",  "thumb_insert",
    "thumb_delete",  "thumb_update",  "asset_insert",  "asset_delete", "asset_update"};

// The earlier forms of the list's rows held the box as four numbers, or the
// item's pieces, computed by SQL functions that are gone: the table, the items
// and every trigger of theirs go before anything else is written, as a
// statement that fires one of those triggers (on the people, faces, thumbnails
// or assets) fails to compile. ensure_people_list_rows makes them again.
Result<void, db::DbError> retire_earlier_list_rows(db::Connection& conn) {
  const std::string t(kPeopleListTable);
  auto table_exists = VORNELIC_TRY(conn.prepare(
      fmt::format("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = '{}'", t)));
  auto current_form = VORNELIC_TRY(conn.prepare(fmt::format(
      "SELECT COALESCE(SUM(name = 'bbox') = 1 AND SUM(name = 'item_head') = 0, 0) FROM pragma_table_xinfo('{}')",
      t)));
  if (VORNELIC_TRY(table_exists.single_int64()) == 0 || VORNELIC_TRY(current_form.single_int64()) != 0) return {};
  std::vector<std::string> triggers;
  {
    auto named = VORNELIC_TRY(conn.prepare(
        "SELECT name FROM sqlite_schema WHERE type = 'trigger' AND substr(name, 1, length(?1)) = ?1"));
    named.bind(1, t + "_");
    while (VORNELIC_TRY(named.step())) triggers.push_back(named.column_text(0));
  }
  // The names are the database's own, each one of ours by its prefix.
  for (const auto& name : triggers) VORNELIC_TRY_VOID(conn.exec(fmt::format("DROP TRIGGER \"{}\"", name)));
  return conn.exec(fmt::format("DROP TABLE {};\nDROP TABLE IF EXISTS {}", t, list_items_table()));
}

Result<void, db::DbError> ensure_people_list_rows(db::Connection& conn) {
  for (const auto suffix : kRetiredCoverTriggers)
    VORNELIC_TRY_VOID(conn.exec(fmt::format("DROP TRIGGER IF EXISTS people_covers_{}", suffix)));
  VORNELIC_TRY_VOID(conn.exec("DROP TABLE IF EXISTS people_covers"));
  const std::string t(kPeopleListTable);
  const std::string items = list_items_table();
  bool complete = VORNELIC_TRY(schema_has(conn, "table", t)) && VORNELIC_TRY(schema_has(conn, "table", items));
  // Columns as the people and faces tables declare theirs, so that a value is
  // stored, compared and read back as it is there.
  VORNELIC_TRY_VOID(conn.exec(fmt::format(
      "CREATE TABLE IF NOT EXISTS {0} (\n"
      "  person_id TEXT PRIMARY KEY NOT NULL,\n"
      "  name TEXT,\n"
      "  hidden INTEGER,\n"
      "  retired INTEGER,\n"
      "  face_count INTEGER NOT NULL,\n"
      "  face_id TEXT,\n"
      "  asset_id TEXT,\n"
      "  bbox TEXT,\n"
      "  thumb_path TEXT,\n"
      "  thumb_width INTEGER,\n"
      "  thumb_height INTEGER,\n"
      "  asset_hash BLOB\n"
      ") WITHOUT ROWID;\n"
      "CREATE INDEX IF NOT EXISTS {0}_face ON {0}(face_id);\n"
      "CREATE INDEX IF NOT EXISTS {0}_asset ON {0}(asset_id);\n"
      // The people that pin a face, for a face that arrives after its pin.
      "CREATE INDEX IF NOT EXISTS idx_people_cover_face ON people(cover_face_id);\n"
      "CREATE TABLE IF NOT EXISTS {1} (\n"
      "  face_count INTEGER NOT NULL,\n"
      "  person_id TEXT NOT NULL,\n"
      "  hidden INTEGER,\n"
      "  item TEXT,\n"
      "  PRIMARY KEY (face_count DESC, person_id)\n"
      ") WITHOUT ROWID",
      t, items)));
  const std::string stats(kPeopleFaceStatsTable);
  const auto of_face = [&](std::string_view face) {
    return fmt::format("SELECT person_id FROM {} WHERE face_id = {}", t, face);
  };
  const auto pinning = [](std::string_view face) {
    return fmt::format("SELECT id FROM people WHERE cover_face_id = {}", face);
  };
  const auto of_asset = [&](std::string_view asset) {
    return fmt::format("SELECT person_id FROM {} WHERE asset_id = {}", t, asset);
  };
  const std::string take_item =
      fmt::format("DELETE FROM {} WHERE face_count = OLD.face_count AND person_id = OLD.person_id;\n", items);
  const std::string put_item = fmt::format(
      "INSERT INTO {} (face_count, person_id, hidden, item)\n"
      "SELECT NEW.face_count, NEW.person_id, NEW.hidden, people_list_item(NEW.person_id, NEW.name, NEW.face_count,\n"
      "  NEW.hidden, NEW.face_id, NEW.asset_id, NEW.asset_hash, NEW.thumb_path, NEW.thumb_width, NEW.thumb_height,\n"
      "  NEW.bbox) WHERE NEW.retired = 0;\n",
      items);
  const Trigger triggers[] = {
      {t + "_person_insert",
       fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_person_insert AFTER INSERT ON people BEGIN\n{1}END", t,
                   refresh_list_rows("NEW.id"))},
      {t + "_person_update",
       fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_person_update AFTER UPDATE OF id, cover_face_id ON people\n"
                   "WHEN OLD.id IS NOT NEW.id OR OLD.cover_face_id IS NOT NEW.cover_face_id BEGIN\n"
                   "DELETE FROM {0} WHERE person_id = OLD.id AND OLD.id IS NOT NEW.id;\n{1}END",
                   t, refresh_list_rows("NEW.id"))},
      // A rename, a hidden mark, a merge or deletion: the person's own columns.
      {t + "_person_marks",
       fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_person_marks AFTER UPDATE OF name, hidden, retired ON people\n"
                   "WHEN OLD.name IS NOT NEW.name OR OLD.hidden IS NOT NEW.hidden OR OLD.retired IS NOT NEW.retired\n"
                   "BEGIN\n"
                   "UPDATE {0} SET name = NEW.name, hidden = NEW.hidden, retired = NEW.retired\n"
                   "  WHERE person_id = NEW.id;\n"
                   "END",
                   t)},
      {t + "_person_delete",
       fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_person_delete AFTER DELETE ON people BEGIN\n"
                   "DELETE FROM {0} WHERE person_id = OLD.id;\nEND",
                   t)},
      // The count, and the fallback cover that moves with the smallest face id.
      {t + "_stats_insert", fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_stats_insert AFTER INSERT ON {1} BEGIN\n"
                                        "{2}END",
                                        t, stats, refresh_list_rows("NEW.person_id"))},
      {t + "_stats_delete", fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_stats_delete AFTER DELETE ON {1} BEGIN\n"
                                        "{2}END",
                                        t, stats, refresh_list_rows("OLD.person_id"))},
      {t + "_stats_update",
       fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_stats_update AFTER UPDATE OF person_id, first_face_id ON {1}\n"
                   "WHEN OLD.person_id IS NOT NEW.person_id OR OLD.first_face_id IS NOT NEW.first_face_id BEGIN\n"
                   "{2}END",
                   t, stats, refresh_list_rows("OLD.person_id, NEW.person_id"))},
      {t + "_stats_count",
       fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_stats_count AFTER UPDATE OF face_count ON {1}\n"
                   "WHEN OLD.face_count IS NOT NEW.face_count AND OLD.person_id IS NEW.person_id\n"
                   "  AND OLD.first_face_id IS NEW.first_face_id BEGIN\n"
                   "UPDATE {0} SET face_count = NEW.face_count WHERE person_id = NEW.person_id;\n"
                   "END",
                   t, stats)},
      // A face's own columns: the people showing it, and those pinning it.
      {t + "_face_insert", fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_face_insert AFTER INSERT ON faces BEGIN\n"
                                       "{1}END",
                                       t, refresh_list_rows(pinning("NEW.id")))},
      {t + "_face_delete", fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_face_delete AFTER DELETE ON faces BEGIN\n"
                                       "{1}END",
                                       t, refresh_list_rows(of_face("OLD.id")))},
      {t + "_face_update",
       fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_face_update\n"
                   "AFTER UPDATE OF id, asset_id, bbox_x, bbox_y, bbox_w, bbox_h ON faces\n"
                   "WHEN OLD.id IS NOT NEW.id OR OLD.asset_id IS NOT NEW.asset_id OR OLD.bbox_x IS NOT NEW.bbox_x\n"
                   "  OR OLD.bbox_y IS NOT NEW.bbox_y OR OLD.bbox_w IS NOT NEW.bbox_w OR OLD.bbox_h IS NOT NEW.bbox_h\n"
                   "BEGIN\n{1}END",
                   t, refresh_list_rows(of_face("OLD.id") + " UNION " + pinning("NEW.id")))},
      // The largest thumbnail and the hash of a cover's asset.
      {t + "_thumb_insert", fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_thumb_insert AFTER INSERT ON thumbs BEGIN\n"
                                        "{1}END",
                                        t, refresh_list_rows(of_asset("NEW.asset_id")))},
      {t + "_thumb_delete", fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_thumb_delete AFTER DELETE ON thumbs BEGIN\n"
                                        "{1}END",
                                        t, refresh_list_rows(of_asset("OLD.asset_id")))},
      {t + "_thumb_update", fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_thumb_update AFTER UPDATE ON thumbs BEGIN\n"
                                        "{1}END",
                                        t, refresh_list_rows(of_asset("OLD.asset_id") + " UNION " +
                                                             of_asset("NEW.asset_id")))},
      {t + "_asset_insert", fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_asset_insert AFTER INSERT ON assets BEGIN\n"
                                        "{1}END",
                                        t, refresh_list_rows(of_asset("NEW.id")))},
      {t + "_asset_delete", fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_asset_delete AFTER DELETE ON assets BEGIN\n"
                                        "{1}END",
                                        t, refresh_list_rows(of_asset("OLD.id")))},
      {t + "_asset_update",
       fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_asset_update AFTER UPDATE OF id, original_hash ON assets\n"
                   "WHEN OLD.id IS NOT NEW.id OR OLD.original_hash IS NOT NEW.original_hash BEGIN\n"
                   "{1}END",
                   t, refresh_list_rows(of_asset("OLD.id") + " UNION " + of_asset("NEW.id")))},
      // The item of a row, out of its place in list order and into its new one.
      {t + "_item_insert", fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_item_insert AFTER INSERT ON {0} BEGIN\n"
                                       "{1}END",
                                       t, put_item)},
      {t + "_item_update", fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_item_update AFTER UPDATE ON {0} BEGIN\n"
                                       "{1}{2}END",
                                       t, take_item, put_item)},
      {t + "_item_delete", fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_item_delete AFTER DELETE ON {0} BEGIN\n"
                                       "{1}END",
                                       t, take_item)},
  };
  if (!VORNELIC_TRY(install_triggers(conn, triggers))) complete = false;
  if (!complete) {
    VORNELIC_TRY_VOID(conn.exec(
        fmt::format("DELETE FROM {};\nDELETE FROM {};\n{}", t, items, refresh_list_rows("SELECT id FROM people"))));
  }
  return {};
}

// `people_pairs`: per pair of person_id texts a < b (as text) shown together
// on at least one photo, the number of such photos, the two people as ids of
// `people_pairs_ids` (one row per person_id text a face has shown): the ties
// read these few short rows instead of every face. Kept by triggers on
// `faces` in the writer's transaction: a face that comes, goes or moves
// changes the pairs of its photo's set of people, and only when its person was
// not there through another face (a photo counts once for a pair). Rows that
// reach 0 are dropped. Who is hidden, and whether a people row names the id,
// the read decides.
//
// Under the face-count hold, a face's change only appends one row to
// `people_pairs_noted`: its photo, the person it left there and the one it
// came to (either none); a face that changes photo, one row for each. The
// release applies each photo's difference once (apply_moved_faces).
std::string pair_ids_table() { return fmt::format("{}_ids", kPeoplePairsTable); }
std::string pairs_noted_table() { return fmt::format("{}_noted", kPeoplePairsTable); }
// The table of the earlier form, a row for each person counted in or out.
std::string pairs_moved_table() { return fmt::format("{}_moved", kPeoplePairsTable); }

// The pairs that face row R makes with the other faces of its photo, shifted
// by `delta`; none when another face of R's person is there too.
std::string shift_pairs(std::string_view row, int delta) {
  return fmt::format(
      "INSERT INTO {0} (a, b, shared)\n"
      "SELECT CASE WHEN o.person_id < {2}.person_id THEN io.id ELSE ir.id END,\n"
      "  CASE WHEN o.person_id < {2}.person_id THEN ir.id ELSE io.id END, {3}\n"
      "FROM (SELECT DISTINCT f.person_id FROM faces f WHERE f.asset_id = {2}.asset_id AND f.person_id IS NOT NULL\n"
      "        AND f.person_id IS NOT {2}.person_id AND f.rowid IS NOT {2}.rowid) o\n"
      "CROSS JOIN {1} io ON io.person_id = o.person_id CROSS JOIN {1} ir ON ir.person_id = {2}.person_id\n"
      "WHERE {2}.person_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM faces f WHERE f.asset_id = {2}.asset_id\n"
      "  AND f.person_id = {2}.person_id AND f.rowid IS NOT {2}.rowid)\n"
      "ON CONFLICT (a, b) DO UPDATE SET shared = shared + excluded.shared;\n",
      kPeoplePairsTable, pair_ids_table(), row, delta);
}
std::string name_pair_id(std::string_view person) {
  return fmt::format("INSERT INTO {0} (person_id) SELECT {1} WHERE {1} IS NOT NULL ON CONFLICT (person_id) DO NOTHING;\n",
                     pair_ids_table(), person);
}
std::string drop_spent_pairs() {
  // Read from the partial index (the planner's choice; a trigger may not name it).
  return fmt::format("DELETE FROM {} WHERE shared <= 0;\n", kPeoplePairsTable);
}
// Under the hold: rows of (photo, person gone, person come) from `rows`.
std::string note_faces(std::string_view rows) {
  return fmt::format("INSERT INTO {} (asset_id, gone, came) {};\n", pairs_noted_table(), rows);
}

Result<void, db::DbError> ensure_people_pairs(db::Connection& conn) {
  const std::string t(kPeoplePairsTable);
  bool complete = VORNELIC_TRY(schema_has(conn, "table", t));
  // The earlier form's notes and the triggers that wrote them; rows left
  // there were a hold committed unreleased.
  if (VORNELIC_TRY(schema_has(conn, "table", pairs_moved_table()))) {
    auto left = VORNELIC_TRY(conn.prepare(fmt::format("SELECT EXISTS (SELECT 1 FROM {})", pairs_moved_table())));
    if (VORNELIC_TRY(left.single_int64()) != 0) complete = false;
    for (const auto suffix : {"_insert_held", "_delete_held", "_move_held"})
      VORNELIC_TRY_VOID(conn.exec(fmt::format("DROP TRIGGER IF EXISTS {}{}", t, suffix)));
    VORNELIC_TRY_VOID(conn.exec(fmt::format("DROP TABLE {}", pairs_moved_table())));
  }
  VORNELIC_TRY_VOID(conn.exec(fmt::format(
      "CREATE TABLE IF NOT EXISTS {0} (\n"
      "  a INTEGER NOT NULL,\n"
      "  b INTEGER NOT NULL,\n"
      "  shared INTEGER NOT NULL,\n"
      "  PRIMARY KEY (a, b)\n"
      ") WITHOUT ROWID;\n"
      // Empty but for the moment a count reaches 0.
      "CREATE INDEX IF NOT EXISTS {0}_spent ON {0}(a, b) WHERE shared <= 0;\n"
      "CREATE TABLE IF NOT EXISTS {1} (id INTEGER PRIMARY KEY, person_id TEXT NOT NULL UNIQUE);\n"
      "CREATE TABLE IF NOT EXISTS {2} (asset_id TEXT NOT NULL, gone TEXT, came TEXT)",
      t, pair_ids_table(), pairs_noted_table())));
  // Faces noted under a hold that was committed unreleased: every pair again.
  auto noted = VORNELIC_TRY(conn.prepare(fmt::format("SELECT EXISTS (SELECT 1 FROM {})", pairs_noted_table())));
  if (VORNELIC_TRY(noted.single_int64()) != 0) complete = false;
  const std::string held = fmt::format("EXISTS (SELECT 1 FROM {})", hold_table());
  const std::string moved = "(OLD.person_id IS NOT NEW.person_id OR OLD.asset_id IS NOT NEW.asset_id)";
  const Trigger triggers[] = {
      {t + "_insert", fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_insert AFTER INSERT ON faces\n"
                                  "WHEN NEW.person_id IS NOT NULL AND NOT {1} BEGIN\n{2}{3}END",
                                  t, held, name_pair_id("NEW.person_id"), shift_pairs("NEW", 1))},
      {t + "_delete", fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_delete AFTER DELETE ON faces\n"
                                  "WHEN OLD.person_id IS NOT NULL AND NOT {1} BEGIN\n{2}{3}END",
                                  t, held, shift_pairs("OLD", -1), drop_spent_pairs())},
      {t + "_move", fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_move AFTER UPDATE OF asset_id, person_id ON faces\n"
                                "WHEN {1} AND NOT {2} BEGIN\n{3}{4}{5}{6}END",
                                t, moved, held, shift_pairs("OLD", -1), drop_spent_pairs(),
                                name_pair_id("NEW.person_id"), shift_pairs("NEW", 1))},
      {t + "_insert_noted", fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_insert_noted AFTER INSERT ON faces\n"
                                        "WHEN NEW.person_id IS NOT NULL AND {1} BEGIN\n{2}END",
                                        t, held, note_faces("VALUES (NEW.asset_id, NULL, NEW.person_id)"))},
      {t + "_delete_noted", fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_delete_noted AFTER DELETE ON faces\n"
                                        "WHEN OLD.person_id IS NOT NULL AND {1} BEGIN\n{2}END",
                                        t, held, note_faces("VALUES (OLD.asset_id, OLD.person_id, NULL)"))},
      // A face that stays on its photo, one row; else one for each photo.
      {t + "_move_noted",
       fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_move_noted AFTER UPDATE OF asset_id, person_id ON faces\n"
                   "WHEN {1} AND {2} BEGIN\n{3}END",
                   t, moved, held,
                   note_faces("SELECT OLD.asset_id, OLD.person_id,\n"
                              "  CASE WHEN OLD.asset_id IS NEW.asset_id THEN NEW.person_id END\n"
                              "WHERE OLD.person_id IS NOT NULL OR OLD.asset_id IS NEW.asset_id\n"
                              "UNION ALL SELECT NEW.asset_id, NULL, NEW.person_id\n"
                              "WHERE OLD.asset_id IS NOT NEW.asset_id AND NEW.person_id IS NOT NULL"))},
  };
  if (!VORNELIC_TRY(install_triggers(conn, triggers))) complete = false;
  if (!complete) {
    VORNELIC_TRY_VOID(conn.exec(fmt::format(
        "DELETE FROM {2};\n"
        "DELETE FROM {0};\n"
        "DELETE FROM {1};\n"
        "INSERT INTO {1} (person_id) SELECT DISTINCT person_id FROM faces WHERE person_id IS NOT NULL;\n"
        "INSERT INTO {0} (a, b, shared)\n"
        "SELECT ia.id, ib.id, COUNT(DISTINCT fa.asset_id)\n"
        "FROM faces fa JOIN faces fb ON fa.asset_id = fb.asset_id AND fa.person_id < fb.person_id\n"
        "JOIN {1} ia ON ia.person_id = fa.person_id JOIN {1} ib ON ib.person_id = fb.person_id\n"
        "GROUP BY fa.person_id, fb.person_id",
        t, pair_ids_table(), pairs_noted_table())));
  }
  return {};
}

// The faces noted under the hold, photo by photo: who was there before (the
// faces there now, less what was counted in, plus what was counted out) and
// who is now; the pairs of those gone with those that were there are counted
// out, those of the ones come with those there now counted in. Work in the
// moved faces and their photos' people, not in all pairs of a crowded photo.
Result<void, db::DbError> apply_moved_faces(db::Connection& conn) {
  auto noted = VORNELIC_TRY(conn.prepare(fmt::format(
      "SELECT asset_id, person_id, SUM(step) FROM (\n"
      "  SELECT asset_id, gone AS person_id, -1 AS step FROM {0} WHERE gone IS NOT NULL\n"
      "  UNION ALL SELECT asset_id, came, 1 FROM {0} WHERE came IS NOT NULL)\n"
      "GROUP BY asset_id, person_id ORDER BY asset_id, person_id",
      pairs_noted_table())));
  // Counted here, not grouped by SQLite: a sorter per photo cost more than
  // reading its few faces.
  auto there = VORNELIC_TRY(conn.prepare("SELECT person_id FROM faces WHERE asset_id = ?1 AND person_id IS NOT NULL"));
  // Each person's text once; the work per photo in their numbers, not in
  // copies of the texts.
  std::vector<std::string> names;
  std::map<std::string, int, std::less<>> numbers;
  const auto number_of = [&](std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (const auto at = numbers.find(text); at != numbers.end()) return at->second;
    names.emplace_back(text);
    return numbers.emplace(names.back(), static_cast<int>(names.size() - 1)).first->second;
  };
  const auto by_text = [&](int x, int y) { return names[x] < names[y]; };
  std::map<std::pair<int, int>, std::int64_t> delta;  // (a, b): a's text before b's
  std::string asset;
  std::vector<std::pair<int, std::int64_t>> net;  // the photo's people: faces now less faces before
  std::vector<std::pair<int, std::int64_t>> on_photo;  // person, faces
  std::vector<int> before, now;
  auto photo_done = [&]() -> Result<void, db::DbError> {
    there.reset();
    there.bind(1, asset);
    on_photo.clear();
    before.clear();
    now.clear();
    while (VORNELIC_TRY(there.step())) {
      const int person = number_of(there.column_blob_view(0));
      const auto seen = std::find_if(on_photo.begin(), on_photo.end(), [&](const auto& e) { return e.first == person; });
      if (seen != on_photo.end()) ++seen->second;
      else on_photo.emplace_back(person, 1);
    }
    for (const auto& [person, faces] : on_photo) {
      const auto moved = std::find_if(net.begin(), net.end(), [&](const auto& e) { return e.first == person; });
      const std::int64_t earlier = faces - (moved == net.end() ? 0 : moved->second);
      if (moved != net.end()) net.erase(moved);
      if (earlier > 0) before.push_back(person);
      now.push_back(person);
    }
    // People with no face left, that had one before.
    for (const auto& [person, change] : net)
      if (change < 0) before.push_back(person);
    std::sort(before.begin(), before.end(), by_text);
    std::sort(now.begin(), now.end(), by_text);
    const auto count = [&](const std::vector<int>& from, const std::vector<int>& other, int step) {
      const auto in_other = [&](int person) { return std::binary_search(other.begin(), other.end(), person, by_text); };
      for (std::size_t i = 0; i < from.size(); ++i) {
        if (in_other(from[i])) continue;  // on it before and after
        for (std::size_t j = 0; j < from.size(); ++j) {
          // A pair of two people that both changed, once.
          if (j == i || (j < i && !in_other(from[j]))) continue;
          delta[by_text(from[i], from[j]) ? std::pair(from[i], from[j]) : std::pair(from[j], from[i])] += step;
        }
      }
    };
    count(before, now, -1);
    count(now, before, 1);
    net.clear();
    return {};
  };
  while (VORNELIC_TRY(noted.step())) {
    std::string photo = noted.column_text(0);
    if (photo != asset) {
      if (!asset.empty() || !net.empty()) VORNELIC_TRY_VOID(photo_done());
      asset = std::move(photo);
    }
    // The rows come grouped by (photo, person): each person once per photo.
    net.emplace_back(number_of(noted.column_blob_view(1)), noted.column_int64(2));
  }
  if (!net.empty()) VORNELIC_TRY_VOID(photo_done());
  noted.reset();
  // The pairs in the order of their texts, as their ids were always drawn.
  std::vector<std::pair<std::pair<int, int>, std::int64_t>> changes(delta.begin(), delta.end());
  std::sort(changes.begin(), changes.end(), [&](const auto& x, const auto& y) {
    const auto& [xa, xb] = x.first;
    const auto& [ya, yb] = y.first;
    if (names[xa] != names[ya]) return names[xa] < names[ya];
    return names[xb] < names[yb];
  });

  auto find = VORNELIC_TRY(conn.prepare(fmt::format("SELECT id FROM {} WHERE person_id = ?1", pair_ids_table())));
  auto name = VORNELIC_TRY(conn.prepare(fmt::format("INSERT INTO {} (person_id) VALUES (?1)", pair_ids_table())));
  std::map<std::string, std::int64_t> ids;
  auto id_of = [&](const std::string& person) -> Result<std::int64_t, db::DbError> {
    if (const auto at = ids.find(person); at != ids.end()) return at->second;
    find.reset();
    find.bind(1, person);
    std::int64_t id;
    if (VORNELIC_TRY(find.step())) {
      id = find.column_int64(0);
    } else {
      name.reset();
      VORNELIC_TRY_VOID(name.bind(1, person).run());
      id = conn.last_insert_rowid();
    }
    return ids[person] = id;
  };
  auto shift = VORNELIC_TRY(conn.prepare(fmt::format(
      "INSERT INTO {} (a, b, shared) VALUES (?1, ?2, ?3) ON CONFLICT (a, b) DO UPDATE SET shared = shared + excluded.shared",
      kPeoplePairsTable)));
  for (const auto& [pair, change] : changes) {
    if (change == 0) continue;
    const std::int64_t a = VORNELIC_TRY(id_of(names[pair.first])), b = VORNELIC_TRY(id_of(names[pair.second]));
    shift.reset();
    VORNELIC_TRY_VOID(shift.bind(1, a).bind(2, b).bind(3, change).run());
  }
  return conn.exec(fmt::format("{}DELETE FROM {};\n", drop_spent_pairs(), pairs_noted_table()));
}

// The hour samples: triggers only drop the rows of the hours a write touches
// (cheap in the writer's transaction); the open fills them again
// (query::buckets::fill_hour_samples).
Result<void, db::DbError> ensure_hour_samples(db::Connection& conn) {
  const std::string t(kHourSamplesTable);
  bool complete = VORNELIC_TRY(schema_has(conn, "table", t));
  VORNELIC_TRY_VOID(conn.exec(fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (\n"
      "  hour INTEGER PRIMARY KEY,\n"
      "  samples BLOB\n"
      ")",
      t)));
  // The live hour of capture time X of a row, when it has one.
  const auto drop = [&](std::string_view row) {
    return fmt::format("DELETE FROM {0} WHERE {1}.deleted_at IS NULL AND typeof({1}.capture_time) = 'integer'\n"
                       "  AND hour = {2};\n",
                       t, row, hour_of(fmt::format("{}.capture_time", row)));
  };
  const auto drop_thumb = [&](std::string_view row) {
    return fmt::format("DELETE FROM {0} WHERE hour IN (SELECT {1} FROM assets a WHERE a.id = {2}.asset_id\n"
                       "  AND a.deleted_at IS NULL AND typeof(a.capture_time) = 'integer');\n",
                       t, hour_of("a.capture_time"), row);
  };
  const Trigger triggers[] = {
      {t + "_assets_insert",
       fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_assets_insert AFTER INSERT ON assets BEGIN\n{1}END", t, drop("NEW"))},
      {t + "_assets_delete",
       fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_assets_delete AFTER DELETE ON assets BEGIN\n{1}END", t, drop("OLD"))},
      {t + "_assets_update",
       fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_assets_update\n"
                   "AFTER UPDATE OF id, capture_time, deleted_at, favorite, rating ON assets\n"
                   "WHEN OLD.deleted_at IS NULL OR NEW.deleted_at IS NULL BEGIN\n{1}{2}END",
                   t, drop("OLD"), drop("NEW"))},
      {t + "_thumbs_insert",
       fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_thumbs_insert AFTER INSERT ON thumbs BEGIN\n{1}END", t,
                   drop_thumb("NEW"))},
      {t + "_thumbs_delete",
       fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_thumbs_delete AFTER DELETE ON thumbs BEGIN\n{1}END", t,
                   drop_thumb("OLD"))},
      {t + "_thumbs_update",
       fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_thumbs_update AFTER UPDATE ON thumbs BEGIN\n{1}{2}END", t,
                   drop_thumb("OLD"), drop_thumb("NEW"))},
  };
  if (!VORNELIC_TRY(install_triggers(conn, triggers))) complete = false;
  if (!complete) VORNELIC_TRY_VOID(conn.exec(fmt::format("DELETE FROM {}", t)));
  return {};
}

// `smart_exif`: the texts of each EXIF row that smart rules test, as the SQL
// functions give them, so that a rule reads them instead of parsing every
// walked asset's JSON. A row without a key has none.
Result<void, db::DbError> ensure_smart_exif(db::Connection& conn) {
  const std::string t(kSmartExifTable);
  bool complete = VORNELIC_TRY(schema_has(conn, "table", t));
  VORNELIC_TRY_VOID(conn.exec(fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (\n"
      "  asset_id TEXT PRIMARY KEY NOT NULL,\n"
      "  camera TEXT,\n"
      "  lens TEXT\n"
      ") WITHOUT ROWID",
      t)));
  const auto put = [&](std::string_view row) {
    return fmt::format("INSERT OR REPLACE INTO {0} (asset_id, camera, lens)\n"
                       "  SELECT {1}.asset_id, exif_make_model({1}.json), exif_lens({1}.json) WHERE {1}.asset_id IS NOT NULL;\n",
                       t, row);
  };
  const auto drop = [&](std::string_view row) {
    return fmt::format("DELETE FROM {0} WHERE asset_id = {1}.asset_id;\n", t, row);
  };
  const Trigger triggers[] = {
      {t + "_insert", fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_insert AFTER INSERT ON exif BEGIN\n{1}END", t, put("NEW"))},
      {t + "_delete", fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_delete AFTER DELETE ON exif BEGIN\n{1}END", t, drop("OLD"))},
      {t + "_update", fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_update AFTER UPDATE ON exif BEGIN\n{1}{2}END", t,
                                  drop("OLD"), put("NEW"))},
  };
  if (!VORNELIC_TRY(install_triggers(conn, triggers))) complete = false;
  if (!complete) {
    VORNELIC_TRY_VOID(conn.exec(fmt::format(
        "DELETE FROM {0};\n"
        "INSERT INTO {0} (asset_id, camera, lens)\n"
        "SELECT asset_id, exif_make_model(json), exif_lens(json) FROM exif WHERE asset_id IS NOT NULL ORDER BY asset_id",
        t)));
  }
  return {};
}

// `smart_media_types`: each media type label with its asset's capture time
// (that of the asset with the label's id, when there is one), walked newest
// first per label by smart album pages.
Result<void, db::DbError> ensure_smart_media_types(db::Connection& conn) {
  const std::string t(kSmartMediaTypesTable);
  bool complete = VORNELIC_TRY(schema_has(conn, "table", t));
  VORNELIC_TRY_VOID(conn.exec(fmt::format(
      "CREATE TABLE IF NOT EXISTS {0} (\n"
      "  asset_id TEXT NOT NULL,\n"
      "  media_type TEXT NOT NULL,\n"
      "  capture_time INTEGER,\n"
      "  PRIMARY KEY (asset_id, media_type)\n"
      ") WITHOUT ROWID;\n"
      "CREATE INDEX IF NOT EXISTS {0}_time ON {0}(media_type, capture_time DESC, asset_id)",
      t)));
  // An upsert, not OR REPLACE: an outer statement's conflict policy would
  // override that one.
  const auto put = [&](std::string_view row) {
    return fmt::format("INSERT INTO {0} (asset_id, media_type, capture_time)\n"
                       "  SELECT {1}.asset_id, {1}.media_type, (SELECT a.capture_time FROM assets a WHERE a.id = {1}.asset_id)\n"
                       "  WHERE true ON CONFLICT (asset_id, media_type) DO UPDATE SET capture_time = excluded.capture_time;\n",
                       t, row);
  };
  const auto drop = [&](std::string_view row) {
    return fmt::format("DELETE FROM {0} WHERE asset_id = {1}.asset_id AND media_type = {1}.media_type;\n", t, row);
  };
  const auto time_of = [&](std::string_view id, std::string_view time) {
    return fmt::format("UPDATE {0} SET capture_time = {2} WHERE asset_id = {1};\n", t, id, time);
  };
  const Trigger triggers[] = {
      {t + "_insert",
       fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_insert AFTER INSERT ON asset_media_types BEGIN\n{1}END", t, put("NEW"))},
      {t + "_delete",
       fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_delete AFTER DELETE ON asset_media_types BEGIN\n{1}END", t, drop("OLD"))},
      {t + "_update", fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_update AFTER UPDATE ON asset_media_types BEGIN\n{1}{2}END",
                                  t, drop("OLD"), put("NEW"))},
      // Labels are written after their asset (the key's reference), so an
      // asset's insert finds none as a rule; the lookup costs one index probe.
      {t + "_assets_insert",
       fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_assets_insert AFTER INSERT ON assets BEGIN\n{1}END", t,
                   time_of("NEW.id", "NEW.capture_time"))},
      // The rows of an id no asset has any more join nothing until one has it.
      {t + "_assets_update",
       fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_assets_update AFTER UPDATE OF id, capture_time ON assets\n"
                   "WHEN OLD.id IS NOT NEW.id OR OLD.capture_time IS NOT NEW.capture_time BEGIN\n{1}END",
                   t, time_of("NEW.id", "NEW.capture_time"))},
  };
  if (!VORNELIC_TRY(install_triggers(conn, triggers))) complete = false;
  if (!complete) {
    VORNELIC_TRY_VOID(conn.exec(fmt::format(
        "DELETE FROM {0};\n"
        "INSERT INTO {0} (asset_id, media_type, capture_time)\n"
        "SELECT m.asset_id, m.media_type, a.capture_time FROM asset_media_types m LEFT JOIN assets a ON a.id = m.asset_id\n"
        "ORDER BY m.asset_id, m.media_type",
        t)));
  }
  return {};
}

}  // namespace

Result<bool, db::DbError> hold_people_stats(db::Connection& conn) {
  if (!VORNELIC_TRY(schema_has(conn, "table", hold_table()))) return false;
  VORNELIC_TRY_VOID(conn.exec(fmt::format("INSERT OR IGNORE INTO {} (id) VALUES (1)", hold_table())));
  return true;
}

Result<void, db::DbError> release_people_stats(db::Connection& conn) {
  VORNELIC_TRY_VOID(conn.exec(fmt::format("DELETE FROM {};\n{}", hold_table(), apply_noted_counts())));
  if (!VORNELIC_TRY(schema_has(conn, "table", pairs_noted_table()))) return {};
  return apply_moved_faces(conn);
}

std::span<const IndexDefinition> definitions() { return kIndexes; }
std::span<const IndexDefinition> people_definitions() { return kPeopleIndexes; }
std::span<const IndexDefinition> smart_definitions() { return kSmartIndexes; }

Result<void, db::DbError> rebuild_capture_hours(db::Connection& conn) {
  VORNELIC_TRY_VOID(conn.exec(fmt::format("DELETE FROM {}", kCaptureHoursTable)));
  return conn.exec(fmt::format(
      "INSERT INTO {0} (class, hour, live)\n"
      "SELECT {1} AS c, {2} AS h, COUNT(*) FROM assets WHERE deleted_at IS NULL GROUP BY c, h",
      kCaptureHoursTable, class_of("capture_time"), hour_of("capture_time")));
}

Result<void, db::DbError> ensure(db::Pool& pool) {
  auto conn = VORNELIC_TRY(pool.acquire());
  auto tx = VORNELIC_TRY(db::Transaction::immediate(*conn));
  for (const auto& index : kIndexes) VORNELIC_TRY_VOID(conn->exec(index.sql));
  for (const auto& index : kSmartIndexes) VORNELIC_TRY_VOID(conn->exec(index.sql));
  for (const auto& index : kPeopleIndexes) VORNELIC_TRY_VOID(conn->exec(index.sql));
  for (const auto name : kRetired) VORNELIC_TRY_VOID(conn->exec(fmt::format("DROP INDEX IF EXISTS {}", name)));
  VORNELIC_TRY_VOID(retire_earlier_list_rows(*conn));

  // The summary is only as good as its triggers: when the table or any of them
  // is new, every asset written without them is counted again.
  bool complete = VORNELIC_TRY(schema_has(*conn, "table", kCaptureHoursTable));
  VORNELIC_TRY_VOID(conn->exec(fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (\n"
      "  class INTEGER NOT NULL,\n"
      "  hour INTEGER NOT NULL,\n"
      "  live INTEGER NOT NULL,\n"
      "  PRIMARY KEY (class, hour)\n"
      ") WITHOUT ROWID",
      kCaptureHoursTable)));
  for (const auto& trigger : triggers()) {
    if (!VORNELIC_TRY(schema_has(*conn, "trigger", trigger.name))) complete = false;
    VORNELIC_TRY_VOID(conn->exec(trigger.sql));
  }
  if (!complete) VORNELIC_TRY_VOID(rebuild_capture_hours(*conn));
  VORNELIC_TRY_VOID(ensure_stamps(*conn));
  VORNELIC_TRY_VOID(ensure_changes(*conn));
  VORNELIC_TRY_VOID(ensure_people_stats(*conn));
  VORNELIC_TRY_VOID(ensure_people_list_rows(*conn));
  VORNELIC_TRY_VOID(ensure_people_pairs(*conn));
  VORNELIC_TRY_VOID(ensure_search_changes(*conn));
  VORNELIC_TRY_VOID(ensure_hour_samples(*conn));
  VORNELIC_TRY_VOID(ensure_smart_exif(*conn));
  VORNELIC_TRY_VOID(ensure_smart_media_types(*conn));
  return tx.commit();
}

}  // namespace vornelic::library::catalog_indexes
