#pragma once
// One asset's full record for the detail view and the asset actions.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/library/db/pool.h"
#include "core/library/error.h"
#include "core/page/asset_kind.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::query {

struct AssetView {
  Uuid id;
  page::AssetKind kind = page::AssetKind::other;
  std::string original_path;  // absolute, lossy UTF-8
  std::string filename;
  std::optional<std::string> mime_type;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> duration_ms;
  std::optional<std::int64_t> capture_time;
  std::optional<std::uint32_t> orientation;
  bool favorite = false;
  std::optional<std::uint32_t> rating;
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::optional<std::string> place;
  std::int64_t imported_at = 0;
  std::optional<std::int64_t> deleted_at;
  bool has_thumbs = false;
  bool has_edits = false;
  std::optional<std::int64_t> missing_since;
  // The web view decodes the original itself; when false the viewer asks the
  // app's view scheme for a copy the core's decoders render.
  bool web_view_decodes = false;
  nlohmann::ordered_json exif = nlohmann::ordered_json::object();  // always an object

  nlohmann::ordered_json to_json() const;
};

namespace asset_view {

// Whether the web view shows a still of this MIME type itself. WebKitGTK here
// decodes JPEG, PNG, GIF, WebP, AVIF, BMP, ICO and SVG; not HEIC/HEIF, TIFF,
// JPEG XL or camera RAW. Videos are played by the page either way.
bool web_view_decodes(page::AssetKind kind, const std::optional<std::string>& mime_type);

// The asset with this id (trashed and missing ones too), or none.
[[nodiscard]] Result<std::optional<AssetView>, library::LibraryError> load(const std::filesystem::path& root,
                                                                         library::db::Pool& pool, const Uuid& id);

}  // namespace asset_view

}  // namespace vornelic::query
