/*
 * Applies the embedded migrations to a catalog, all over one connection taken from the pool. run()
 * creates the bookkeeping table, refuses a catalog with a failed or unknown version, then walks
 * the migrations in order, comparing the checksum of those already recorded and handing the others
 * to apply_one. Each migration commits by itself, so after a failure the earlier ones stay and the
 * next run continues from there.
 */
#include "core/library/migrate.h"

#include <chrono>
#include <span>
#include <vector>

#include "core/library/db/transaction.h"
#include "core/library/migrations.h"

namespace vornelic::library::migrate {

namespace {

// Executed on every run and ahead of the checks, so their queries find the table even in a new
// catalog.
constexpr std::string_view kCreateBookkeeping = R"sql(CREATE TABLE IF NOT EXISTS _catalog_migrations (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    success BOOLEAN NOT NULL,
    checksum BLOB NOT NULL,
    execution_time BIGINT NOT NULL
);)sql";

MigrateError general(const db::DbError& e) { return MigrateError{"while executing migrations: " + e.display()}; }

struct Applied {
  std::int64_t version;
  std::vector<std::uint8_t> checksum;
};

// Foreign-key enforcement can only change outside a transaction; this puts it back
// on whatever path the migration leaves by.
class ForeignKeysOff {
 public:
  explicit ForeignKeysOff(db::Connection& conn) : conn_(conn) {}
  Result<void, db::DbError> start() { return conn_.exec("PRAGMA foreign_keys = OFF"); }
  ~ForeignKeysOff() {
    if (conn_.in_transaction()) (void)conn_.exec("ROLLBACK");
    (void)conn_.exec("PRAGMA foreign_keys = ON");
  }

 private:
  db::Connection& conn_;
};

// Fails in two ways: a DbError as the result, or a success result with `failure` filled in when
// the SQL or the foreign-key check refuses. The caller has to test both. The `failure` paths
// return before the commit, so no bookkeeping row is kept.
Result<void, db::DbError> apply_one(db::Connection& conn, const Migration& m, std::string& failure) {
  const auto start = std::chrono::steady_clock::now();
  std::optional<ForeignKeysOff> fk;
  const bool fk_off = !m.foreign_keys_off_for.empty();
  if (fk_off) {
    fk.emplace(conn);
    VORNELIC_TRY_VOID(fk->start());
  }
  auto tx = VORNELIC_TRY(db::Transaction::immediate(conn));
  if (auto r = conn.exec(m.sql); !r) {
    failure = "while executing migration " + std::to_string(m.version) + ": " + r.error().display();
    return {};
  }
  if (fk_off) {
    // With enforcement off the rebuild could leave dangling references; refuse to
    // commit such a catalog. The table name is a compiled-in constant.
    auto check = VORNELIC_TRY(conn.prepare_uncached("PRAGMA foreign_key_check(" + std::string(m.foreign_keys_off_for) + ")"));
    // Each row returned is one violation, so the first is enough to refuse; column 0 names the
    // table holding the dangling row.
    if (VORNELIC_TRY(check.step())) {
      failure = "while executing migration " + std::to_string(m.version) + ": FOREIGN KEY constraint failed in table " +
                check.column_text(0);
      return {};
    }
  }
  const Checksum& sum = checksum_of(m);
  // The row commits together with the schema change, so neither exists without the other. -1
  // stands in for the time, which is known only after the commit; a process stopped in between
  // leaves -1, and the migration still counts as applied.
  auto insert = VORNELIC_TRY(conn.prepare_uncached(
      "INSERT INTO _catalog_migrations (version, description, success, checksum, execution_time) "
      "VALUES (?1, ?2, TRUE, ?3, -1)"));
  VORNELIC_TRY_VOID(insert.bind(1, m.version).bind(2, m.description).bind_blob(3, sum).run());
  VORNELIC_TRY_VOID(tx.commit());

  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  auto update = VORNELIC_TRY(conn.prepare_uncached("UPDATE _catalog_migrations SET execution_time = ?1 WHERE version = ?2"));
  VORNELIC_TRY_VOID(update.bind(1, static_cast<std::int64_t>(elapsed.count())).bind(2, m.version).run());
  return {};
}

Result<void, MigrateError> run(db::Pool& pool, std::int64_t up_to) {
  auto conn = pool.acquire();
  if (!conn) return fail(general(conn.error()));
  db::Connection& c = **conn;

  if (auto r = c.exec(kCreateBookkeeping); !r) return fail(general(r.error()));

  {
    auto dirty = c.prepare_uncached("SELECT version FROM _catalog_migrations WHERE success = false ORDER BY version LIMIT 1");
    if (!dirty) return fail(general(dirty.error()));
    auto row = dirty->step();
    if (!row) return fail(general(row.error()));
    if (*row) {
      return fail(MigrateError{"migration " + std::to_string(dirty->column_int64(0)) +
                               " is partially applied; fix and remove row from `_catalog_migrations` table"});
    }
  }

  std::vector<Applied> applied;
  {
    auto list = c.prepare_uncached("SELECT version, checksum FROM _catalog_migrations ORDER BY version");
    if (!list) return fail(general(list.error()));
    for (;;) {
      auto row = list->step();
      if (!row) return fail(general(row.error()));
      if (!*row) break;
      applied.push_back(Applied{list->column_int64(0), list->column_blob(1)});
    }
  }

  const auto migrations = embedded_migrations();
  for (const auto& a : applied) {
    // A range test is enough because embedded versions run from 1 without gaps: with 24 embedded,
    // a recorded 25 is refused. It uses the whole list and not `up_to`, so migrate_to(10) accepts
    // a catalog already at 24.
    bool known = a.version >= 1 && a.version <= static_cast<std::int64_t>(migrations.size());
    if (!known) {
      return fail(MigrateError{"migration " + std::to_string(a.version) +
                               " was previously applied but is missing in the resolved migrations"});
    }
  }

  for (const Migration& m : migrations) {
    if (m.version > up_to) break;
    const Applied* found = nullptr;
    for (const auto& a : applied) {
      if (a.version == m.version) found = &a;
    }
    // Looked up version by version, not against the highest one recorded, so a gap in the
    // bookkeeping is filled too.
    if (found != nullptr) {
      const Checksum& sum = checksum_of(m);
      // The four-iterator form also compares lengths, so a stored checksum that is too short or
      // empty counts as modified.
      if (!std::equal(found->checksum.begin(), found->checksum.end(), sum.begin(), sum.end())) {
        return fail(MigrateError{"migration " + std::to_string(m.version) + " was previously applied but has been modified"});
      }
      continue;
    }
    std::string failure;
    if (auto r = apply_one(c, m, failure); !r) return fail(general(r.error()));
    if (!failure.empty()) return fail(MigrateError{std::move(failure)});
  }
  return {};
}

}  // namespace

Result<void, MigrateError> migrate(db::Pool& pool) { return run(pool, kLatestVersion); }

Result<void, MigrateError> migrate_to(db::Pool& pool, std::int64_t up_to) { return run(pool, up_to); }

Result<std::optional<std::int64_t>, db::DbError> schema_version(db::Connection& conn) {
  auto st = VORNELIC_TRY(conn.prepare("SELECT MAX(version) FROM _catalog_migrations"));
  // MAX over an empty table still gives one row, holding NULL, so the step's answer needs no test
  // and NULL becomes none. If the table itself does not exist, the prepare above fails and the
  // caller gets a DbError instead.
  VORNELIC_TRY(st.step());
  return st.column_opt_int64(0);
}

}  // namespace vornelic::library::migrate
