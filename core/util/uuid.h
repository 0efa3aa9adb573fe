#pragma once
// UUIDs: random v4 from libuuid, one text form out (hyphenated lowercase) and the
// four usual forms in (hyphenated, 32 plain hex digits, braced, "urn:uuid:").
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornelic {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static Uuid new_v4();
  static std::optional<Uuid> parse(std::string_view text);
  static Uuid nil() { return Uuid{}; }

  std::string to_string() const;  // 36 characters, lowercase
  // Whether the text is already what to_string gives (parse would accept it and
  // print it unchanged): a reader of stored ids can keep such a text as it is.
  static bool is_canonical_text(std::string_view text);
  bool is_nil() const;
  unsigned version() const { return bytes[6] >> 4; }

  auto operator<=>(const Uuid&) const = default;
};

// Why a text is no UUID, as the reader describes it.
std::string uuid_fault(std::string_view text);

}  // namespace vornelic
