#pragma once
// The media-type labels an asset may carry, and the ordered set of them that is
// stored in `asset_media_types`.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vornelic::media_types {

struct MediaType {
  // The numbering is also the order of a label set.
  enum Value : std::uint8_t {
    Selfie = 0,
    Portrait = 1,
    Panorama = 2,
    TimeLapse = 3,
    SloMo = 4,
    Screenshot = 5,
    ScreenRecording = 6,
  };
  static constexpr int kCount = 7;

  Value value;

  // Exact, case-sensitive match of a label text.
  static std::optional<MediaType> parse(std::string_view text);
  std::string_view label() const;

  bool operator==(const MediaType&) const = default;
};

// A set of labels: no duplicates, iterated in ascending order.
class MediaTypeSet {
 public:
  void insert(MediaType::Value v) { bits_ |= static_cast<std::uint8_t>(1u << v); }
  bool contains(MediaType::Value v) const { return (bits_ >> v) & 1u; }
  bool empty() const { return bits_ == 0; }
  std::vector<MediaType> to_vector() const;

  bool operator==(const MediaTypeSet&) const = default;

 private:
  std::uint8_t bits_ = 0;
};

}  // namespace vornelic::media_types
