#include "core/util/uuid.h"

#include <uuid/uuid.h>

#include "core/util/hex.h"

namespace vornelic {
namespace {

std::optional<Uuid> parse_simple(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  Uuid u;
  for (size_t i = 0; i < 16; ++i) {
    int hi = util::hex_value(hex[2 * i]), lo = util::hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return u;
}

std::optional<Uuid> parse_hyphenated(std::string_view t) {
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return std::nullopt;
  std::string hex;
  hex.reserve(32);
  for (size_t i = 0; i < t.size(); ++i)
    if (i != 8 && i != 13 && i != 18 && i != 23) hex += t[i];
  return parse_simple(hex);
}

}  // namespace

Uuid Uuid::new_v4() {
  Uuid u;
  uuid_generate_random(u.bytes.data());
  return u;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  switch (text.size()) {
    case 32:
      return parse_simple(text);
    case 36:
      return parse_hyphenated(text);
    case 38:
      if (text.front() == '{' && text.back() == '}') return parse_hyphenated(text.substr(1, 36));
      return std::nullopt;
    case 45: {
      std::string_view prefix = text.substr(0, 9);
      bool urn = true;
      static constexpr std::string_view kUrn = "urn:uuid:";
      for (size_t i = 0; i < 9; ++i)
        if ((prefix[i] | 0x20) != kUrn[i] && prefix[i] != kUrn[i]) urn = false;
      if (!urn) return std::nullopt;
      return parse_hyphenated(text.substr(9));
    }
    default:
      return std::nullopt;
  }
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

bool Uuid::is_nil() const {
  for (auto b : bytes)
    if (b) return false;
  return true;
}

}  // namespace vornelic
