#pragma once
// An asset's stored edit stack: read from `edits`, stored as a replicated
// "edit_stack" op through the journal.
#include <cstdint>
#include <optional>
#include <string>

#include "core/editor/edit_stack.h"
#include "core/library/db/connection.h"
#include "core/library/db/pool.h"
#include "core/library/error.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::library {
struct Library;
}

namespace vornelic::query::edit_stack {

class EditStackError {
 public:
  enum class Kind { Library, Malformed, AssetNotFound };
  static EditStackError library(library::LibraryError e) { return EditStackError(Kind::Library, std::move(e), {}); }
  static EditStackError malformed(std::string parse_error) {
    return EditStackError(Kind::Malformed, library::LibraryError::database(""), std::move(parse_error));
  }
  static EditStackError asset_not_found(const Uuid& id) {
    return EditStackError(Kind::AssetNotFound, library::LibraryError::database(""), id.to_string());
  }
  Kind kind() const { return kind_; }
  // "library error: <text>", "stored edit stack JSON is malformed: <parse error>"
  // or "asset <id> not found"
  std::string display() const;

 private:
  EditStackError(Kind kind, library::LibraryError e, std::string parse)
      : kind_(kind), library_(std::move(e)), parse_(std::move(parse)) {}
  Kind kind_;
  library::LibraryError library_;
  std::string parse_;
};

// None when the asset has no stored stack (or no such asset). A stored stack with
// no ops loads as an empty stack.
[[nodiscard]] Result<std::optional<editor::EditStack>, EditStackError> load_edit_stack(library::db::Connection& conn,
                                                                                       const Uuid& id);
[[nodiscard]] Result<std::optional<editor::EditStack>, EditStackError> load_edit_stack(library::db::Pool& pool,
                                                                                       const Uuid& id);

// Journals the stack as the asset's "edit_stack" (null when it has no ops, which
// deletes the row) with `updated_at_ms` as the row's write time. An id that
// names no asset is refused (AssetNotFound) and nothing is written: a row for
// it would never reach another device and would outlive any asset.
[[nodiscard]] Result<void, EditStackError> store_edit_stack(library::Library& library, const Uuid& id,
                                                            const editor::EditStack& stack, std::int64_t updated_at_ms);

// Clears the asset's stack (as store_edit_stack with no ops) and then removes
// its stored subject mask. Once the clearing has committed, nothing can make
// the revert fail: a hash look-up or removal that fails is logged as a warning
// under `log_target` and the revert still succeeds.
[[nodiscard]] Result<void, EditStackError> revert_edit_stack(library::Library& library, const Uuid& id,
                                                             std::int64_t updated_at_ms, std::string_view log_target);

}  // namespace vornelic::query::edit_stack
