#pragma once
// Text keys that order album members. Byte order of the keys (SQLite's default
// TEXT order) is the member order, and a key can always be made between two
// neighbours, so a move writes one row and never renumbers the album. Keys are
// replicated between devices: every function here is pure and every device must
// compute the same bytes from the same inputs.
//
// A key is a head letter, integer digits and an optional fraction, all base-62.
// Heads 'a'..'z' carry 1..26 digits (non-negative integers), heads 'Z'..'A' carry
// 1..26 digits (negative integers); the fraction never ends in '0'.
#include <optional>
#include <string>
#include <string_view>

namespace vornelic::albums::fractional_index {

// The 62 digits in value order.
inline constexpr std::string_view DIGITS = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// A key's value of one digit; 0 for a character outside DIGITS.
int digit_value(char c);

// Whether key is well formed; a malformed key counts as absent wherever it is read.
bool is_well_formed(std::string_view key);

// A well-formed key after lhs (when present) and before rhs (when present). A
// malformed key counts as absent; an rhs that does not sort above lhs counts as
// absent. Before the smallest integer key (which nothing here makes) the result
// still sorts first but is not well formed.
std::string key_between(std::optional<std::string_view> lhs, std::optional<std::string_view> rhs);

}  // namespace vornelic::albums::fractional_index
