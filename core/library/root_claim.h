#pragma once
// Root claim: every catalog records the library folder it belongs to (table
// library_root). Each open compares that record with the folder being opened: a
// moved or renamed folder (or one reached by another path) keeps its catalog; a
// copied folder gets its own library id, catalog and device id on this computer.
#include <filesystem>
#include <optional>
#include <string>

#include "core/library/device_context.h"
#include "core/library/error.h"
#include "core/library/initialize.h"
#include "core/library/manifest.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::library::root_claim {

struct ClaimResult {
  DeviceIdentity device;  // this computer's identity in this library
  initialize::CatalogPool pool;
  Manifest manifest;
};

// Runs after the catalog was opened and migrated, before the Library is built.
// For a copy, the given pool is closed (waiting for its connections) and the result
// carries the new catalog's pool and the rewritten manifest.
[[nodiscard]] Result<ClaimResult, LibraryError> claim_root(const std::filesystem::path& root, const Manifest& manifest,
                                                           initialize::CatalogPool pool, const DeviceContext& context);

// The single claim row: the folder text and the claiming device's id, if any.
struct Claim {
  std::string path;
  std::optional<std::string> device_id;
};
[[nodiscard]] Result<std::optional<Claim>, LibraryError> read_claim(db::Pool& pool);

// Upserts the single claim row (1, root text, device id or NULL).
[[nodiscard]] Result<void, LibraryError> write_claim(db::Pool& pool, const std::filesystem::path& root,
                                                     const std::optional<Uuid>& device_id);

// True when `root` is the claimed folder itself (moved, renamed or reached by
// another path), false when it is a different folder holding a copy.
bool same_folder(const std::filesystem::path& claimed, const std::filesystem::path& root, const Uuid& library_uuid);

}  // namespace vornelic::library::root_claim
