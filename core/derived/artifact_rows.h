#pragma once
// A decoded artifact turned into this catalog's rows of one asset. Runs inside
// the caller's transaction; opens none itself.
#include <cstdint>

#include "core/derived/artifact.h"
#include "core/library/db/connection.h"
#include "core/library/device_context.h"
#include "core/library/error.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::derived::rows {

// The time result rows are stamped with: the library's clock in Unix
// milliseconds, capped at the largest signed 64-bit value.
std::int64_t stamp_ms(const library::Clock& clock);

// Writes the artifact's rows (INSERT OR IGNORE for faces and media types; text
// and tag rows replaced when the outcome is done) and then the asset's status
// of the kind. `now` is Unix milliseconds.
[[nodiscard]] Result<void, library::LibraryError> apply_artifact_rows(library::db::Connection& conn,
                                                                      const Uuid& asset_id,
                                                                      const DerivedArtifact& artifact,
                                                                      std::int64_t now);

}  // namespace vornelic::derived::rows
