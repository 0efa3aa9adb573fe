#pragma once
// One asset's full record for the detail view and the asset actions, and the
// asset kind as the catalog stores it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/library/db/pool.h"
#include "core/library/error.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::query {

enum class AssetKind { photo, video, live_photo, other };

// Exact, case-sensitive: "photo", "video", "live_photo" or "live-photo"; anything
// else is other.
AssetKind parse_asset_kind(std::string_view stored);
// "photo", "video", "live_photo", "other".
std::string_view asset_kind_json(AssetKind kind);

struct AssetView {
  Uuid id;
  AssetKind kind = AssetKind::other;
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
  nlohmann::ordered_json exif = nlohmann::ordered_json::object();  // always an object

  nlohmann::ordered_json to_json() const;
};

namespace asset_view {

// The asset with this id (trashed and missing ones too), or none.
[[nodiscard]] Result<std::optional<AssetView>, library::LibraryError> load(const std::filesystem::path& root,
                                                                         library::db::Pool& pool, const Uuid& id);

}  // namespace asset_view

// Stored integers narrowed to u32: NULL, negatives and values above 2^32-1 are absent.
std::optional<std::uint32_t> narrow_u32(std::optional<std::int64_t> v);

}  // namespace vornelic::query
