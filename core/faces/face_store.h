#pragma once
// The face pass's catalog writes: one asset's faces and its scan status, the
// clusterer's assignments, and the two resets of the scan commands. None of them
// journals an op: automatic results reach other devices as face artifacts.
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/faces/cluster.h"
#include "core/faces/face_error.h"
#include "core/library/db/pool.h"
#include "core/library/error.h"
#include "core/util/guarded.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::library {
struct Library;
}

namespace vornelic::faces {

// One accepted face of an analysis: box as fractions of the upright image.
struct AnalyzedFace {
  std::vector<float> embedding;  // 512, unit length
  Uuid id;
  double x = 0, y = 0, w = 0, h = 0;
  float quality = 0;
};

using SharedClusterer = util::Guarded<cluster::FaceClusterer>;

inline constexpr std::string_view kScanned = "scanned";
inline constexpr std::string_view kDecodeFailed = "decode_failed";
inline constexpr std::string_view kProcessingFailed = "processing_failed";

// A new face that covers one the asset already has by this much (intersection
// over union) is that face seen again: an anchor kept by "Look again", or a
// face of an artifact.
inline constexpr double kSameFaceOverlap = 0.5;

[[nodiscard]] Result<void, FaceError> set_face_scan_status(library::db::Pool& pool, const Uuid& asset,
                                                           std::string_view status);

// In one transaction: the faces not already stored for the asset (by overlap),
// their embeddings stamped `created_at`, and the status 'scanned'. Either all of
// it is in the catalog afterwards or none, so a retry never doubles a face.
// The faces written, for the clusterer (after the commit, never before).
[[nodiscard]] Result<std::vector<AnalyzedFace>, FaceError> store_asset_faces(library::db::Pool& pool,
                                                                             const Uuid& asset,
                                                                             std::vector<AnalyzedFace> faces,
                                                                             std::int64_t created_at);

// Flushes the clusterer and stores its whole queue in one transaction at time
// t: new people, then each face's person, resolved through the tombstones (a
// person merged meanwhile gives its survivor; one deleted gives a new person).
// On failure the assignments go back to the front of the queue.
[[nodiscard]] Result<void, FaceError> persist_cluster_assignments(library::db::Pool& pool, SharedClusterer& clusterer,
                                                                  std::int64_t t);

// Every face and embedding gone, people without sync history gone, scanned
// and failed assets (not in the trash) pending again, the kept people's covers
// that named a face cleared and the search index's person names emptied. One
// transaction.
[[nodiscard]] Result<void, library::LibraryError> reset_all_faces(library::db::Pool& pool);

// Every people row, retired ones included.
[[nodiscard]] Result<std::int64_t, library::db::DbError> people_count(library::db::Pool& pool);

// "Look again": keeps one anchor face per live person (its cover when that is
// one of its own faces, else one of its faces) and every face the user placed,
// drops every other face, the people left without anchor and without sync
// history, and sets every scanned or failed asset outside the trash pending
// again (re-detections of the anchors are recognised by overlap). Covers that
// named a dropped face are cleared and the photos that lost faces have their
// person names refreshed. One transaction.
[[nodiscard]] Result<void, library::LibraryError> reset_for_rescan_preserving_people(library::db::Pool& pool);

// Journals the deletion of every live person with sync history, in one
// transaction (all of them or none), before a full reset removes the faces.
[[nodiscard]] Result<void, library::LibraryError> delete_synced_people(library::Library& library);

}  // namespace vornelic::faces
