/*
 * Swaps an asset's tag rows for a new list, then sets its tag search text, which the caller
 * supplies because it is not derived from the tags.
 */
#include "core/derived/tag_rows.h"

#include "core/search/fts_writer.h"

namespace vornelic::derived::rows {

Result<void, library::LibraryError> write_tag_rows(library::db::Connection& conn, const Uuid& asset_id,
                                                   const std::vector<ArtifactTag>& tags,
                                                   std::string_view search_text) {
  const std::string id = asset_id.to_string();
  auto del = VORNELIC_TRY(conn.prepare("DELETE FROM asset_tags WHERE asset_id = ?1"));
  VORNELIC_TRY_VOID(del.bind(1, id).run());
  auto ins = VORNELIC_TRY(conn.prepare("INSERT INTO asset_tags (asset_id, label_id, probability) VALUES (?1, ?2, ?3)"));
  for (const auto& tag : tags) {
    // One prepared insert serves the whole list; SQLite refuses new bindings on a stepped
    // statement until it is reset.
    ins.reset();
    VORNELIC_TRY_VOID(ins.bind(1, id).bind(2, tag.label_id).bind(3, tag.probability).run());
  }
  return search::fts_writer::set_tag_text(conn, asset_id, search_text);
}

}  // namespace vornelic::derived::rows
