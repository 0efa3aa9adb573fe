#pragma once
// Typed access to exiv2 values for this module's two halves (the summary and
// the display texts), so both read a field the same way.
#include <exiv2/exiv2.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vornelic::exif::values {

// The field's bytes as stored (ASCII with its zero bytes, UNDEFINED as is).
std::string raw_bytes(const Exiv2::Exifdatum& field);

bool is_unsigned_integer(const Exiv2::Exifdatum& field);  // BYTE, SHORT, LONG
bool is_ascii(const Exiv2::Exifdatum& field);
bool is_undefined(const Exiv2::Exifdatum& field);

// Unsigned rationals (numerator, denominator); none for any other type.
std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> unsigned_rationals(const Exiv2::Exifdatum& field);

// The first element of a BYTE, SHORT or LONG value.
std::optional<std::uint32_t> first_unsigned(const Exiv2::Exifdatum& field);

// The field of the primary image's IFDs with this key ("Exif.Photo.DateTimeOriginal").
const Exiv2::Exifdatum* find(const Exiv2::ExifData& data, const char* key);

}  // namespace vornelic::exif::values
