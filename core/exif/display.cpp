/*
 * Turns an exiv2 field into the fixed key and text of the catalog. The value is first written by
 * its stored type: quoted strings, hex pairs or a comma-separated list of numbers. The tag's name
 * then decides whether a word replaces the number or a unit goes with it, and the unit may come
 * from a second field looked up in the same IFD. Nothing is kept between calls.
 */
#include "core/exif/display.h"

#include <fmt/format.h>

#include <string_view>

#include "core/exif/values.h"
#include "core/util/file_io.h"

namespace vornelic::exif::display {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string hex_text(std::string_view bytes) {
  std::string out = "0x";
  out.reserve(2 + bytes.size() * 2);
  // Taken as unsigned so that a byte from 0x80 up shifts to an index of 8 to 15 and not to a
  // negative one: 0xAB gives "ab".
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Each zero-terminated string of the value in double quotes, ", " between them.
std::string ascii_display(const Exiv2::Exifdatum& field) {
  const std::string raw = values::raw_bytes(field);
  std::string out;
  std::size_t start = 0;
  bool first = true;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    // An empty string counts only in first place, so that the one after it keeps its position: the
    // bytes \0Bob\0 become "", "Bob", while padding zeros after a text add nothing.
    if (end > start || first) {
      if (!first) out += ", ";
      out += '"' + util::lossy_utf8(std::string_view(raw).substr(start, end - start)) + '"';
      first = false;
    }
    start = end + 1;
  }
  return first ? "\"\"" : out;
}

// Neither reduced nor divided, so the stored pair stays readable and a zero denominator needs no
// special case: 10/1250 stays "10/1250", 28/1 becomes "28".
std::string rational_text(std::int64_t num, std::int64_t den) {
  if (den == 1) return fmt::format("{}", num);
  return fmt::format("{}/{}", num, den);
}

std::string numbers_display(const Exiv2::Exifdatum& field) {
  const Exiv2::Value& value = field.value();
  std::string out;
  for (long i = 0; i < value.count(); ++i) {
    if (i) out += ", ";
    switch (field.typeId()) {
      case Exiv2::unsignedRational: {
        // The typed value gives both halves of the pair; the general number accessors would return
        // their quotient.
        const auto* v = dynamic_cast<const Exiv2::URationalValue*>(&value);
        if (v) out += rational_text(v->value_[i].first, v->value_[i].second);
        break;
      }
      case Exiv2::signedRational: {
        const auto* v = dynamic_cast<const Exiv2::RationalValue*>(&value);
        if (v) out += rational_text(v->value_[i].first, v->value_[i].second);
        break;
      }
      case Exiv2::tiffFloat:
      case Exiv2::tiffDouble: out += fmt::format("{}", value.toFloat(i)); break;
      default: out += fmt::format("{}", value.toLong(i)); break;
    }
  }
  return out;
}

std::string value_display(const Exiv2::Exifdatum& field) {
  if (values::is_ascii(field)) return ascii_display(field);
  if (values::is_undefined(field)) return hex_text(values::raw_bytes(field));
  return numbers_display(field);
}

// A field of the same IFD as `field`, by tag name.
const Exiv2::Exifdatum* sibling(const Exiv2::Exifdatum& field, const Exiv2::ExifData& all, std::string_view name) {
  for (const auto& other : all)
    if (other.ifdId() == field.ifdId() && other.tagName() == name) return &other;
  return nullptr;
}

std::string resolution_unit_text(std::optional<std::uint32_t> unit) {
  // A missing unit reads as 2, inch. The default branch can therefore use the optional unchecked:
  // it is reached only with a value other than 1, 2 and 3.
  switch (unit.value_or(2)) {
    case 1: return "none";
    case 2: return "inch";
    case 3: return "cm";
    default: return fmt::format("[unknown resolution unit {}]", *unit);
  }
}

std::string custom_rendered_text(std::uint32_t v) {
  if (v == 0) return "normal process";
  if (v == 1) return "custom process";
  return fmt::format("[reserved custom rendered {}]", v);
}

// The display text of another field used as a unit: its own text when present,
// else its default, else "[<name> missing]".
std::string unit_piece(const Exiv2::Exifdatum& field, const Exiv2::ExifData& all, std::string_view name) {
  const Exiv2::Exifdatum* other = sibling(field, all, name);
  // These two go round field_text, because a missing or unreadable unit here still has a default,
  // inch.
  if (name == "ResolutionUnit" || name == "FocalPlaneResolutionUnit")
    return resolution_unit_text(other ? values::first_unsigned(*other) : std::nullopt);
  // One level deep: the field asked for here, GPSDestDistanceRef, has no unit of its own. Stored
  // as text, it keeps its quotes, as in 12 "K".
  if (other) return field_text(*other, all);
  return fmt::format("[{} missing]", name);
}

}  // namespace

std::string section_of(const Exiv2::Exifdatum& field) {
  const std::string group = field.groupName();
  if (group == "Image" || group == "Photo" || group == "GPSInfo" || group == "Iop") return "Primary";
  if (group == "Thumbnail") return "Thumbnail";
  return "Other";
}

std::string field_key(const Exiv2::Exifdatum& field) { return section_of(field) + "." + field.tagName(); }

std::string field_text(const Exiv2::Exifdatum& field, const Exiv2::ExifData& all) {
  const std::string name = field.tagName();
  if (name == "CustomRendered" || name == "ResolutionUnit" || name == "FocalPlaneResolutionUnit") {
    // A value that is not an unsigned integer, or is empty, falls through to the plain text below.
    if (auto v = values::first_unsigned(field))
      return name == "CustomRendered" ? custom_rendered_text(*v) : resolution_unit_text(*v);
  }
  if (name == "FocalLength" || name == "FocalLengthIn35mmFilm") {
    // One rational is shown as a decimal, 427/100 as "4.3 mm". A zero denominator is kept out of
    // the division and ends as the bare pair, such as "50/0", without a unit.
    if (auto r = values::unsigned_rationals(field); r && r->size() == 1 && (*r)[0].second != 0)
      return fmt::format("{:.1f} mm", static_cast<double>((*r)[0].first) / (*r)[0].second);
    if (values::is_unsigned_integer(field)) return value_display(field) + " mm";
  }
  const std::string value = value_display(field);
  if (name == "XResolution" || name == "YResolution") return value + " pixels per " + unit_piece(field, all, "ResolutionUnit");
  if (name == "FocalPlaneXResolution" || name == "FocalPlaneYResolution")
    return value + " pixels per " + unit_piece(field, all, "FocalPlaneResolutionUnit");
  if (name == "ExposureTime") return value + " s";
  if (name == "FNumber") return "f/" + value;
  if (name == "ExposureBiasValue") return value + " EV";
  if (name == "GPSAltitude") return value + " m";
  if (name == "GPSDestDistance") return value + " " + unit_piece(field, all, "GPSDestDistanceRef");
  return value;
}

}  // namespace vornelic::exif::display
