#pragma once
// The search document of an asset: a contentless FTS5 row in assets_fts plus its
// shadow row in assets_fts_map, which holds the indexed texts.
//
// A contentless table keeps no copy of what it indexed, so removing a document's
// old tokens needs the exact texts that were indexed: they come from the shadow
// row, never from the caller. Every function here runs on the caller's connection
// (inside the caller's transaction when one is open) and opens none of its own, so
// the index commits or rolls back with the caller's other changes. These functions
// are the only writers of the two tables.
//
// Invariants: every shadow row has exactly one document at its fts_rowid whose six
// values equal the shadow row's texts byte for byte, and an asset's fts_rowid never
// changes while its shadow row exists (so the index can be rebuilt from the shadow
// table alone, as the catalog migrations do).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/library/db/connection.h"
#include "core/library/error.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::search::fts_writer {

// The six indexed texts, indexed as given (no trimming or case folding here; the
// unicode61 tokenizer splits and folds). An asset without a place has "".
// (Members have initialisers so that designated initialisers may name a few.)
struct FtsTexts {
  std::string filename{};
  std::string place{};
  std::string exif_text{};
  std::string person_names{};  // names of the named people on the asset, joined by one blank
  std::string ocr_text{};
  std::string tag_text{};
};

// One shadow row: the texts plus the document's rowid in assets_fts.
struct FtsRow : FtsTexts {
  std::int64_t fts_rowid = 0;
};

// The asset's shadow row, or nothing when it has no document. `asset_id` is the
// 36-character lowercase text of assets.id.
[[nodiscard]] Result<std::optional<FtsRow>, library::LibraryError> load_row(library::db::Connection& conn,
                                                                            std::string_view asset_id);

// Creates the asset's document (the next rowid after the largest in use) or
// replaces it at its rowid: the old tokens are deleted with the shadow row's texts,
// then the shadow row and the document get the new texts. The import of a new
// asset calls this with its file name and EXIF text; other writers load_row first
// and change one text.
[[nodiscard]] Result<void, library::LibraryError> write_row(library::db::Connection& conn, const Uuid& asset_id,
                                                            const FtsTexts& texts);
[[nodiscard]] Result<void, library::LibraryError> write_row(library::db::Connection& conn,
                                                            std::string_view asset_id, const FtsTexts& texts);

// One document to replace: the asset's shadow row as loaded (none: a new
// document) and its new texts.
struct RowWrite {
  std::string asset_id;
  std::optional<FtsRow> old;
  FtsTexts texts;
};
// Replaces several documents, each as write_row would, writing the shadow rows
// first and the documents last (see DeferredTexts for why). Each asset at most
// once, with `old` loaded in the same transaction.
[[nodiscard]] Result<void, library::LibraryError> write_rows(library::db::Connection& conn,
                                                             std::span<const RowWrite> rows);

// Removes the row's tokens from assets_fts (the FTS5 'delete' command with the
// row's texts). The shadow row stays; see remove_document.
[[nodiscard]] Result<void, library::LibraryError> delete_row(library::db::Connection& conn, const FtsRow& row);

// Replaces only the recognised text (resp. the tag text) of the asset's document.
// An asset without a document gets one from its asset row (file name, place); an
// id in neither table is a success that writes nothing.
[[nodiscard]] Result<void, library::LibraryError> set_ocr_text(library::db::Connection& conn, const Uuid& asset_id,
                                                               std::string_view text);
[[nodiscard]] Result<void, library::LibraryError> set_tag_text(library::db::Connection& conn, const Uuid& asset_id,
                                                               std::string_view text);

// While one is open for a connection on this thread, set_ocr_text and
// set_tag_text on that connection only note the text; finish() then writes the
// noted assets' documents together, each as those calls would have left it.
// Why: a statement that may need a statement journal (an UPDATE, a DELETE)
// makes the full-text index write out what it holds as a segment of its own, so
// writing the documents between other rows leaves one segment per asset for
// the index to merge again. finish() writes the shadow rows first and the
// documents last, so a group's documents go out as one segment.
class DeferredTexts {
 public:
  explicit DeferredTexts(library::db::Connection& conn);
  ~DeferredTexts();  // what is left unfinished is dropped, as with a rolled back transaction
  DeferredTexts(const DeferredTexts&) = delete;
  DeferredTexts& operator=(const DeferredTexts&) = delete;
  [[nodiscard]] Result<void, library::LibraryError> finish();

  // The change noted for one asset: its texts replaced, in the order noted.
  struct Change {
    std::string asset_id;
    std::optional<std::string> ocr_text;
    std::optional<std::string> tag_text;
  };
  // (For set_ocr_text / set_tag_text.)
  [[nodiscard]] static Change* noting(library::db::Connection& conn, const Uuid& asset_id);

 private:
  library::db::Connection& conn_;
  DeferredTexts* outer_;
  std::vector<Change> changes_;
  std::unordered_map<std::string, std::size_t> index_;
};

// Purge's part: the document's tokens, then its shadow row. Nothing for an asset
// without a document.
[[nodiscard]] Result<void, library::LibraryError> remove_document(library::db::Connection& conn,
                                                                  const Uuid& asset_id);
[[nodiscard]] Result<void, library::LibraryError> remove_document(library::db::Connection& conn,
                                                                  std::string_view asset_id);

}  // namespace vornelic::search::fts_writer
