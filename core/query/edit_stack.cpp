#include "core/query/edit_stack.h"

#include "core/library/library.h"
#include "core/oplog/journal.h"

namespace vornelic::query::edit_stack {

std::string EditStackError::display() const {
  if (kind_ == Kind::Malformed) return "stored edit stack JSON is malformed: " + parse_;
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
  std::optional<editor::EditStack> value;
  if (!stack.ops.empty()) value = stack;
  oplog::AssetFieldChange change{oplog::OpValue::edit_stack(std::move(value)), {id}, updated_at_ms};
  auto stored = oplog::journal::record_asset_ops(*library.pool, oplog::StampContext{*library.clock, library.op_device},
                                                 change);
  if (!stored) return fail(EditStackError::library(std::move(stored).error()));
  return {};
}

}  // namespace vornelic::query::edit_stack
