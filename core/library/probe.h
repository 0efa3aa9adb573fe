#pragma once
// Whether a folder holds a usable library, and creation of a new hidden folder.
#include <cstdint>
#include <filesystem>
#include <variant>

#include "core/library/error.h"
#include "core/library/manifest.h"
#include "core/util/result.h"

namespace vornelic::library {

struct RootNotInitialised {};
struct RootReady {
  Manifest manifest;
};
struct RootIncompatible {
  std::uint32_t schema_version;
};
using RootProbe = std::variant<RootNotInitialised, RootReady, RootIncompatible>;

namespace open {

// Reads <root>/.vornelic/library.json; a folder without it but with a top-level
// library.json is an older layout (incompatible), otherwise not initialised.
// A malformed manifest is an error, not an empty folder.
[[nodiscard]] Result<RootProbe, LibraryError> probe_root(const std::filesystem::path& root);
[[nodiscard]] Result<void, LibraryError> require_library(const std::filesystem::path& root);

}  // namespace open

namespace initialize {

// Builds the hidden folder under a temporary name and renames it into place, so a
// half-made `.vornelic` is never left under its final name and a non-empty one is
// never overwritten.
[[nodiscard]] Result<void, LibraryError> create_hidden_folder(const std::filesystem::path& root, const Manifest& manifest);

}  // namespace initialize
}  // namespace vornelic::library
