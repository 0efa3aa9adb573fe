#pragma once
// SQL functions that the catalog's SQL relies on but the system SQLite (3.40) lacks.
struct sqlite3;

namespace vornelic::library::db {

// Registers unhex(X) and unhex(X, Y) with SQLite 3.41's meaning: X's hex digits in
// pairs become bytes; NULL for a NULL argument, an odd number of digits or any other
// character (in the two-argument form, characters of Y are allowed between pairs).
// Returns SQLite's result code.
int register_sql_functions(sqlite3* db);

}  // namespace vornelic::library::db
