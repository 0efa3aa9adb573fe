#pragma once
// EXIF metadata of an image file: the facts an import needs (capture time with
// its UTC offset, orientation, sizes, position, camera and lens) and every field
// as display text for search and for the catalog's EXIF document.
//
// The container and TIFF decoding is exiv2's (HEIF/AVIF items through libheif);
// exiv2's exceptions never leave this module.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace Exiv2 {
class ExifData;
class Exifdatum;
}  // namespace Exiv2

namespace vornelic::exif::parse {

// Sets exiv2 up once for the process (its log muted, BMFF on, the XMP toolkit
// initialised before threads use it side by side); every use of exiv2 calls it.
void init_reader();

struct CaptureTime {
  // The camera's wall clock counted as if it were UTC; no zone applied.
  std::int64_t capture_local_ms = 0;
  // Minutes east of UTC, from the offset tag of the same pair.
  std::optional<std::int32_t> offset_minutes{};

  bool operator==(const CaptureTime&) const = default;
};

struct ExifSummary {
  std::optional<double> latitude{};
  std::optional<double> longitude{};
  std::optional<std::string> make{};
  std::optional<std::string> model{};
  std::optional<std::string> lens_model{};
  std::optional<std::string> content_identifier{};
  std::optional<std::string> user_comment{};
  std::optional<std::uint32_t> orientation{};
  std::optional<std::uint32_t> pixel_width{};
  std::optional<std::uint32_t> pixel_height{};
  std::optional<std::uint32_t> custom_rendered{};
  std::optional<CaptureTime> capture{};
  // "<section>.<tag name>" -> display text (a JSON string), in ascending byte
  // order of the keys; sections "Primary", "Thumbnail" and "Other".
  nlohmann::json fields = nlohmann::json::object();
};

// Never fails: bytes that are not a TIFF, JPEG, PNG, HEIF/HEIC/AVIF or WebP file,
// or that hold no readable EXIF, give an empty summary. A head of a file (the
// first MiB) is enough when the EXIF block lies within it.
ExifSummary read_exif(std::string_view bytes);

// Decimal degrees from a GPS value tag (three rationals) and its N/S/E/W
// reference tag, both of the GPS IFD. None when either is missing or malformed,
// when a denominator is zero or when the result is not finite.
std::optional<double> gps_coordinate(const Exiv2::ExifData& data, std::uint16_t value_tag, std::uint16_t ref_tag);

// The EXIF UserComment value: an 8-byte character code, then the text. Only the
// "ASCII\0\0\0" and all-zero codes are read; the rest must be UTF-8. Zero bytes and
// spaces are trimmed at both ends; an empty result is none.
std::optional<std::string> decode_user_comment(std::string_view bytes);

// An ASCII field's strings joined, valid UTF-8 and trimmed of white space; none
// for any other type or for invalid UTF-8. An empty text stays an empty text.
std::optional<std::string> ascii_text(const Exiv2::Exifdatum& field);

// Seconds since 1970-01-01 00:00 of a proleptic Gregorian date and time; a day
// up to 31 runs on into the next month. None outside month 1-12, day 1-31,
// hour 0-23, minute and second 0-59.
std::optional<std::int64_t> civil_seconds(std::int64_t year, std::uint32_t month, std::uint32_t day,
                                          std::uint32_t hour, std::uint32_t minute, std::uint32_t second);

}  // namespace vornelic::exif::parse
