/*
 * Wraps one prepared SQLite statement through its whole life: bind values, step, read the current
 * row, then reset or destroy. Bind calls return the statement for chaining and store their first
 * failure in bind_error_, which step() reports before it touches SQLite, so run() and
 * single_int64() report it too. The column_ readers let SQLite convert a value, while the read_
 * ones check the stored type first and fail on a mismatch. Destruction either finalizes the
 * statement or hands it back to its cache slot, depending on in_use_.
 */
#include "core/library/db/statement.h"

#include <sqlite3.h>

#include "core/library/db/connection.h"
#include "core/util/panic.h"

namespace vornelic::library::db {

// A non-null in_use points at a flag that the destructor writes, so the flag must outlive this
// object. It isn't set here.
Statement::Statement(sqlite3_stmt* stmt, Connection* conn, bool* in_use)
    : stmt_(stmt), conn_(conn), in_use_(in_use) {}

Statement::Statement(Statement&& other) noexcept
    : stmt_(other.stmt_), conn_(other.conn_), in_use_(other.in_use_), bind_error_(std::move(other.bind_error_)) {
  // Nulling stmt_ makes the source's destructor return at once. Otherwise an uncached statement
  // would be finalized twice and a cached one reset under its new owner.
  other.stmt_ = nullptr;
  other.in_use_ = nullptr;
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  // The flag is cleared last, so the slot reads as free only once the old execution and its
  // bindings are gone.
  if (in_use_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

namespace {
// SQLITE_TRANSIENT makes SQLite copy the bytes, so callers may pass temporaries.
inline auto transient() { return SQLITE_TRANSIENT; }
}  // namespace

// Keeps only the first failure of a chain, and fetches its message at once because a later SQLite
// call on the connection may replace it.
#define VORNELIC_DB_BIND(call)                                             \
  do {                                                                     \
    int rc_ = (call);                                                      \
    if (rc_ != SQLITE_OK && !bind_error_) bind_error_ = conn_->last_error(rc_); \
  } while (0)

// An index outside the statement's parameters gives SQLITE_RANGE, and binding after a step without
// a reset gives SQLITE_MISUSE. Both surface at the next step().
Statement& Statement::bind(int index, std::int64_t value) {
  VORNELIC_DB_BIND(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}
Statement& Statement::bind(int index, double value) {
  VORNELIC_DB_BIND(sqlite3_bind_double(stmt_, index, value));
  return *this;
}
Statement& Statement::bind(int index, std::string_view text) {
  VORNELIC_DB_BIND(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), transient(), SQLITE_UTF8));
  return *this;
}
Statement& Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  // A zero-length blob must stay a blob, not NULL: give SQLite a non-null pointer.
  static const std::uint8_t kEmpty = 0;
  const void* data = bytes.empty() ? &kEmpty : bytes.data();
  VORNELIC_DB_BIND(sqlite3_bind_blob64(stmt_, index, data, bytes.size(), transient()));
  return *this;
}
Statement& Statement::bind_null(int index) {
  VORNELIC_DB_BIND(sqlite3_bind_null(stmt_, index));
  return *this;
}
// The null last argument means SQLite runs no destructor, so the pointee stays the caller's. The
// type string isn't copied either and should be a literal.
Statement& Statement::bind_pointer(int index, void* pointer, const char* type) {
  VORNELIC_DB_BIND(sqlite3_bind_pointer(stmt_, index, pointer, type, nullptr));
  return *this;
}
#undef VORNELIC_DB_BIND

Result<bool, DbError> Statement::step() {
  VORNELIC_ASSERT(stmt_ != nullptr, "step on a moved-from statement");
  // The error is copied, not moved out, so further steps keep failing with it until reset() clears
  // it.
  if (bind_error_) return fail(*bind_error_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message is read before the reset, which ends the failed execution but keeps the bindings.
  DbError e = conn_->last_error(rc);
  sqlite3_reset(stmt_);
  return fail(std::move(e));
}

// Leaves the finished statement as it is, so call reset() before binding it again.
Result<void, DbError> Statement::run() {
  for (;;) {
    bool row = VORNELIC_TRY(step());
    if (!row) return {};
  }
}

void Statement::reset() {
  // The result is ignored because sqlite3_reset only repeats an error that the last step already
  // returned. It also keeps bindings, hence the separate clear, after which every parameter is
  // NULL until bound.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_.reset();
}

ColumnType Statement::column_type(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Real;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

std::int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::column_text(int col) const {
  // The text is fetched before its size because this call may convert the value to UTF-8, and
  // sqlite3_column_bytes then counts the converted form. Using the size also keeps embedded zero
  // bytes.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (p == nullptr) return {};
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::vector<std::uint8_t> Statement::column_blob(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  // SQLite gives a null pointer for a zero-length blob as well as for NULL, so both come back
  // empty; is_null() tells them apart.
  if (p == nullptr) return {};
  return std::vector<std::uint8_t>(p, p + sqlite3_column_bytes(stmt_, col));
}

std::span<const std::uint8_t> Statement::column_blob_view(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  if (p == nullptr) return {};
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))};
}

std::optional<std::int64_t> Statement::column_opt_int64(int col) const {
  // The type is checked before the value is read, since column_int64 would turn NULL into 0.
  if (is_null(col)) return std::nullopt;
  return column_int64(col);
}
std::optional<double> Statement::column_opt_double(int col) const {
  if (is_null(col)) return std::nullopt;
  return column_double(col);
}
std::optional<std::string> Statement::column_opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return column_text(col);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

int Statement::column_index(std::string_view name) const {
  const int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(stmt_, i);
    // The match is case-sensitive and the first column wins when names repeat.
    if (c != nullptr && name == c) return i;
  }
  return -1;
}

namespace {
const char* type_name(ColumnType t) {
  switch (t) {
    case ColumnType::Integer: return "INTEGER";
    case ColumnType::Real: return "REAL";
    case ColumnType::Text: return "TEXT";
    case ColumnType::Blob: return "BLOB";
    case ColumnType::Null: return "NULL";
  }
  return "NULL";
}
}  // namespace

// Gives, for example: error decoding column "width": expected INTEGER, found TEXT.
DbError Statement::decode_error(int col, const char* expected) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return DbError{SQLITE_MISMATCH, std::string("error decoding column \"") + (name != nullptr ? name : "?") +
                                      "\": expected " + expected + ", found " + type_name(column_type(col))};
}

// Stricter than column_int64: a stored text '12' or real 2.0 fails here instead of being
// converted.
Result<std::optional<std::int64_t>, DbError> Statement::read_opt_int64(int col) const {
  switch (column_type(col)) {
    case ColumnType::Null: return std::optional<std::int64_t>();
    case ColumnType::Integer: return std::optional<std::int64_t>(column_int64(col));
    default: return fail(decode_error(col, "INTEGER"));
  }
}

Result<std::int64_t, DbError> Statement::read_int64(int col) const {
  auto v = VORNELIC_TRY(read_opt_int64(col));
  return v.value_or(0);
}

Result<std::optional<double>, DbError> Statement::read_opt_double(int col) const {
  switch (column_type(col)) {
    case ColumnType::Null: return std::optional<double>();
    // An integer is accepted as a real, so a stored 3 reads as 3.0.
    case ColumnType::Integer:
    case ColumnType::Real: return std::optional<double>(column_double(col));
    default: return fail(decode_error(col, "REAL"));
  }
}

Result<std::optional<std::string>, DbError> Statement::read_opt_text(int col) const {
  switch (column_type(col)) {
    case ColumnType::Null: return std::optional<std::string>();
    case ColumnType::Text: return std::optional<std::string>(column_text(col));
    default: return fail(decode_error(col, "TEXT"));
  }
}

Result<std::string, DbError> Statement::read_text(int col) const {
  auto v = VORNELIC_TRY(read_opt_text(col));
  return v.value_or(std::string());
}

Result<std::int64_t, DbError> Statement::single_int64() {
  bool row = VORNELIC_TRY(step());
  if (!row) return fail(DbError{SQLITE_MISMATCH, "no rows returned by a query that expected to return at least one row"});
  // NULL fails here too, so a query such as max() over an empty table gives an error, not 0.
  if (column_type(0) != ColumnType::Integer) {
    return fail(DbError{SQLITE_MISMATCH, "the value of column 0 is not an integer"});
  }
  // Copied out before reset(), which discards the row and the bindings. Further rows are never
  // fetched.
  std::int64_t v = column_int64(0);
  reset();
  return v;
}

}  // namespace vornelic::library::db
