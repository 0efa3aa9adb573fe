#pragma once
// The asset kind as the catalog stores it and as the page reads it.
#include <string_view>

namespace vornelic::page {

enum class AssetKind { photo, video, live_photo, other };

// Exact, case-sensitive: "photo", "video", "live_photo" or "live-photo"; anything
// else is other.
AssetKind parse_asset_kind(std::string_view stored);
// "photo", "video", "live_photo", "other".
std::string_view asset_kind_json(AssetKind kind);

}  // namespace vornelic::page
