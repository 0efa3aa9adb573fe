#pragma once
// What the user does to assets: favourite, trash, restore (one replicated field
// each, through the journal) and purge (rows, files and a "file_removed" op).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash/content_hash.h"
#include "core/library/db/connection.h"
#include "core/library/error.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::library {
struct Library;
}

namespace vornelic::query::asset_mutations {

// The ids in list order with repeats dropped: an asset named twice in one call
// changes, and journals, once.
std::vector<Uuid> distinct(const std::vector<Uuid>& ids);

// Each journals one op per listed asset that has a content hash, in one
// transaction: all listed assets change or none. Unknown ids change nothing.
[[nodiscard]] Result<void, library::LibraryError> set_favorite(library::Library& library, const Uuid& id,
                                                               bool favorite);
[[nodiscard]] Result<void, library::LibraryError> soft_delete(library::Library& library, const std::vector<Uuid>& ids,
                                                              std::int64_t deleted_at_ms);
[[nodiscard]] Result<void, library::LibraryError> restore(library::Library& library, const std::vector<Uuid>& ids);

// Blocking. Collects each asset's files, removes the originals beneath the root
// (one already gone is fine), then in one transaction deletes the rows of every
// asset whose original is gone (purge_rows) and journals a "file_removed" op per
// original visible on the share; after the commit removes thumbnails and derived
// files. An original that cannot be removed keeps its asset and, after the rest
// is purged, is the error. Returns the number of assets purged.
[[nodiscard]] Result<std::uint64_t, library::LibraryError> purge(library::Library& library,
                                                                 const std::vector<Uuid>& ids);

// The rows of one asset, in the caller's transaction: its search document, exif,
// faces (with their embeddings) and the asset row, whose cascade takes thumbs,
// media types, texts and tags. Edit stacks stay (they are keyed for other devices).
[[nodiscard]] Result<void, library::LibraryError> purge_rows(library::db::Connection& tx, std::string_view id);

// Library-relative paths of the files derived from an asset's content: its
// playback proxy, subject mask and face crops ("<64 hex>." in the faces shard).
std::vector<std::string> derived_files(const std::filesystem::path& root, const hash::ContentHash& hash);

// Removes each library-relative file beneath the root, never through a link or
// outside it; a file already gone is passed over, other failures only logged.
void remove_files(const std::filesystem::path& root, const std::vector<std::string>& relative_paths);

}  // namespace vornelic::query::asset_mutations
