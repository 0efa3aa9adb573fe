#pragma once
// DbError: a failed SQLite call, carrying SQLite's (extended) result code and the
// connection's message at the moment of failure.
#include <string>

namespace vornelic::library::db {

struct DbError {
  // SQLite's extended result code; kPoolTimedOut and kPoolClosed are ours.
  int code = 0;
  std::string message;

  static constexpr int kPoolTimedOut = -1;
  static constexpr int kPoolClosed = -2;

  bool is_busy() const { return (code & 0xff) == 5 || (code & 0xff) == 6; }  // SQLITE_BUSY, SQLITE_LOCKED
  bool is_constraint() const { return (code & 0xff) == 19; }                 // SQLITE_CONSTRAINT
  // The text shown inside "database error: ...".
  const std::string& display() const { return message; }
};

}  // namespace vornelic::library::db
