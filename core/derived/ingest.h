#pragma once
// Other devices' analysis results taken into this catalog: for each asset still
// pending on this device whose artifact is on the share, the artifact's rows and
// status, and its derived_exports row, commit together. Blocking: run on a
// blocking-pool thread.
//
// Files on the share were written by other computers: one that cannot be read
// (a FIFO, a link, too large, vanished since the listing) or does not decode is
// warned about and counted as skipped, its asset left pending, and the ingest
// goes on. Only the catalog failing, or the share failing to answer, ends a call.
#include <cstdint>

#include "core/derived/artifact.h"
#include "core/derived/derived_kind.h"
#include "core/hash/content_hash.h"
#include "core/library/db/connection.h"
#include "core/library/error.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::library {
struct Library;
}

namespace vornelic::derived::ingest {

struct IngestCounts {
  std::uint64_t applied = 0;
  // Files that could not be read or did not decode: warned about, rows left alone.
  std::uint64_t skipped = 0;
  bool operator==(const IngestCounts&) const = default;
};

// Every kind in the order faces, ocr, tags, media_types, the counts summed; the
// first failing kind ends the call (the kinds before it stay applied).
[[nodiscard]] Result<IngestCounts, library::LibraryError> ingest_all(library::Library& library);

// One kind: the pending assets read first, the share's folder listed once, and
// only the files of pending assets read. For faces the catalog is brought in
// line with the faces generation first, a pending asset that has face rows
// already is left alone, and the ops that waited for faces run once anything
// was applied.
[[nodiscard]] Result<IngestCounts, library::LibraryError> ingest_kind(library::Library& library, DerivedKind kind);

// One asset of one kind, without listing the share: true when its artifact was
// applied; false when it is not pending, has no file or the file is unusable.
[[nodiscard]] Result<bool, library::LibraryError> ingest_asset(library::Library& library, DerivedKind kind,
                                                               const Uuid& asset_id);

// Applies the artifact to the asset in one transaction when the asset is still
// pending of the artifact's kind (read again inside it, so a result this
// device's own pass just wrote is never overwritten); false when it is not.
[[nodiscard]] Result<bool, library::LibraryError> apply_one(library::Library& library, const Uuid& asset_id,
                                                            const hash::ContentHash& hash,
                                                            const DerivedArtifact& artifact);

// True exactly when the asset exists and its status of the kind is 'pending'.
[[nodiscard]] Result<bool, library::LibraryError> asset_status(library::db::Connection& conn, const Uuid& asset_id,
                                                               DerivedKind kind);

// derived_exports gains (kind, hash); an existing row stays.
[[nodiscard]] Result<void, library::LibraryError> record_ingest(library::db::Connection& conn, DerivedKind kind,
                                                                const hash::ContentHash& hash);

}  // namespace vornelic::derived::ingest
