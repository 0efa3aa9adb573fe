/*
 * Turns one asset's catalog rows of one kind into an artifact, or deletes them, with a switch on
 * the kind choosing the queries. The readers walk each statement row by row and check most values
 * by type; the first bad one leaves through VORNELIC_TRY, so a half-filled artifact is never
 * returned. The checks fail with row_fault, and is_row_fault recognises that error by its shape
 * alone, so the two must change together. Clearing can take several statements, so undoing a clear
 * that fails midway is up to the caller's transaction.
 */
#include "core/derived/local_rows.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "core/derived/face_rows.h"
#include "core/search/fts_writer.h"

namespace vornelic::derived::rows {

namespace {

using library::LibraryError;
using library::db::ColumnType;
using library::db::Statement;

// A stored size that is negative or past 32 bits is carried as 0.
std::uint32_t size_of(std::int64_t v) {
  // Tested in 64 bits before narrowing: 4294967295 passes, while 4294967297 would otherwise wrap
  // to 1, a plausible but false size.
  return v < 0 || v > std::numeric_limits<std::uint32_t>::max() ? 0 : static_cast<std::uint32_t>(v);
}

// A REAL column of one row as the artifact carries it: a finite number. (An
// integer is taken as its value; text, a blob or NULL cannot be carried.)
Result<double, LibraryError> number(const Statement& st, int col, std::string_view what) {
  // The stored type is looked at before the value because SQLite converts on reading: the text
  // "abc" or a NULL would come back as 0.0 and pass for a real measurement.
  const ColumnType type = st.column_type(col);
  if (type != ColumnType::Real && type != ColumnType::Integer) return fail(row_fault(std::string(what) + " is not a number"));
  const double v = st.column_double(col);
  // SQLite can hold an infinity in a REAL column, so the type test alone does not ensure a finite
  // value.
  if (!std::isfinite(v)) return fail(row_fault(std::string(what) + " is not a finite number"));
  return v;
}

Result<std::string, LibraryError> text(const Statement& st, int col, std::string_view what) {
  if (st.column_type(col) != ColumnType::Text) return fail(row_fault(std::string(what) + " is not text"));
  return st.column_text(col);
}

Result<OcrArtifact, LibraryError> local_ocr(library::db::Connection& conn, const std::string& id,
                                            ArtifactOutcome outcome) {
  OcrArtifact a;
  a.outcome = outcome;
  auto size = VORNELIC_TRY(conn.prepare("SELECT source_w, source_h FROM asset_ocr WHERE asset_id = ?1"));
  size.bind(1, id);
  // An asset without an asset_ocr row is no fault: the sizes keep their defaults and the lines are
  // still read.
  if (VORNELIC_TRY(size.step())) {
    a.source_w = size_of(size.column_int64(0));
    a.source_h = size_of(size.column_int64(1));
  }
  // line_index gives the order but is not carried: rows 0, 2 and 5 become list positions 0, 1 and
  // 2, and write_ocr_rows numbers them afresh.
  auto lines = VORNELIC_TRY(conn.prepare("SELECT text, confidence, quad_json FROM asset_texts\n"
                                         "          WHERE asset_id = ?1 ORDER BY line_index"));
  lines.bind(1, id);
  while (VORNELIC_TRY(lines.step())) {
    ArtifactOcrLine line;
    line.text = VORNELIC_TRY(text(lines, 0, "a text line"));
    line.confidence = VORNELIC_TRY(number(lines, 1, "a line's confidence"));
    line.quad_json = VORNELIC_TRY(text(lines, 2, "a line's quad"));
    a.lines.push_back(std::move(line));
  }
  return a;
}

Result<TagsArtifact, LibraryError> local_tags(library::db::Connection& conn, const std::string& id,
                                              ArtifactOutcome outcome) {
  TagsArtifact a;
  a.outcome = outcome;
  // label_id settles ties: two tags at 0.8 would otherwise come in whatever order SQLite picked,
  // and the artifact's bytes could differ between reads.
  auto tags = VORNELIC_TRY(conn.prepare("SELECT label_id, probability FROM asset_tags\n"
                                        "          WHERE asset_id = ?1 ORDER BY probability DESC, label_id"));
  tags.bind(1, id);
  while (VORNELIC_TRY(tags.step())) {
    ArtifactTag tag;
    tag.label_id = VORNELIC_TRY(text(tags, 0, "a tag's label"));
    tag.probability = VORNELIC_TRY(number(tags, 1, "a tag's probability"));
    a.tags.push_back(std::move(tag));
  }
  // The tag text is read as stored, since the tag rows hold only label ids and probabilities and
  // it cannot be rebuilt from them here.
  auto search = VORNELIC_TRY(conn.prepare("SELECT tag_text FROM assets_fts_map WHERE asset_id = ?1"));
  search.bind(1, id);
  if (VORNELIC_TRY(search.step())) a.search_text = search.column_text(0);
  return a;
}

Result<MediaTypesArtifact, LibraryError> local_media_types(library::db::Connection& conn, const std::string& id) {
  MediaTypesArtifact a;
  auto st = VORNELIC_TRY(
      conn.prepare("SELECT media_type FROM asset_media_types WHERE asset_id = ?1 ORDER BY media_type"));
  st.bind(1, id);
  while (VORNELIC_TRY(st.step())) {
    // Matched by name against the enumerators from 0 to screen_recording, so the loop relies on
    // consecutive values with that one last; one added after it would be dropped until the bound
    // moves.
    const std::string name = st.column_text(0);
    // A name this version does not know stays out of the artifact.
    for (std::uint8_t i = 0; i <= static_cast<std::uint8_t>(ArtifactMediaType::screen_recording); ++i)
      if (as_str(static_cast<ArtifactMediaType>(i)) == name) a.media_types.push_back(static_cast<ArtifactMediaType>(i));
  }
  return a;
}

}  // namespace

LibraryError row_fault(std::string message) {
  return LibraryError::io({}, IoError::with_text(std::errc::invalid_argument, std::move(message)));
}

// The empty path is what separates a bad row from an Io error about a file, which may carry the
// same code.
bool is_row_fault(const LibraryError& error) {
  return error.kind() == LibraryError::Kind::Io && error.path().empty() &&
         error.io_source().code == std::errc::invalid_argument;
}

Result<DerivedArtifact, LibraryError> read_local_artifact(library::db::Connection& conn, DerivedKind kind,
                                                          const Uuid& asset_id, ArtifactOutcome outcome) {
  const std::string id = asset_id.to_string();
  switch (kind) {
    case DerivedKind::faces: return DerivedArtifact{VORNELIC_TRY(read_local_faces(conn, asset_id, outcome))};
    case DerivedKind::ocr: return DerivedArtifact{VORNELIC_TRY(local_ocr(conn, id, outcome))};
    case DerivedKind::tags: return DerivedArtifact{VORNELIC_TRY(local_tags(conn, id, outcome))};
    case DerivedKind::media_types: return DerivedArtifact{VORNELIC_TRY(local_media_types(conn, id))};
  }
  // Reached only when kind holds a value outside the four cases; this is a plain database error,
  // so is_row_fault does not match it.
  return fail(LibraryError::database("unknown artifact kind"));
}

Result<void, LibraryError> clear_kind_rows(library::db::Connection& conn, DerivedKind kind, const Uuid& asset_id) {
  const std::string id = asset_id.to_string();
  // Binds the asset id as ?1 and nothing else, so a statement passed here can have no other
  // parameter.
  auto run = [&](std::string_view sql) -> Result<void, LibraryError> {
    auto st = VORNELIC_TRY(conn.prepare(sql));
    VORNELIC_TRY_VOID(st.bind(1, id).run());
    return {};
  };
  switch (kind) {
    case DerivedKind::faces: return clear_face_rows(conn, asset_id);
    case DerivedKind::ocr:
      VORNELIC_TRY_VOID(run("DELETE FROM asset_ocr WHERE asset_id = ?1"));
      VORNELIC_TRY_VOID(run("DELETE FROM asset_texts WHERE asset_id = ?1"));
      return search::fts_writer::set_ocr_text(conn, asset_id, "");
    case DerivedKind::tags:
      VORNELIC_TRY_VOID(run("DELETE FROM asset_tags WHERE asset_id = ?1"));
      return search::fts_writer::set_tag_text(conn, asset_id, "");
    case DerivedKind::media_types: return run("DELETE FROM asset_media_types WHERE asset_id = ?1");
  }
  return {};
}

}  // namespace vornelic::derived::rows
