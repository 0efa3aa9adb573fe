#pragma once
// Statement: one prepared SQLite statement with typed binding and row reading.
//
// Binding never fails on the spot: the first failing bind is remembered and returned
// by the next step()/run(), so call sites read as one chain:
//   auto st = VORNELIC_TRY(conn.prepare("UPDATE assets SET width = ?1 WHERE id = ?2"));
//   VORNELIC_TRY_VOID(st.bind(1, w).bind(2, id).run());
// Parameter and column indexes follow SQLite: parameters from 1, columns from 0.
// A statement from the connection's cache goes back to the cache (reset, bindings
// cleared) when this object is destroyed.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/library/db/error.h"
#include "core/util/result.h"

struct sqlite3_stmt;

namespace vornelic::library::db {

class Connection;

enum class ColumnType { Integer, Real, Text, Blob, Null };

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);  // copied by SQLite
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind_blob(int index, std::span<const std::uint8_t> bytes);  // copied by SQLite
  Statement& bind_null(int index);
  // Passes a pointer to a function of ours that asks for the same type name
  // (SQLite's pointer passing; SQL sees NULL). The pointee must outlive the step.
  Statement& bind_pointer(int index, void* pointer, const char* type);
  template <typename T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind_null(index);
  }

  // Advances to the next row: true when a row is ready to be read, false when the
  // statement has finished.
  [[nodiscard]] Result<bool, DbError> step();
  // Steps to the end, ignoring rows (INSERT/UPDATE/DELETE).
  [[nodiscard]] Result<void, DbError> run();
  // Resets for another execution with new bindings (bindings are cleared).
  void reset();

  // Row reading, valid after step() returned true.
  ColumnType column_type(int col) const;
  bool is_null(int col) const { return column_type(col) == ColumnType::Null; }
  std::int64_t column_int64(int col) const;
  double column_double(int col) const;
  std::string column_text(int col) const;
  std::vector<std::uint8_t> column_blob(int col) const;
  // The bytes in place, valid until the next step or reset.
  std::span<const std::uint8_t> column_blob_view(int col) const;
  std::optional<std::int64_t> column_opt_int64(int col) const;
  std::optional<double> column_opt_double(int col) const;
  std::optional<std::string> column_opt_text(int col) const;
  int column_count() const;
  // The index of the result column with this name, or -1 when there is none.
  int column_index(std::string_view name) const;

  // Checked reads for callers that read columns by their stored type: NULL is
  // absent (or the text/zero default for the plain forms), and a value of another
  // storage class fails with the column-decode error naming the column.
  [[nodiscard]] Result<std::optional<std::int64_t>, DbError> read_opt_int64(int col) const;
  [[nodiscard]] Result<std::int64_t, DbError> read_int64(int col) const;  // NULL reads as 0
  [[nodiscard]] Result<std::optional<double>, DbError> read_opt_double(int col) const;
  [[nodiscard]] Result<std::optional<std::string>, DbError> read_opt_text(int col) const;
  [[nodiscard]] Result<std::string, DbError> read_text(int col) const;  // NULL reads as ""

  // Runs a query expected to yield one row and returns column 0 as an integer;
  // no row or a value stored as something other than an integer is an error.
  [[nodiscard]] Result<std::int64_t, DbError> single_int64();

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, Connection* conn, bool* in_use);
  DbError decode_error(int col, const char* expected) const;

  sqlite3_stmt* stmt_;
  Connection* conn_;
  bool* in_use_;  // cache slot flag; null for an uncached statement (finalized at destruction)
  std::optional<DbError> bind_error_;
};

}  // namespace vornelic::library::db
