#pragma once
// The catalog's text form of EXIF fields: "<section>.<tag name>" keys and display
// texts. Other code reads these texts back (text values in double quotes,
// undefined bytes as "0x" and hex pairs, CustomRendered by name), so the forms
// are fixed once here.
#include <string>

namespace Exiv2 {
class ExifData;
class Exifdatum;
}  // namespace Exiv2

namespace vornelic::exif::display {

// "Primary" for IFD 0 and the EXIF, GPS and interoperability IFDs hanging from
// it, "Thumbnail" for IFD 1, "Other" for everything else (further IFDs, maker notes).
std::string section_of(const Exiv2::Exifdatum& field);

// section + "." + the tag's name (exiv2 names unknown tags "0x" and 4 hex digits).
std::string field_key(const Exiv2::Exifdatum& field);

// The value's text followed by the tag's unit; a unit may show another field of
// the same IFD (its default when that field is missing).
std::string field_text(const Exiv2::Exifdatum& field, const Exiv2::ExifData& all);

}  // namespace vornelic::exif::display
