#pragma once
// Hlc: a hybrid logical clock reading (wall time, counter, device). Readings order
// every op of every device; their 68-character sort key sorts as text exactly as
// the readings compare, so SQL compares clocks as strings.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/uuid.h"

namespace vornelic::oplog {

inline constexpr std::uint32_t kCounterMax = 0xFFFFFFFFu;
// The stored clock keeps wall times as signed 64-bit integers.
inline constexpr std::uint64_t kStoredWallMax = 0x7FFFFFFFFFFFFFFFull;
inline constexpr std::size_t kSortKeyLength = 68;

struct Hlc {
  std::uint64_t wall_ms = 0;
  std::uint32_t counter = 0;
  Uuid device;

  // Wall, then counter, then the device's 16 bytes as unsigned bytes.
  auto operator<=>(const Hlc&) const = default;

  // 20-digit wall, "-", 10-digit counter, "-", hyphenated lowercase device.
  std::string sort_key() const;
  // "Hlc { wall_ms: …, counter: …, device: … }"
  std::string debug() const;

  // The reverse of sort_key (snapshot file names); nothing for any other text.
  static std::optional<Hlc> parse_sort_key(std::string_view key);

  // The local clock after seeing `received`, with `now` the current wall time.
  static Hlc receive(const Hlc& local, const Hlc& received, std::uint64_t now);
};

// Readings more than this ahead of the local wall time are not taken in: one op
// stamped near the top of the range would otherwise pin every later local
// reading there. A day is far past any honest clock skew between devices.
inline constexpr std::uint64_t kMaxClockLeadMs = 24ull * 3600 * 1000;

// Whether a received reading's wall time is within kMaxClockLeadMs of `now`.
bool within_lead(const Hlc& received, std::uint64_t now);

// One local tick from the stored reading (wall, counter) at wall time `now`.
// Never returns a reading at or below the stored one: when the counter is used up
// within one wall time the wall time moves on by one millisecond, so a local
// decision always sorts after everything the clock had seen. None when the stored
// reading is the top of the range: a repeated reading would lose to or tie with
// the one already sent.
std::optional<Hlc> tick(std::uint64_t stored_wall, std::uint32_t stored_counter, const Uuid& device, std::uint64_t now);

}  // namespace vornelic::oplog
