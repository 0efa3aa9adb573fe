/*
 * Builds the paths of the hidden folder and of the local data directory, and converts between
 * absolute paths and catalog text. Files named after a content hash share library_hashed_path, so
 * their layout is decided in one place. The two functions that take path text from a catalog or a
 * request work through its components and drop or refuse those that do not belong.
 */
#include "core/library/paths.h"

#include "core/util/file_io.h"
#include "core/util/relative_path.h"

namespace vornelic::library {

fs::path hidden_dir(const fs::path& root) { return root / kHiddenFolder; }

// The first two hex digits choose one of 256 subfolders, which keeps single folders small: a hash
// starting with ab and the suffix "512.webp" give ab/ab….512.webp.
fs::path library_hashed_path(const fs::path& folder, const ContentHash& hash, std::string_view suffix) {
  std::string hex = hash.to_hex();
  std::string name = hex;
  name += '.';
  name += suffix;
  return folder / hex.substr(0, 2) / name;
}

fs::path thumbnail_path(const fs::path& root, const ContentHash& hash, std::uint32_t size) {
  return library_hashed_path(hidden_dir(root) / "thumbnails", hash, std::to_string(size) + ".webp");
}

// The subfolder and the start of the name come from the asset's hash, so all face crops of one
// asset lie side by side and the face id tells them apart.
fs::path face_crop_path(const fs::path& root, const ContentHash& asset, const Uuid& face_id) {
  return library_hashed_path(hidden_dir(root) / "faces", asset, face_id.to_string() + ".webp");
}

fs::path proxy_path(const fs::path& root, const ContentHash& hash) {
  return library_hashed_path(hidden_dir(root) / "proxies", hash, "mp4");
}

fs::path mask_path(const fs::path& root, const ContentHash& hash) {
  return library_hashed_path(hidden_dir(root) / "masks", hash, "subject.png");
}

std::string device_sync_relative(const Uuid& device_id) {
  return std::string(kHiddenFolder) + "/sync/" + device_id.to_string();
}

fs::path device_sync_dir(const fs::path& root, const Uuid& device_id) { return root / device_sync_relative(device_id); }

fs::path snapshots_dir(const fs::path& root) { return hidden_dir(root) / "sync" / "snapshots"; }

Result<std::string, LibraryError> library_relative_path(const fs::path& root, const fs::path& path) {
  auto rest = util::relative_below(root, path);
  if (!rest) return fail(LibraryError::path_outside_root(root, path));
  return util::lossy_utf8(*rest);
}

fs::path library_log_dir(const fs::path& root, bool on_network_volume, const fs::path& catalog_file) {
  // A catalog path without a parent folder offers no place beside it, so the logs then go to the
  // hidden folder even on a network volume.
  if (on_network_volume && catalog_file.has_parent_path()) return catalog_file.parent_path() / "logs";
  return hidden_dir(root) / "logs";
}

namespace paths {

fs::path local_library_dir(const fs::path& local_data_dir, const Uuid& library_id) {
  return local_data_dir / "libraries" / library_id.to_string();
}

std::string resolve_library_path_text(const fs::path& root, std::string_view catalog_path) {
  // The same joins as fs::path's /= on this platform, on text: grid replies join
  // thousands of thumbnail paths and path objects cost more than the query.
  std::string out;
  // The longest result is the root, one separator and the whole catalog path, so this reservation
  // covers all the joins.
  out.reserve(root.native().size() + 1 + catalog_path.size());
  out = root.native();
  // Each round handles the text up to the next slash. With the root /lib, "a/../b//c" gives
  // /lib/a/b/c: the ".." is dropped and does not take back the "a". A leading slash only yields an
  // empty piece, so "/etc" becomes /lib/etc.
  size_t start = 0;
  for (;;) {
    size_t slash = catalog_path.find('/', start);
    std::string_view piece = catalog_path.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                        : slash - start);
    // ".." would climb out of the root; an empty piece would only add a separator.
    if (piece != ".." && !piece.empty()) {
      // A root that already ends in a slash, such as "/", gets no second one, and an empty root
      // leaves the result relative.
      if (!out.empty() && out.back() != '/') out += '/';
      out += piece;
    }
    // Tested after the append, so that the last piece, which no slash follows, is still joined.
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

fs::path resolve_library_path(const fs::path& root, std::string_view catalog_path) {
  return fs::path(resolve_library_path_text(root, catalog_path));
}

std::optional<std::string> hidden_folder_components(const fs::path& root, const fs::path& requested) {
  auto rest = util::relative_below(hidden_dir(root), requested);
  if (!rest || !util::is_valid_utf8(*rest)) return std::nullopt;
  const std::string_view joined = *rest;
  const std::string_view first = joined.substr(0, joined.find('/'));
  // The first component is compared whole, so "faces2/x.webp" and "thumbnails.webp" are refused as
  // well as "proxies/ab/x.webp".
  if (first != "thumbnails" && first != "faces") return std::nullopt;
  // Without a slash rfind returns npos, and adding 1 wraps to 0, so the last component is then the
  // whole text.
  const std::string_view last = joined.substr(joined.rfind('/') + 1);
  // A one-component request (the bare area folder) is no file.
  if (first.size() == joined.size() || last.size() < 5 || !last.ends_with(".webp")) return std::nullopt;
  return *rest;
}

}  // namespace paths
}  // namespace vornelic::library
