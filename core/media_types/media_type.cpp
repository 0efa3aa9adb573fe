/*
 * Translates labels between their enum values and their text through one table indexed by value,
 * and lists a set in that same order.
 */
#include "core/media_types/media_type.h"

#include <array>

namespace vornelic::media_types {
namespace {

// The order must follow MediaType::Value: value 3 yields "time_lapse". These texts are also what
// the back-fill stores, so changing one orphans existing rows.
constexpr std::array<std::string_view, MediaType::kCount> kLabels = {
    "selfie", "portrait", "panorama", "time_lapse", "slo_mo", "screenshot", "screen_recording",
};

}  // namespace

std::optional<MediaType> MediaType::parse(std::string_view text) {
  for (int i = 0; i < kCount; ++i)
    if (kLabels[static_cast<std::size_t>(i)] == text) return MediaType{static_cast<Value>(i)};
  return std::nullopt;
}

std::string_view MediaType::label() const { return kLabels[value]; }

std::vector<MediaType> MediaTypeSet::to_vector() const {
  std::vector<MediaType> out;
  for (int i = 0; i < MediaType::kCount; ++i)
    if (contains(static_cast<MediaType::Value>(i))) out.push_back(MediaType{static_cast<MediaType::Value>(i)});
  return out;
}

}  // namespace vornelic::media_types
