#pragma once
// One asset's rows of one kind as this catalog holds them: read back into the
// artifact the export publishes, or cleared before an artifact from the share
// takes their place. Both run on the caller's connection (inside its
// transaction when it has one) and open none themselves.
//
// The kinds are a switch in the source, one small reader and one clearer per
// kind; faces have their place there.
#include "core/derived/artifact.h"
#include "core/library/db/connection.h"
#include "core/library/error.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::derived::rows {

// The artifact of the asset's rows of `kind` (empty lists when it has none).
// Every query is ordered, so two reads of the same rows give the same bytes.
// A row that cannot be carried (an id that is no UUID, a value of the wrong
// type) fails with a row fault (is_row_fault), which spoils that asset only.
[[nodiscard]] Result<DerivedArtifact, library::LibraryError> read_local_artifact(library::db::Connection& conn,
                                                                                 DerivedKind kind,
                                                                                 const Uuid& asset_id,
                                                                                 ArtifactOutcome outcome);

// Deletes the asset's rows of `kind` and empties its search text of the kind;
// its status column is left to the apply_artifact_rows that follows.
[[nodiscard]] Result<void, library::LibraryError> clear_kind_rows(library::db::Connection& conn, DerivedKind kind,
                                                                  const Uuid& asset_id);

// A fault of one catalog row (invalid data, no path) rather than of the catalog
// or the share: the caller skips the asset instead of ending its run.
library::LibraryError row_fault(std::string message);
bool is_row_fault(const library::LibraryError& error);

}  // namespace vornelic::derived::rows
