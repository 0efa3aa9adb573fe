/*
 * Turns one decoded artifact into catalog rows of one asset. The type held by the artifact picks
 * which rows are written, and the asset's status column follows last. The first failing statement
 * returns at once and nothing is undone here, so rows and status stay together only through the
 * caller's transaction.
 */
#include "core/derived/artifact_rows.h"

#include <algorithm>
#include <limits>
#include <string>

#include "core/derived/face_rows.h"

namespace vornelic::derived::rows {

namespace {

std::string_view status_of(DerivedKind kind, ArtifactOutcome outcome) {
  switch (outcome) {
    case ArtifactOutcome::done: return kind == DerivedKind::tags ? "tagged" : "scanned";
    case ArtifactOutcome::decode_failed: return "decode_failed";
    case ArtifactOutcome::processing_failed: return "processing_failed";
  }
  return "scanned";
}

}  // namespace

std::int64_t stamp_ms(const library::Clock& clock) {
  const std::uint64_t ms = clock.now_ms();
  // The cap is applied while the value is still unsigned; a clock reading of 2^63 would otherwise
  // turn negative in the cast.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::int64_t>::max()));
}

Result<void, library::LibraryError> apply_artifact_rows(library::db::Connection& conn, const Uuid& asset_id,
                                                        const DerivedArtifact& artifact, std::int64_t now) {
  const std::string id = asset_id.to_string();
  // Media types carry no outcome of their own, so they keep this value and end as "scanned".
  ArtifactOutcome outcome = ArtifactOutcome::done;
  if (const auto* faces = std::get_if<FacesArtifact>(&artifact.value)) {
    // The faces whatever the outcome: a failed analysis simply carries none.
    outcome = faces->outcome;
    VORNELIC_TRY_VOID(write_face_rows(conn, asset_id, faces->faces, now));
  } else if (const auto* ocr = std::get_if<OcrArtifact>(&artifact.value)) {
    outcome = ocr->outcome;
    // A failed outcome writes no text rows and leaves earlier ones in place; a caller that wants
    // them gone clears them first, as adopt does in the export.
    if (outcome == ArtifactOutcome::done)
      VORNELIC_TRY_VOID(write_ocr_rows(conn, asset_id, ocr->source_w, ocr->source_h, ocr->lines, now));
  } else if (const auto* tags = std::get_if<TagsArtifact>(&artifact.value)) {
    outcome = tags->outcome;
    if (outcome == ArtifactOutcome::done) VORNELIC_TRY_VOID(write_tag_rows(conn, asset_id, tags->tags, tags->search_text));
  } else if (const auto* media = std::get_if<MediaTypesArtifact>(&artifact.value)) {
    auto ins = VORNELIC_TRY(conn.prepare("INSERT OR IGNORE INTO asset_media_types (asset_id, media_type) VALUES (?1, ?2)"));
    for (ArtifactMediaType m : media->media_types) {
      ins.reset();
      VORNELIC_TRY_VOID(ins.bind(1, id).bind(2, std::string(as_str(m))).run());
    }
  }
  // SQL cannot bind a column name, so it is joined into the text; it comes from the fixed names in
  // status_column.
  const std::string sql = "UPDATE assets SET " + std::string(status_column(artifact.kind())) + " = ?1 WHERE id = ?2";
  auto upd = VORNELIC_TRY(conn.prepare(sql));
  VORNELIC_TRY_VOID(upd.bind(1, std::string(status_of(artifact.kind(), outcome))).bind(2, id).run());
  return {};
}

}  // namespace vornelic::derived::rows
