/*
 * Reads an asset's edit stack straight from the `edits` table, but stores it as a journal op
 * stamped with the library's clock and op device. Reverting is storing a stack without ops, then
 * removing the mask file found through the asset's content hash. Catalog failures, unparsable JSON
 * and an absent asset all travel as one error type, whose kind selects the text.
 */
#include "core/query/edit_stack.h"

#include <system_error>

#include "core/library/library.h"
#include "core/library/paths.h"
#include "core/observability/log.h"
#include "core/oplog/journal.h"
#include "core/oplog/store.h"
#include "core/util/confined.h"

namespace vornelic::query::edit_stack {

// `parse_` serves two kinds: the parser's message for Malformed and the asset's id text for
// AssetNotFound. `library_` is meaningful for Library alone, so it is used only after the other
// kinds are ruled out.
std::string EditStackError::display() const {
  if (kind_ == Kind::Malformed) return "stored edit stack JSON is malformed: " + parse_;
  if (kind_ == Kind::AssetNotFound) return "asset " + parse_ + " not found";
  return "library error: " + library_.display();
}

Result<std::optional<editor::EditStack>, EditStackError> load_edit_stack(library::db::Connection& conn,
                                                                         const Uuid& id) {
  using Out = std::optional<editor::EditStack>;
  auto st = conn.prepare("SELECT stack_json FROM edits WHERE asset_id = ?1 LIMIT 1");
  if (!st) return fail(EditStackError::library(st.error()));
  st->bind(1, id.to_string());
  auto row = st->step();
  if (!row) return fail(EditStackError::library(row.error()));
  if (!*row) return Out();
  auto stack = editor::EditStack::from_json(st->column_text(0));
  if (!stack) return fail(EditStackError::malformed(stack.error()));
  return Out(std::move(*stack));
}

Result<std::optional<editor::EditStack>, EditStackError> load_edit_stack(library::db::Pool& pool, const Uuid& id) {
  auto conn = pool.acquire();
  if (!conn) return fail(EditStackError::library(conn.error()));
  return load_edit_stack(**conn, id);
}

Result<void, EditStackError> store_edit_stack(library::Library& library, const Uuid& id,
                                              const editor::EditStack& stack, std::int64_t updated_at_ms) {
  auto conn = library.pool->acquire();
  if (!conn) return fail(EditStackError::library(conn.error()));
  {
    // The inner scope ends this probe's statement before the journal starts work on the same
    // connection.
    auto st = (*conn)->prepare("SELECT 1 FROM assets WHERE id = ?1");
    if (!st) return fail(EditStackError::library(st.error()));
    st->bind(1, id.to_string());
    auto row = st->step();
    if (!row) return fail(EditStackError::library(row.error()));
    if (!*row) return fail(EditStackError::asset_not_found(id));
  }
  // A stack without ops leaves `value` as nullopt; one with three ops is copied in whole.
  std::optional<editor::EditStack> value;
  if (!stack.ops.empty()) value = stack;
  oplog::AssetFieldChange change{oplog::OpValue::edit_stack(std::move(value)), {id}, updated_at_ms};
  auto stored =
      oplog::journal::record_asset_ops(**conn, oplog::StampContext{*library.clock, library.op_device}, change);
  if (!stored) return fail(EditStackError::library(std::move(stored).error()));
  return {};
}

Result<void, EditStackError> revert_edit_stack(library::Library& library, const Uuid& id, std::int64_t updated_at_ms,
                                               std::string_view log_target) {
  // A failure here, AssetNotFound included, returns before the mask is touched, so a stack that
  // still stands keeps its mask.
  VORNELIC_TRY_VOID(store_edit_stack(library, id, editor::EditStack{}, updated_at_ms));
  // The stack is cleared for good from here on: what follows only tidies up.
  auto hash = [&]() -> Result<std::optional<hash::ContentHash>, library::LibraryError> {
    auto conn = library.pool->acquire();
    if (!conn) return fail(library::LibraryError(conn.error()));
    return oplog::store::asset_hash_of(**conn, id);
  }();
  if (!hash) {
    log::warn(log_target, "could not look up the asset to remove its subject mask on revert",
              {{"asset_id", id.to_string()}, {"err", hash.error().display()}});
    return {};
  }
  // Without a content hash no mask path can be formed, so there is nothing to remove.
  if (!*hash) return {};
  const auto mask = library::mask_path(library.root, **hash);
  // The removal takes a path relative to the root, hence the step back from the joined mask path.
  // A file that is already gone is the wanted end state and is not logged.
  auto removed = util::remove_beneath(library.root, mask.lexically_relative(library.root).string());
  if (!removed && removed.error().code != std::errc::no_such_file_or_directory)
    log::warn(log_target, "could not remove the subject mask on revert",
              {{"mask", mask.string()}, {"err", removed.error().display()}});
  return {};
}

}  // namespace vornelic::query::edit_stack
