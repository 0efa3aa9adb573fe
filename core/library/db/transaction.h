#pragma once
// Transaction: a guard that rolls back unless commit() succeeded.
//
// Write transactions start with BEGIN IMMEDIATE so that the write lock is taken at
// the start (waiting up to the busy timeout) instead of at the first write, where a
// deferred transaction holding a read snapshot would fail with SQLITE_BUSY.
#include "core/library/db/connection.h"
#include "core/library/db/error.h"
#include "core/util/result.h"

namespace vornelic::library::db {

class Transaction {
 public:
  [[nodiscard]] static Result<Transaction, DbError> immediate(Connection& conn);  // for writes
  [[nodiscard]] static Result<Transaction, DbError> deferred(Connection& conn);   // for consistent reads

  Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  [[nodiscard]] Result<void, DbError> commit();
  // Explicit rollback; the destructor does the same when neither was called.
  void rollback();

  Connection& connection() const { return *conn_; }

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;  // null once finished
};

}  // namespace vornelic::library::db
