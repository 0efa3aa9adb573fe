#pragma once
// Other devices' analysis results taken into this catalog: for each asset still
// pending on this device whose artifact is on the share, the artifact's rows and
// status, and its derived_exports row, in one transaction. Blocking: run on a
// blocking-pool thread.
#include <cstdint>

#include "core/derived/derived_kind.h"
#include "core/hash/content_hash.h"
#include "core/library/db/connection.h"
#include "core/library/error.h"
#include "core/util/result.h"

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

// Kinds ocr, tags and media_types. Faces are not taken in yet: {0, 0}.
[[nodiscard]] Result<IngestCounts, library::LibraryError> ingest_kind(library::Library& library, DerivedKind kind);

[[nodiscard]] Result<void, library::LibraryError> record_ingest(library::db::Connection& conn, DerivedKind kind,
                                                                const hash::ContentHash& hash);

}  // namespace vornelic::derived::ingest
