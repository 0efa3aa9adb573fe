#pragma once
// Connection: one SQLite connection to the catalog with the settings every catalog
// connection has (WAL, foreign keys on, busy timeout, our SQL functions) and a
// small LRU cache of prepared statements.
//
// A connection is used by one thread at a time (opened NOMUTEX); the pool hands each
// one to a single holder. Neither copyable nor movable: statements point back at it.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/library/db/error.h"
#include "core/library/db/statement.h"
#include "core/util/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vornelic::library::db {

struct ConnectionOptions {
  std::filesystem::path path;
  bool create_if_missing = true;
  bool read_only = false;
  // With read_only: the file is taken as never changing while open (SQLite's
  // immutable flag), so no locks are taken and no change checks are read.
  bool immutable = false;
  // False leaves the file's journal mode alone (scratch and snapshot files).
  bool wal = true;
  // A database written by another computer: opened read-only and immutable
  // (nothing of it is locked or written), in SQLite's defensive mode, with the
  // schema untrusted (no function of ours and no side effect runs from a view,
  // trigger or index of the file).
  bool untrusted = false;
  // A statement waits this long for another connection's lock before "database is locked".
  std::chrono::milliseconds busy_timeout{5000};
  std::size_t statement_cache_capacity = 100;
  // Extra PRAGMAs run on every connection after the settings above (e.g. "cache_size = -16384").
  // The catalog itself leaves every other pragma at SQLite's defaults; benchmarks use this.
  std::vector<std::string> pragmas;
};

// The most host parameters one statement may bind on every catalog connection.
// Pinned (SQLite builds differ: 999, 32766, 250000 ...) so that what fits in one
// statement never depends on the library SQLite was built with; callers with
// longer lists split them (see page::thumbs).
inline constexpr int kMaxHostParameters = 32766;

class Connection {
 public:
  // Opens the file and applies the connection settings. The schema is read once here
  // so that a file that is not a database (or is truncated) fails now, before the
  // switch to WAL could write to it.
  [[nodiscard]] static Result<std::unique_ptr<Connection>, DbError> open(const ConnectionOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A prepared statement from the cache (or a fresh one when the cached copy of the
  // same SQL is in use by an enclosing statement).
  [[nodiscard]] Result<Statement, DbError> prepare(std::string_view sql);
  // A statement outside the cache (for one-off SQL such as migration scripts).
  [[nodiscard]] Result<Statement, DbError> prepare_uncached(std::string_view sql);
  // Runs one or more statements without parameters.
  [[nodiscard]] Result<void, DbError> exec(std::string_view sql);

  bool in_transaction() const;
  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;  // rows changed by the last INSERT/UPDATE/DELETE

  // The error of the last failing call on this connection, with the given code.
  DbError last_error(int code) const;

  // For the pool: when opened and when last returned.
  std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }
  std::chrono::steady_clock::time_point& idle_since() { return idle_since_; }
  std::size_t cached_statements() const { return cache_.size(); }

  sqlite3* raw() const { return db_; }  // only for the db layer and its tests

 private:
  explicit Connection(sqlite3* db, std::size_t cache_capacity);

  struct CacheEntry {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };

  sqlite3* db_;
  std::size_t cache_capacity_;
  std::list<CacheEntry> cache_;  // most recently used first; list nodes stay put
  std::unordered_map<std::string_view, std::list<CacheEntry>::iterator> index_;
  std::chrono::steady_clock::time_point opened_at_;
  std::chrono::steady_clock::time_point idle_since_;
};

}  // namespace vornelic::library::db
