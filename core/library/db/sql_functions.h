#pragma once
// SQL functions that the catalog's SQL relies on but the system SQLite (3.40) lacks.
struct sqlite3;

namespace vornelic::library::db {

// Registers unhex(X) and unhex(X, Y) with SQLite 3.41's meaning: X's hex digits in
// pairs become bytes; NULL for a NULL argument, an odd number of digits or any other
// character (in the two-argument form, characters of Y are allowed between pairs).
//
// Also the catalog's own functions, all deterministic, of one argument:
//   unicode_lower(X)    X with the full Unicode lower-case mapping (SQLite's LOWER
//                       folds ASCII only); NULL for NULL. Name matching lowers
//                       both the column and the typed pattern with it.
//   exif_make_model(X)  the camera of an EXIF document (exif.json): "Make Model",
//                       or the model alone when it already begins with the make;
//                       NULL when X is NULL, not a document, or has neither.
//   exif_lens(X)        its "Primary.LensModel" text, or NULL.
// and of four:
//   json_box(X, Y, W, H) the JSON array of the four as numbers, as replies write
//                       them ("[0.1,0.2,0.3,0.4]", one that is not finite as
//                       null); NULL when any of them is NULL.
// and of eleven, the people list's item of a row as the list writes it, its
// paths' roots marked by \x01 (crops) and \x02 (thumbnails); NULL where the
// list must write the row itself (an id not in its canonical form, a path that
// is not UTF-8):
//   people_list_item(P, NAME, COUNT, HIDDEN, FACE, ASSET, HASH, PATH, W, H, BOX)
// and the aggregate int64_rows(BUFFER, X, ...), which appends every row's X, ...
// as sqlite3_column_int64 would read them to the std::vector<std::int64_t>
// bound as BUFFER (sqlite3_bind_pointer with type kInt64RowsPointer),
// and the FTS5 auxiliary function of fts5_postings.h.
// Returns SQLite's result code.
int register_sql_functions(sqlite3* db);

inline constexpr const char* kInt64RowsPointer = "vornelic.int64_rows";

}  // namespace vornelic::library::db
