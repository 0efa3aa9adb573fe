/*
 * Writes each search document twice: as a shadow row holding its texts and as tokens in the
 * full-text index. A write loads the old shadow row, stores the new texts there, then deletes the
 * old tokens using the loaded texts and inserts the new ones, so the load must come before the
 * shadow update. Changes to a single text take the same path, unless a DeferredTexts is open on
 * the thread for that connection; then they are collected and written as a group by finish(). An
 * error part way leaves earlier statements applied, so callers need a transaction to roll back.
 */
#include "core/search/fts_writer.h"

#include <algorithm>
#include <utility>

namespace vornelic::search::fts_writer {
namespace {

using library::LibraryError;
using library::db::Connection;

constexpr std::string_view kInsertDocument =
    "INSERT INTO assets_fts (rowid, filename, place, exif_text, person_names, ocr_text, tag_text) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
// The column named like the table carries an FTS5 command. 'delete' takes the tokens out by
// splitting the given texts again, so these must equal the texts that were indexed.
constexpr std::string_view kDeleteDocument =
    "INSERT INTO assets_fts (assets_fts, rowid, filename, place, exif_text, person_names, ocr_text, tag_text) "
    "VALUES ('delete', ?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// Binds `first` (when given), then the six texts in column order, from `index` on.
void bind_texts(library::db::Statement& st, int index, const FtsTexts& t) {
  // This order must match the column lists of the document and shadow statements; two texts
  // swapped here would be indexed under each other's column.
  for (const std::string* s : {&t.filename, &t.place, &t.exif_text, &t.person_names, &t.ocr_text, &t.tag_text})
    st.bind(index++, *s);
}

// A document statement: ?1 the rowid, ?2..?7 the texts.
Result<void, LibraryError> run_document(Connection& conn, std::string_view sql, std::int64_t rowid,
                                        const FtsTexts& texts) {
  auto st = VORNELIC_TRY(conn.prepare(sql));
  st.bind(1, rowid);
  bind_texts(st, 2, texts);
  VORNELIC_TRY_VOID(st.run());
  return {};
}

enum class Column { Ocr, Tag };

// The asset's texts now: its shadow row's, or for an asset without one the
// file name and place of its asset row; nothing for an id in neither table.
Result<std::optional<FtsTexts>, LibraryError> texts_of(Connection& conn, const std::optional<FtsRow>& row,
                                                       const std::string& id) {
  // Copies only the texts out of the row and leaves the rowid behind.
  if (row) return std::optional<FtsTexts>(static_cast<const FtsTexts&>(*row));
  auto st = VORNELIC_TRY(conn.prepare("SELECT filename, place FROM assets WHERE id = ?1"));
  st.bind(1, id);
  if (!VORNELIC_TRY(st.step())) return std::optional<FtsTexts>{};
  // The four texts that are not read from the asset row stay empty.
  FtsTexts texts;
  texts.filename = VORNELIC_TRY(st.read_text(0));
  texts.place = VORNELIC_TRY(st.read_text(1));
  return std::optional<FtsTexts>(std::move(texts));
}

// The shadow row's new texts; the document's rowid (kept, or the next one after
// the largest in use for a new row).
Result<std::int64_t, LibraryError> write_shadow(Connection& conn, std::string_view asset_id,
                                                const std::optional<FtsRow>& old, const FtsTexts& texts) {
  if (old) {
    auto st = VORNELIC_TRY(conn.prepare(
        "UPDATE assets_fts_map SET filename = ?2, place = ?3, exif_text = ?4, person_names = ?5, ocr_text = ?6, "
        "tag_text = ?7 WHERE asset_id = ?1"));
    st.bind(1, asset_id);
    bind_texts(st, 2, texts);
    VORNELIC_TRY_VOID(st.run());
    return old->fts_rowid;
  }
  // Two writers choosing the same rowid meet the UNIQUE constraint on fts_rowid.
  auto next = VORNELIC_TRY(conn.prepare("SELECT COALESCE(MAX(fts_rowid), 0) + 1 FROM assets_fts_map"));
  // An empty table gives 0 + 1 = 1, and rowids 1, 2 and 7 give 8: gaps are not filled.
  const std::int64_t rowid = VORNELIC_TRY(next.single_int64());
  auto st = VORNELIC_TRY(conn.prepare(
      "INSERT INTO assets_fts_map (asset_id, fts_rowid, filename, place, exif_text, person_names, ocr_text, "
      "tag_text) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
  st.bind(1, asset_id).bind(2, rowid);
  bind_texts(st, 3, texts);
  VORNELIC_TRY_VOID(st.run());
  return rowid;
}

// The old tokens go with the texts they were indexed from (the shadow row's).
Result<void, LibraryError> write_document(Connection& conn, const std::optional<FtsRow>& old, std::int64_t rowid,
                                          const FtsTexts& texts) {
  // By now the shadow row already holds the new texts, so the old ones can come only from `old`,
  // loaded before the update. The delete also has to precede the insert, as both use the same
  // rowid.
  if (old) VORNELIC_TRY_VOID(delete_row(conn, *old));
  return run_document(conn, kInsertDocument, rowid, texts);
}

// The innermost open DeferredTexts of this thread.
thread_local DeferredTexts* t_deferred = nullptr;

Result<void, LibraryError> set_one_text(Connection& conn, const Uuid& asset_id, Column column,
                                        std::string_view text) {
  // A noted text touches no table, so an id that does not exist goes unnoticed until finish()
  // skips it.
  if (DeferredTexts::Change* change = DeferredTexts::noting(conn, asset_id)) {
    (column == Column::Ocr ? change->ocr_text : change->tag_text) = std::string(text);
    return {};
  }
  const std::string id = asset_id.to_string();
  // The five other texts are carried over unchanged, because write_row replaces all six.
  auto texts = VORNELIC_TRY(texts_of(conn, VORNELIC_TRY(load_row(conn, id)), id));
  if (!texts) return {};
  (column == Column::Ocr ? texts->ocr_text : texts->tag_text) = std::string(text);
  return write_row(conn, id, *texts);
}

}  // namespace

Result<std::optional<FtsRow>, LibraryError> load_row(Connection& conn, std::string_view asset_id) {
  auto st = VORNELIC_TRY(conn.prepare(
      "SELECT fts_rowid, filename, place, exif_text, person_names, ocr_text, tag_text FROM assets_fts_map "
      "WHERE asset_id = ?1"));
  st.bind(1, asset_id);
  if (!VORNELIC_TRY(st.step())) return std::optional<FtsRow>{};
  FtsRow r;
  r.fts_rowid = VORNELIC_TRY(st.read_int64(0));
  r.filename = VORNELIC_TRY(st.read_text(1));
  r.place = VORNELIC_TRY(st.read_text(2));
  r.exif_text = VORNELIC_TRY(st.read_text(3));
  r.person_names = VORNELIC_TRY(st.read_text(4));
  r.ocr_text = VORNELIC_TRY(st.read_text(5));
  r.tag_text = VORNELIC_TRY(st.read_text(6));
  return std::optional<FtsRow>{std::move(r)};
}

Result<void, LibraryError> write_row(Connection& conn, const Uuid& asset_id, const FtsTexts& texts) {
  return write_row(conn, asset_id.to_string(), texts);
}

Result<void, LibraryError> write_row(Connection& conn, std::string_view asset_id, const FtsTexts& texts) {
  // Must run before write_shadow, which overwrites the only stored copy of the texts the index was
  // built from.
  const auto old = VORNELIC_TRY(load_row(conn, asset_id));
  const std::int64_t rowid = VORNELIC_TRY(write_shadow(conn, asset_id, old, texts));
  return write_document(conn, old, rowid, texts);
}

// Open objects form a chain through `outer_`, with the newest at its head. Since the head is kept
// per thread, an object has to be finished and destroyed on the thread that created it.
DeferredTexts::DeferredTexts(Connection& conn) : conn_(conn), outer_(t_deferred) { t_deferred = this; }

DeferredTexts::~DeferredTexts() {
  // After finish() the head has already moved on, so this does nothing then.
  if (t_deferred == this) t_deferred = outer_;
}

DeferredTexts::Change* DeferredTexts::noting(Connection& conn, const Uuid& asset_id) {
  DeferredTexts* open = t_deferred;
  if (open == nullptr || &open->conn_ != &conn) return nullptr;
  std::string id = asset_id.to_string();
  // The map holds positions rather than pointers, because `changes_` may move its elements as it
  // grows. For the same reason the returned pointer is good only until the next asset is noted.
  // Noting assets A, B, A gives positions 0, 1, 0, so a second text for A replaces the first.
  auto [it, fresh] = open->index_.try_emplace(id, open->changes_.size());
  if (fresh) open->changes_.push_back(Change{std::move(id), std::nullopt, std::nullopt});
  return &open->changes_[it->second];
}

Result<void, LibraryError> DeferredTexts::finish() {
  if (t_deferred == this) t_deferred = outer_;
  // Takes the notes out before anything can fail, so a second finish() writes nothing, even after
  // an error.
  const std::vector<Change> changes = std::exchange(changes_, {});
  index_.clear();
  std::vector<RowWrite> rows;
  rows.reserve(changes.size());
  for (const Change& change : changes) {
    // Loaded now and not when the text was noted, so changes made to the other texts in between
    // are kept.
    auto old = VORNELIC_TRY(load_row(conn_, change.asset_id));
    auto texts = VORNELIC_TRY(texts_of(conn_, old, change.asset_id));
    if (!texts) continue;
    // An unset optional leaves the text alone, while a noted empty string clears it.
    if (change.ocr_text) texts->ocr_text = *change.ocr_text;
    if (change.tag_text) texts->tag_text = *change.tag_text;
    // `old` still holds the indexed texts, as `texts` is a separate copy; write_document needs
    // both.
    rows.push_back(RowWrite{change.asset_id, std::move(old), std::move(*texts)});
  }
  return write_rows(conn_, rows);
}

Result<void, LibraryError> write_rows(Connection& conn, std::span<const RowWrite> rows) {
  std::vector<std::int64_t> rowids;
  rowids.reserve(rows.size());
  // Each new shadow row is inserted before the next rowid is chosen, so three new assets after a
  // largest rowid of 7 get 8, 9 and 10.
  for (const RowWrite& r : rows) rowids.push_back(VORNELIC_TRY(write_shadow(conn, r.asset_id, r.old, r.texts)));
  // The documents in rowid order: FTS5 writes the tokens it holds out as a new
  // index segment whenever a document's rowid is below the one written before
  // it, which in the callers' order (the photos of moved faces, as found) was
  // every other document.
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts positions rather than rows, so `rows` and `rowids` stay aligned: rowids 9, 4, 7 give the
  // order 1, 2, 0.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rowids[a] < rowids[b]; });
  for (const std::size_t i : order) VORNELIC_TRY_VOID(write_document(conn, rows[i].old, rowids[i], rows[i].texts));
  return {};
}

Result<void, LibraryError> delete_row(Connection& conn, const FtsRow& row) {
  return run_document(conn, kDeleteDocument, row.fts_rowid, row);
}

Result<void, LibraryError> set_ocr_text(Connection& conn, const Uuid& asset_id, std::string_view text) {
  return set_one_text(conn, asset_id, Column::Ocr, text);
}

Result<void, LibraryError> set_tag_text(Connection& conn, const Uuid& asset_id, std::string_view text) {
  return set_one_text(conn, asset_id, Column::Tag, text);
}

Result<void, LibraryError> remove_document(Connection& conn, const Uuid& asset_id) {
  return remove_document(conn, asset_id.to_string());
}

Result<void, LibraryError> remove_document(Connection& conn, std::string_view id) {
  auto row = VORNELIC_TRY(load_row(conn, id));
  if (!row) return {};
  // The tokens go first, while the texts needed to remove them are at hand. Once the shadow row is
  // gone, nothing stored could tell which tokens belong to the document.
  VORNELIC_TRY_VOID(delete_row(conn, *row));
  auto st = VORNELIC_TRY(conn.prepare("DELETE FROM assets_fts_map WHERE asset_id = ?1"));
  VORNELIC_TRY_VOID(st.bind(1, id).run());
  return {};
}

}  // namespace vornelic::search::fts_writer
