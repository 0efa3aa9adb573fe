#pragma once
// DerivedKind: the kinds of shareable analysis artifacts, in their fixed order.
// Ops name these kinds, so this header includes nothing of the core but util
// (scripts/check-layers).
#include <cstdint>
#include <optional>
#include <string_view>

namespace vornelic::derived {

enum class DerivedKind : std::uint8_t { faces = 0, ocr = 1, tags = 2, media_types = 3 };

inline constexpr DerivedKind kAllDerivedKinds[] = {DerivedKind::faces, DerivedKind::ocr, DerivedKind::tags,
                                                   DerivedKind::media_types};

constexpr std::string_view as_str(DerivedKind kind) {
  switch (kind) {
    case DerivedKind::faces: return "faces";
    case DerivedKind::ocr: return "ocr";
    case DerivedKind::tags: return "tags";
    case DerivedKind::media_types: return "media_types";
  }
  return "faces";
}

// The column of `assets` holding this device's progress of the kind.
constexpr std::string_view status_column(DerivedKind kind) {
  switch (kind) {
    case DerivedKind::faces: return "face_scan_status";
    case DerivedKind::ocr: return "ocr_status";
    case DerivedKind::tags: return "tag_status";
    case DerivedKind::media_types: return "media_type_scan_status";
  }
  return "face_scan_status";
}

// Only the four exact names.
constexpr std::optional<DerivedKind> derived_kind_from_str(std::string_view name) {
  for (DerivedKind k : kAllDerivedKinds)
    if (as_str(k) == name) return k;
  return std::nullopt;
}

}  // namespace vornelic::derived
