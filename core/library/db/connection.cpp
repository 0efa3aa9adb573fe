#include "core/library/db/connection.h"

#include <sqlite3.h>

#include <mutex>

#include "core/library/db/sql_functions.h"

namespace vornelic::library::db {

namespace {

// A null db happens when SQLite could not even allocate the handle; the generic text for rc then
// stands in. The message is copied into the DbError, so the result outlives the connection.
DbError error_of(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return DbError{rc, msg != nullptr ? msg : sqlite3_errstr(rc)};
}

// SQLite's allocation statistics take one process-wide mutex on every malloc,
// which connections reading side by side then queue on. Nothing reads them.
// Only possible before SQLite initialises; if something else got there first,
// the statistics stay on.
void configure_sqlite_once() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

// "file:<path>?immutable=1" with every byte that a URI path may not hold
// percent-encoded, so any file name opens as itself.
std::string immutable_uri(const std::filesystem::path& path) {
  std::string out = "file:";
  // unsigned char keeps bytes above 127 from turning negative, which would index kHex out of
  // range. The path "/a b?.db" becomes "file:/a%20b%3F.db?immutable=1": the "?" is 0x3F, giving
  // the digits 3 and F, and unescaped it would start the query part early.
  for (unsigned char c : path.string()) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
        c == '-' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out + "?immutable=1";
}

}  // namespace

Connection::Connection(sqlite3* db, std::size_t cache_capacity)
    : db_(db),
      cache_capacity_(cache_capacity),
      opened_at_(std::chrono::steady_clock::now()),
      idle_since_(opened_at_) {}

Connection::~Connection() {
  // The cached statements go first: sqlite3_close_v2 with statements still alive leaves the handle
  // open until the last of them is finalized.
  for (auto& entry : cache_) sqlite3_finalize(entry.stmt);
  sqlite3_close_v2(db_);
}

Result<std::unique_ptr<Connection>, DbError> Connection::open(const ConnectionOptions& options) {
  configure_sqlite_once();
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  if (options.read_only || options.untrusted) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create_if_missing) flags |= SQLITE_OPEN_CREATE;
  }
  std::string name = options.path.string();
  if ((options.read_only && options.immutable) || options.untrusted) {
    flags |= SQLITE_OPEN_URI;
    name = immutable_uri(options.path);
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    DbError e = error_of(raw, rc);
    // A failed open usually still yields a handle, which has to be closed; its message was copied
    // out just before.
    sqlite3_close_v2(raw);
    return fail(std::move(e));
  }
  std::unique_ptr<Connection> conn(new Connection(raw, options.statement_cache_capacity));

  rc = sqlite3_busy_timeout(raw, static_cast<int>(options.busy_timeout.count()));
  if (rc != SQLITE_OK) return fail(error_of(raw, rc));
  // Above a build's own ceiling SQLite keeps the ceiling.
  sqlite3_limit(raw, SQLITE_LIMIT_VARIABLE_NUMBER, kMaxHostParameters);
  // Both settings go in before the first statement reads the file's schema. Such a connection also
  // gets none of our SQL functions, so SQL that calls them fails to prepare on it.
  if (options.untrusted) {
    for (int option : {SQLITE_DBCONFIG_DEFENSIVE, SQLITE_DBCONFIG_TRUSTED_SCHEMA}) {
      rc = sqlite3_db_config(raw, option, option == SQLITE_DBCONFIG_DEFENSIVE ? 1 : 0, nullptr);
      if (rc != SQLITE_OK) return fail(error_of(raw, rc));
    }
  } else {
    rc = register_sql_functions(raw);
    if (rc != SQLITE_OK) return fail(error_of(raw, rc));
  }
  // Reading the schema first makes a non-database or truncated file fail before
  // anything below could write to it.
  VORNELIC_TRY_VOID(conn->exec("SELECT COUNT(*) FROM sqlite_schema"));
  if (!options.read_only && !options.untrusted && options.wal) {
    auto mode = VORNELIC_TRY(conn->prepare_uncached("PRAGMA journal_mode = WAL"));
    bool row = VORNELIC_TRY(mode.step());
    if (!row || mode.column_text(0) != "wal") {
      return fail(DbError{SQLITE_ERROR, "could not switch the database to WAL journal mode"});
    }
  }
  VORNELIC_TRY_VOID(conn->exec("PRAGMA foreign_keys = ON"));
  for (const auto& pragma : options.pragmas) VORNELIC_TRY_VOID(conn->exec("PRAGMA " + pragma));
  return conn;
}

Result<Statement, DbError> Connection::prepare(std::string_view sql) {
  if (auto it = index_.find(sql); it != index_.end() && !it->second->in_use) {
    cache_.splice(cache_.begin(), cache_, it->second);  // iterators stay valid
    CacheEntry& entry = *it->second;
    entry.in_use = true;
    return Statement(entry.stmt, this, &entry.in_use);
  } else if (it != index_.end()) {
    return prepare_uncached(sql);  // the cached copy belongs to an enclosing statement
  }
  if (cache_capacity_ == 0) return prepare_uncached(sql);

  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                              nullptr);
  if (rc != SQLITE_OK) return fail(error_of(db_, rc));
  // SQL holding just blanks or comments prepares successfully but yields no statement.
  if (stmt == nullptr) return fail(DbError{SQLITE_MISUSE, "empty SQL statement"});

  // Evict the least recently used entry that no statement object holds.
  if (cache_.size() >= cache_capacity_) {
    for (auto victim = cache_.end(); victim != cache_.begin();) {
      --victim;
      if (!victim->in_use) {
        // The index key is a view into victim->sql, so it must go before the node that owns the
        // text.
        index_.erase(victim->sql);
        sqlite3_finalize(victim->stmt);
        cache_.erase(victim);
        break;
      }
    }
  }
  cache_.push_front(CacheEntry{std::string(sql), stmt, true});
  // The key views the node's own copy of the text, not the caller's sql, which may be gone by the
  // next lookup.
  index_.emplace(cache_.front().sql, cache_.begin());
  return Statement(stmt, this, &cache_.front().in_use);
}

Result<Statement, DbError> Connection::prepare_uncached(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return fail(error_of(db_, rc));
  if (stmt == nullptr) return fail(DbError{SQLITE_MISUSE, "empty SQL statement"});
  return Statement(stmt, this, nullptr);
}

Result<void, DbError> Connection::exec(std::string_view sql) {
  std::string text(sql);  // sqlite3_exec needs a terminated string
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    DbError e{sqlite3_extended_errcode(db_), err != nullptr ? err : sqlite3_errstr(rc)};
    sqlite3_free(err);
    return fail(std::move(e));
  }
  return {};
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
DbError Connection::last_error(int code) const { return error_of(db_, code); }

}  // namespace vornelic::library::db
