#include "core/import/placements.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/import/destination.h"
#include "core/import/plan.h"
#include "core/import/reconcile.h"
#include "core/observability/log.h"
#include "core/util/confined.h"
#include "core/util/confined_original.h"
#include "core/util/uuid.h"

namespace vornelic::import::placements {
namespace {

namespace fs = std::filesystem;
using library::LibraryError;
using library::db::Connection;

constexpr std::string_view kTarget = "vornelic_core::import::placements";
// As many numbered names as placing tries before it gives up.
constexpr std::uint64_t kNameAttempts = 1000;

struct Left {
  std::string destination;
  std::vector<std::uint8_t> hash;
  bool moved = false;
};

Result<bool, LibraryError> has_row(Connection& conn, const std::string& path) {
  auto st = VORNELIC_TRY(conn.prepare("SELECT 1 FROM assets WHERE original_path = ?1"));
  st.bind(1, path);
  return VORNELIC_TRY(st.step());
}

bool holds(const fs::path& root, const std::string& relative, const hash::ContentHash& hash) {
  auto h = hash::hash_original(root, relative);
  return h && *h == hash;
}

// The file the placement left: under the planned name or the numbered names
// placing tried after it, named by no row, holding the recorded content.
Result<std::optional<std::string>, LibraryError> find_left_file(Connection& conn, const fs::path& root,
                                                                const Left& left, const hash::ContentHash& hash) {
  const std::string planned = destination::split_destination(left.destination).second;
  for (std::uint64_t n = 1; n <= kNameAttempts; ++n) {
    const std::string path =
        n == 1 ? left.destination : destination::sibling(left.destination, plan::numbered_name(planned, n));
    if (util::is_absent_beneath(root, path)) {
      if (n == 1) continue;  // the planned name may have been taken and freed again
      break;                 // placing took the first free name
    }
    if (!util::is_regular_beneath(root, path) || VORNELIC_TRY(has_row(conn, path))) continue;
    if (holds(root, path, hash)) return std::optional<std::string>(path);
  }
  return std::optional<std::string>();
}

// Whether the content is a catalogued original whose file is in the library
// besides `left_file`.
Result<bool, LibraryError> catalogued_elsewhere(Connection& conn, const fs::path& root, const hash::ContentHash& hash,
                                                const std::string& left_file) {
  auto match = VORNELIC_TRY(reconcile::find_by_hash(conn, hash));
  return match && match->original_path != left_file && holds(root, match->original_path, hash);
}

}  // namespace

const std::string& process_token() {
  static const std::string token = Uuid::new_v4().to_string();
  return token;
}

Result<std::int64_t, LibraryError> record(library::db::Pool& pool, const Placement& placement) {
  auto conn = VORNELIC_TRY(pool.acquire());
  // The record is for a process killed while placing, which loses nothing the
  // system holds: its commit does not wait for the disk. The next commit that
  // does (the file's row) flushes it with itself, as the log is written in order.
  std::int64_t synchronous = 0;
  {
    auto mode = VORNELIC_TRY(conn->prepare("PRAGMA synchronous"));
    if (!VORNELIC_TRY(mode.step())) return fail(LibraryError::database("PRAGMA synchronous gave no row"));
    synchronous = mode.column_int64(0);
  }
  VORNELIC_TRY_VOID(conn->exec("PRAGMA synchronous = NORMAL"));
  auto inserted = [&]() -> Result<std::int64_t, LibraryError> {
    auto st = VORNELIC_TRY(conn->prepare(
        "INSERT INTO import_placements (destination, source, hash, moved, process) VALUES (?1, ?2, ?3, ?4, ?5)"));
    st.bind(1, placement.destination)
        .bind(2, placement.source.string())
        .bind_blob(3, std::span<const std::uint8_t>(placement.hash.bytes))
        .bind(4, static_cast<std::int64_t>(placement.moved))
        .bind(5, process_token());
    VORNELIC_TRY_VOID(st.run());
    return conn->last_insert_rowid();
  }();
  // The pragma takes a number from the database itself (0 to 3), never outside text.
  VORNELIC_TRY_VOID(conn->exec("PRAGMA synchronous = " + std::to_string(synchronous)));
  return inserted;
}

Result<void, LibraryError> forget(library::db::Pool& pool, std::int64_t id) {
  auto conn = VORNELIC_TRY(pool.acquire());
  return forget(*conn, id);
}

Result<void, LibraryError> forget(Connection& conn, std::int64_t id) {
  auto st = VORNELIC_TRY(conn.prepare("DELETE FROM import_placements WHERE id = ?1"));
  st.bind(1, id);
  VORNELIC_TRY_VOID(st.run());
  return {};
}

Result<bool, LibraryError> being_placed(library::db::Pool& pool, const std::string& path,
                                        const hash::ContentHash& hash) {
  auto conn = VORNELIC_TRY(pool.acquire());
  auto st = VORNELIC_TRY(conn->prepare("SELECT destination FROM import_placements WHERE process = ?1 AND hash = ?2"));
  st.bind(1, process_token()).bind_blob(2, std::span<const std::uint8_t>(hash.bytes));
  while (VORNELIC_TRY(st.step())) {
    const std::string destination = st.column_text(0);
    if (path == destination) return true;
    const auto [folder, planned] = destination::split_destination(destination);
    if (destination::split_destination(path).first != folder) continue;
    for (std::uint64_t n = 2; n <= kNameAttempts; ++n)
      if (destination::sibling(destination, plan::numbered_name(planned, n)) == path) return true;
  }
  return false;
}

Result<Settled, LibraryError> settle_left_over(library::db::Pool& pool, const fs::path& root) {
  auto conn = VORNELIC_TRY(pool.acquire());
  std::vector<std::pair<std::int64_t, Left>> rows;
  {
    auto st = VORNELIC_TRY(conn->prepare(
        "SELECT id, destination, hash, moved FROM import_placements WHERE process <> ?1 ORDER BY id"));
    st.bind(1, process_token());
    while (VORNELIC_TRY(st.step()))
      rows.emplace_back(st.column_int64(0),
                        Left{st.column_text(1), st.column_blob(2), st.column_int64(3) != 0});
  }
  Settled settled;
  for (const auto& [id, left] : rows) {
    std::optional<hash::ContentHash> hash;
    if (left.hash.size() == hash::ContentHash{}.bytes.size()) {
      hash.emplace();
      std::copy(left.hash.begin(), left.hash.end(), hash->bytes.begin());
    }
    // The paths are looked at only beneath the root, as every catalog path is.
    if (hash) {
      const auto file = VORNELIC_TRY(find_left_file(*conn, root, left, *hash));
      if (file) {
        if (!left.moved && VORNELIC_TRY(catalogued_elsewhere(*conn, root, *hash, *file)) &&
            util::remove_beneath(root, *file)) {
          ++settled.removed;
          log::info(kTarget, "[import] removed a copy an interrupted import left without its row: " + *file);
        } else {
          settled.kept.push_back({*file, *hash, id});
          log::warn(kTarget, "[import] an interrupted import left an original without its row; it is indexed "
                             "where it lies: " + *file);
          continue;
        }
      }
    }
    auto drop = VORNELIC_TRY(conn->prepare("DELETE FROM import_placements WHERE id = ?1"));
    drop.bind(1, id);
    VORNELIC_TRY_VOID(drop.run());
  }
  return settled;
}

}  // namespace vornelic::import::placements
