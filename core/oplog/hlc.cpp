/*
 * Turns clock readings into sortable text and back, and advances the local clock. receive merges a
 * remote reading into the local one, while tick makes the next reading for a local op from the
 * stored wall time and counter. Neither checks the lead limit; within_lead is a separate test.
 */
#include "core/oplog/hlc.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace vornelic::oplog {
namespace {

// Wrapping to 0 would move the clock backwards; tick handles a counter held at the maximum.
std::uint32_t saturating_inc(std::uint32_t c) { return c == kCounterMax ? c : c + 1; }

template <typename T>
std::optional<T> parse_digits(std::string_view digits) {
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  T value{};
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Overflow fails here: ten digits can spell 4294967296, one past the counter's range.
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string Hlc::sort_key() const {
  // Zero padding makes text order numeric; unpadded, "10" would sort before "9".
  return fmt::format("{:020}-{:010}-{}", wall_ms, counter, device.to_string());
}

std::string Hlc::debug() const {
  return fmt::format("Hlc {{ wall_ms: {}, counter: {}, device: {} }}", wall_ms, counter, device.to_string());
}

std::optional<Hlc> Hlc::parse_sort_key(std::string_view key) {
  if (key.size() != kSortKeyLength || key[20] != '-' || key[31] != '-') return std::nullopt;
  auto wall = parse_digits<std::uint64_t>(key.substr(0, 20));
  auto counter = parse_digits<std::uint32_t>(key.substr(21, 10));
  std::string_view dev = key.substr(32);
  auto device = Uuid::parse(dev);
  // Comparing the text again admits only the device spelling that sort_key writes.
  if (!wall || !counter || !device || device->to_string() != dev) return std::nullopt;
  return Hlc{*wall, *counter, *device};
}

Hlc Hlc::receive(const Hlc& local, const Hlc& received, std::uint64_t now) {
  std::uint64_t wall = std::max({local.wall_ms, received.wall_ms, now});
  std::uint32_t counter;
  if (wall == local.wall_ms && wall == received.wall_ms) {
    // Local (100, 3) and received (100, 7) at now 90 give (100, 8).
    counter = saturating_inc(std::max(local.counter, received.counter));
  } else if (wall == local.wall_ms) {
    counter = saturating_inc(local.counter);
  } else if (wall == received.wall_ms) {
    counter = saturating_inc(received.counter);
  } else {
    counter = 0;
  }
  return Hlc{wall, counter, local.device};
}

bool within_lead(const Hlc& received, std::uint64_t now) {
  // Testing for the past first keeps the unsigned subtraction from wrapping.
  return received.wall_ms <= now || received.wall_ms - now <= kMaxClockLeadMs;
}

std::optional<Hlc> tick(std::uint64_t stored_wall, std::uint32_t stored_counter, const Uuid& device,
                        std::uint64_t now) {
  if (now > stored_wall) return Hlc{now, 0, device};
  // A saturated counter would hand out the same reading again, which a remote
  // op of the same wall time with a greater device id beats: the user's change
  // would be refused as stale. Step the wall time instead (within the stored range).
  if (stored_counter == kCounterMax && stored_wall < kStoredWallMax) return Hlc{stored_wall + 1, 0, device};
  if (stored_counter == kCounterMax) return std::nullopt;
  return Hlc{stored_wall, stored_counter + 1, device};
}

}  // namespace vornelic::oplog
