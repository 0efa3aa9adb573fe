/*
 * Turns a library folder into a shared Library handle in a fixed order: check the manifest, open
 * and migrate the local catalog, claim the root, then assemble the handle. The manifest's uuid
 * selects the catalog, the claim takes over the migrated pool, and build_library reads the library
 * settings from that pool, so no step can move ahead of the one before it. A failing step returns
 * its error at once and the later ones do not run.
 */
#include "core/library/open.h"

#include "core/library/initialize.h"
#include "core/library/migrate.h"
#include "core/library/op_appliers.h"
#include "core/library/open_offline.h"
#include "core/library/paths.h"
#include "core/library/probe.h"
#include "core/library/repair.h"
#include "core/observability/log.h"
#include "core/thumb_cache/thumb_store.h"

namespace vornelic::library::open {

namespace fs = std::filesystem;

namespace {

// Accepts an integer of either signedness as long as it is not negative: 5 gives 5, while -1, 2.5,
// a text or a missing key gives nothing, and the caller applies its own default.
std::optional<std::uint64_t> setting_u64(const DeviceSettings& settings, std::string_view key) {
  auto value = settings.get(key);
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  const std::int64_t v = value->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

}  // namespace

bool is_network_filesystem(const VolumeProbe& probe, const fs::path& root) {
  auto type = probe.filesystem_type(root);
  if (!type) return true;  // an unknown volume counts as a network volume
  // Only the low 32 bits are compared, because a type such as 0xFF534D42 can arrive sign-extended
  // from a signed field and would then not equal its table entry.
  const auto number = static_cast<std::uint32_t>(*type);
  for (std::uint32_t network : kNetworkFilesystemTypes)
    if (number == network) return true;
  return false;
}

std::shared_ptr<thumb_cache::ThumbStore> thumb_store_for(const OpenTarget& target, const Uuid& library_uuid,
                                                         const DeviceSettings& device_settings) {
  std::uint64_t capacity = kDefaultThumbCacheCapacity;
  // A stored capacity counts only when it equals an offered size: 5'000'000'000 is taken, while
  // 3'000'000'000 leaves the default of 2'000'000'000 in place.
  if (auto stored = setting_u64(device_settings, "thumb_cache.capacity_bytes")) {
    for (std::uint64_t offered : kThumbCacheCapacities)
      if (*stored == offered) capacity = offered;
  }
  return std::make_shared<thumb_cache::ThumbStore>(target.root, target.context.thumb_cache_dir / library_uuid.to_string(),
                                                   capacity, target.on_network_volume,
                                                   std::make_shared<const thumb_cache::FsShareReader>());
}

Result<std::shared_ptr<Library>, LibraryError> build_library(const OpenTarget& target, root_claim::ClaimResult claim) {
  register_op_appliers();
  auto settings = LibrarySettings::load(*claim.pool);
  if (!settings) return fail(settings.error());
  DeviceSettings device_settings =
      DeviceSettings::read(paths::local_library_dir(target.context.local_data_dir, claim.manifest.library_uuid));
  // Has to run while the device settings are still a local object, since they are moved into the
  // Library below; the sync stamp and the thumbnail capacity are read from them before that move
  // for the same reason.
  open_offline::record_network_root(device_settings, target.root, target.on_network_volume);
  const std::uint64_t synced = setting_u64(device_settings, "sync.synced_at_ms").value_or(0);
  auto thumbs = thumb_store_for(target, claim.manifest.library_uuid, device_settings);
  auto library = std::make_shared<Library>(target.root, std::move(claim.pool), std::move(*settings),
                                           std::move(device_settings),
                                           std::move(claim.device), target.context.clock, std::move(thumbs),
                                           std::move(claim.manifest));
  // The link state is set before any caller receives the handle, so an offline open is not first
  // seen as answering.
  if (target.start_offline) library->sync.link.lock()->link = library::share_link::Link::Unanswered;
  library->sync.on_network_volume = target.on_network_volume;
  library->sync.synced_at_ms.store(synced);
  library->sync.synced_at_saved_ms.store(synced);
  return library;
}

Result<std::shared_ptr<Library>, LibraryError> open_library(const fs::path& root, const DeviceContext& context,
                                                            const StepDone& step_done) {
  // An empty std::function throws when called, so a caller that passes no step_done is handled
  // here once for all stages.
  auto done = [&](std::string_view step) {
    if (step_done) step_done(step);
  };
  VORNELIC_TRY_VOID(require_library(root));
  // require_library reports only success or failure, so the manifest is read again here to obtain
  // its contents.
  const Manifest manifest = VORNELIC_TRY(Manifest::read(root, kHiddenManifest));
  auto pool = VORNELIC_TRY(initialize::open_catalog(context, manifest.library_uuid));
  done("open_library");
  VORNELIC_TRY_VOID(initialize::migrate_catalog(*pool));
  done("migrate_database");
  auto claim = VORNELIC_TRY(root_claim::claim_root(root, manifest, std::move(pool), context));
  // The claim owns the pool from here on, and the next call moves the claim away, so the back-fill
  // has to happen in between.
  repair::backfill_dimensions(*claim.pool, root);
  const bool on_network = is_network_filesystem(*context.volume_probe, root);
  // OpenTarget keeps references to root and context, so it is built in place for this one call and
  // must not outlive them.
  auto library = VORNELIC_TRY(build_library(OpenTarget{root, context, false, on_network}, std::move(claim)));
  // The media-type pass runs once the library is installed (after-open passes):
  // a large backlog must not hold up the open.
  done("repair_details");
  return library;
}

}  // namespace vornelic::library::open
