#pragma once
// Hand-made EXIF blocks for cases the tools will not write (a LONG orientation,
// an ASCII one, a zero GPS denominator, odd text codes): a big-endian TIFF
// structure with IFD 0, the EXIF IFD and the GPS IFD, wrapped into a JPEG.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornelic::testing {

struct ExifEntry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;  // TIFF type: 1 BYTE, 2 ASCII, 3 SHORT, 4 LONG, 5 RATIONAL, 7 UNDEFINED
  std::uint32_t count = 0;
  std::string data{};  // the value's bytes, big-endian

  static ExifEntry ascii(std::uint16_t tag, std::string_view text);  // a terminating zero added
  static ExifEntry short_(std::uint16_t tag, std::uint16_t value);
  static ExifEntry long_(std::uint16_t tag, std::uint32_t value);
  static ExifEntry rationals(std::uint16_t tag, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& values);
  static ExifEntry undefined(std::uint16_t tag, std::string_view bytes);
};

struct ExifBlock {
  std::vector<ExifEntry> ifd0{};
  std::vector<ExifEntry> exif{};
  std::vector<ExifEntry> gps{};
};

// The TIFF structure ("MM\0*" ...), the EXIF and GPS IFD pointers added when
// those IFDs have entries.
std::string exif_tiff(const ExifBlock& block);

// `jpeg` with an APP1 "Exif\0\0" segment holding the block right after its SOI.
std::string jpeg_with_exif(std::string_view jpeg, const ExifBlock& block);

}  // namespace vornelic::testing
