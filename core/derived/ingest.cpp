#include "core/derived/ingest.h"

#include <cstring>
#include <limits>
#include <vector>

#include "core/derived/artifact.h"
#include "core/derived/artifact_files.h"
#include "core/derived/artifact_rows.h"
#include "core/library/db/transaction.h"
#include "core/library/library.h"
#include "core/observability/log.h"

namespace vornelic::derived::ingest {

namespace {

constexpr std::string_view kTarget = "vornelic_core::derived::ingest";

std::string_view status_column(DerivedKind kind) {
  switch (kind) {
    case DerivedKind::faces: return "face_scan_status";
    case DerivedKind::ocr: return "ocr_status";
    case DerivedKind::tags: return "tag_status";
    case DerivedKind::media_types: return "media_type_scan_status";
  }
  return "face_scan_status";
}

struct Pending {
  Uuid id;
  hash::ContentHash hash;
};

Result<bool, library::LibraryError> is_pending(library::db::Connection& conn, const Uuid& asset, DerivedKind kind) {
  auto st = VORNELIC_TRY(conn.prepare("SELECT " + std::string(status_column(kind)) + " FROM assets WHERE id = ?1"));
  st.bind(1, asset.to_string());
  if (!VORNELIC_TRY(st.step())) return false;
  return st.column_opt_text(0) == std::optional<std::string>("pending");
}

Result<bool, library::LibraryError> apply_one(library::Library& library, const Pending& asset,
                                              const DerivedArtifact& artifact) {
  auto conn = VORNELIC_TRY(library.pool->acquire());
  auto tx = VORNELIC_TRY(library::db::Transaction::immediate(*conn));
  if (!VORNELIC_TRY(is_pending(*conn, asset.id, artifact.kind()))) return false;
  const std::uint64_t ms = library.clock->now_ms();
  const auto now = static_cast<std::int64_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::int64_t>::max()));
  VORNELIC_TRY_VOID(rows::apply_artifact_rows(*conn, asset.id, artifact, now));
  VORNELIC_TRY_VOID(record_ingest(*conn, artifact.kind(), asset.hash));
  VORNELIC_TRY_VOID(tx.commit());
  return true;
}

}  // namespace

Result<void, library::LibraryError> record_ingest(library::db::Connection& conn, DerivedKind kind,
                                                  const hash::ContentHash& hash) {
  auto st = VORNELIC_TRY(conn.prepare("INSERT OR IGNORE INTO derived_exports (kind, asset_hash) VALUES (?1, ?2)"));
  st.bind(1, std::string(as_str(kind)));
  st.bind_blob(2, std::span<const std::uint8_t>(hash.bytes));
  VORNELIC_TRY_VOID(st.run());
  return {};
}

Result<IngestCounts, library::LibraryError> ingest_kind(library::Library& library, DerivedKind kind) {
  IngestCounts counts;
  if (kind == DerivedKind::faces) return counts;
  std::vector<Pending> pending;
  {
    auto conn = VORNELIC_TRY(library.pool->acquire());
    auto st = VORNELIC_TRY(conn->prepare("SELECT id, original_hash FROM assets\n          WHERE " +
                                         std::string(status_column(kind)) +
                                         " = 'pending' AND length(original_hash) = 32"));
    while (VORNELIC_TRY(st.step())) {
      const std::string text = st.column_text(0);
      auto id = Uuid::parse(text);
      if (!id) return std::unexpected(library::LibraryError::io({}, IoError::with_text(std::errc::invalid_argument, uuid_fault(text))));
      Pending p{*id, {}};
      const auto blob = st.column_blob_view(1);
      std::memcpy(p.hash.bytes.data(), blob.data(), 32);
      pending.push_back(p);
    }
  }
  if (pending.empty()) return counts;
  const ArtifactFolder folder = artifact_dir(library, kind);
  auto listed = list_artifacts(folder);
  if (!listed) return std::unexpected(library::LibraryError::io(folder.path(), std::move(listed).error()));
  for (const auto& asset : pending) {
    if (!listed->hashes.contains(asset.hash)) continue;
    auto bytes = read_artifact(folder, asset.hash);
    if (!bytes) {
      // A file that vanished or cannot be read ends nothing: this asset waits.
      log::warn(kTarget, "derived: an artifact on the share is unreadable, rows left alone",
                {{"path", artifact_path(folder, asset.hash).string()}, {"error", bytes.error().display()}});
      ++counts.skipped;
      continue;
    }
    auto artifact = DerivedArtifact::decode(kind, *bytes);
    if (!artifact) {
      log::warn(kTarget, "derived: skipped an artifact this version cannot read", {{"error", artifact.error().display()}});
      ++counts.skipped;
      continue;
    }
    if (VORNELIC_TRY(apply_one(library, asset, *artifact))) ++counts.applied;
  }
  return counts;
}

}  // namespace vornelic::derived::ingest
