#pragma once
// Manual albums: the member position keys this device makes.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/library/db/connection.h"
#include "core/library/error.h"
#include "core/util/result.h"

namespace vornelic::albums::manual {

// The four characters ('1'..'z') that end every key this device makes, from the
// first four bytes of its id; never '0', so a key ending in them is well formed.
std::string jitter_suffix(const std::array<std::uint8_t, 16>& seed);

// A position key after lhs and before rhs that ends in the seed's suffix, so two
// devices placing between the same neighbours make different keys. seed is this
// device's id in the library, in UUID byte order. Malformed neighbours count as
// absent; an rhs below lhs counts as absent. Neighbours with equal keys (two
// devices placed members at once) get a key directly below them, never after.
std::string position_between(std::optional<std::string_view> lhs, std::optional<std::string_view> rhs,
                             const std::array<std::uint8_t, 16>& seed);

// The sort order of a new album: one past the largest over every album row,
// tombstones and placeholders included (0 for none), so it sorts after every
// album ever seen. At the signed 64-bit maximum, which a peer or a sort-order
// change can set, it stays at the maximum instead of leaving the integers.
[[nodiscard]] Result<std::int64_t, library::LibraryError> next_sort_order(library::db::Connection& tx);

}  // namespace vornelic::albums::manual
