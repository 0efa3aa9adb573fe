/*
 * Lends catalog connections to one holder at a time and takes them back when the PooledConnection
 * is destroyed. open_ counts idle connections, lent ones and slots reserved for a connection being
 * opened, and acquire waits on returned_ once that reaches the maximum. mutex_ guards the counts
 * and the idle list, while connections are opened and closed outside it. Two threads belong to the
 * pool: a reaper started by Pool::open, and a checkpointer started on first demand by
 * DeferredCheckpoint, which moves log checkpoints off the writing connection.
 */
#include "core/library/db/pool.h"

#include <sqlite3.h>

#include <string>

#include "core/observability/log.h"
#include "core/util/worker_check.h"

namespace vornelic::library::db {

namespace {
constexpr std::string_view kTarget = "vornelic_core::library::db::pool";
using Clock = std::chrono::steady_clock;
}  // namespace

PooledConnection::PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(std::move(other.pool_)), conn_(std::move(other.conn_)) {}

PooledConnection::~PooledConnection() {
  // pool_ is destroyed after this body, so the pool is alive during release; dropping that
  // reference may then run ~Pool on this thread.
  if (conn_) pool_->release(std::move(conn_));
}

Pool::Pool(PoolOptions options) : options_(std::move(options)) {}

Result<std::shared_ptr<Pool>, DbError> Pool::open(const PoolOptions& options) {
  auto first = VORNELIC_TRY(Connection::open(options.connection));
  std::shared_ptr<Pool> pool(new Pool(options));
  first->idle_since() = Clock::now();
  pool->idle_.push_back(std::move(first));
  pool->open_ = 1;
  // Takes a raw pointer because a shared_ptr held by the thread would keep the pool alive for
  // good; ~Pool joins the thread, so the pointer stays valid. Started last, after the idle list is
  // filled without the lock.
  pool->reaper_ = std::thread([raw = pool.get()] { raw->reaper_loop(); });
  return pool;
}

Pool::~Pool() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  reaper_wake_.notify_all();
  checkpoint_wake_.notify_all();
  returned_.notify_all();
  if (reaper_.joinable()) reaper_.join();
  if (checkpointer_.joinable()) checkpointer_.join();
  // No PooledConnection can exist here (each holds a reference to the pool).
  idle_.clear();
}

Result<PooledConnection, DbError> Pool::acquire() {
  util::expect_off_task_worker("a catalog connection acquired");
  util::expect_off_main_body("a catalog connection acquired");
  const auto start = Clock::now();
  const auto deadline = start + options_.acquire_timeout;
  bool warned = false;
  for (;;) {
    std::unique_ptr<Connection> conn;
    bool open_new = false;
    // Declared outside the locked block so that an early return, too, unlocks before these
    // connections close.
    std::deque<std::unique_ptr<Connection>> expired;
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        if (closed_) return fail(DbError{DbError::kPoolClosed, "attempted to acquire a connection on a closed pool"});
        reap_locked(Clock::now(), expired);
        if (!idle_.empty()) {
          // The most recently returned connection is lent first, which lets those at the front age
          // until they can be reaped.
          conn = std::move(idle_.back());
          idle_.pop_back();
          break;
        }
        if (open_ < options_.max_connections) {
          ++open_;  // reserve the slot before opening outside the lock
          open_new = true;
          break;
        }
        auto now = Clock::now();
        if (now >= deadline) {
          return fail(DbError{DbError::kPoolTimedOut, "pool timed out while waiting for an open connection"});
        }
        auto wake = deadline;
        // With a threshold of 2 s and a timeout of 30 s, the first wait ends at 2 s at the latest
        // so the delay can be logged, and later waits run up to the 30 s mark.
        if (!warned && start + options_.slow_acquire_threshold < wake) wake = start + options_.slow_acquire_threshold;
        ++waiting_;
        returned_.wait_until(lock, wake);
        --waiting_;
        if (!warned && Clock::now() - start > options_.slow_acquire_threshold) {
          warned = true;
          lock.unlock();
          log::warn(kTarget, "slow acquire of a catalog connection",
                    {{"waited_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      Clock::now() - start)
                                                      .count())}});
          lock.lock();
        }
      }
    }
    expired.clear();  // close outside the lock

    if (open_new) {
      auto opened = Connection::open(options_.connection);
      if (!opened) {
        {
          std::lock_guard lock(mutex_);
          --open_;
        }
        returned_.notify_one();
        return fail(std::move(opened).error());
      }
      return PooledConnection(shared_from_this(), std::move(*opened));
    }

    if (options_.test_before_acquire) {
      auto ping = conn->prepare("SELECT 1");
      bool ok = ping && ping->step().value_or(false);
      if (ping) ping->reset();
      if (!ok) {
        // A broken connection is dropped; the loop opens or finds another.
        {
          std::lock_guard lock(mutex_);
          --open_;
        }
        returned_.notify_one();  // the freed slot may serve a waiter
        conn.reset();
        continue;
      }
    }
    return PooledConnection(shared_from_this(), std::move(conn));
  }
}

void Pool::release(std::unique_ptr<Connection> conn) {
  // A holder that left a transaction open must not pass it on to the next one.
  if (conn->in_transaction()) (void)conn->exec("ROLLBACK");
  const auto now = Clock::now();
  {
    std::lock_guard lock(mutex_);
    // Once the pool is closed, returned connections are dropped and open_ falls, which is what
    // close() waits for.
    if (closed_ || now - conn->opened_at() >= options_.max_lifetime) {
      --open_;
    } else {
      conn->idle_since() = now;
      idle_.push_back(std::move(conn));
    }
  }
  // Acquirers, the checkpoint thread and close() wait on returned_ for different conditions, so
  // all of them are woken to check their own.
  returned_.notify_all();
  // conn (if not kept) closes here, outside the lock.
}

void Pool::reap_locked(Clock::time_point now, std::deque<std::unique_ptr<Connection>>& out) {
  for (auto it = idle_.begin(); it != idle_.end();) {
    // Keeps the floor: with open_ at 3, a minimum of 1 and three expired connections, the first
    // two go and the third stays. The caller must hold mutex_ and close what lands in out after
    // unlocking.
    if (open_ <= options_.min_connections) break;
    Connection& c = **it;
    if (now - c.idle_since() >= options_.idle_timeout || now - c.opened_at() >= options_.max_lifetime) {
      out.push_back(std::move(*it));
      it = idle_.erase(it);
      --open_;
    } else {
      ++it;
    }
  }
}

void Pool::reaper_loop() {
  std::unique_lock lock(mutex_);
  while (!closed_) {
    // Wake when the oldest idle connection runs out of idle time or lifetime.
    auto next = Clock::now() + options_.idle_timeout;
    for (auto& c : idle_) {
      next = std::min(next, c->idle_since() + options_.idle_timeout);
      next = std::min(next, c->opened_at() + options_.max_lifetime);
    }
    reaper_wake_.wait_until(lock, next);
    if (closed_) break;
    std::deque<std::unique_ptr<Connection>> expired;
    reap_locked(Clock::now(), expired);
    lock.unlock();
    expired.clear();
    lock.lock();
  }
}

void Pool::checkpoint_soon() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    checkpoint_due_ = true;
    if (!checkpointer_.joinable()) checkpointer_ = std::thread([this] { checkpoint_loop(); });
  }
  checkpoint_wake_.notify_one();
}

// Takes connections as acquire() does, but without a PooledConnection: this
// thread must never hold the last reference to the pool.
void Pool::checkpoint_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    checkpoint_wake_.wait(lock, [&] { return closed_ || checkpoint_due_; });
    if (closed_) return;
    std::unique_ptr<Connection> conn;
    bool open_new = false;
    ++waiting_;
    returned_.wait(lock, [&] { return closed_ || !idle_.empty() || open_ < options_.max_connections; });
    --waiting_;
    if (closed_) return;
    // Cleared before the checkpoint runs, so a request that arrives during it gets another round.
    // If opening a connection fails below, this request is dropped and the next one tries again.
    checkpoint_due_ = false;
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    } else {
      ++open_;
      open_new = true;
    }
    lock.unlock();
    if (open_new) {
      if (auto opened = Connection::open(options_.connection)) {
        conn = std::move(*opened);
      } else {
        log::warn(kTarget, "no connection for the log's checkpoint", {{"error", opened.error().display()}});
        lock.lock();
        --open_;
        returned_.notify_one();
        continue;
      }
    }
    // PASSIVE copies what it can without waiting for readers or writers, so success does not mean
    // the whole log was copied.
    if (auto done = conn->exec("PRAGMA wal_checkpoint(PASSIVE)"); !done)
      log::warn(kTarget, "checkpoint of the catalog's log failed", {{"error", done.error().display()}});
    release(std::move(conn));
    lock.lock();
  }
}

// Lives on the heap so that the address given to SQLite's hook survives a move of the
// DeferredCheckpoint.
struct DeferredCheckpoint::State {
  Pool* pool;
  sqlite3* db;
  int pages = 0;  // the connection's checkpoint size; 0: it runs none
  bool due = false;
};

namespace {
int note_log_size(void* state, sqlite3*, const char*, int frames) {
  auto* s = static_cast<DeferredCheckpoint::State*>(state);
  // frames is the log's size after a commit: with pages at 1000, 999 leaves due alone and 1000
  // sets it, and it then stays set.
  if (frames >= s->pages) s->due = true;
  return SQLITE_OK;
}
}  // namespace

DeferredCheckpoint::DeferredCheckpoint(Pool& pool, Connection& conn)
    : state_(std::make_unique<State>(State{&pool, conn.raw()})) {
  auto st = conn.prepare("PRAGMA wal_autocheckpoint");
  auto pages = st ? st->single_int64() : Result<std::int64_t, DbError>(0);
  if (!pages || *pages <= 0) return;  // nothing to defer
  state_->pages = static_cast<int>(*pages);
  // A connection has one log hook, and SQLite's automatic checkpoints are built on it, so
  // installing this one turns them off.
  sqlite3_wal_hook(state_->db, note_log_size, state_.get());
}

DeferredCheckpoint::DeferredCheckpoint(DeferredCheckpoint&&) noexcept = default;

DeferredCheckpoint::~DeferredCheckpoint() {
  if (!state_ || state_->pages == 0) return;
  // Putting the automatic checkpoint back also replaces the hook, so SQLite no longer points at
  // the state when it is freed. The connection must still be open and held here.
  sqlite3_wal_autocheckpoint(state_->db, state_->pages);
  if (state_->due) state_->pool->checkpoint_soon();
}

void Pool::close() {
  std::deque<std::unique_ptr<Connection>> to_close;
  {
    std::unique_lock lock(mutex_);
    closed_ = true;
    // Connections handed out come back through release(), which closes them.
    ++waiting_;
    // Waits without a time limit until lent connections are back: with open_ at 3 and one idle,
    // two releases bring it to 1. A caller that still holds one would wait for itself.
    returned_.wait(lock, [&] { return open_ == idle_.size(); });
    --waiting_;
    to_close.swap(idle_);
    open_ = 0;
  }
  reaper_wake_.notify_all();
  returned_.notify_all();
  to_close.clear();
}

bool Pool::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

Pool::Counts Pool::counts() const {
  std::lock_guard lock(mutex_);
  // Read under one lock so the numbers agree; waiting_ also includes the checkpoint thread and
  // close() while they wait for connections.
  return Counts{open_, idle_.size(), waiting_};
}

}  // namespace vornelic::library::db
