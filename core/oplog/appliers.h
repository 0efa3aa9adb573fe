#pragma once
// The catalog writers of the entity kinds that other subsystems own. The op log
// gates and journals every op but writes only its own kinds (asset fields,
// settings, derived announcements); albums, faces and the rest register a writer
// for theirs, so the log never includes them. Registration runs before any op is
// applied (the library open does it); an op of a kind with no writer is a fault
// of the program, not of the op.
#include "core/library/db/connection.h"
#include "core/library/error.h"
#include "core/oplog/op.h"
#include "core/util/result.h"

namespace vornelic::oplog::appliers {

struct Applier {
  // Writes the op's value; false when the op names a row this catalog does not
  // have (nothing written then, the op waits in sync_pending).
  Result<bool, library::LibraryError> (*write)(library::db::Connection& conn, const Op& op) = nullptr;
  // Runs before the field clock's gate whatever it decides, so that the outcome is
  // the same in every order of arrival. May be empty.
  Result<void, library::LibraryError> (*before_gate)(library::db::Connection& conn, const Op& op) = nullptr;
  // Runs after a start from a snapshot replaced the replicated rows and applied
  // the waiting ops, in that transaction, to settle what the kind derives from
  // them (retired people, the person names of the search index). May be empty.
  Result<void, library::LibraryError> (*after_start_from_snapshot)(library::db::Connection& conn) = nullptr;
};

// Sets the writer of one entity kind, replacing the one it had.
void register_applier(EntityKind kind, Applier applier);

// The writer of the op's kind. Panics when none was registered.
Applier applier_for(EntityKind kind);

// Every registered after_start_from_snapshot step, in entity-kind order.
[[nodiscard]] Result<void, library::LibraryError> after_start_from_snapshot(library::db::Connection& conn);

}  // namespace vornelic::oplog::appliers
