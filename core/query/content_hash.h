#pragma once
// Finding an asset of this catalog by its content hash.
#include <filesystem>
#include <optional>
#include <string>

#include "core/hash/content_hash.h"
#include "core/library/error.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::library {
struct Library;
namespace db {
class Connection;
}
}

namespace vornelic::query::content_hash {

// The content hash of asset `id`: none for an unknown id or a stored value that
// is not 32 bytes.
[[nodiscard]] Result<std::optional<hash::ContentHash>, library::LibraryError> hash_of_asset(library::Library& library,
                                                                                          const Uuid& id);

// The local id of the asset whose original_hash is `hash`, or none.
[[nodiscard]] Result<std::optional<std::string>, library::LibraryError> asset_with_hash(library::Library& library,
                                                                                        const hash::ContentHash& hash);

// An asset's original file and content hash; trashed and missing assets too.
struct AssetFile {
  std::filesystem::path original;            // absolute, beneath the root
  std::optional<hash::ContentHash> hash;     // none unless the stored value is a 32-byte blob
  std::string stored_path;                   // as the catalog holds it, relative to the root
};

// None when no asset has the id.
[[nodiscard]] Result<std::optional<AssetFile>, library::LibraryError> file_of_asset(library::Library& library,
                                                                                   const Uuid& id);
// The same on a connection the caller already holds (in its transaction, say).
[[nodiscard]] Result<std::optional<AssetFile>, library::LibraryError> file_of_asset(library::db::Connection& conn,
                                                                                   const std::filesystem::path& root,
                                                                                   const Uuid& id);

}  // namespace vornelic::query::content_hash
