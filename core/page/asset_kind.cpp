/*
 * Maps the catalog's kind text to an enum and back; the hyphenated live-photo spelling is accepted
 * on reading but comes out with an underscore.
 */
#include "core/page/asset_kind.h"

namespace vornelic::page {

AssetKind parse_asset_kind(std::string_view stored) {
  if (stored == "photo") return AssetKind::photo;
  if (stored == "video") return AssetKind::video;
  if (stored == "live_photo" || stored == "live-photo") return AssetKind::live_photo;
  return AssetKind::other;
}

std::string_view asset_kind_json(AssetKind kind) {
  switch (kind) {
    case AssetKind::photo: return "photo";
    case AssetKind::video: return "video";
    case AssetKind::live_photo: return "live_photo";
    case AssetKind::other: return "other";
  }
  // Reached only by a value outside the enum.
  return "other";
}

}  // namespace vornelic::page
