#include "core/search/fts_writer.h"

namespace vornelic::search::fts_writer {
namespace {

using library::LibraryError;

Result<void, LibraryError> run(library::db::Connection& conn, std::string_view sql, std::int64_t rowid,
                               const FtsRow& t, std::optional<std::string_view> asset_id = std::nullopt) {
  auto st = conn.prepare(sql);
  if (!st) return fail(st.error());
  int i = 1;
  if (asset_id) st->bind(i++, *asset_id);
  st->bind(i++, rowid);
  for (const std::string* s : {&t.filename, &t.place, &t.exif_text, &t.person_names, &t.ocr_text, &t.tag_text})
    st->bind(i++, *s);
  VORNELIC_TRY_VOID(st->run());
  return {};
}

}  // namespace

Result<std::optional<FtsRow>, LibraryError> load_row(library::db::Connection& conn, std::string_view asset_id) {
  auto st = conn.prepare(
      "SELECT fts_rowid, filename, place, exif_text, person_names, ocr_text, tag_text FROM assets_fts_map "
      "WHERE asset_id = ?1");
  if (!st) return fail(st.error());
  st->bind(1, asset_id);
  auto has = st->step();
  if (!has) return fail(has.error());
  if (!*has) return std::optional<FtsRow>{};
  FtsRow r;
  r.fts_rowid = st->column_int64(0);
  r.filename = st->column_text(1);
  r.place = st->column_text(2);
  r.exif_text = st->column_text(3);
  r.person_names = st->column_text(4);
  r.ocr_text = st->column_text(5);
  r.tag_text = st->column_text(6);
  return std::optional<FtsRow>{std::move(r)};
}

Result<void, LibraryError> write_row(library::db::Connection& conn, std::string_view asset_id, const FtsRow& texts) {
  auto old = VORNELIC_TRY(load_row(conn, asset_id));
  constexpr std::string_view kInsertDoc =
      "INSERT INTO assets_fts (rowid, filename, place, exif_text, person_names, ocr_text, tag_text) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
  if (old) {
    VORNELIC_TRY_VOID(run(conn,
                          "INSERT INTO assets_fts (assets_fts, rowid, filename, place, exif_text, person_names, "
                          "ocr_text, tag_text) VALUES ('delete', ?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                          old->fts_rowid, *old));
    auto st = conn.prepare(
        "UPDATE assets_fts_map SET filename = ?2, place = ?3, exif_text = ?4, person_names = ?5, ocr_text = ?6, "
        "tag_text = ?7 WHERE asset_id = ?1");
    if (!st) return fail(st.error());
    st->bind(1, asset_id).bind(2, texts.filename).bind(3, texts.place).bind(4, texts.exif_text);
    st->bind(5, texts.person_names).bind(6, texts.ocr_text).bind(7, texts.tag_text);
    VORNELIC_TRY_VOID(st->run());
    return run(conn, kInsertDoc, old->fts_rowid, texts);
  }
  auto st = conn.prepare("SELECT COALESCE(MAX(fts_rowid), 0) + 1 FROM assets_fts_map");
  if (!st) return fail(st.error());
  auto rowid = st->single_int64();
  if (!rowid) return fail(rowid.error());
  VORNELIC_TRY_VOID(run(conn,
                        "INSERT INTO assets_fts_map (asset_id, fts_rowid, filename, place, exif_text, person_names, "
                        "ocr_text, tag_text) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                        *rowid, texts, asset_id));
  return run(conn, kInsertDoc, *rowid, texts);
}

}  // namespace vornelic::search::fts_writer
