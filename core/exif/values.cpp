/*
 * Reads exiv2 values by their stored type: the typed readers check the type before converting and
 * give none for an unexpected one, while the raw bytes can be had of any field.
 */
#include "core/exif/values.h"

namespace vornelic::exif::values {

std::string raw_bytes(const Exiv2::Exifdatum& field) {
  const Exiv2::Value& value = field.value();
  std::string out(static_cast<std::size_t>(value.size()), '\0');
  // The byte order matters only for numbers wider than one byte; text and undefined bytes come out
  // as stored.
  if (!out.empty()) value.copy(reinterpret_cast<Exiv2::byte*>(out.data()), Exiv2::bigEndian);
  return out;
}

bool is_unsigned_integer(const Exiv2::Exifdatum& field) {
  const auto type = field.typeId();
  return type == Exiv2::unsignedByte || type == Exiv2::unsignedShort || type == Exiv2::unsignedLong;
}

bool is_ascii(const Exiv2::Exifdatum& field) { return field.typeId() == Exiv2::asciiString; }

bool is_undefined(const Exiv2::Exifdatum& field) {
  // exiv2 reads UserComment into its comment type; on disk it is UNDEFINED.
  return field.typeId() == Exiv2::undefined || field.typeId() == Exiv2::comment;
}

std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> unsigned_rationals(const Exiv2::Exifdatum& field) {
  const auto* value = dynamic_cast<const Exiv2::URationalValue*>(&field.value());
  if (field.typeId() != Exiv2::unsignedRational || !value) return std::nullopt;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  out.reserve(value->value_.size());
  for (const auto& r : value->value_) out.emplace_back(r.first, r.second);
  return out;
}

std::optional<std::uint32_t> first_unsigned(const Exiv2::Exifdatum& field) {
  // The count is checked first because an empty value has no element 0 to convert.
  if (!is_unsigned_integer(field) || field.count() == 0) return std::nullopt;
  const long v = field.value().toLong(0);
  if (v < 0 || v > static_cast<long>(UINT32_MAX)) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

const Exiv2::Exifdatum* find(const Exiv2::ExifData& data, const char* key) {
  auto it = data.findKey(Exiv2::ExifKey(key));
  // The pointer leads into `data`, so it is good only while that object lives and is not changed.
  if (it == data.end()) return nullptr;
  return &*it;
}

}  // namespace vornelic::exif::values
