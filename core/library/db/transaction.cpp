#include "core/library/db/transaction.h"

namespace vornelic::library::db {

Result<Transaction, DbError> Transaction::immediate(Connection& conn) {
  VORNELIC_TRY_VOID(conn.exec("BEGIN IMMEDIATE"));
  return Transaction(&conn);
}

Result<Transaction, DbError> Transaction::deferred(Connection& conn) {
  VORNELIC_TRY_VOID(conn.exec("BEGIN DEFERRED"));
  return Transaction(&conn);
}

Transaction::~Transaction() { rollback(); }

Result<void, DbError> Transaction::commit() {
  if (conn_ == nullptr) return fail(DbError{21 /* SQLITE_MISUSE */, "transaction already finished"});
  auto r = conn_->exec("COMMIT");
  // A failed COMMIT (e.g. SQLITE_BUSY) leaves the transaction open: roll it back so
  // the connection returns to the pool clean.
  if (!r) rollback();
  conn_ = nullptr;
  return r;
}

void Transaction::rollback() {
  if (conn_ == nullptr) return;
  if (conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
  conn_ = nullptr;
}

}  // namespace vornelic::library::db
