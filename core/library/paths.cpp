#include "core/library/paths.h"

#include <vector>

#include "core/util/file_io.h"

namespace vornelic::library {
namespace {

// Components of a path without the empty one that a trailing "/" produces.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p)
    if (!c.empty()) out.push_back(c);
  return out;
}

// The components of `path` below `base`, compared whole; nothing when not below.
std::optional<std::vector<fs::path>> strip_prefix(const fs::path& base, const fs::path& path) {
  auto b = components(base);
  auto p = components(path);
  if (p.size() < b.size()) return std::nullopt;
  for (size_t i = 0; i < b.size(); ++i)
    if (b[i] != p[i]) return std::nullopt;
  return std::vector<fs::path>(p.begin() + static_cast<std::ptrdiff_t>(b.size()), p.end());
}

}  // namespace

fs::path hidden_dir(const fs::path& root) { return root / kHiddenFolder; }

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

fs::path face_crop_path(const fs::path& root, const ContentHash& asset, const Uuid& face_id) {
  return library_hashed_path(hidden_dir(root) / "faces", asset, face_id.to_string() + ".webp");
}

fs::path proxy_path(const fs::path& root, const ContentHash& hash) {
  return library_hashed_path(hidden_dir(root) / "proxies", hash, "mp4");
}

fs::path mask_path(const fs::path& root, const ContentHash& hash) {
  return library_hashed_path(hidden_dir(root) / "masks", hash, "subject.png");
}

fs::path device_sync_dir(const fs::path& root, const Uuid& device_id) {
  return hidden_dir(root) / "sync" / device_id.to_string();
}

fs::path snapshots_dir(const fs::path& root) { return hidden_dir(root) / "sync" / "snapshots"; }

Result<std::string, LibraryError> library_relative_path(const fs::path& root, const fs::path& path) {
  auto rest = strip_prefix(root, path);
  if (!rest) return fail(LibraryError::path_outside_root(root, path));
  std::string out;
  for (const auto& c : *rest) {
    if (!out.empty()) out += '/';
    out += util::lossy_utf8(c.native());
  }
  return out;
}

fs::path library_log_dir(const fs::path& root, bool on_network_volume, const fs::path& catalog_file) {
  if (on_network_volume && catalog_file.has_parent_path()) return catalog_file.parent_path() / "logs";
  return hidden_dir(root) / "logs";
}

namespace paths {

fs::path local_library_dir(const fs::path& local_data_dir, const Uuid& library_id) {
  return local_data_dir / "libraries" / library_id.to_string();
}

fs::path resolve_library_path(const fs::path& root, std::string_view catalog_path) {
  fs::path out = root;
  size_t start = 0;
  for (;;) {
    size_t slash = catalog_path.find('/', start);
    std::string_view piece = catalog_path.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                        : slash - start);
    // ".." would climb out of the root; an empty piece would only add a separator.
    if (piece != ".." && !piece.empty()) out /= fs::path(std::string(piece));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::optional<std::string> hidden_folder_components(const fs::path& root, const fs::path& requested) {
  auto rest = strip_prefix(hidden_dir(root), requested);
  if (!rest || rest->empty()) return std::nullopt;
  std::string joined;
  for (const auto& c : *rest) {
    const std::string& name = c.native();
    if (name == "/" || name == "." || name == ".." || !util::is_valid_utf8(name)) return std::nullopt;
    if (!joined.empty()) joined += '/';
    joined += name;
  }
  const std::string& first = rest->front().native();
  if (first != "thumbnails" && first != "faces") return std::nullopt;
  const std::string& last = rest->back().native();
  if (last.size() < 5 || !last.ends_with(".webp")) return std::nullopt;
  // A one-component request (the bare area folder) fails the suffix test above,
  // unless the folder itself were named *.webp, which the first-component test excludes.
  if (rest->size() < 2) return std::nullopt;
  return joined;
}

}  // namespace paths
}  // namespace vornelic::library
