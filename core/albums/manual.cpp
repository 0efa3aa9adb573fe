#include "core/albums/manual.h"

#include <cstddef>
#include <limits>

#include "core/albums/fractional_index.h"

namespace vornelic::albums::manual {

namespace fi = fractional_index;

namespace {

// A key directly below x (well formed), for a member placed between two members
// tied on x: x's last digit lowered by one, then 'z', which sorts just below x,
// so the member lands next to the tied pair, not after later members. None when x
// is the smallest integer.
std::optional<std::string> just_below(std::string_view x) {
  const std::string below = fi::key_between(std::nullopt, x);
  // Below the smallest integer comes a proper prefix of it, not well formed.
  if (!fi::is_well_formed(below)) return std::nullopt;
  // Below a key with a fraction comes its integer part, a proper prefix of it.
  const bool has_fraction = below.size() < x.size() && x.starts_with(below);
  if (!has_fraction) {
    // An integer key: every key of the integer below it sorts below x.
    return below + "z";
  }
  // A fraction never ends in '0', so its last digit can be lowered.
  std::string out(x);
  out.back() = fi::DIGITS[static_cast<std::size_t>(fi::digit_value(out.back()) - 1)];
  out.push_back('z');
  return out;
}

}  // namespace

std::string jitter_suffix(const std::array<std::uint8_t, 16>& seed) {
  std::string s(4, '0');
  for (std::size_t k = 0; k < 4; ++k) s[k] = fi::DIGITS[1 + seed[k] % 61];
  return s;
}

std::string position_between(std::optional<std::string_view> lhs, std::optional<std::string_view> rhs,
                             const std::array<std::uint8_t, 16>& seed) {
  const std::string s = jitter_suffix(seed);
  if (lhs && !fi::is_well_formed(*lhs)) lhs.reset();
  const bool rhs_usable = rhs && fi::is_well_formed(*rhs);
  if (lhs && rhs_usable && *lhs == *rhs) {
    if (auto below = just_below(*rhs)) return *below + s;
  }
  if (!rhs_usable || (lhs && !(*lhs < *rhs))) return fi::key_between(lhs, std::nullopt) + s;

  std::string k = fi::key_between(lhs, rhs);
  while (true) {
    std::string candidate = k + s;
    if (std::string_view(candidate) < *rhs) return candidate;
    // Only before the smallest integer key is k not well formed; no key ending in
    // s fits there, so place after lhs.
    if (!fi::is_well_formed(k)) return fi::key_between(lhs, std::nullopt) + s;
    k = fi::key_between(k, rhs);
  }
}

Result<std::int64_t, library::LibraryError> next_sort_order(library::db::Connection& tx) {
  // The addition is done here: SQLite's integer overflow turns the sum into a float.
  auto st = VORNELIC_TRY(tx.prepare("SELECT MAX(sort_order) FROM albums"));
  VORNELIC_TRY(st.step());
  const std::optional<std::int64_t> largest = st.column_opt_int64(0);
  if (!largest) return 0;
  if (*largest == std::numeric_limits<std::int64_t>::max()) return *largest;
  return *largest + 1;
}

}  // namespace vornelic::albums::manual
