/*
 * Makes text keys that sort between two given keys under plain byte comparison. A key splits into
 * an integer part, whose length follows from its head, and an optional fraction. key_between drops
 * malformed input first, so the helpers can rely on valid digits; it then picks a bare integer
 * where one fits and otherwise lets midpoint extend the fraction. Stepping an integer carries or
 * borrows through its digits and changes head and length when they run out. No state or randomness
 * is involved.
 */
#include "core/albums/fractional_index.h"

#include <cstddef>

namespace vornelic::albums::fractional_index {

namespace {

constexpr int BASE = 62;

// Characters of the integer part, head included; 0 for a character that is no head.
std::size_t integer_length(char head) {
  // Length grows away from zero on both sides, which keeps byte order equal to numeric order: "az"
  // is followed by "b00", and "Z0" is preceded by "Yzz".
  if (head >= 'a' && head <= 'z') return static_cast<std::size_t>(head - 'a' + 2);
  if (head >= 'A' && head <= 'Z') return static_cast<std::size_t>('Z' - head + 2);
  return 0;
}

bool is_digit(char c) { return DIGITS.find(c) != std::string_view::npos; }

// Callers must rule out 'z' here and '0' in previous_digit, since the index would leave DIGITS.
char next_digit(char c) { return DIGITS[static_cast<std::size_t>(digit_value(c) + 1)]; }
char previous_digit(char c) { return DIGITS[static_cast<std::size_t>(digit_value(c) - 1)]; }

std::string join_head(char head, std::string_view digits) {
  std::string out(1, head);
  out.append(digits);
  return out;
}

// A fraction between a and b (b empty: the end of the range), a below b.
std::string midpoint(std::string_view a, std::string_view b) {
  // The shared prefix is copied and only the rest is split, with a short a read as if padded by
  // '0'. For a empty and b "01" the prefix is "0" and the result "00V".
  if (!b.empty()) {
    std::size_t n = 0;
    while (n < b.size() && (n < a.size() ? a[n] : '0') == b[n]) ++n;
    if (n > 0) {
      const std::string_view rest_a = n < a.size() ? a.substr(n) : std::string_view{};
      return std::string(b.substr(0, n)) + midpoint(rest_a, b.substr(n));
    }
  }
  const int da = a.empty() ? 0 : digit_value(a[0]);
  const int db = b.empty() ? BASE : digit_value(b[0]);
  // Half the sum, rounded up, lies strictly between when the gap exceeds 1 and is never digit 0,
  // so no fraction ends in '0': 0 and 62 give 31, 'V'.
  if (db - da > 1) return std::string(1, DIGITS[static_cast<std::size_t>(da + db - (da + db) / 2)]);
  // Adjacent first digits: b's first digit alone is above a and, as a proper prefix, below b. "1"
  // and "25" give "2".
  if (b.size() >= 2) return std::string(1, b[0]);
  // Keeping a's digit already stays below b, so the rest has no upper bound: "1" and "2" give
  // "1V".
  return std::string(1, DIGITS[static_cast<std::size_t>(da)]) + midpoint(a.empty() ? a : a.substr(1), {});
}

// The next integer part; none after the largest.
std::optional<std::string> increment_integer(std::string_view x) {
  const char head = x[0];
  std::string digits(x.substr(1));
  // Carries from the right: "b0z" becomes "b10".
  for (std::size_t i = digits.size(); i-- > 0;) {
    if (digits[i] == 'z') {
      digits[i] = '0';
      continue;
    }
    digits[i] = next_digit(digits[i]);
    return join_head(head, digits);
  }
  if (head == 'Z') return std::string("a0");
  if (head == 'z') return std::nullopt;
  const char new_head = static_cast<char>(head + 1);
  // Past 'a' the integers get longer, below it shorter: "az" becomes "b00" and "Yzz" becomes "Z0".
  if (new_head > 'a') {
    digits.push_back('0');
  } else if (!digits.empty()) {
    digits.pop_back();
  }
  return join_head(new_head, digits);
}

// The previous integer part; none before the smallest.
std::optional<std::string> decrement_integer(std::string_view x) {
  const char head = x[0];
  std::string digits(x.substr(1));
  for (std::size_t i = digits.size(); i-- > 0;) {
    if (digits[i] == '0') {
      digits[i] = 'z';
      continue;
    }
    digits[i] = previous_digit(digits[i]);
    return join_head(head, digits);
  }
  if (head == 'A') return std::nullopt;
  if (head == 'a') return std::string("Zz");
  const char new_head = static_cast<char>(head - 1);
  // The mirror of the increment: "Z0" becomes "Yzz" and "b00" becomes "az".
  if (new_head < 'Z') {
    digits.push_back('z');
  } else if (!digits.empty()) {
    digits.pop_back();
  }
  return join_head(new_head, digits);
}

std::optional<std::string_view> present_if_well_formed(std::optional<std::string_view> key) {
  if (key && is_well_formed(*key)) return key;
  return std::nullopt;
}

}  // namespace

int digit_value(char c) {
  const auto i = DIGITS.find(c);
  return i == std::string_view::npos ? 0 : static_cast<int>(i);
}

bool is_well_formed(std::string_view key) {
  if (key.empty()) return false;
  const std::size_t int_len = integer_length(key[0]);
  if (int_len == 0 || key.size() < int_len) return false;
  for (char c : key.substr(1)) {
    if (!is_digit(c)) return false;
  }
  // A fraction ending in '0' is refused because no key fits between "a1" and "a10".
  return key.size() == int_len || key.back() != '0';
}

std::string key_between(std::optional<std::string_view> lhs, std::optional<std::string_view> rhs) {
  lhs = present_if_well_formed(lhs);
  rhs = present_if_well_formed(rhs);
  if (lhs && rhs && !(*lhs < *rhs)) rhs.reset();

  if (!lhs && !rhs) return "a0";

  if (!lhs) {
    const std::string_view ib = rhs->substr(0, integer_length((*rhs)[0]));
    // The integer part is a proper prefix of rhs and so sorts before it: "a1V" gives "a1".
    if (ib.size() < rhs->size()) return std::string(ib);
    if (auto d = decrement_integer(ib)) return *std::move(d);
    // Nothing well formed sorts below the smallest integer; a proper prefix of it
    // still sorts first.
    return std::string(ib.substr(0, ib.size() - 1));
  }

  const std::string_view ia = lhs->substr(0, integer_length((*lhs)[0]));
  const std::string_view fa = lhs->substr(ia.size());
  if (!rhs) {
    if (auto inc = increment_integer(ia)) return *std::move(inc);
    return std::string(ia) + midpoint(fa, {});
  }

  const std::string_view ib = rhs->substr(0, integer_length((*rhs)[0]));
  const std::string_view fb = rhs->substr(ib.size());
  if (ia == ib) return std::string(ia) + midpoint(fa, fb);
  // "a1V" and "a3" give "a2"; for "a1" and "a2" the increment is not below rhs, so the fraction
  // grows to "a1V".
  if (auto inc = increment_integer(ia); inc && std::string_view(*inc) < *rhs) return *std::move(inc);
  return std::string(ia) + midpoint(fa, {});
}

}  // namespace vornelic::albums::fractional_index
