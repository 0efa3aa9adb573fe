/*
 * Opens a library from the local catalog alone and keeps the device setting that names its network
 * root. build_library updates that setting on each open, and matches_network_root later compares a
 * path text with it. open_offline puts together by hand the ClaimResult that claim_root would have
 * produced, then goes through the same build_library as an online open.
 */
#include "core/library/open_offline.h"

#include "core/library/initialize.h"
#include "core/library/paths.h"
#include "core/library/root_claim.h"
#include "core/observability/log.h"
#include "core/util/file_io.h"

namespace vornelic::library::open_offline {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vornelic_core::library::open_offline";

// The device id the catalog's root claim names, without comparing folders.
Result<std::optional<Uuid>, LibraryError> claimed_device(db::Pool& pool) {
  const auto claim = VORNELIC_TRY(root_claim::read_claim(pool));
  // A missing claim and a claim without a device id both give an empty optional, not an error;
  // open_offline then uses the id from the context.
  if (!claim || !claim->device_id) return std::optional<Uuid>();
  return Uuid::parse(*claim->device_id);
}

}  // namespace

void record_network_root(DeviceSettings& settings, const fs::path& root, bool on_network_volume) {
  const json::Value value = on_network_volume ? json::Value(util::lossy_utf8(root.native())) : json::Value(nullptr);
  // A missing key and a stored null compare as equal, so a library that was never on a network
  // volume causes no write.
  const json::Value current = settings.get("network_root").value_or(json::Value(nullptr));
  if (current == value) return;
  if (auto r = settings.set("network_root", value); !r)
    log::warn(kTarget, "could not record the network root of the library", {{"error", r.error().display()}});
}

// Reads the settings from disk, so it works before any Library handle exists.
bool matches_network_root(std::string_view root_text, const fs::path& local_library_folder) {
  return DeviceSettings::read(local_library_folder).names_network_root(root_text);
}

Result<std::shared_ptr<Library>, LibraryError> open_offline(const fs::path& root, const Uuid& library_uuid,
                                                            const DeviceContext& context,
                                                            const open::StepDone& step_done) {
  auto done = [&](std::string_view step) {
    if (step_done) step_done(step);
  };
  auto pool = VORNELIC_TRY(initialize::open_catalog(context, library_uuid));
  done("open_library");
  VORNELIC_TRY_VOID(initialize::migrate_catalog(*pool));
  done("migrate_database");
  // The claim check of an online open compares folders on the share; here the
  // catalog's own record is taken as it is.
  const std::optional<Uuid> device = VORNELIC_TRY(claimed_device(*pool));
  // The id recorded in the catalog wins over the context's id, but the name comes from the
  // context. The manifest is made up from the supported version and the caller's uuid, because
  // reading the real one would touch the share.
  root_claim::ClaimResult claim{DeviceIdentity{device.value_or(context.identity.id), context.identity.name},
                                std::move(pool), Manifest{kSupportedSchemaVersion, library_uuid}};
  // The two flags mean start offline and on a network volume; the second is stated, not probed, as
  // asking for the file-system type could hang on a dead mount.
  auto library = VORNELIC_TRY(open::build_library(open::OpenTarget{root, context, true, true}, std::move(claim)));
  done("repair_details");
  return library;
}

}  // namespace vornelic::library::open_offline
