#pragma once
// The two failures of the browsing queries: a check made here ("io error at : "
// and the message) and a failure of the catalog ("database error: ...").
#include <string>
#include <system_error>

#include "core/library/db/error.h"
#include "core/library/error.h"
#include "core/util/result.h"

namespace vornelic::page {

// The I/O variant with an empty path; `kind` only classifies, the text is `message`.
inline library::LibraryError check_failed(std::string message, std::errc kind = std::errc::illegal_byte_sequence) {
  return library::LibraryError::io({}, IoError::with_text(kind, std::move(message)));
}

inline library::LibraryError database_failed(const library::db::DbError& e) {
  return library::LibraryError::database(e.display());
}

// A catalog result as a LibraryError result, for VORNELIC_TRY.
template <typename T>
Result<T, library::LibraryError> catalog(Result<T, library::db::DbError>&& r) {
  if (!r) return fail(database_failed(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace vornelic::page
