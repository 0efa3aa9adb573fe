#include "core/derived/ingest.h"

#include <algorithm>
#include <mutex>

#include <fcntl.h>

#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/compute/parallel_for.h"
#include "core/derived/artifact_files.h"
#include "core/derived/artifact_rows.h"
#include "core/derived/face_rows.h"
#include "core/derived/faces_generation.h"
#include "core/library/catalog_indexes.h"
#include "core/library/db/pragma_scope.h"
#include "core/library/db/transaction.h"
#include "core/library/library.h"
#include "core/observability/log.h"
#include "core/oplog/reader.h"
#include "core/oplog/store.h"
#include "core/search/fts_writer.h"
#include "core/util/confined.h"

namespace vornelic::derived::ingest {

namespace {

using library::LibraryError;

constexpr std::string_view kTarget = "vornelic_core::derived::ingest";

// Artifacts read and applied per catalog transaction: a group spares a commit
// (and its flush to disk) per asset, and the write lock is held for the
// catalog work alone (about 0.6 s for texts or tags, 1.3 s for faces), never
// while files are read. The group's size is what bounds its writes: the rows
// of the asset table, the export records (keyed by hash) and the face indexes
// (keyed by random ids) lie on pages all over their trees, so each group
// writes about one page of each per asset until it is as large as the tree;
// at 100,000 assets 4096 writes about 60 % of what 1024 wrote.
constexpr std::size_t kGroup = 4096;
// And at most this many bytes of files held at once: a group of large files
// (another device may write any up to kMaxArtifactBytes) ends early.
constexpr std::uint64_t kGroupBytes = 64u << 20;

// The bytes a group's files hold: a file is read only while it fits beside
// those admitted before it (the first one always); once one does not, the
// group is full and reads no more.
class GroupBudget {
 public:
  bool admit(std::uint64_t size) {
    std::lock_guard lock(mutex_);
    if (full_ || (held_ > 0 && held_ + size > kGroupBytes)) {
      full_ = true;
      return false;
    }
    held_ += size;
    return true;
  }
  bool full() {
    std::lock_guard lock(mutex_);
    return full_;
  }
  std::uint64_t held() {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  std::mutex mutex_;
  std::uint64_t held_ = 0;
  bool full_ = false;
};

struct Pending {
  Uuid id;
  hash::ContentHash hash;
};

struct Ready {
  const Pending* asset = nullptr;
  DerivedArtifact artifact;
};

// apply_one's steps inside a transaction the caller holds.
Result<bool, LibraryError> apply_in(library::db::Connection& conn, const Uuid& asset_id, const hash::ContentHash& hash,
                                    const DerivedArtifact& artifact, std::int64_t now) {
  if (!VORNELIC_TRY(asset_status(conn, asset_id, artifact.kind()))) return false;
  // A pending asset that has faces already (the anchors "Look again" keeps)
  // is this device's to scan: another device's faces would double them.
  if (artifact.kind() == DerivedKind::faces && VORNELIC_TRY(rows::has_face_rows(conn, asset_id))) return false;
  VORNELIC_TRY_VOID(rows::apply_artifact_rows(conn, asset_id, artifact, now));
  VORNELIC_TRY_VOID(record_ingest(conn, artifact.kind(), hash));
  return true;
}

// Applies group[0, n) in one transaction; how many were applied, or the index
// of the asset that failed with its error.
struct GroupEnd {
  std::uint64_t applied = 0;
  std::size_t failed_at = 0;
  std::optional<LibraryError> failure;
  bool texts_failed = false;
};

// A group's changes (with the faces' embeddings several MB) outgrow SQLite's
// default page cache of 2 MB, which then spills pages to the log in the middle
// of the transaction and writes them again. And every statement of the group
// that fires triggers keeps a copy of the pages it changes (its statement
// journal) so that it can be undone alone: kept in a temporary file, that came
// to tens of KB of writes per asset. The connection gets a larger cache and
// its statement journals in memory for the group, and its own settings back
// afterwards (it goes back to the pool).
// (A faces group of 4096 dirties about 90 MB.)
constexpr std::int64_t kGroupCacheKib = 262144;
// A group's commit puts more pages into the log than the default checkpoint
// threshold (1,000), so every group copied its pages into the catalog again,
// the pages of the indexes keyed by random ids (hashes, face ids) once per
// group. Copied every few groups instead, a page changed by several of them
// is copied once.
constexpr std::int64_t kGroupCheckpointPages = 32768;

// (Opened before the transaction: the statement journals' place is only
// changed outside one.)
library::db::PragmaScope group_cache(library::db::Connection& conn) {
  return library::db::PragmaScope(conn, {{"cache_size", "-" + std::to_string(kGroupCacheKib)},
                                         {"temp_store", "MEMORY"},
                                         {"wal_autocheckpoint", std::to_string(kGroupCheckpointPages)}});
}

// With `texts_together`, the group's search texts are written after all its
// other rows (search::fts_writer::DeferredTexts); their failure then stands for
// the whole group (failed_at 0, `texts_failed`).
Result<GroupEnd, LibraryError> apply_prefix(library::Library& library, const std::vector<Ready>& group, std::size_t n,
                                            bool texts_together) {
  GroupEnd end;
  auto conn = VORNELIC_TRY(library.pool->acquire());
  const auto cache = group_cache(*conn);
  auto tx = VORNELIC_TRY(library::db::Transaction::immediate(*conn));
  std::optional<search::fts_writer::DeferredTexts> texts;
  if (texts_together) texts.emplace(*conn);
  // A group's faces take their people under the face-count hold: each person's
  // count, list row and pairs are worked out once for the group at the release
  // instead of once per face.
  const bool faces = n > 0 && group[0].artifact.kind() == DerivedKind::faces;
  const bool held = faces && VORNELIC_TRY(library::catalog_indexes::hold_people_stats(*conn));
  const std::int64_t now = rows::stamp_ms(*library.clock);
  for (std::size_t i = 0; i < n; ++i) {
    auto one = apply_in(*conn, group[i].asset->id, group[i].asset->hash, group[i].artifact, now);
    if (!one) {
      end.failed_at = i;
      end.failure = std::move(one).error();
      return end;  // rolled back whole, the hold with it
    }
    if (*one) ++end.applied;
  }
  if (held) VORNELIC_TRY_VOID(library::catalog_indexes::release_people_stats(*conn));
  if (texts) {
    if (auto written = texts->finish(); !written) {
      end.failed_at = 0;
      end.failure = std::move(written).error();
      end.texts_failed = true;
      return end;
    }
  }
  VORNELIC_TRY_VOID(tx.commit());
  return end;
}

// The group in one transaction. When one asset fails, the transaction is rolled
// back and the assets before it are applied again on their own, so a failure
// keeps what came before it and nothing of the failing asset. (No savepoint per
// asset: each one makes the search index flush what it holds.) When the
// group's search texts fail together, the group is applied again with each
// asset's texts written in its turn, to find the asset that fails.
Result<void, LibraryError> apply_group(library::Library& library, std::vector<Ready>& group, IngestCounts& counts) {
  if (group.empty()) return {};
  GroupEnd end = VORNELIC_TRY(apply_prefix(library, group, group.size(), true));
  if (end.texts_failed) end = VORNELIC_TRY(apply_prefix(library, group, group.size(), false));
  std::uint64_t committed = end.failure ? 0 : end.applied;
  if (end.failure && end.failed_at > 0) {
    GroupEnd before = VORNELIC_TRY(apply_prefix(library, group, end.failed_at, true));
    if (before.failure) end.failure = std::move(before.failure);
    else committed = before.applied;
  }
  counts.applied += committed;
  group.clear();
  if (end.failure) return fail(std::move(*end.failure));
  return {};
}

void warn_unreadable(const ArtifactFolder& folder, const hash::ContentHash& hash, const IoError& error) {
  log::warn(kTarget, "derived: an artifact on the share is unreadable, rows left alone",
            {{"path", artifact_path(folder, hash).string()}, {"error", error.display()}});
}

// Whether a failed read is the file's own doing (no regular file, a link, too
// large, gone since it was listed) rather than the share failing to answer; a
// missing file counts as the file's only while its kind's folder is still there.
bool file_fault(const ArtifactFolder& folder, const IoError& error) {
  if (util::refused_entry(error)) return true;
  if (!error.is_not_found()) return false;
  return util::open_beneath(folder.root, folder.relative, O_PATH | O_DIRECTORY).has_value();
}

void warn_undecodable(const ArtifactDecodeError& error, const std::filesystem::path& path) {
  log::warn(kTarget, "derived: skipped an artifact this version cannot read",
            {{"error", error.display()}, {"path", path.string()}});
}

std::optional<DerivedArtifact> decoded(DerivedKind kind, std::string_view bytes, const std::filesystem::path& path) {
  auto artifact = DerivedArtifact::decode(kind, bytes);
  if (artifact) return std::move(*artifact);
  warn_undecodable(artifact.error(), path);
  return std::nullopt;
}

}  // namespace

Result<bool, LibraryError> asset_status(library::db::Connection& conn, const Uuid& asset_id, DerivedKind kind) {
  auto st = VORNELIC_TRY(conn.prepare("SELECT " + std::string(status_column(kind)) + " FROM assets WHERE id = ?1"));
  st.bind(1, asset_id.to_string());
  if (!VORNELIC_TRY(st.step())) return false;
  return st.column_type(0) == library::db::ColumnType::Text && st.column_text(0) == "pending";
}

Result<void, LibraryError> record_ingest(library::db::Connection& conn, DerivedKind kind,
                                         const hash::ContentHash& hash) {
  auto st = VORNELIC_TRY(conn.prepare("INSERT OR IGNORE INTO derived_exports (kind, asset_hash) VALUES (?1, ?2)"));
  st.bind(1, std::string(as_str(kind)));
  st.bind_blob(2, std::span<const std::uint8_t>(hash.bytes));
  VORNELIC_TRY_VOID(st.run());
  return {};
}

Result<bool, LibraryError> apply_one(library::Library& library, const Uuid& asset_id, const hash::ContentHash& hash,
                                     const DerivedArtifact& artifact) {
  auto conn = VORNELIC_TRY(library.pool->acquire());
  auto tx = VORNELIC_TRY(library::db::Transaction::immediate(*conn));
  if (!VORNELIC_TRY(apply_in(*conn, asset_id, hash, artifact, rows::stamp_ms(*library.clock)))) return false;
  VORNELIC_TRY_VOID(tx.commit());
  return true;
}

Result<IngestCounts, LibraryError> ingest_kind(library::Library& library, DerivedKind kind) {
  IngestCounts counts;
  // A new generation clears the old faces and moves the folder first.
  if (kind == DerivedKind::faces) VORNELIC_TRY(generation::sync_faces_generation(library));
  std::vector<Pending> pending;
  {
    auto conn = VORNELIC_TRY(library.pool->acquire());
    // In id order: the rows an artifact writes are keyed by the asset id, so
    // neighbouring ids fill neighbouring pages of the catalog.
    auto st = VORNELIC_TRY(conn->prepare("SELECT id, original_hash FROM assets\n          WHERE " +
                                         std::string(status_column(kind)) +
                                         " = 'pending' AND length(original_hash) = 32\n          ORDER BY id"));
    while (VORNELIC_TRY(st.step())) {
      const std::string text = st.column_text(0);
      auto id = Uuid::parse(text);
      if (!id) return fail(LibraryError::io({}, IoError::with_text(std::errc::invalid_argument, uuid_fault(text))));
      Pending p{*id, {}};
      std::memcpy(p.hash.bytes.data(), st.column_blob_view(1).data(), p.hash.bytes.size());
      pending.push_back(p);
    }
  }
  if (pending.empty()) {
    if (kind == DerivedKind::faces) VORNELIC_TRY(oplog::reader::age_waiting_face_ops(library));
    return counts;
  }
  const ArtifactFolder folder = artifact_dir(library, kind);
  // Only the pending hashes are kept from the listing, whatever else the folder holds.
  std::vector<hash::ContentHash> wanted;
  wanted.reserve(pending.size());
  for (const auto& asset : pending) wanted.push_back(asset.hash);
  std::ranges::sort(wanted);
  auto listed = list_artifacts(folder, [&](const hash::ContentHash& h) { return std::ranges::binary_search(wanted, h); });
  if (!listed) return fail(LibraryError::io(folder.path(), std::move(listed).error()));
  std::vector<const Pending*> present;
  for (const auto& asset : pending)
    if (listed->hashes.contains(asset.hash)) present.push_back(&asset);
  // A group's files are read side by side (each read waits on the share), then
  // decoded and applied in the order of the pending query. The ones a full
  // group left unread go first into the next.
  std::vector<Ready> group;
  // Each file as read and decoded on the file threads: the read's error, or the
  // record or the reason it does not decode (warned of in the group's order).
  using Decoded = Result<DerivedArtifact, ArtifactDecodeError>;
  std::vector<std::optional<Result<Decoded, IoError>>> files;
  std::vector<const Pending*> members, unread;
  std::size_t next = 0;
  while (next < present.size() || !unread.empty()) {
    members.swap(unread);
    unread.clear();
    const std::size_t take = std::min(kGroup - members.size(), present.size() - next);
    members.insert(members.end(), present.begin() + static_cast<std::ptrdiff_t>(next),
                   present.begin() + static_cast<std::ptrdiff_t>(next + take));
    next += take;
    const std::size_t n = members.size();
    files.assign(n, std::nullopt);
    GroupBudget budget;
    std::vector<char> left_unread(n, 0);
    compute::parallel_for(artifact_io_pool(), n, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        if (budget.full()) {
          left_unread[i] = 1;
          continue;
        }
        auto read = read_artifact_if(folder, members[i]->hash, [&](std::uint64_t size) { return budget.admit(size); });
        if (!read) files[i] = fail(std::move(read).error());
        else if (*read) files[i] = DerivedArtifact::decode(kind, **read);  // the bytes go at once
        else left_unread[i] = 1;
      }
    });
    log::debug(kTarget, "derived: an ingest group is read",
               {{"files", std::to_string(n - static_cast<std::size_t>(std::count(left_unread.begin(), left_unread.end(), 1)))},
                {"bytes", std::to_string(budget.held())}});
    for (std::size_t i = 0; i < n; ++i) {
      const Pending& asset = *members[i];
      if (left_unread[i]) {
        unread.push_back(&asset);
        continue;
      }
      auto& file = *files[i];
      if (!file) {
        if (!file_fault(folder, file.error())) {
          VORNELIC_TRY_VOID(apply_group(library, group, counts));
          return fail(LibraryError::io(artifact_path(folder, asset.hash), std::move(file).error()));
        }
        warn_unreadable(folder, asset.hash, file.error());
        ++counts.skipped;
        continue;
      }
      if (!*file) {
        warn_undecodable(file->error(), artifact_path(folder, asset.hash));
        ++counts.skipped;
        continue;
      }
      group.push_back(Ready{&asset, std::move(**file)});
      files[i].reset();
    }
    VORNELIC_TRY_VOID(apply_group(library, group, counts));
  }
  // Ops that name faces which were not here until now (a person chosen for a
  // face on another device) waited for them.
  if (kind == DerivedKind::faces && counts.applied > 0) VORNELIC_TRY(oplog::reader::apply_waiting_ops(library));
  // People edits whose face this ingest did not bring are one ingest older.
  if (kind == DerivedKind::faces) VORNELIC_TRY(oplog::reader::age_waiting_face_ops(library));
  return counts;
}

Result<IngestCounts, LibraryError> ingest_all(library::Library& library) {
  IngestCounts total;
  for (DerivedKind kind : kAllDerivedKinds) {
    const IngestCounts counts = VORNELIC_TRY(ingest_kind(library, kind));
    total.applied += counts.applied;
    total.skipped += counts.skipped;
  }
  return total;
}

Result<bool, LibraryError> ingest_asset(library::Library& library, DerivedKind kind, const Uuid& asset_id) {
  hash::ContentHash hash;
  {
    auto conn = VORNELIC_TRY(library.pool->acquire());
    if (!VORNELIC_TRY(asset_status(*conn, asset_id, kind))) return false;
    auto found = VORNELIC_TRY(oplog::store::asset_hash_of(*conn, asset_id));
    if (!found) return false;
    hash = *found;
  }
  const ArtifactFolder folder = artifact_dir(library, kind);
  auto bytes = read_artifact(folder, hash);
  if (!bytes) {
    if (bytes.error().is_not_found()) return false;
    if (!util::refused_entry(bytes.error()))
      return fail(LibraryError::io(artifact_path(folder, hash), std::move(bytes).error()));
    warn_unreadable(folder, hash, bytes.error());
    return false;
  }
  auto artifact = decoded(kind, *bytes, artifact_path(folder, hash));
  if (!artifact) return false;
  if (!VORNELIC_TRY(apply_one(library, asset_id, hash, *artifact))) return false;
  if (kind == DerivedKind::faces) VORNELIC_TRY(oplog::reader::apply_waiting_ops(library));
  return true;
}

}  // namespace vornelic::derived::ingest
