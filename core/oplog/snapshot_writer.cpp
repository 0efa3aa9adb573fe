/*
 * Makes a snapshot in stages, with the cheap reasons to stop tested first. write_snapshot looks at
 * the listed keys, levels the catalog with the share, compares cursors, and only then has
 * build_snapshot copy and reduce the catalog into bytes held in memory. Within the build,
 * clocks_to_pending must run before drop_untravelled: it joins tables the second one drops, and
 * the second takes the waiting ops it wrote as the sign of which clocks travel. Nothing goes to
 * publish_snapshot until the build file has been read and removed.
 */
#include "core/oplog/snapshot_writer.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "core/library/db/transaction.h"
#include "core/library/library.h"
#include "core/library/paths.h"
#include "core/oplog/apply.h"
#include "core/oplog/journal.h"
#include "core/oplog/reader.h"
#include "core/oplog/snapshot_share.h"
#include "core/oplog/store.h"
#include "core/oplog/writer.h"
#include "core/util/file_io.h"
#include "core/util/unix_time.h"

namespace vornelic::oplog::snapshot_writer {

namespace {

using library::LibraryError;
using library::db::Connection;
using library::db::ConnectionOptions;
namespace fs = std::filesystem;

void stage(const WriteOptions& options, std::string_view name) {
  if (options.at_stage) options.at_stage(name);
}

// One build per build file at a time in this process: a second run (a library
// closed and opened again while the first still builds) must neither remove
// nor reuse the file of the first.
class BuildClaim {
 public:
  // The insert reports false when the path is already in the set, so a second claim on the same
  // file comes out not held; it does not wait for the first.
  explicit BuildClaim(fs::path path) : path_(std::move(path)) {
    std::lock_guard guard(lock());
    held_ = building().insert(path_).second;
  }
  ~BuildClaim() {
    // A refused claim must leave the set alone, since the entry belongs to the build that is still
    // running.
    if (!held_) return;
    std::lock_guard guard(lock());
    building().erase(path_);
  }
  // A copy would erase the path when it ends, opening the file to a second build while the first
  // still works on it.
  BuildClaim(const BuildClaim&) = delete;
  BuildClaim& operator=(const BuildClaim&) = delete;
  bool held() const { return held_; }

 private:
  // Never destroyed: a build on a lane thread may still end while the
  // process exits and its statics go.
  static std::mutex& lock() {
    static auto* m = new std::mutex;
    return *m;
  }
  static std::set<fs::path>& building() {
    static auto* s = new std::set<fs::path>;
    return *s;
  }
  fs::path path_;
  bool held_ = false;
};

// The vector is read from the same copy as the bytes, so the two describe one state even if the
// catalog moves on during the build.
struct Built {
  SnapshotVector vector;
  std::string bytes;
};

Result<std::unique_ptr<Connection>, LibraryError> open_file(const fs::path& path, bool wal,
                                                            std::vector<std::string> pragmas = {}) {
  ConnectionOptions options;
  options.path = path;
  options.create_if_missing = false;
  options.wal = wal;
  options.pragmas = std::move(pragmas);
  auto conn = Connection::open(options);
  if (!conn) return fail(conn.error());
  return std::move(*conn);
}

Result<void, LibraryError> clocks_to_pending(Connection& build) {
  // The rows are gathered first and the statement ends with its block, so no read is open while
  // the ops are written on the same connection.
  std::vector<AssetClockRow> assets;
  {
    // SQL counts characters from 1, so position 7 is the first one after "asset:"; unhex turns the
    // rest into the blob form of original_hash. The inner join leaves out clocks whose asset has
    // no row here, and the left join keeps assets without edits, with a null stack_json. An asset
    // comes back once for each of its clocks.
    auto st = VORNELIC_TRY(prepare(build,
                                   "SELECT c.entity, c.field, c.hlc, a.favorite, a.rating, a.deleted_at, e.stack_json\n"
                                   "FROM sync_field_clock c\n"
                                   "JOIN assets a ON a.original_hash = unhex(substr(c.entity, 7))\n"
                                   "LEFT JOIN edits e ON e.asset_id = a.id\n"
                                   "WHERE c.entity LIKE 'asset:%'"));
    while (VORNELIC_TRY(step(st))) assets.push_back(AssetClockRow::from_row(st));
  }
  // The value comes from the current row and the time from the stored clock. A row that gives no
  // value gets no waiting op, so drop_untravelled later removes its clock.
  for (const auto& row : assets)
    if (auto value = apply::asset_state_ops(row)) VORNELIC_TRY_VOID(pending_from_clocks(build, row.entity, row.hlc, *value));

  struct FaceClock {
    std::string entity, hlc;
    std::optional<std::string> person;
    std::int64_t by_user = 0;
  };
  std::vector<FaceClock> faces;
  {
    // Position 6 is the first character after "face:". The assigned person wins over person_id,
    // which counts only when no assignment is set.
    auto st = VORNELIC_TRY(prepare(build,
                                   "SELECT c.entity, c.hlc, COALESCE(f.assigned_person_id, f.person_id), f.assigned_by_user\n"
                                   "FROM sync_field_clock c\n"
                                   "JOIN faces f ON f.id = substr(c.entity, 6)\n"
                                   "WHERE c.field = 'face_person'"));
    while (VORNELIC_TRY(step(st)))
      faces.push_back({st.column_text(0), st.column_text(1), st.column_opt_text(2),
                       st.is_null(3) ? 0 : st.column_int64(3)});
  }
  for (const auto& f : faces) {
    // A face with neither person still yields an op, with person_id left unset, so the absence of
    // a person travels too.
    FaceAssignment a;
    if (f.person) a.person_id = Uuid::parse(*f.person);
    a.source = f.by_user != 0 ? AssignmentSource::user : AssignmentSource::automatic;
    VORNELIC_TRY_VOID(pending_from_clocks(build, f.entity, f.hlc, OpValue::face_person(a)));
  }
  return {};
}

Result<void, LibraryError> drop_untravelled(Connection& build) {
  // The clocks of the paths other devices named (file_added, file_removed)
  // restate no row: they stay, or a device started from this snapshot would
  // take an older removal of a path for the newer state.
  VORNELIC_TRY_VOID(build.exec(
      "DELETE FROM sync_field_clock\n"
      "WHERE (entity LIKE 'asset:%' OR entity LIKE 'face:%')\n"
      "AND field NOT IN ('file_added', 'file_removed')\n"
      "AND NOT EXISTS (SELECT 1 FROM sync_pending p\n"
      "WHERE p.entity = sync_field_clock.entity\n"
      "AND p.field = sync_field_clock.field)"));
  // The delete above touches only asset and face entities, so the person clocks tested here are
  // still complete.
  VORNELIC_TRY_VOID(build.exec(
      "DELETE FROM people\n"
      "WHERE NOT EXISTS (SELECT 1 FROM sync_field_clock c\n"
      "WHERE c.entity = 'person:' || people.id)"));
  // Views and triggers first: none of them may outlive the tables they name.
  for (const char* type : {"trigger", "view"}) {
    std::vector<std::string> names;
    auto st = VORNELIC_TRY(prepare(build, "SELECT name FROM sqlite_master WHERE type = ?1"));
    st.bind(1, std::string_view(type));
    while (VORNELIC_TRY(step(st))) names.push_back(st.column_text(0));
    for (const auto& name : names)
      VORNELIC_TRY_VOID(build.exec(std::string("DROP ") + (type[0] == 't' ? "TRIGGER" : "VIEW") + " \"" + name + "\""));
  }
  // Virtual tables go first because dropping one also takes its shadow tables, which SQLite does
  // not let go one by one. The list is read again for the second pass, so it no longer names them.
  for (bool virtual_only : {true, false}) {
    std::vector<std::string> names;
    auto st = VORNELIC_TRY(prepare(build,
                                   "SELECT name FROM sqlite_master\n"
                                   "WHERE type = 'table' AND name NOT LIKE 'sqlite_%'\n"
                                   "AND (NOT ?1 OR sql LIKE 'CREATE VIRTUAL%')"));
    // With 1 bound, NOT ?1 is false and only the virtual tables match; with 0 it is true and every
    // remaining table does.
    st.bind(1, virtual_only ? 1 : 0);
    while (VORNELIC_TRY(step(st))) names.push_back(st.column_text(0));
    for (const auto& name : names) {
      const auto& kept = snapshot_share::kTables;
      if (std::find(std::begin(kept), std::end(kept), name) != std::end(kept)) continue;
      // Names come from our own copy of our own catalog.
      VORNELIC_TRY_VOID(build.exec("DROP TABLE \"" + name + "\""));
    }
  }
  return {};
}

Result<Built, LibraryError> build_snapshot(library::Library& library, const WriteOptions& options) {
  const fs::path catalog = library.pool->options().connection.path;
  const fs::path path = catalog.parent_path() / kBuildFileName;
  // Held until the function returns, so the claim covers the first removal, the copy, the edits,
  // the read and the last removal.
  BuildClaim claim(path);
  if (!claim.held())
    return fail(LibraryError::io(path, IoError::with_text(std::errc::device_or_resource_busy,
                                                          "a snapshot of this catalog is being built already")));
  // VACUUM INTO fails on a target that already has content, so what a stopped build left behind
  // has to go first.
  VORNELIC_TRY_VOID(store::remove_sqlite_files_at(path));
  {
    auto source = VORNELIC_TRY(open_file(catalog, true));
    auto st = VORNELIC_TRY(prepare(*source, "VACUUM INTO ?1"));
    st.bind(1, path.string());
    VORNELIC_TRY_VOID(run(st));
  }
  stage(options, "copied");
  Built built;
  {
    // With foreign keys off, whole tables can be dropped without checks or cascades on rows that
    // refer to them. Without a WAL the finished content is all in the one file that is read below.
    // Skipping syncs costs nothing lasting, as the next build starts from a new copy.
    auto build = VORNELIC_TRY(
        open_file(path, false, {"foreign_keys = OFF", "journal_mode = DELETE", "synchronous = OFF"}));
    built.vector.catalog_version = VORNELIC_TRY(store::catalog_version(*build));
    built.vector.devices = VORNELIC_TRY(store::all_cursors(*build));
    auto tx = VORNELIC_TRY(library::db::Transaction::immediate(*build));
    VORNELIC_TRY_VOID(clocks_to_pending(*build));
    VORNELIC_TRY_VOID(drop_untravelled(*build));
    VORNELIC_TRY_VOID(tx.commit());
    // VACUUM cannot run inside a transaction, so it follows the commit; it gives back the pages of
    // the dropped tables before the file is read.
    VORNELIC_TRY_VOID(build->exec("VACUUM"));
  }
  auto bytes = util::read_file(path);
  if (!bytes) return fail(LibraryError::io(path, bytes.error()));
  built.bytes = std::move(*bytes);
  VORNELIC_TRY_VOID(store::remove_sqlite_files_at(path));
  stage(options, "built");
  return built;
}

}  // namespace

Result<void, LibraryError> pending_from_clocks(Connection& build, std::string_view entity, std::string_view hlc,
                                               const OpValue& value) {
  auto clock = Hlc::parse_sort_key(hlc);
  auto key = EntityKey::parse(entity);
  if (!clock || !key) return {};
  // The op keeps the time of the original change, while queued_ms below is the current time; the
  // restated value therefore does not look newer than the change it came from.
  const Op op{*clock, std::move(*key), value};
  auto text = VORNELIC_TRY(op.to_json());
  return store::put_pending(build, entity, as_str(value.field()), text, static_cast<std::uint64_t>(util::now_unix_ms()));
}

Result<SnapshotOutcome, LibraryError> write_snapshot(library::Library& library, const WriteOptions& options) {
  const fs::path dir = library::snapshots_dir(library.root);
  auto keys = snapshot_share::list_snapshot_keys(library.root);
  if (!keys) return fail(LibraryError::io(dir, keys.error()));

  std::optional<Hlc> own;
  for (const Hlc& k : *keys)
    if (k.device == library.op_device) own = k;  // ascending: the last is the newest
  // An own snapshot one hour old has an age of 3,600,000 ms, below kSpacingMs, and ends the run as
  // Recent. A key ahead of the clock counts as age 0, because the unsigned subtraction would wrap
  // to a huge age.
  if (own) {
    const std::uint64_t now = library.clock->now_ms();
    const std::uint64_t age = own->wall_ms > now ? 0 : now - own->wall_ms;
    if (age < kSpacingMs) return SnapshotOutcome{SnapshotOutcome::Kind::Recent, std::nullopt};
  }

  (void)VORNELIC_TRY(reader::pull(library));
  {
    // Read after the pull, so files just taken in count. Rows kept under "written:" do not parse
    // as devices and so do not count.
    auto conn = VORNELIC_TRY(library.pool->acquire());
    if (VORNELIC_TRY(store::all_cursors(*conn)).empty())
      return SnapshotOutcome{SnapshotOutcome::Kind::NotNeeded, std::nullopt};
  }
  const auto flushed = VORNELIC_TRY(writer::flush_outbox(library));
  if (flushed.ops != 0) (void)VORNELIC_TRY(reader::pull(library));

  // The newest key of any device is compared, not just our own, so devices on the same state do
  // not each write a copy. When no vector comes back for that key, the run goes on and writes.
  if (!keys->empty()) {
    SnapshotVector current;
    {
      auto conn = VORNELIC_TRY(library.pool->acquire());
      current.devices = VORNELIC_TRY(store::all_cursors(*conn));
      current.catalog_version = VORNELIC_TRY(store::catalog_version(*conn));
    }
    auto newest = snapshot_share::read_vector(library.root, keys->back());
    if (!newest) return fail(LibraryError::io(dir, newest.error()));
    if (*newest && **newest == current) return SnapshotOutcome{SnapshotOutcome::Kind::NotNeeded, std::nullopt};
  }

  Built built = VORNELIC_TRY(build_snapshot(library, options));

  Hlc key;
  {
    // The key is drawn in the live catalog, not in the build file, and committed before
    // publishing, so a failed publish does not roll the clock back.
    auto conn = VORNELIC_TRY(library.pool->acquire());
    auto tx = VORNELIC_TRY(library::db::Transaction::immediate(*conn));
    key = VORNELIC_TRY(journal::next_hlc(*conn, library.op_device, library.clock->now_ms()));
    VORNELIC_TRY_VOID(tx.commit());
  }
  auto published = snapshot_share::publish_snapshot(library.root, key, built.bytes, built.vector,
                                                    [&] { stage(options, "published_database"); });
  if (!published) return fail(LibraryError::io(dir, published.error()));
  return SnapshotOutcome{SnapshotOutcome::Kind::Written, key};
}

}  // namespace vornelic::oplog::snapshot_writer
