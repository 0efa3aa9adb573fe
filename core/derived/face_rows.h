#pragma once
// One asset's faces as the catalog holds them: written from an artifact (faces,
// embeddings, the people they name and their assignments), read back into the
// artifact this device publishes, and cleared before an artifact from the share
// takes their place. All of it runs on the caller's connection, inside its
// transaction; none opens or ends one.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/derived/artifact.h"
#include "core/library/db/connection.h"
#include "core/library/error.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::derived::rows {

// The faces of an artifact, in list order, without deleting anything: a face
// id already stored for this asset keeps its row and embedding and gets the
// artifact's assignment; one stored for another asset is left alone entirely
// (an artifact cannot move or reassign another photo's face). A face naming a
// person gets that person's row when missing and is assigned through the
// person log's writer, as an op would be but without journalling one: the
// search text follows the people the faces show under. `now` stamps the new
// embeddings and people.
[[nodiscard]] Result<void, library::LibraryError> write_face_rows(library::db::Connection& conn,
                                                                  const Uuid& asset_id,
                                                                  const std::vector<ArtifactFace>& faces,
                                                                  std::int64_t now);

// Whether the asset has any face row.
[[nodiscard]] Result<bool, library::LibraryError> has_face_rows(library::db::Connection& conn, const Uuid& asset_id);

// The asset's faces ordered by id, each with the person it was assigned to
// (else the one it shows under) and its embedding (empty without one; a blob's
// trailing bytes past the last whole float dropped). A stored id that is no
// UUID, or a box, quality or embedding value that is not a finite number,
// fails with a row fault (rows::is_row_fault): it cannot be carried.
[[nodiscard]] Result<FacesArtifact, library::LibraryError> read_local_faces(library::db::Connection& conn,
                                                                            const Uuid& asset_id,
                                                                            ArtifactOutcome outcome);

// Deletes the asset's faces and embeddings, then the people who showed on
// them and are left with no face and no op-log history, and empties the
// asset's person names in the search index (no face of it shows anyone now).
[[nodiscard]] Result<void, library::LibraryError> clear_face_rows(library::db::Connection& conn, const Uuid& asset_id);

// Before a new faces generation replaces this catalog's faces (on the device
// that starts it and on every device it reaches): a person's cover naming one
// of the person's own faces stays, since a rescan that keeps people keeps that
// face with its id and it comes back with it everywhere; a cover naming
// another person's face goes. A cover naming a face not here is left for it.
[[nodiscard]] Result<void, library::LibraryError> clear_covers_for_new_generation(library::db::Connection& conn);

// Empties the person names of every search document that has any: what the
// index must say once every face is gone.
[[nodiscard]] Result<void, library::LibraryError> clear_all_person_names(library::db::Connection& conn);

}  // namespace vornelic::derived::rows
