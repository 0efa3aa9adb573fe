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
  enum class Kind { Library, Malformed };
  static EditStackError library(library::LibraryError e) { return EditStackError(Kind::Library, std::move(e), {}); }
  static EditStackError malformed(std::string parse_error) {
    return EditStackError(Kind::Malformed, library::LibraryError::database(""), std::move(parse_error));
  }
  Kind kind() const { return kind_; }
  // "library error: <text>" or "stored edit stack JSON is malformed: <parse error>"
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
// deletes the row) with `updated_at_ms` as the row's write time.
[[nodiscard]] Result<void, EditStackError> store_edit_stack(library::Library& library, const Uuid& id,
                                                            const editor::EditStack& stack, std::int64_t updated_at_ms);

}  // namespace vornelic::query::edit_stack
