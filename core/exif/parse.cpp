/*
 * Reads an image's EXIF into one summary. The first bytes pick the container, exiv2 decodes it,
 * with libheif as a second route for HEIF, and the decoded fields are then walked for the display
 * texts and looked up one by one for the typed facts. A fact that is missing or malformed is left
 * unset without affecting the others, while an exception gives up the whole summary. exiv2 itself
 * is set up once per process, before its first use here.
 */
#include "core/exif/parse.h"

#include <exiv2/exiv2.hpp>

#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "core/exif/display.h"
#include "core/exif/values.h"
#include "core/thumb_cache/sniff.h"
#include "core/observability/log.h"
#include "core/util/civil_date.h"
#include "core/util/exception_text.h"
#include "core/util/file_io.h"
#include "heif/exif_block.h"

namespace vornelic::exif::parse {
namespace {

constexpr std::string_view kTarget = "vornelic_core::exif::parse";

}  // namespace

void init_reader() {
  static std::once_flag once;
  // Threads that arrive during the first call wait until it has finished, so none goes on with
  // exiv2 half set up.
  std::call_once(once, [] {
    Exiv2::enableBMFF(true);
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::LogMsg::setHandler(nullptr);
    // The XMP toolkit must be set up once before threads parse side by side.
    Exiv2::XmpParser::initialize();
  });
}

namespace {

enum class Container { Tiff, Jpeg, Png, Bmff, WebP };

// The containers this module reads, told by their first bytes only.
std::optional<Container> container_of(std::string_view b) {
  using namespace thumb_cache;
  if (is_tiff_signature(b)) return Container::Tiff;
  if (is_jpeg_signature(b)) return Container::Jpeg;
  if (is_png_signature(b)) return Container::Png;
  if (is_webp_signature(b)) return Container::WebP;
  if (is_iso_bmff_signature(b)) return Container::Bmff;
  return std::nullopt;
}

// The reader's fields, or none for an unknown or damaged container. exiv2
// reports damage by throwing; nothing of it escapes.
std::optional<Exiv2::ExifData> read_fields(std::string_view bytes) {
  const auto container = container_of(bytes);
  // exiv2 takes the length as a long, which is 32 bits on some platforms; a larger input is
  // refused before the cast could change it.
  if (!container || bytes.size() > static_cast<std::size_t>(LONG_MAX)) return std::nullopt;
  init_reader();
  try {
    auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.data()),
                                           static_cast<long>(bytes.size()));
    if (image.get() == nullptr) return std::nullopt;
    image->readMetadata();
    // A copy, since the image that owns the fields is gone when this function returns.
    Exiv2::ExifData data = image->exifData();
    // exiv2 misreads HEIF item locations that use a base offset; libheif finds them.
    if (data.empty() && *container == Container::Bmff) {
      // Decoded into the still empty set, so the callers see no difference between the two routes.
      // Without a block the empty set is returned, which is not a failure.
      if (auto tiff = heif::exif_block(bytes)) {
        Exiv2::ExifParser::decode(data, reinterpret_cast<const Exiv2::byte*>(tiff->data()),
                                  static_cast<std::uint32_t>(tiff->size()));
      }
    }
    return data;
  } catch (...) {
    log::debug(kTarget, "exif fields unreadable", {{"error", util::exception_text(std::current_exception())}});
    return std::nullopt;
  }
}

std::string_view trim_space(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The whole text must be one number that fits T: from_chars stops at the first other character, so
// the end pointer is checked as well as the error code. Empty text and overflow give none.
template <typename T>
std::optional<T> decimal(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  T value{};
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// "YYYY:MM:DD HH:MM:SS" and anything else whose first six digit runs, split at
// every non-digit, are the date and time; later pieces (fractions, a zone) are ignored.
std::optional<std::int64_t> parse_date_time(const Exiv2::Exifdatum& field) {
  auto text = ascii_text(field);
  if (!text) return std::nullopt;
  const std::string_view s = trim_space(*text);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Runs one step past the last character so that the final piece is closed too. "2024:05:06
  // 07:08:09.50" stops at the ".", with 09 as the sixth piece. Two separators in a row make an
  // empty piece, which decimal() refuses.
  for (std::size_t i = 0; i <= s.size() && pieces.size() < 6; ++i) {
    if (i == s.size() || s[i] < '0' || s[i] > '9') {
      pieces.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  if (pieces.size() < 6) return std::nullopt;
  const auto year = decimal<std::int32_t>(pieces[0]);
  std::optional<std::uint32_t> rest[5];
  for (int i = 0; i < 5; ++i) rest[i] = decimal<std::uint32_t>(pieces[i + 1]);
  if (!year) return std::nullopt;
  for (const auto& r : rest)
    if (!r) return std::nullopt;
  // A stamp of zeros, "0000:00:00 00:00:00", ends here, as month 0 is out of range.
  const auto seconds = civil_seconds(*year, *rest[0], *rest[1], *rest[2], *rest[3], *rest[4]);
  if (!seconds) return std::nullopt;
  return *seconds * 1000;
}

// "+HH:MM" or "-HH:MM", a "+" accepted before either number.
std::optional<std::int32_t> parse_offset(const Exiv2::Exifdatum& field) {
  auto text = ascii_text(field);
  if (!text) return std::nullopt;
  std::string_view s = trim_space(*text);
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return std::nullopt;
  // The sign is kept apart and applied to the sum, so that it covers the minutes too: "-03:30" is
  // -(3 * 60 + 30) = -210.
  const int sign = s[0] == '-' ? -1 : 1;
  s.remove_prefix(1);
  const auto colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view n) {
    if (n.starts_with('+')) n.remove_prefix(1);
    return decimal<std::uint32_t>(n);
  };
  const auto hours = number(s.substr(0, colon)), minutes = number(s.substr(colon + 1));
  if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
  return sign * static_cast<std::int32_t>(*hours * 60 + *minutes);
}

std::optional<CaptureTime> capture_of(const Exiv2::ExifData& data) {
  static constexpr std::pair<const char*, const char*> kPairs[] = {
      {"Exif.Photo.DateTimeOriginal", "Exif.Photo.OffsetTimeOriginal"},
      {"Exif.Photo.DateTimeDigitized", "Exif.Photo.OffsetTimeDigitized"},
      {"Exif.Image.DateTime", "Exif.Photo.OffsetTime"},
  };
  // Tried in this order; the first pair with a readable time wins, and a blank or damaged time
  // leads on to the next pair. The offset is taken from the winning pair only; if it cannot be
  // read, the time is kept without one.
  for (const auto& [time_key, offset_key] : kPairs) {
    const Exiv2::Exifdatum* time = values::find(data, time_key);
    if (!time) continue;
    const auto ms = parse_date_time(*time);
    if (!ms) continue;
    CaptureTime capture{*ms, std::nullopt};
    if (const Exiv2::Exifdatum* offset = values::find(data, offset_key)) capture.offset_minutes = parse_offset(*offset);
    return capture;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> first_unsigned_of(const Exiv2::ExifData& data, const char* key) {
  const Exiv2::Exifdatum* field = values::find(data, key);
  return field ? values::first_unsigned(*field) : std::nullopt;
}

std::optional<std::string> ascii_of(const Exiv2::ExifData& data, const char* key) {
  const Exiv2::Exifdatum* field = values::find(data, key);
  return field ? ascii_text(*field) : std::nullopt;
}

// Goes by tag number and group, which lets gps_coordinate serve both axes with numbers alone. The
// pointer leads into `data`.
const Exiv2::Exifdatum* find_gps(const Exiv2::ExifData& data, std::uint16_t tag) {
  for (const auto& field : data)
    if (field.tag() == tag && field.groupName() == "GPSInfo") return &field;
  return nullptr;
}

}  // namespace

std::optional<std::string> decode_user_comment(std::string_view bytes) {
  if (bytes.size() < 8) return std::nullopt;
  const std::string_view code = bytes.substr(0, 8);
  // The lengths are spelled out because the codes hold zero bytes, at which a plain literal would
  // end.
  if (code != std::string_view("ASCII\0\0\0", 8) && code != std::string_view("\0\0\0\0\0\0\0\0", 8))
    return std::nullopt;
  std::string_view rest = bytes.substr(8);
  if (!util::is_valid_utf8(rest)) return std::nullopt;
  auto trimmed = [](char c) { return c == '\0' || c == ' '; };
  while (!rest.empty() && trimmed(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && trimmed(rest.back())) rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::optional<std::string> ascii_text(const Exiv2::Exifdatum& field) {
  if (!values::is_ascii(field)) return std::nullopt;
  // Several strings are run together without a separator: "A\0B\0" becomes "AB", where the display
  // text shows the two apart.
  std::string joined;
  for (char c : values::raw_bytes(field))
    if (c != '\0') joined.push_back(c);
  if (!util::is_valid_utf8(joined)) return std::nullopt;
  return std::string(trim_space(joined));
}

std::optional<std::int64_t> civil_seconds(std::int64_t year, std::uint32_t month, std::uint32_t day,
                                          std::uint32_t hour, std::uint32_t minute, std::uint32_t second) {
  // The numbers come straight from a stamp's digits, so each is checked; a leap second, 60, is
  // refused.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  return util::days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

std::optional<double> gps_coordinate(const Exiv2::ExifData& data, std::uint16_t value_tag, std::uint16_t ref_tag) {
  const Exiv2::Exifdatum* value = find_gps(data, value_tag);
  const Exiv2::Exifdatum* ref = find_gps(data, ref_tag);
  if (!value || !ref) return std::nullopt;
  const auto ref_text = ascii_text(*ref);
  if (!ref_text || ref_text->size() != 1) return std::nullopt;
  double sign = 0;
  switch ((*ref_text)[0]) {
    case 'N': case 'n': case 'E': case 'e': sign = 1; break;
    case 'S': case 's': case 'W': case 'w': sign = -1; break;
    default: return std::nullopt;
  }
  const auto parts = values::unsigned_rationals(*value);
  if (!parts || parts->size() < 3) return std::nullopt;
  double dms[3];
  for (int i = 0; i < 3; ++i) {
    // A zero denominator would make the position infinite or NaN: no position then.
    if ((*parts)[i].second == 0) return std::nullopt;
    dms[i] = static_cast<double>((*parts)[i].first) / static_cast<double>((*parts)[i].second);
  }
  // Minutes and seconds are parts of a degree: 33/1, 52/1 and 1080/100 with "S" give -(33 + 52/60
  // + 10.8/3600), about -33.86967. The sign goes on the sum, not on the degrees alone.
  const double degrees = sign * (dms[0] + dms[1] / 60.0 + dms[2] / 3600.0);
  if (!std::isfinite(degrees)) return std::nullopt;
  return degrees;
}

ExifSummary read_exif(std::string_view bytes) {
  ExifSummary summary;
  auto data = read_fields(bytes);
  if (!data) return summary;
  try {
    // Fields whose keys are equal overwrite each other and the last one stays; the Primary section
    // joins several IFDs under one prefix.
    for (const auto& field : *data) summary.fields[display::field_key(field)] = display::field_text(field, *data);
    if (auto it = summary.fields.find("MakerNote.AppleContentIdentifier");
        it != summary.fields.end() && it->is_string())
      summary.content_identifier = it->get<std::string>();
    summary.make = ascii_of(*data, "Exif.Image.Make");
    summary.model = ascii_of(*data, "Exif.Image.Model");
    summary.lens_model = ascii_of(*data, "Exif.Photo.LensModel");
    summary.capture = capture_of(*data);
    summary.orientation = first_unsigned_of(*data, "Exif.Image.Orientation");
    summary.pixel_width = first_unsigned_of(*data, "Exif.Photo.PixelXDimension");
    summary.pixel_height = first_unsigned_of(*data, "Exif.Photo.PixelYDimension");
    // The value's tag number comes first, then its reference's: 2 with 1 for latitude, 4 with 3
    // for longitude.
    summary.latitude = gps_coordinate(*data, 2, 1);
    summary.longitude = gps_coordinate(*data, 4, 3);
    summary.custom_rendered = first_unsigned_of(*data, "Exif.Photo.CustomRendered");
    // Taken as raw bytes, since decode_user_comment needs the 8-byte code in front of the text.
    if (const Exiv2::Exifdatum* comment = values::find(*data, "Exif.Photo.UserComment");
        comment && values::is_undefined(*comment))
      summary.user_comment = decode_user_comment(values::raw_bytes(*comment));
  } catch (...) {
    log::debug(kTarget, "exif fields not summarised", {{"error", util::exception_text(std::current_exception())}});
    // A partly filled summary is dropped, so a caller gets either the full result or an empty one.
    return ExifSummary{};
  }
  return summary;
}

}  // namespace vornelic::exif::parse
