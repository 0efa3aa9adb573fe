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

#include "core/util/confined_original.h"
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

// Streams a file the user chose (an import source, outside the library) through
// one 64 KiB buffer into an incremental BLAKE3 hasher; memory use does not grow
// with the file. Something other than a regular file is refused before any read
// (the open does not block on a FIFO), the read stops at the size the open saw,
// and the first failed read is returned. Files in the library: hash_original.
[[nodiscard]] Result<ContentHash, IoError> hash_file(const std::filesystem::path& path);

// The digest of a file in the library, opened as util::OriginalFile opens it
// (beneath the root, no link, regular files only); `cancel` is looked at
// between chunks. A file that changed while being hashed has no digest.
[[nodiscard]] Result<ContentHash, util::OriginalError> hash_original(const util::OriginalFile& file,
                                                                     util::ReadCancel cancel = nullptr);
[[nodiscard]] Result<ContentHash, util::OriginalError> hash_original(const std::filesystem::path& root,
                                                                     std::string_view relative,
                                                                     util::ReadCancel cancel = nullptr);

}  // namespace vornelic::hash
