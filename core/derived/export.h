#pragma once
// This device's analysis results put on the share: for each asset whose
// analysis of a kind has finished, the artifact built from its rows is
// published once as the file of its content hash, and derived_exports records
// that this catalog's rows are the ones on the share. When the share already
// holds that file (another device published first), the file wins and replaces
// the asset's rows of the kind, so every catalog ends with the rows on the
// share. A run journals one artifacts_written op with the number of files it
// wrote, which tells the other devices to ingest.
//
// Blocking: run on a blocking-pool thread. A failure of the catalog, or of the
// share refusing a write, ends the run; one asset's bad rows or one unreadable
// file on the share only skip that asset, with a warning.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/derived/artifact.h"
#include "core/derived/artifact_files.h"
#include "core/derived/derived_kind.h"
#include "core/hash/content_hash.h"
#include "core/library/error.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::library {
struct Library;
}

// ("export" is a keyword: the module is derived::exports.)
namespace vornelic::derived::exports {

// One asset to export, from (id, original_hash, status).
struct ExportRow {
  ArtifactOutcome outcome = ArtifactOutcome::done;
  Uuid id;
  hash::ContentHash hash;
};

// "decode_failed" and "processing_failed" are theirs; every other status is done.
ArtifactOutcome outcome_of_status(std::string_view status);

struct ExportCounts {
  std::uint64_t written = 0;  // files this run put on the share: the op's value
  std::uint64_t adopted = 0;  // the share's artifact replaced the asset's rows
  // The share's file for the hash cannot be read or decoded: rows left alone,
  // the asset recorded (it is not tried again).
  std::uint64_t kept = 0;
  // Rows that cannot be carried (an id that is no UUID ...): warned about, not
  // recorded, tried again by the next run.
  std::uint64_t skipped = 0;
  bool operator==(const ExportCounts&) const = default;
};

// One run of one kind: the artifact folder computed once, the counts, and the
// files written whose derived_exports rows are not recorded yet (recorded
// together per batch, each only after its file is on the share).
struct ExportRun {
  ExportRun(library::Library& library, DerivedKind kind);
  ExportRun(const ExportRun&) = delete;
  ExportRun& operator=(const ExportRun&) = delete;

  library::Library& library;
  DerivedKind kind;
  ArtifactFolder folder;
  ExportCounts counts{};
  std::vector<hash::ContentHash> unrecorded{};
  // Shard folders (by the hash's first byte) the share refused this run.
  std::array<bool, 256> refused_shards{};

  // Records the files written since the last call, in one transaction.
  [[nodiscard]] Result<void, library::LibraryError> record_written();
};

// Exports every asset of the kind that has finished and is not recorded yet,
// in batches of 256 in asset-id order; then record_export.
[[nodiscard]] Result<ExportCounts, library::LibraryError> export_pending(library::Library& library, DerivedKind kind);

// Exports the listed assets in order (an id that is unknown, still pending or
// without a 32-byte hash is passed over), recorded or not; then record_export.
[[nodiscard]] Result<ExportCounts, library::LibraryError> export_assets(library::Library& library, DerivedKind kind,
                                                                        std::span<const Uuid> ids);

// Exports the rows of one batch: reads their artifacts, writes the files and
// adopts what is already on the share. The files written are recorded by
// record_written.
[[nodiscard]] Result<void, library::LibraryError> export_rows(ExportRun& run, std::span<const ExportRow> rows);

// Journals the artifacts_written op of the kind with `count`; nothing for 0.
[[nodiscard]] Result<void, library::LibraryError> record_export(library::Library& library, DerivedKind kind,
                                                                std::uint64_t count);

}  // namespace vornelic::derived::exports
