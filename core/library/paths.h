#pragma once
// Every name and path rule of the library's hidden folder and of this computer's
// local data directory. Pure functions: no file-system access.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/hash/content_hash.h"
#include "core/library/error.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::library {

using hash::ContentHash;
namespace fs = std::filesystem;

inline constexpr std::string_view kHiddenFolder = ".vornelic";

fs::path hidden_dir(const fs::path& root);  // <root>/.vornelic

// <folder>/<first two hex digits>/<64 hex digits>.<suffix>
fs::path library_hashed_path(const fs::path& folder, const ContentHash& hash, std::string_view suffix);
fs::path thumbnail_path(const fs::path& root, const ContentHash& hash, std::uint32_t size);
fs::path face_crop_path(const fs::path& root, const ContentHash& asset, const Uuid& face_id);
fs::path proxy_path(const fs::path& root, const ContentHash& hash);
fs::path mask_path(const fs::path& root, const ContentHash& hash);
fs::path device_sync_dir(const fs::path& root, const Uuid& device_id);
// The same folder relative to the root: ".vornelic/sync/<device>".
std::string device_sync_relative(const Uuid& device_id);
fs::path snapshots_dir(const fs::path& root);

// Catalog path (relative, "/"-separated) -> absolute path of the file, or the
// other way. Library-relative paths are always text; invalid UTF-8 is stored lossy.
[[nodiscard]] Result<std::string, LibraryError> library_relative_path(const fs::path& root, const fs::path& path);

// Folder where the library writes its log files: beside the catalog when the
// library lies on a network volume (so a slow share never stalls logging).
fs::path library_log_dir(const fs::path& root, bool on_network_volume, const fs::path& catalog_file);

namespace paths {

fs::path local_library_dir(const fs::path& local_data_dir, const Uuid& library_id);

// Joins the catalog path's pieces onto the root, skipping "..", so the result
// never leaves the root.
fs::path resolve_library_path(const fs::path& root, std::string_view catalog_path);
// The same path as text (native bytes, not yet made valid UTF-8).
std::string resolve_library_path_text(const fs::path& root, std::string_view catalog_path);

// Filters requests for hidden-folder files that may be served to the web page:
// only plain, UTF-8 components under thumbnails/ or faces/, ending in ".webp".
// Returns e.g. "thumbnails/ab/<hex>.512.webp", or nothing for a refused request.
std::optional<std::string> hidden_folder_components(const fs::path& root, const fs::path& requested);

}  // namespace paths
}  // namespace vornelic::library
