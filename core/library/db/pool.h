#pragma once
// Pool: the catalog's connection pool, shared (std::shared_ptr) by everything that
// uses one catalog.
//
//   auto conn = VORNELIC_TRY(pool->acquire());     // PooledConnection
//   auto st = VORNELIC_TRY(conn->prepare("SELECT COUNT(*) FROM assets"));
//   auto tx = VORNELIC_TRY(db::Transaction::immediate(*conn));
//
// A PooledConnection goes back to the pool when destroyed. Idle connections are
// closed after idle_timeout, every connection after max_lifetime (checked when
// connections are handed out or returned, and by a reaper thread). Before a
// connection is handed out it is tested with "SELECT 1"; one that fails is closed
// and replaced. close() refuses new requests and waits for every connection to come
// back, then closes them all; the last shared_ptr does the same.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "core/library/db/connection.h"
#include "core/library/db/error.h"
#include "core/util/result.h"

namespace vornelic::library::db {

struct PoolOptions {
  ConnectionOptions connection;
  std::size_t max_connections = 10;
  std::size_t min_connections = 0;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  bool test_before_acquire = true;
  // A request that waited longer than this for a connection is logged as slow.
  std::chrono::milliseconds slow_acquire_threshold{2'000};
};

class Pool;

class PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept;
  PooledConnection& operator=(PooledConnection&&) = delete;
  PooledConnection(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }

 private:
  friend class Pool;
  PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn);
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Opens the first connection (applying every connection setting) before returning,
  // so a file that cannot be opened as a database fails here.
  [[nodiscard]] static Result<std::shared_ptr<Pool>, DbError> open(const PoolOptions& options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A free connection, a new one while fewer than max_connections exist, or the
  // first one returned within acquire_timeout (else kPoolTimedOut); kPoolClosed once
  // closed.
  [[nodiscard]] Result<PooledConnection, DbError> acquire();

  // Runs a passive checkpoint of the catalog's write-ahead log soon, on the
  // pool's own thread and one of its connections (waiting for one when all are
  // handed out): the copy of the log into the database file that SQLite runs
  // after a commit that leaves the log at its checkpoint size, for a writer
  // whose caller should not wait for it (DeferredCheckpoint). Like SQLite's
  // own, it waits for no reader or writer; what it cannot copy yet is left
  // for the next one. Calls while one is due make one.
  void checkpoint_soon();

  // Refuses new requests, waits until every connection has been returned, closes all.
  void close();
  bool is_closed() const;

  struct Counts {
    std::size_t open = 0;  // connections that exist (idle + handed out)
    std::size_t idle = 0;
    // Threads parked until a connection comes back: acquirers finding none
    // free, and close() waiting for the handed-out ones.
    std::size_t waiting = 0;
  };
  Counts counts() const;
  const PoolOptions& options() const { return options_; }

 private:
  explicit Pool(PoolOptions options);
  void release(std::unique_ptr<Connection> conn);
  // Closes idle connections past their idle time or lifetime; caller holds mutex_.
  void reap_locked(std::chrono::steady_clock::time_point now, std::deque<std::unique_ptr<Connection>>& out);
  void reaper_loop();
  void checkpoint_loop();
  friend class PooledConnection;

  PoolOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable returned_;  // a connection came back or a slot freed
  std::condition_variable reaper_wake_;
  std::condition_variable checkpoint_wake_;
  std::deque<std::unique_ptr<Connection>> idle_;  // most recently returned at the back
  std::size_t open_ = 0;
  std::size_t waiting_ = 0;
  bool closed_ = false;
  bool checkpoint_due_ = false;
  std::thread reaper_;
  std::thread checkpointer_;  // started by the first checkpoint_soon()
};

// For one holder's work on a connection of `pool`: its commits leave SQLite's
// checkpoint of the write-ahead log (copying the log into the database file
// and flushing it, run after a commit that leaves the log at the connection's
// checkpoint size or larger) to Pool::checkpoint_soon, asked for when the
// scope ends, instead of running it before the commit returns. The log is
// flushed at each commit as before, so a committed transaction is as durable.
// Open it before the transaction, so that it ends after the commit; the
// connection's own checkpoint setting is back when it ends.
class DeferredCheckpoint {
 public:
  DeferredCheckpoint(Pool& pool, Connection& conn);
  ~DeferredCheckpoint();
  DeferredCheckpoint(DeferredCheckpoint&&) noexcept;
  DeferredCheckpoint& operator=(DeferredCheckpoint&&) = delete;
  DeferredCheckpoint(const DeferredCheckpoint&) = delete;
  DeferredCheckpoint& operator=(const DeferredCheckpoint&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state_;  // stays put: SQLite's hook points at it
};

}  // namespace vornelic::library::db
