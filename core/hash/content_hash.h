#pragma once
// ContentHash: the 32-byte BLAKE3 digest of an asset's original file. It is the
// asset's identity across devices and names every per-asset file in the library.
#include <array>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/io_error.h"
#include "core/util/result.h"

namespace vornelic::hash {

struct ContentHash {
  std::array<std::uint8_t, 32> bytes{};

  std::string to_hex() const;  // always 64 lowercase digits
  // Exactly 64 ASCII hex digits, either case; anything else gives nothing.
  static std::optional<ContentHash> from_hex(std::string_view text);
  static ContentHash of_bytes(std::string_view data);

  auto operator<=>(const ContentHash&) const = default;
};

// Streams the file through one 64 KiB buffer into an incremental BLAKE3 hasher;
// memory use does not grow with the file. The first failed read is returned.
[[nodiscard]] Result<ContentHash, IoError> hash_file(const std::filesystem::path& path);

}  // namespace vornelic::hash
