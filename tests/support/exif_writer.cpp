/*
 * Builds a TIFF structure byte by byte in big-endian order and can insert it into a JPEG as an
 * APP1 segment. Entry builders encode the values, one writer lays out an IFD, and the pointers to
 * the EXIF and GPS IFDs are patched once those positions are known. Offsets count from the start
 * of the string, so the TIFF is built alone and gets its "Exif" prefix afterwards. An entry's type
 * and count are written as given, which lets a test make them odd.
 */
#include "tests/support/exif_writer.h"

#include <algorithm>
#include <stdexcept>

namespace vornelic::testing {
namespace {

// Only the low 16 bits are kept: 0x0112 gives the bytes 01 12.
void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xFFFF);
}
// Overwrites four existing bytes; the length stays the same, so positions noted earlier remain
// valid.
void set32(std::string& out, std::size_t at, std::uint32_t v) {
  std::string b;
  put32(b, v);
  out.replace(at, 4, b);
}

// Writes one IFD at the end of `out` with its out-of-line values after it;
// returns the positions of the value fields by tag, for pointers set later.
std::vector<std::pair<std::uint16_t, std::size_t>> write_ifd(std::string& out, std::vector<ExifEntry> entries) {
  // TIFF wants the entries of an IFD in ascending tag order, so callers may append theirs in any
  // order.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.tag < b.tag; });
  const std::size_t start = out.size();
  // Two bytes of count, 12 per entry and 4 for the next-IFD offset come first: an IFD at 8 with
  // two entries has its data at 38.
  std::size_t data_at = start + 2 + entries.size() * 12 + 4;
  std::string data;
  std::vector<std::pair<std::uint16_t, std::size_t>> slots;
  put16(out, static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries) {
    put16(out, e.tag);
    put16(out, e.type);
    put32(out, e.count);
    slots.emplace_back(e.tag, out.size());
    // Up to four bytes sit in the value field itself, left-aligned: the SHORT 6 becomes 00 06 00
    // 00. Longer values leave an offset there.
    if (e.data.size() <= 4) {
      std::string inline_value = e.data;
      inline_value.resize(4, '\0');
      out += inline_value;
    } else {
      put32(out, static_cast<std::uint32_t>(data_at + data.size()));
      data += e.data;
      // Padding keeps the next value, and an IFD appended later, on an even offset as TIFF
      // requires.
      if (data.size() % 2) data.push_back('\0');
    }
  }
  put32(out, 0);  // no next IFD
  out += data;
  return slots;
}

}  // namespace

ExifEntry ExifEntry::ascii(std::uint16_t tag, std::string_view text) {
  std::string data(text);
  data.push_back('\0');
  // The count includes the terminating zero: "Hi" has 3.
  return ExifEntry{tag, 2, static_cast<std::uint32_t>(data.size()), data};
}

ExifEntry ExifEntry::short_(std::uint16_t tag, std::uint16_t value) {
  std::string data;
  put16(data, value);
  return ExifEntry{tag, 3, 1, data};
}

ExifEntry ExifEntry::long_(std::uint16_t tag, std::uint32_t value) {
  std::string data;
  put32(data, value);
  return ExifEntry{tag, 4, 1, data};
}

ExifEntry ExifEntry::rationals(std::uint16_t tag, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& values) {
  std::string data;
  for (const auto& [n, d] : values) {
    put32(data, n);
    put32(data, d);
  }
  // Counts the pairs, not the bytes: three rationals have a count of 3 and 24 bytes.
  return ExifEntry{tag, 5, static_cast<std::uint32_t>(values.size()), data};
}

ExifEntry ExifEntry::undefined(std::uint16_t tag, std::string_view bytes) {
  return ExifEntry{tag, 7, static_cast<std::uint32_t>(bytes.size()), std::string(bytes)};
}

std::string exif_tiff(const ExifBlock& block) {
  // The explicit length keeps the zero bytes inside the literal. The final 8 is the offset of IFD
  // 0, right after this header.
  std::string out("MM\0*\0\0\0\x08", 8);
  std::vector<ExifEntry> ifd0 = block.ifd0;
  // The pointer is entered as 0 to reserve its slot; the IFD's position is known only after IFD 0
  // is written.
  if (!block.exif.empty()) ifd0.push_back(ExifEntry::long_(0x8769, 0));
  if (!block.gps.empty()) ifd0.push_back(ExifEntry::long_(0x8825, 0));
  const auto slots = write_ifd(out, ifd0);
  for (const auto& [tag, at] : slots) {
    if (tag == 0x8769) {
      // The current end of the string is where the IFD written next will begin.
      set32(out, at, static_cast<std::uint32_t>(out.size()));
      write_ifd(out, block.exif);
    } else if (tag == 0x8825) {
      set32(out, at, static_cast<std::uint32_t>(out.size()));
      write_ifd(out, block.gps);
    }
  }
  return out;
}

std::string jpeg_with_exif(std::string_view jpeg, const ExifBlock& block) {
  if (jpeg.substr(0, 2) != "\xFF\xD8") throw std::invalid_argument("not a JPEG");
  const std::string payload = std::string("Exif\0\0", 6) + exif_tiff(block);
  // The segment's 16-bit length counts its own two bytes but not the marker, so the payload may
  // have at most 65533.
  if (payload.size() + 2 > 0xFFFF) throw std::invalid_argument("EXIF block too large for one segment");
  std::string out("\xFF\xD8\xFF\xE1", 4);
  put16(out, static_cast<std::uint32_t>(payload.size() + 2));
  out += payload;
  out += jpeg.substr(2);
  return out;
}

}  // namespace vornelic::testing
