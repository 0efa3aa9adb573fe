#pragma once
// File name and folder of assets, for the hits of a search.
#include <map>
#include <span>
#include <string>

#include "core/library/db/pool.h"
#include "core/library/error.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::search::file_info {

struct FileInfo {
  std::string filename;
  std::string folder;  // original_path before its last "/", empty without one

  bool operator==(const FileInfo&) const = default;
};

// One statement for all ids (none for an empty list); ids without an asset row
// have no entry. A stored id that is no UUID fails ("assets.id is not a UUID").
[[nodiscard]] Result<std::map<Uuid, FileInfo>, library::LibraryError> file_hits(library::db::Pool& pool,
                                                                               std::span<const Uuid> ids);

}  // namespace vornelic::search::file_info
