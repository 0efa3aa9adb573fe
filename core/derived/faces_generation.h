#pragma once
// The faces generation: a rescan from scratch on one device starts a new one
// (the replicated setting "faces_generation"), and every device whose catalog
// belongs to another one discards its faces once it sees it. Each catalog
// records in derived_state the generation its faces belong to; faces artifacts
// live in a folder per generation, so an older generation's are never taken
// over again. Blocking: run on a blocking-pool thread.
#include <string>
#include <string_view>

#include "core/library/db/connection.h"
#include "core/library/error.h"
#include "core/util/result.h"

namespace vornelic::library {
struct Library;
}

namespace vornelic::derived::generation {

// A new generation: 12 lowercase hex digits of a random UUID.
std::string new_generation();

// After a rescan's own reset of this device's faces: journals the replicated
// setting with a new generation, forgets this catalog's faces exports and
// records the generation, in one transaction, so that this device keeps the
// faces it is about to find while every other device discards its own.
[[nodiscard]] Result<void, library::LibraryError> start_faces_generation(library::Library& library);

// Brings the catalog in line with the setting: with a valid generation that
// the catalog does not record (none, or another text, case included), every
// face, embedding and person without op-log history goes, every asset's face
// scan is pending again, the faces exports are forgotten and the generation
// recorded, in one transaction; the search index's person names are emptied
// and the kept people's covers that named a deleted face cleared with them.
// The comparison is made again inside that write transaction, against the
// setting as the catalog holds it, so two calls at once reset once, never
// deleting faces taken in after the first. True when it reset.
[[nodiscard]] Result<bool, library::LibraryError> sync_faces_generation(library::Library& library);

// "DELETE FROM derived_exports WHERE kind = 'faces'", in the caller's transaction.
[[nodiscard]] Result<void, library::LibraryError> forget_exports(library::db::Connection& conn);
// Records the catalog's generation (derived_state, id 1), in the caller's transaction.
[[nodiscard]] Result<void, library::LibraryError> store_generation(library::db::Connection& conn,
                                                                   std::string_view generation);

}  // namespace vornelic::derived::generation
