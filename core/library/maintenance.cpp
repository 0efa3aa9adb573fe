/*
 * Looks after an open library at intervals: it checks and compacts the catalog, removes mask and
 * face crop files that nothing uses any more, and purges assets that have been in the trash past
 * the retention time. The two *_if_due functions compare the time of the last run, kept in the
 * device settings, with the caller's clock and do nothing when it is too early. That time is
 * stored after the work has succeeded, so a failed run stays due. Files are removed only on
 * positive evidence; an unreadable name, an unknown asset or an unreadable edit stack keeps the
 * file.
 */
#include "core/library/maintenance.h"

#include <limits>

#include "core/editor/edit_stack.h"
#include "core/faces/face_pipeline.h"
#include "core/library/library.h"
#include "core/library/ml_job.h"
#include "core/library/paths.h"
#include "core/util/confined.h"
#include "core/library/share_link.h"
#include "core/query/asset_mutations.h"
#include "core/query/content_hash.h"
#include "core/util/file_io.h"
#include "core/util/json_strict.h"

namespace vornelic::library::maintenance {

namespace fs = std::filesystem;

namespace {


// A value of the wrong type reads as absent, which makes the job due. An unsigned
// 9223372036854775808 is one above INT64_MAX and is refused too, as the cast would turn it into a
// negative time.
std::optional<std::int64_t> setting_i64(const DeviceSettings& settings, std::string_view key) {
  auto v = settings.get(key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return v->get<std::int64_t>();
}

// Takes a connection for this one statement and gives it back on return. VACUUM depends on that,
// since SQLite refuses it inside an open transaction.
Result<void, std::string> exec(Library& library, const char* sql) {
  auto conn = library.pool->acquire();
  if (!conn) return fail(LibraryError(conn.error()).display());
  if (auto r = (*conn)->exec(sql); !r) return fail(LibraryError(r.error()).display());
  return {};
}

// Damage is the value false; an error means that the check itself could not run.
Result<bool, std::string> integrity_check(Library& library) {
  auto conn = library.pool->acquire();
  if (!conn) return fail(LibraryError(conn.error()).display());
  auto st = (*conn)->prepare("PRAGMA integrity_check");
  if (!st) return fail(LibraryError(st.error()).display());
  int rows = 0;
  bool first_ok = false;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(LibraryError(row.error()).display());
    if (!*row) break;
    if (rows++ == 0) first_ok = st->column_type(0) == db::ColumnType::Text && st->column_text(0) == "ok";
  }
  // SQLite answers a sound database with the single row "ok" and a damaged one with a row per
  // problem, so both the count and the text are tested.
  return rows == 1 && first_ok;
}

// The edit stacks of the assets with this hash: none when no asset of this
// catalog has it, else one entry per asset (null for an asset without edits).
Result<std::optional<std::vector<std::optional<std::string>>>, std::string> stacks_for(Library& library,
                                                                                     const hash::ContentHash& hash) {
  auto conn = library.pool->acquire();
  if (!conn) return fail(LibraryError(conn.error()).display());
  // The LEFT JOIN keeps assets without edits as null entries: two assets with this hash, one of
  // them edited, give one stack and one null. Trashed assets are not filtered out, so their edits
  // still protect a mask.
  auto st = (*conn)->prepare(
      "SELECT e.stack_json FROM assets a LEFT JOIN edits e ON e.asset_id = a.id WHERE a.original_hash = ?1");
  if (!st) return fail(LibraryError(st.error()).display());
  st->bind_blob(1, hash.bytes);
  std::vector<std::optional<std::string>> stacks;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(LibraryError(row.error()).display());
    if (!*row) break;
    stacks.push_back(st->column_opt_text(0));
  }
  if (stacks.empty()) return std::optional<std::vector<std::optional<std::string>>>();
  return std::optional<std::vector<std::optional<std::string>>>(std::move(stacks));
}

// Removes a file found under the hidden folder beneath the root: a folder on
// the way that another computer replaced by a link leads nowhere outside.
void remove_found(const Library& library, const fs::path& path) {
  // A path that is not beneath the root is left alone. The result of the removal is dropped, so
  // one stubborn file does not end the run.
  if (auto relative = library_relative_path(library.root, path)) (void)util::remove_beneath(library.root, *relative);
}

Result<void, std::string> remove_orphan_masks(Library& library) {
  for (const fs::path& path : list_shard_entries(hidden_dir(library.root) / "masks")) {
    auto hash = parse_mask_name(path);
    // Files whose names do not parse as masks are not ours to judge and stay.
    if (!hash) continue;
    auto stacks = VORNELIC_TRY(stacks_for(library, *hash));
    // No asset with this hash: this computer may simply not have indexed it yet
    // (another device wrote the mask), so it stays, as face crops do.
    if (!stacks) continue;
    // Copies of one original share a mask, so a single stack that uses it is enough to keep it.
    // With one null entry and one stack without mask operations, nothing needs it and it goes.
    bool needed = false;
    for (const auto& stack : *stacks)
      if (stack && stack_uses_subject_mask(*stack)) needed = true;
    if (needed) continue;
    remove_found(library, path);
  }
  return {};
}

// While scans are pending or someone holds the analysis lease, a crop may be on disk before its
// face row is in the catalog, so the whole pass is put off. That counts as success and does not
// fail the maintenance run.
Result<void, std::string> remove_orphan_face_crops(Library& library) {
  auto counts = faces::face_pipeline::pending_face_scan_counts(library);
  if (!counts) return fail(counts.error().display());
  if (counts->pending != 0) return {};
  auto holder = VORNELIC_TRY(ml::lease_holder(library));
  if (holder) return {};
  for (const fs::path& path : list_shard_entries(hidden_dir(library.root) / "faces")) {
    auto parsed = parse_face_crop_name(path);
    if (!parsed) continue;
    auto asset = query::content_hash::asset_with_hash(library, parsed->first);
    if (!asset) return fail(asset.error().display());
    auto conn = library.pool->acquire();
    if (!conn) return fail(LibraryError(conn.error()).display());
    auto st = (*conn)->prepare("SELECT COUNT(*) FROM faces WHERE id = ?1");
    if (!st) return fail(LibraryError(st.error()).display());
    auto count = st->bind(1, parsed->second.to_string()).single_int64();
    if (!count) return fail(LibraryError(count.error()).display());
    // Both conditions are needed: the face has no row here, and the asset is known here. A crop of
    // an unknown asset may come from another computer whose entries have not reached this catalog.
    if (*count == 0 && *asset) remove_found(library, path);
  }
  return {};
}

}  // namespace

std::string MaintenanceStatus::to_json() const {
  json::Value v = json::Value::object();
  v["last_run_unix_ms"] = last_run_unix_ms ? json::Value(*last_run_unix_ms) : json::Value(nullptr);
  v["integrity_ok"] = integrity_ok ? json::Value(*integrity_ok) : json::Value(nullptr);
  return json::to_compact(v);
}

// Values that are absent or of the wrong type stay empty, so a damaged setting looks like a run
// that never took place.
MaintenanceStatus status(Library& library) {
  MaintenanceStatus s;
  s.last_run_unix_ms = setting_i64(library.device_settings, "maintenance.last_run_unix_ms");
  if (auto ok = library.device_settings.get("maintenance.last_integrity_ok"); ok && ok->is_boolean())
    s.integrity_ok = ok->get<bool>();
  return s;
}

// A difference equal to the interval is already due. With now at 1000 and a last run at 5000 the
// difference is -4000, so the job waits until the clock has caught up.
bool maintenance_due(const MaintenanceStatus& status, std::int64_t now) {
  if (!status.last_run_unix_ms) return true;
  // Signed difference without overflow: a last run far in the future is not due.
  const __int128 since = static_cast<__int128>(now) - *status.last_run_unix_ms;
  return since >= kMaintenanceIntervalMs;
}

bool reaper_due(std::optional<std::int64_t> last_run, std::int64_t now) {
  if (!last_run) return true;
  const __int128 since = static_cast<__int128>(now) - *last_run;
  return since >= kReaperIntervalMs;
}

// The first failing step ends the run before the time is stored, so the next call starts again
// from the integrity check.
Result<bool, std::string> run_maintenance(std::int64_t now, Library& library) {
  const bool integrity_ok = VORNELIC_TRY(integrity_check(library));
  // ANALYZE refreshes the statistics the query planner uses, and VACUUM rewrites the file without
  // its free pages.
  VORNELIC_TRY_VOID(exec(library, "ANALYZE"));
  VORNELIC_TRY_VOID(exec(library, "VACUUM"));
  VORNELIC_TRY_VOID(remove_orphan_masks(library));
  VORNELIC_TRY_VOID(remove_orphan_face_crops(library));
  if (auto r = library.device_settings.set("maintenance.last_run_unix_ms", json::Value(now)); !r)
    return fail(r.error().display());
  if (auto r = library.device_settings.set("maintenance.last_integrity_ok", json::Value(integrity_ok)); !r)
    return fail(r.error().display());
  return integrity_ok;
}

// Empty means not due, while a contained false means that the run took place and found damage;
// callers must not treat the two alike.
Result<std::optional<bool>, std::string> run_maintenance_if_due(std::int64_t now, Library& library) {
  if (!maintenance_due(status(library), now)) return std::optional<bool>();
  return std::optional<bool>(VORNELIC_TRY(run_maintenance(now, library)));
}

// Empty means that nothing was attempted, and zero that the run took place and purged nothing.
Result<std::optional<std::uint64_t>, std::string> reaper_run_if_due(std::int64_t now, Library& library) {
  using Out = std::optional<std::uint64_t>;
  if (!reaper_due(setting_i64(library.device_settings, "reaper.last_run_unix_ms"), now)) return Out();
  // Without an answer from the share the run is skipped and no time is stored, so the next call
  // tries again instead of waiting out a full interval.
  if (!library::share_link::probe(library)) return Out();

  // Guards the subtraction against signed overflow. A now of INT64_MIN + kTrashRetentionMs - 1
  // would land one below the minimum; clamped to INT64_MIN, the cutoff matches no row, since
  // nothing is smaller.
  const std::int64_t cutoff = now < INT64_MIN + kTrashRetentionMs ? INT64_MIN : now - kTrashRetentionMs;
  std::vector<Uuid> ids;
  {
    // The ids are collected in a scope of their own, so the statement and its connection are
    // released before purge starts.
    auto conn = library.pool->acquire();
    if (!conn) return fail(LibraryError(conn.error()).display());
    auto st = (*conn)->prepare("SELECT id FROM assets WHERE deleted_at IS NOT NULL AND deleted_at < ?1");
    if (!st) return fail(LibraryError(st.error()).display());
    st->bind(1, cutoff);
    for (;;) {
      auto row = st->step();
      if (!row) return fail(LibraryError(row.error()).display());
      if (!*row) break;
      // A row whose id is not a readable uuid is passed over, so it cannot block the purge of the
      // others.
      if (st->column_type(0) != db::ColumnType::Text) continue;
      if (auto id = Uuid::parse(st->column_text(0))) ids.push_back(*id);
    }
  }
  auto purged = query::asset_mutations::purge(library, ids);
  if (!purged) return fail(purged.error().display());
  if (auto r = library.device_settings.set("reaper.last_run_unix_ms", json::Value(now)); !r)
    return fail(r.error().display());
  return Out(*purged);
}

// Lists what lies exactly two levels down, as in folder/shard/file. The list is complete before
// callers delete from it, so no directory is changed while it is being walked. A missing folder
// gives an empty list, and an error inside one shard ends just that shard.
std::vector<fs::path> list_shard_entries(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // is_directory follows links, so a linked folder has to be ruled out separately or the walk
    // would leave the library.
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    std::error_code sub_ec;
    for (fs::directory_iterator sub(it->path(), sub_ec); !sub_ec && sub != end; sub.increment(sub_ec))
      out.push_back(sub->path());
  }
  return out;
}

std::optional<hash::ContentHash> parse_mask_name(const fs::path& path) {
  const std::string name = path.filename().native();
  constexpr std::string_view kSuffix = ".subject.png";
  if (!util::is_valid_utf8(name) || !std::string_view(name).ends_with(kSuffix)) return std::nullopt;
  // The suffix test has passed, so the name is at least as long as the suffix and the subtraction
  // cannot wrap.
  return hash::ContentHash::from_hex(std::string_view(name).substr(0, name.size() - kSuffix.size()));
}

std::optional<std::pair<hash::ContentHash, Uuid>> parse_face_crop_name(const fs::path& path) {
  const std::string name = path.filename().native();
  constexpr std::string_view kSuffix = ".webp";
  if (!util::is_valid_utf8(name) || !std::string_view(name).ends_with(kSuffix)) return std::nullopt;
  const std::string_view stem = std::string_view(name).substr(0, name.size() - kSuffix.size());
  // Splits at the first dot: "ab.cd.ef.webp" has the stem "ab.cd.ef", so "ab" is tried as the hash
  // and "cd.ef" as the uuid. Both must parse, or the file is not taken for a face crop.
  const auto dot = stem.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto hash = hash::ContentHash::from_hex(stem.substr(0, dot));
  auto face = Uuid::parse(stem.substr(dot + 1));
  if (!hash || !face) return std::nullopt;
  return std::make_pair(*hash, *face);
}

bool stack_uses_subject_mask(std::string_view stack_json) {
  // A stack that cannot be read counts as using the mask: keeping a file is
  // always safe, removing one an edit needs is not.
  auto stack = editor::EditStack::from_json(stack_json);
  if (!stack) return true;
  // One mask-based operation anywhere in the stack is enough, wherever it stands in the order.
  for (const editor::EditOp& op : stack->ops)
    if (editor::is_mask_based(op)) return true;
  return false;
}

}  // namespace vornelic::library::maintenance
