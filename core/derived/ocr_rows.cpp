/*
 * Replaces an asset's stored text recognition in three steps: the size row is upserted, the old
 * lines are deleted and the new ones inserted, and the joined text goes to the search index. Each
 * step returns on its first error, leaving earlier writes for the caller's transaction to roll
 * back.
 */
#include "core/derived/ocr_rows.h"

#include "core/search/fts_writer.h"

namespace vornelic::derived::rows {

Result<void, library::LibraryError> write_ocr_rows(library::db::Connection& conn, const Uuid& asset_id,
                                                   std::uint32_t source_w, std::uint32_t source_h,
                                                   const std::vector<ArtifactOcrLine>& lines,
                                                   std::int64_t scanned_at) {
  const std::string id = asset_id.to_string();
  auto size = VORNELIC_TRY(conn.prepare(
      "INSERT INTO asset_ocr (asset_id, source_w, source_h, scanned_at)\n"
      "         VALUES (?1, ?2, ?3, ?4)\n"
      "         ON CONFLICT(asset_id) DO UPDATE\n"
      "         SET source_w = excluded.source_w, source_h = excluded.source_h,\n"
      "             scanned_at = excluded.scanned_at"));
  VORNELIC_TRY_VOID(size.bind(1, id)
                        .bind(2, static_cast<std::int64_t>(source_w))
                        .bind(3, static_cast<std::int64_t>(source_h))
                        .bind(4, scanned_at)
                        .run());
  // Deleting first matters when the new list is shorter: going from five lines to three, the rows
  // at indexes 3 and 4 would otherwise survive.
  auto clear = VORNELIC_TRY(conn.prepare("DELETE FROM asset_texts WHERE asset_id = ?1"));
  VORNELIC_TRY_VOID(clear.bind(1, id).run());
  std::string search_text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto insert = VORNELIC_TRY(conn.prepare(
        "INSERT INTO asset_texts (asset_id, line_index, text, confidence, quad_json)\n"
        "             VALUES (?1, ?2, ?3, ?4, ?5)"));
    VORNELIC_TRY_VOID(insert.bind(1, id)
                          .bind(2, static_cast<std::int64_t>(i))
                          .bind(3, lines[i].text)
                          .bind(4, lines[i].confidence)
                          .bind(5, lines[i].quad_json)
                          .run());
    // The separator goes before every line but the first, so "a" and "b" give "a\nb" with no
    // trailing feed, and an empty list gives an empty search text.
    if (i) search_text += '\n';
    search_text += lines[i].text;
  }
  return search::fts_writer::set_ocr_text(conn, asset_id, search_text);
}

}  // namespace vornelic::derived::rows
