#include "core/derived/ingest.h"

#include <fcntl.h>

#include <cstring>
#include <limits>
#include <vector>

#include "core/derived/artifact_files.h"
#include "core/derived/artifact_rows.h"
#include "core/derived/face_rows.h"
#include "core/derived/faces_generation.h"
#include "core/library/db/transaction.h"
#include "core/library/library.h"
#include "core/observability/log.h"
#include "core/oplog/reader.h"
#include "core/oplog/store.h"
#include "core/util/confined.h"

namespace vornelic::derived::ingest {

namespace {

using library::LibraryError;

constexpr std::string_view kTarget = "vornelic_core::derived::ingest";

// Artifacts applied per catalog transaction. Each asset is its own savepoint,
// so a failure keeps the ones before it; 256 spares a commit (and its flush to
// disk) per asset without holding the write lock for long.
constexpr std::size_t kGroup = 256;

std::string_view status_column(DerivedKind kind) {
  switch (kind) {
    case DerivedKind::faces: return "face_scan_status";
    case DerivedKind::ocr: return "ocr_status";
    case DerivedKind::tags: return "tag_status";
    case DerivedKind::media_types: return "media_type_scan_status";
  }
  return "face_scan_status";
}

std::int64_t now_ms(const library::Library& library) {
  const std::uint64_t ms = library.clock->now_ms();
  return static_cast<std::int64_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::int64_t>::max()));
}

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

// The group in one transaction, each asset in a savepoint: a failing asset is
// rolled back alone, the ones before it commit, and the failure is returned.
Result<void, LibraryError> apply_group(library::Library& library, std::vector<Ready>& group, IngestCounts& counts) {
  if (group.empty()) return {};
  auto conn = VORNELIC_TRY(library.pool->acquire());
  auto tx = VORNELIC_TRY(library::db::Transaction::immediate(*conn));
  const std::int64_t now = now_ms(library);
  std::uint64_t applied = 0;
  std::optional<LibraryError> failure;
  for (const Ready& r : group) {
    VORNELIC_TRY_VOID(VORNELIC_TRY(conn->prepare("SAVEPOINT ingest_one")).run());
    auto one = apply_in(*conn, r.asset->id, r.asset->hash, r.artifact, now);
    if (!one) {
      failure = std::move(one).error();
      VORNELIC_TRY_VOID(VORNELIC_TRY(conn->prepare("ROLLBACK TO ingest_one")).run());
      break;
    }
    VORNELIC_TRY_VOID(VORNELIC_TRY(conn->prepare("RELEASE ingest_one")).run());
    if (*one) ++applied;
  }
  VORNELIC_TRY_VOID(tx.commit());
  counts.applied += applied;
  group.clear();
  if (failure) return fail(std::move(*failure));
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

std::optional<DerivedArtifact> decoded(DerivedKind kind, std::string_view bytes) {
  auto artifact = DerivedArtifact::decode(kind, bytes);
  if (artifact) return std::move(*artifact);
  log::warn(kTarget, "derived: skipped an artifact this version cannot read", {{"error", artifact.error().display()}});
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
  if (!VORNELIC_TRY(apply_in(*conn, asset_id, hash, artifact, now_ms(library)))) return false;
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
    auto st = VORNELIC_TRY(conn->prepare("SELECT id, original_hash FROM assets\n          WHERE " +
                                         std::string(status_column(kind)) +
                                         " = 'pending' AND length(original_hash) = 32"));
    while (VORNELIC_TRY(st.step())) {
      const std::string text = st.column_text(0);
      auto id = Uuid::parse(text);
      if (!id) return fail(LibraryError::io({}, IoError::with_text(std::errc::invalid_argument, uuid_fault(text))));
      Pending p{*id, {}};
      std::memcpy(p.hash.bytes.data(), st.column_blob_view(1).data(), p.hash.bytes.size());
      pending.push_back(p);
    }
  }
  if (pending.empty()) return counts;
  const ArtifactFolder folder = artifact_dir(library, kind);
  auto listed = list_artifacts(folder);
  if (!listed) return fail(LibraryError::io(folder.path(), std::move(listed).error()));
  std::vector<Ready> group;
  for (const auto& asset : pending) {
    if (!listed->hashes.contains(asset.hash)) continue;
    auto bytes = read_artifact(folder, asset.hash);
    if (!bytes) {
      if (!file_fault(folder, bytes.error())) {
        VORNELIC_TRY_VOID(apply_group(library, group, counts));
        return fail(LibraryError::io(artifact_path(folder, asset.hash), std::move(bytes).error()));
      }
      warn_unreadable(folder, asset.hash, bytes.error());
      ++counts.skipped;
      continue;
    }
    auto artifact = decoded(kind, *bytes);
    if (!artifact) {
      ++counts.skipped;
      continue;
    }
    group.push_back(Ready{&asset, std::move(*artifact)});
    if (group.size() == kGroup) VORNELIC_TRY_VOID(apply_group(library, group, counts));
  }
  VORNELIC_TRY_VOID(apply_group(library, group, counts));
  // Ops that name faces which were not here until now (a person chosen for a
  // face on another device) waited for them.
  if (kind == DerivedKind::faces && counts.applied > 0) VORNELIC_TRY(oplog::reader::apply_waiting_ops(library));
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
  auto artifact = decoded(kind, *bytes);
  if (!artifact) return false;
  if (!VORNELIC_TRY(apply_one(library, asset_id, hash, *artifact))) return false;
  if (kind == DerivedKind::faces) VORNELIC_TRY(oplog::reader::apply_waiting_ops(library));
  return true;
}

}  // namespace vornelic::derived::ingest
