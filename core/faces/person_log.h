#pragma once
// The person log: the only writer of person and face-assignment outcomes. A person
// is never removed by an op (merged or deleted people stay as tombstones), a face
// remembers whom it was assigned to and shows under the end of that person's merge
// chain, and an asset's search text names the people its faces show under.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/library/db/connection.h"
#include "core/library/error.h"
#include "core/oplog/op.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::faces::person_log {

using library::LibraryError;
using library::db::Connection;

struct PersonTombstones {
  std::vector<Uuid> ids;
  std::map<Uuid, Uuid> merged_into;
  std::set<Uuid> deleted;
};

// Creates the person when missing, raises updated_at, writes the field.
[[nodiscard]] Result<void, LibraryError> apply_person_op(Connection& conn, const Uuid& person, std::int64_t wall_ms,
                                                         const oplog::OpValue& value);

[[nodiscard]] Result<void, LibraryError> bind_person_int_args(Connection& conn, std::string_view sql,
                                                              std::string_view person_id, std::int64_t value);
[[nodiscard]] Result<void, LibraryError> bind_person_text_args(Connection& conn, std::string_view sql,
                                                               std::string_view person_id,
                                                               const std::optional<std::string>& value);

[[nodiscard]] Result<PersonTombstones, LibraryError> load_tombstones(Connection& conn);
// The person the given one finally stands for; none when the chain ends at a
// deleted person. A cycle ends at its smallest member.
std::optional<Uuid> resolve_person(const PersonTombstones& tombstones, const Uuid& person);

// The same end, read along the person's chain alone: the work follows the
// chain's length, not the number of tombstones.
[[nodiscard]] Result<std::optional<Uuid>, LibraryError> resolve_in_catalog(Connection& conn, const Uuid& person);

// Every tombstone's retired flag and the faces shown under its end, from all of them.
[[nodiscard]] Result<void, LibraryError> recompute_retired(Connection& conn);
// The same for the person whose merge or deletion changed and for everyone
// whose chain passes through it (through the index on merged_into), which are
// all the people whose end that change can move.
[[nodiscard]] Result<void, LibraryError> settle_chains_through(Connection& conn, const Uuid& person);
[[nodiscard]] Result<void, LibraryError> refresh_person_names(Connection& conn,
                                                              const std::vector<std::string>& asset_ids);

// While one is open, the face moves applied on its connection (on this thread)
// leave their assets' person names to finish(), which rewrites each asset's text
// once. SQLite's FTS5 writes its pending tokens out as a new index segment when a
// later statement of the transaction opens a savepoint, as every face update
// does: a text rewrite between two face updates costs a segment each.
class DeferredNames {
 public:
  explicit DeferredNames(Connection& conn);
  ~DeferredNames();  // what is left unfinished is dropped with the rolled back transaction
  DeferredNames(const DeferredNames&) = delete;
  DeferredNames& operator=(const DeferredNames&) = delete;

  [[nodiscard]] Result<void, LibraryError> finish();

 private:
  friend Result<void, LibraryError> names_changed(Connection& conn, std::vector<std::string> asset_ids);
  Connection& conn_;
  DeferredNames* outer_;
  std::vector<std::string> assets_;
  std::set<std::string> seen_;
};
// False (nothing written) when the catalog has no such face.
[[nodiscard]] Result<bool, LibraryError> apply_face_person(Connection& conn, const Uuid& face,
                                                           const oplog::FaceAssignment& assignment);

// apply_face_person for each of the faces with one assignment, in one
// statement (faces the catalog does not have are left out, as there).
[[nodiscard]] Result<void, LibraryError> apply_face_people(Connection& conn, std::span<const Uuid> faces,
                                                           const oplog::FaceAssignment& assignment);

// After a start from a snapshot replaced the people: who is retired follows from
// the new merge chains, and the search index's person names from the new names.
[[nodiscard]] Result<void, LibraryError> refresh_all_people(Connection& conn);

// Registers the writers of person and face ops with the op log.
void register_op_appliers();

}  // namespace vornelic::faces::person_log
