#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/library/db/pool.h"
#include "core/library/db/pragma_scope.h"
#include "core/library/db/sql_functions.h"
#include "core/library/db/transaction.h"
#include "core/library/initialize.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vornelic::library::db {
namespace {

using testing::TempDir;

std::shared_ptr<Pool> open_pool(const TempDir& dir, std::size_t max = 10,
                                std::chrono::milliseconds acquire_timeout = std::chrono::milliseconds(30'000)) {
  auto options = initialize::catalog_pool_options(dir / "t.db");
  options.max_connections = max;
  options.acquire_timeout = acquire_timeout;
  auto pool = Pool::open(options);
  EXPECT_TRUE(pool) << pool.error().display();
  return *pool;
}

TEST(Unhex, MatchesBuiltInSemantics) {
  TempDir dir;
  auto pool = open_pool(dir);
  auto conn = *pool->acquire();
  struct Case {
    const char* expr;
    const char* expected;  // hex() of the result, or "NULL"
  };
  const Case cases[] = {
      {"unhex('')", ""},
      {"unhex('00ff7A')", "00FF7A"},
      {"unhex('ABCDEF0123456789')", "ABCDEF0123456789"},
      {"unhex('abc')", "NULL"},           // odd number of digits
      {"unhex('0g')", "NULL"},            // not a hex digit
      {"unhex(' 00')", "NULL"},           // spaces not allowed without Y
      {"unhex(NULL)", "NULL"},
      {"unhex('12 34-56', ' -')", "123456"},  // separators of Y between pairs
      {"unhex('1 234', ' ')", "NULL"},        // ... but never inside a pair
      {"unhex('12:34', ' ')", "NULL"},        // ':' not in Y
      {"unhex('1234', NULL)", "NULL"},
      {"unhex(1234)", "1234"},  // a number is read as its text
  };
  for (const auto& c : cases) {
    auto st = conn->prepare(std::string("SELECT CASE WHEN v IS NULL THEN 'NULL' ELSE hex(v) END, typeof(v) FROM (SELECT ") +
                            c.expr + " AS v)");
    ASSERT_TRUE(st) << st.error().display();
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_text(0), c.expected) << c.expr;
    if (std::string(c.expected) != "NULL") {
      EXPECT_EQ(st->column_text(1), "blob") << c.expr;
    }
  }
  // The op-log SQL shape: a hex content hash after "asset:" matches the stored BLOB.
  ASSERT_TRUE(conn->exec("CREATE TABLE h (b BLOB); INSERT INTO h VALUES (x'deadbeef')"));
  auto st = *conn->prepare("SELECT COUNT(*) FROM h WHERE b = unhex(substr('asset:DEADbeef', 7))");
  EXPECT_EQ(*st.single_int64(), 1);
}

TEST(SqlFunctions, CameraLensAndUnicodeLower) {
  TempDir dir;
  auto pool = open_pool(dir);
  auto conn = *pool->acquire();
  struct Case {
    const char* expr;
    const char* expected;  // the text, or "NULL"
  };
  const Case cases[] = {
      {R"(exif_make_model('{"Primary.Make":"Canon","Primary.Model":"Canon EOS 5D"}'))", "Canon EOS 5D"},
      {R"(exif_make_model('{"Primary.Make":"NIKON","Primary.Model":"nikon z 6"}'))", "nikon z 6"},
      {R"(exif_make_model('{"Primary.Model":"X-T4","Primary.Make":"FUJIFILM"}'))", "FUJIFILM X-T4"},
      {R"(exif_make_model('{"Primary.Make":"Leica"}'))", "Leica"},
      {R"(exif_make_model('{"Primary.Model":"Ф-1 \"Зенит\""}'))", "Ф-1 \"Зенит\""},
      {R"(exif_make_model('{"Thumbnail.Make":"Canon","Other":{"Primary.Make":"x"}}'))", "NULL"},
      {R"(exif_make_model('{"Primary.Make":"A","Primary.Make":"B"}'))", "B"},  // the last of a repeated key
      {R"(exif_make_model('{"Primary.Make":"A","Primary.Make":5}'))", "NULL"},
      {R"(exif_make_model('{"Primary.Make":7}'))", "NULL"},
      {R"(exif_make_model('["Primary.Make","Canon"]'))", "NULL"},
      {R"(exif_make_model('{"Primary.Make":"Canon"'))", "NULL"},  // cut short
      {"exif_make_model('')", "NULL"},
      {"exif_make_model(NULL)", "NULL"},
      {R"(exif_lens('{"Primary.LensModel":"EF 50mm f/1.8","Primary.Make":"Canon"}'))", "EF 50mm f/1.8"},
      {R"(exif_lens('{"Primary.Make":"Canon"}'))", "NULL"},
      {"exif_lens(NULL)", "NULL"},
      {"unicode_lower('ÁGNES Öl ФОТО İ ΣΊΣΥΦΟΣ')", "ágnes öl фото i̇ σίσυφος"},
      {"unicode_lower('ABC')", "abc"},
      {"unicode_lower(NULL)", "NULL"},
  };
  for (const auto& c : cases) {
    auto st = conn->prepare(std::string("SELECT coalesce(") + c.expr + ", 'NULL')");
    ASSERT_TRUE(st) << st.error().display();
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_text(0), c.expected) << c.expr;
  }
}

// The aggregate that hands a reader every row's numbers at once: the values
// column reads would give, in the rows' order; nothing without its buffer.
TEST(SqlFunctions, Int64RowsGivesWhatColumnReadsGive) {
  TempDir dir;
  auto pool = open_pool(dir);
  auto conn = *pool->acquire();
  ASSERT_TRUE(conn->exec("CREATE TEMP TABLE n (x, y);\n"
                         "INSERT INTO n VALUES (1, -2), (9223372036854775807, 2.75), ('12', NULL), (x'00', 'a')"));
  std::vector<std::int64_t> read;
  {
    auto st = *conn->prepare("SELECT x, y FROM n ORDER BY rowid");
    while (*st.step()) read.push_back(st.column_int64(0)), read.push_back(st.column_int64(1));
  }
  ASSERT_EQ(read.size(), 8u);
  std::vector<std::int64_t> rows;
  {
    auto st = *conn->prepare("SELECT int64_rows(?1, x, y) FROM (SELECT x, y FROM n ORDER BY rowid)");
    st.bind_pointer(1, &rows, kInt64RowsPointer);
    ASSERT_TRUE(st.step());
  }
  EXPECT_EQ(rows, read);
  for (const char* type : {"another.type", static_cast<const char*>(nullptr)}) {
    auto st = *conn->prepare("SELECT int64_rows(?1, x) FROM n");
    if (type) st.bind_pointer(1, &rows, type);
    EXPECT_FALSE(st.step()) << (type ? type : "unbound");
  }
}

TEST(Connection, SettingsOfEveryConnection) {
  TempDir dir;
  auto pool = open_pool(dir);
  // Take two so that the second is opened by acquire(), not by Pool::open.
  auto a = *pool->acquire();
  auto b = *pool->acquire();
  for (Connection* c : {&*a, &*b}) {
    auto mode = *c->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(*mode.step());
    EXPECT_EQ(mode.column_text(0), "wal");
    auto fk = *c->prepare("PRAGMA foreign_keys");
    EXPECT_EQ(*fk.single_int64(), 1);
    auto busy = *c->prepare("PRAGMA busy_timeout");
    EXPECT_EQ(*busy.single_int64(), 5000);
  }
}

TEST(Statement, TypedBindAndRead) {
  TempDir dir;
  auto pool = open_pool(dir);
  auto conn = *pool->acquire();
  ASSERT_TRUE(conn->exec("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n INTEGER)"));
  const std::vector<std::uint8_t> blob = {0, 1, 2, 255};
  std::optional<std::int64_t> none;
  std::string text("h\0llo", 5);  // embedded NUL survives
  auto ins = *conn->prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)");
  ASSERT_TRUE(ins.bind(1, std::int64_t{-9'000'000'000}).bind(2, 2.5).bind(3, text).bind_blob(4, blob).bind(5, none).run());
  auto empty = *conn->prepare("INSERT INTO t (b) VALUES (?1)");
  ASSERT_TRUE(empty.bind_blob(1, {}).run());

  auto sel = *conn->prepare("SELECT i, r, s, b, n FROM t ORDER BY rowid");
  ASSERT_TRUE(*sel.step());
  EXPECT_EQ(sel.column_int64(0), -9'000'000'000);
  EXPECT_EQ(sel.column_double(1), 2.5);
  EXPECT_EQ(sel.column_text(2), text);
  EXPECT_EQ(sel.column_blob(3), blob);
  EXPECT_EQ(sel.column_opt_int64(4), std::nullopt);
  ASSERT_TRUE(*sel.step());
  EXPECT_EQ(sel.column_type(3), ColumnType::Blob);  // an empty blob is not NULL
  EXPECT_FALSE(*sel.step());

  // A bad parameter index surfaces at run(), not silently.
  auto bad = *conn->prepare("INSERT INTO t (i) VALUES (?1)");
  auto r = bad.bind(7, 1).run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code & 0xff, SQLITE_RANGE);
  // A text where an integer is expected is an error for single_int64.
  auto txt = *conn->prepare("SELECT 'x'");
  EXPECT_FALSE(txt.single_int64());
}

TEST(Statement, CacheReusesAndNests) {
  TempDir dir;
  auto pool = open_pool(dir);
  auto conn = *pool->acquire();
  ASSERT_TRUE(conn->exec("CREATE TABLE t (i INTEGER); INSERT INTO t VALUES (1), (2)"));
  const char* sql = "SELECT i FROM t ORDER BY i";
  {
    auto outer = *conn->prepare(sql);
    ASSERT_TRUE(*outer.step());
    // The same SQL while the cached copy is mid-iteration gets its own statement.
    auto inner = *conn->prepare(sql);
    ASSERT_TRUE(*inner.step());
    EXPECT_EQ(inner.column_int64(0), 1);
    ASSERT_TRUE(*outer.step());
    EXPECT_EQ(outer.column_int64(0), 2);
  }
  const auto cached = conn->cached_statements();
  for (int i = 0; i < 3; ++i) {
    auto again = *conn->prepare(sql);  // starts from the first row again
    ASSERT_TRUE(*again.step());
    EXPECT_EQ(again.column_int64(0), 1);
  }
  EXPECT_EQ(conn->cached_statements(), cached);
  for (int i = 0; i < 150; ++i) (void)*conn->prepare("SELECT " + std::to_string(i));
  EXPECT_EQ(conn->cached_statements(), 100u);
}

TEST(Transaction, RollsBackUnlessCommitted) {
  TempDir dir;
  auto pool = open_pool(dir);
  auto conn = *pool->acquire();
  ASSERT_TRUE(conn->exec("CREATE TABLE t (i INTEGER)"));
  {
    auto tx = *Transaction::immediate(*conn);
    ASSERT_TRUE(conn->exec("INSERT INTO t VALUES (1)"));
  }  // dropped: rolled back
  EXPECT_FALSE(conn->in_transaction());
  {
    auto tx = *Transaction::immediate(*conn);
    ASSERT_TRUE(conn->exec("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx.commit());
  }
  auto st = *conn->prepare("SELECT group_concat(i) FROM t");
  ASSERT_TRUE(*st.step());
  EXPECT_EQ(st.column_text(0), "2");
}

// Work that changes a pooled connection's settings gives them back as they
// were (the next holder of the connection gets its own), also when moved out
// of the function that opened the scope; a pragma it cannot set stays as it
// was and is not written back.
TEST(PragmaScope, SetsForTheScopeAndGivesBackEachValue) {
  TempDir dir;
  auto pool = open_pool(dir);
  auto conn = *pool->acquire();
  auto value = [&](std::string_view pragma) { return *(*conn->prepare("PRAGMA " + std::string(pragma))).single_int64(); };
  ASSERT_TRUE(conn->exec("PRAGMA cache_size = -3000"));
  const std::int64_t temp = value("temp_store");
  auto open = [&] { return PragmaScope(*conn, {{"cache_size", "-65536"}, {"temp_store", "MEMORY"}, {"no_such", "1"}}); };
  {
    PragmaScope moved = open();
    EXPECT_EQ(value("cache_size"), -65536);
    EXPECT_EQ(value("temp_store"), 2);
    {
      PragmaScope inner(*conn, {{"cache_size", "-100"}});
      EXPECT_EQ(value("cache_size"), -100);
    }
    EXPECT_EQ(value("cache_size"), -65536);
  }
  EXPECT_EQ(value("cache_size"), -3000);
  EXPECT_EQ(value("temp_store"), temp);
}

TEST(Transaction, ImmediateTakesTheWriteLockAtBegin) {
  TempDir dir;
  auto options = initialize::catalog_pool_options(dir / "t.db");
  options.connection.busy_timeout = std::chrono::milliseconds(0);
  auto pool = *Pool::open(options);
  auto a = *pool->acquire();
  auto b = *pool->acquire();
  auto tx = *Transaction::immediate(*a);
  auto second = Transaction::immediate(*b);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is_busy());
  EXPECT_EQ(second.error().display(), "database is locked");
}

TEST(Pool, BoundedAndTimesOut) {
  TempDir dir;
  auto pool = open_pool(dir, 2, std::chrono::milliseconds(50));
  auto a = *pool->acquire();
  auto b = *pool->acquire();
  EXPECT_EQ(pool->counts().open, 2u);
  auto c = pool->acquire();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code, DbError::kPoolTimedOut);
  { auto moved = std::move(a); }  // returned
  EXPECT_TRUE(pool->acquire());
}

// Until `n` threads are parked in the pool waiting for a connection: what the
// test does next happens while they wait, however late their threads start.
void until_parked(const Pool& pool, std::size_t n) {
  while (pool.counts().waiting < n) std::this_thread::yield();
}

TEST(Pool, WaiterGetsReturnedConnection) {
  TempDir dir;
  auto pool = open_pool(dir, 1);
  auto held = std::make_unique<PooledConnection>(*pool->acquire());
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto c = pool->acquire();
    got = c.has_value();
  });
  until_parked(*pool, 1);
  EXPECT_FALSE(got);
  held.reset();
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(pool->counts().waiting, 0u);
}

TEST(Pool, SlowWaitIsLoggedOnce) {
  TempDir dir;
  auto options = initialize::catalog_pool_options(dir / "t.db");
  options.max_connections = 1;
  options.slow_acquire_threshold = std::chrono::milliseconds(5);
  options.acquire_timeout = std::chrono::milliseconds(100);
  auto pool = *Pool::open(options);
  testing::LogCapture log;
  auto held = *pool->acquire();
  EXPECT_FALSE(pool->acquire());  // waits past the threshold, then times out
  EXPECT_EQ(log.count("WARN vornelic_core::library::db::pool: slow acquire of a catalog connection waited_ms="), 1);
}

TEST(Pool, OpenTransactionIsNotHandedOn) {
  TempDir dir;
  auto pool = open_pool(dir, 1);
  {
    auto c = *pool->acquire();
    ASSERT_TRUE(c->exec("CREATE TABLE t (i INTEGER)"));
    ASSERT_TRUE(c->exec("BEGIN; INSERT INTO t VALUES (1)"));
  }
  auto c = *pool->acquire();
  EXPECT_FALSE(c->in_transaction());
  auto st = *c->prepare("SELECT COUNT(*) FROM t");
  EXPECT_EQ(*st.single_int64(), 0);
}

TEST(Pool, IdleAndLifetimeLimitsCloseConnections) {
  TempDir dir;
  auto options = initialize::catalog_pool_options(dir / "t.db");
  options.idle_timeout = std::chrono::milliseconds(1);
  auto pool = *Pool::open(options);
  {
    auto a = *pool->acquire();
    auto b = *pool->acquire();
  }
  // The reaper (or the next acquire) closes them once idle past the limit.
  for (int i = 0; i < 2000 && pool->counts().open > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(pool->counts().open, 0u);

  options.idle_timeout = std::chrono::milliseconds(600'000);
  options.max_lifetime = std::chrono::milliseconds(0);
  auto short_lived = *Pool::open(options);
  { auto c = *short_lived->acquire(); }
  EXPECT_EQ(short_lived->counts().open, 0u);  // closed when returned past its lifetime
}

TEST(Pool, CloseWaitsForConnectionsAndRefusesNewOnes) {
  TempDir dir;
  auto pool = open_pool(dir);
  auto held = std::make_unique<PooledConnection>(*pool->acquire());
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    pool->close();
    closed = true;
  });
  until_parked(*pool, 1);
  ASSERT_TRUE(pool->is_closed());
  EXPECT_FALSE(closed);  // waiting for the held connection
  auto refused = pool->acquire();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, DbError::kPoolClosed);
  held.reset();
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(pool->counts().open, 0u);
}

// A commit that fills the log past its checkpoint size inside the scope copies
// nothing into the database file; the pool's thread does once the scope has
// ended and a connection is free (in a pool of one, the writer's own, once it
// is back), without opening more than the pool may.
TEST(Pool, ADeferredCheckpointIsRunByThePoolAfterTheScope) {
  for (const std::size_t max : {std::size_t{10}, std::size_t{1}}) {
    SCOPED_TRACE(max);
    TempDir dir;
    auto pool = open_pool(dir, max);
    const auto file_size = [&] { return std::filesystem::file_size(dir / "t.db"); };
    std::uintmax_t before = 0;
    {
      auto conn = *pool->acquire();
      ASSERT_TRUE(conn->exec("CREATE TABLE t (b BLOB); PRAGMA wal_checkpoint(TRUNCATE)"));
      before = file_size();
      {
        DeferredCheckpoint later(*pool, *conn);
        auto tx = Transaction::immediate(*conn);
        ASSERT_TRUE(tx);
        // Some 2,000 pages, twice the checkpoint size.
        ASSERT_TRUE(conn->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)\n"
                               "INSERT INTO t SELECT randomblob(3000) FROM n"));
        ASSERT_TRUE(tx->commit());
        EXPECT_EQ(file_size(), before);
      }
      auto setting = conn->prepare("PRAGMA wal_autocheckpoint");
      EXPECT_EQ(*setting->single_int64(), 1000);
      if (max == 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(file_size(), before);
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (file_size() < before + 2000 * 3000 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(file_size(), before + 2000 * 3000);
    EXPECT_LE(pool->counts().open, max);
  }
}

TEST(Pool, ConcurrentWritersAllCommit) {
  TempDir dir;
  // SQLite's busy handler is not fair: on a loaded machine one writer can lose the
  // race for longer than the catalog's 5 s. This test is about every pooled write
  // committing, not about the timeout, so give it a generous one.
  auto options = initialize::catalog_pool_options(dir / "t.db");
  options.max_connections = 4;
  options.connection.busy_timeout = std::chrono::milliseconds(120'000);
  auto opened = Pool::open(options);
  ASSERT_TRUE(opened) << opened.error().display();
  auto pool = *opened;
  {
    auto c = *pool->acquire();
    ASSERT_TRUE(c->exec("CREATE TABLE t (i INTEGER)"));
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto c = pool->acquire();
        if (!c) { ++failures; continue; }
        auto tx = Transaction::immediate(**c);
        if (!tx) { ++failures; continue; }
        auto st = (*c)->prepare("INSERT INTO t VALUES (?1)");
        if (!st || !st->bind(1, t * 1000 + i).run() || !tx->commit()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(testing::query_int(*pool, "SELECT COUNT(*) FROM t"), 400);
}

}  // namespace
}  // namespace vornelic::library::db
