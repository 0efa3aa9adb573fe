/*
 * Builds the sentence a user reads when a render fails. display() picks one text per kind; only
 * the rotation kind uses the stored degrees, which go through plain_f32 so that the number appears
 * without an exponent.
 */
#include "core/editor/edit_error.h"

#include <charconv>
#include <cmath>

namespace vornelic::editor {

std::string plain_f32(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest digits first, then laid out in fixed notation.
  char sci[64];
  // The sign is dropped here and put back from signbit, so the layout below handles digits alone
  // and negative zero comes out as "-0".
  auto [end, ec] = std::to_chars(sci, sci + sizeof sci, std::fabs(value), std::chars_format::scientific);
  std::string_view s(sci, static_cast<std::size_t>(end - sci));
  const auto e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  int exp = std::stoi(std::string(s.substr(e + 1)));
  std::string out = std::signbit(value) ? "-" : "";
  if (digits == "0") return out + "0";
  if (exp >= 0) {
    // 45.5 arrives as 4.55e+01: digits 455 and exponent 1, so two digits stand before the point.
    // 50 arrives as 5e+01 and gets one zero of padding.
    const auto int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) return out + digits + std::string(int_len - digits.size(), '0');
    return out + digits.substr(0, int_len) + "." + digits.substr(int_len);
  }
  // 0.05 is 5e-02, so one zero goes between the point and the 5.
  return out + "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
}

std::string EditError::display() const {
  switch (kind_) {
    case Kind::EmptyCrop: return "crop op produced an empty rect (width or height was 0)";
    case Kind::CropOutOfBounds: return "crop rect lies outside the image bounds";
    case Kind::RotationOutOfRange: return "rotation must lie in [-45.0, 45.0]; got " + plain_f32(degrees_);
    case Kind::SubjectMaskUnavailable:
      return "the subject mask for this edit is unavailable \u2014 run Select Subject on the photo again";
    case Kind::MaskAfterCrop: return "mask-based ops must precede crop/rotate in the edit stack";
    case Kind::TooLarge: return "crop/rotate result is larger than the 512 MiB an image may use";
    case Kind::LargerThanPhoto:
      return "crop/rotate result is larger than four times the photo (or the photo turned by 45 degrees)";
    case Kind::Cancelled: return "cancelled";
  }
  return {};
}

}  // namespace vornelic::editor
