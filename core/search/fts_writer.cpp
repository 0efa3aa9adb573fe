#include "core/search/fts_writer.h"

namespace vornelic::search::fts_writer {
namespace {

using library::LibraryError;
using library::db::Connection;

constexpr std::string_view kInsertDocument =
    "INSERT INTO assets_fts (rowid, filename, place, exif_text, person_names, ocr_text, tag_text) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view kDeleteDocument =
    "INSERT INTO assets_fts (assets_fts, rowid, filename, place, exif_text, person_names, ocr_text, tag_text) "
    "VALUES ('delete', ?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// Binds `first` (when given), then the six texts in column order, from `index` on.
void bind_texts(library::db::Statement& st, int index, const FtsTexts& t) {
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

Result<void, LibraryError> set_one_text(Connection& conn, const Uuid& asset_id, Column column,
                                        std::string_view text) {
  const std::string id = asset_id.to_string();
  FtsTexts texts;
  if (auto row = VORNELIC_TRY(load_row(conn, id))) {
    texts = std::move(*row);
  } else {
    auto st = VORNELIC_TRY(conn.prepare("SELECT filename, place FROM assets WHERE id = ?1"));
    st.bind(1, id);
    if (!VORNELIC_TRY(st.step())) return {};
    texts.filename = VORNELIC_TRY(st.read_text(0));
    texts.place = VORNELIC_TRY(st.read_text(1));
  }
  (column == Column::Ocr ? texts.ocr_text : texts.tag_text) = std::string(text);
  return write_row(conn, id, texts);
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
  auto old = VORNELIC_TRY(load_row(conn, asset_id));
  if (old) {
    // The old tokens go with the texts they were indexed from (the shadow row's).
    VORNELIC_TRY_VOID(delete_row(conn, *old));
    auto st = VORNELIC_TRY(conn.prepare(
        "UPDATE assets_fts_map SET filename = ?2, place = ?3, exif_text = ?4, person_names = ?5, ocr_text = ?6, "
        "tag_text = ?7 WHERE asset_id = ?1"));
    st.bind(1, asset_id);
    bind_texts(st, 2, texts);
    VORNELIC_TRY_VOID(st.run());
    return run_document(conn, kInsertDocument, old->fts_rowid, texts);
  }
  // Two writers choosing the same rowid meet the UNIQUE constraint on fts_rowid.
  auto next = VORNELIC_TRY(conn.prepare("SELECT COALESCE(MAX(fts_rowid), 0) + 1 FROM assets_fts_map"));
  const std::int64_t rowid = VORNELIC_TRY(next.single_int64());
  auto st = VORNELIC_TRY(conn.prepare(
      "INSERT INTO assets_fts_map (asset_id, fts_rowid, filename, place, exif_text, person_names, ocr_text, "
      "tag_text) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
  st.bind(1, asset_id).bind(2, rowid);
  bind_texts(st, 3, texts);
  VORNELIC_TRY_VOID(st.run());
  return run_document(conn, kInsertDocument, rowid, texts);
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
  VORNELIC_TRY_VOID(delete_row(conn, *row));
  auto st = VORNELIC_TRY(conn.prepare("DELETE FROM assets_fts_map WHERE asset_id = ?1"));
  VORNELIC_TRY_VOID(st.bind(1, id).run());
  return {};
}

}  // namespace vornelic::search::fts_writer
