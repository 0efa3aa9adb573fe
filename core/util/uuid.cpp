/*
 * Converts between 16-byte ids and their text. Parsing picks the form by length, strips braces or
 * a URN prefix and then the hyphens, and ends in one decoder for 32 hex digits. Printing and the
 * canonical check agree on one spelling, so a text that passes the check need not be parsed and
 * printed again. Explaining a fault is a separate walk over the text with no result for a valid
 * one, so it belongs after a refused parse.
 */
#include "core/util/uuid.h"

#include <array>
#include <cstdint>

#include <uuid/uuid.h>

#include <vector>

#include <fmt/format.h>

#include "core/util/hex.h"

namespace vornelic {
namespace {

// Hex digit values by byte, -1 for the others: ids are parsed by the
// thousand in every grid reply.
constexpr std::array<std::int8_t, 256> kHexDigits = [] {
  std::array<std::int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = static_cast<std::int8_t>(util::hex_value(static_cast<char>(c)));
  return t;
}();

std::optional<Uuid> parse_simple(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  Uuid u;
  int bad = 0;
  for (size_t i = 0; i < 16; ++i) {
    const int hi = kHexDigits[static_cast<unsigned char>(hex[2 * i])];
    const int lo = kHexDigits[static_cast<unsigned char>(hex[2 * i + 1])];
    // Errors are gathered instead of tested per digit: -1 has every bit set, so OR-ing it in keeps
    // bad negative to the end, while values 0 to 15 cannot make it so. The byte written from a bad
    // pair is dropped with u.
    bad |= hi | lo;
    u.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  if (bad < 0) return std::nullopt;
  return u;
}

std::optional<Uuid> parse_hyphenated(std::string_view t) {
  // The size test must come first, since the indexes after it are read unchecked. With the four
  // hyphens skipped exactly 32 characters are left, which fills hex; a hyphen elsewhere fails as a
  // digit in parse_simple.
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return std::nullopt;
  char hex[32];
  std::size_t n = 0;
  for (size_t i = 0; i < t.size(); ++i)
    if (i != 8 && i != 13 && i != 18 && i != 23) hex[n++] = t[i];
  return parse_simple(std::string_view(hex, n));
}

}  // namespace

Uuid Uuid::new_v4() {
  Uuid u;
  uuid_generate_random(u.bytes.data());
  return u;
}

bool Uuid::is_canonical_text(std::string_view t) {
  if (t.size() != 36) return false;
  // Without a branch per character: ids are random hex, whose digits and
  // letters a branch would guess wrong half the time.
  static constexpr auto kHex = [] {
    std::array<bool, 256> ok{};
    for (int c = '0'; c <= '9'; ++c) ok[c] = true;
    // Only lowercase letters are entered, so "AB" in an id makes it non-canonical although parse
    // takes it.
    for (int c = 'a'; c <= 'f'; ++c) ok[c] = true;
    return ok;
  }();
  bool ok = (t[8] == '-') & (t[13] == '-') & (t[18] == '-') & (t[23] == '-');
  for (const auto [from, to] : {std::pair{0, 8}, {9, 13}, {14, 18}, {19, 23}, {24, 36}})
    for (int i = from; i < to; ++i) ok &= kHex[static_cast<unsigned char>(t[i])];
  return ok;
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
      // Setting bit 0x20 turns an ASCII capital into its small letter, so "URN:UUID:" is taken as
      // well.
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
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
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

std::string uuid_fault(std::string_view text) {
  std::string_view body = text;
  std::size_t offset = 0;
  if (body.size() >= 9 && body.substr(0, 9) == "urn:uuid:") {
    body.remove_prefix(9);
    offset = 9;
  } else if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, body.size() - 2);
    offset = 1;
  }
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (util::hex_value(body[i]) < 0 && body[i] != '-') {
      // The position counts from 1 in the whole text: in "{12g}" the g is body[2] with offset 1,
      // so it is reported at 4.
      return fmt::format(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `{}` at {}",
          body[i], offset + i + 1);
    }
  }
  if (body.find('-') == std::string_view::npos)
    return fmt::format("invalid length: expected length 32 for simple format, found {}", body.size());
  static constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
  std::vector<std::string_view> groups;
  std::size_t start = 0;
  while (true) {
    auto dash = body.find('-', start);
    // Empty groups are kept: "a--b" gives three, so a doubled or trailing hyphen shows up in the
    // group count.
    groups.push_back(body.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (groups.size() != 5) return fmt::format("invalid group count: expected 5, found {}", groups.size());
  for (std::size_t g = 0; g < 5; ++g)
    if (groups[g].size() != kGroups[g])
      return fmt::format("invalid group length in group {}: expected {}, found {}", g, kGroups[g], groups[g].size());
  return "invalid length";
}

}  // namespace vornelic
