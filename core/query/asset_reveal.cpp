#include "core/query/asset_reveal.h"

#include <fmt/format.h>

#include "core/library/library.h"
#include "core/util/confined_original.h"

namespace vornelic::query::asset_reveal {
namespace {

// The stored library-relative path of the asset's original.
Result<std::string, std::string> original_of(library::Library& library, const Uuid& id) {
  auto conn = library.pool->acquire();
  if (!conn) return fail(library::LibraryError(conn.error()).display());
  auto st = (*conn)->prepare("SELECT original_path FROM assets WHERE id = ?1");
  if (!st) return fail(library::LibraryError(st.error()).display());
  st->bind(1, id.to_string());
  auto row = st->step();
  if (!row) return fail(library::LibraryError(row.error()).display());
  if (!*row) return fail(fmt::format("asset {} not found", id.to_string()));
  return st->column_text(0);
}

}  // namespace

Result<std::filesystem::path, std::string> reveal_target(library::Library& library, const Uuid& id) {
  const std::string relative = VORNELIC_TRY(original_of(library, id));
  // Opened, not only looked at: what the file manager is shown is a file that
  // was a regular one beneath the root a moment ago.
  auto original = util::OriginalFile::open(library.root, relative);
  if (!original) return fail(original.error().io().display());
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::canonical(library.root, ec);
  if (ec) return fail(IoError::from_errno(ec.value()).display());
  return root / relative;
}

}  // namespace vornelic::query::asset_reveal
