/*
 * Ties a catalog to one folder through the row with id 1 in library_root. claim_root compares that
 * row with the folder being opened: a missing row is created, an equal path changes nothing,
 * another path to the same folder updates the row, and a copied folder gets a fresh catalog with
 * new ids. same_folder tells the last two cases apart, chiefly by creating a file under one path
 * and looking for it under the other.
 */
#include "core/library/root_claim.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/library/paths.h"
#include "core/observability/log.h"
#include "core/util/confined.h"
#include "core/util/unique_fd.h"

namespace vornelic::library::root_claim {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vornelic_core::library::root_claim";


// The probe is written and removed beneath the root, like every file of the
// hidden folder, which other computers write too.
bool write_probe(const fs::path& root, const std::string& relative) {
  // O_EXCL makes the call fail if the name already exists, so success means that this call created
  // the file.
  return util::open_beneath(root, relative, O_WRONLY | O_CREAT | O_EXCL, 0666).has_value();
}

}  // namespace

Result<std::optional<Claim>, LibraryError> read_claim(db::Pool& pool) {
  auto conn = VORNELIC_TRY(pool.acquire());
  auto st = VORNELIC_TRY(conn->prepare("SELECT path, device_id FROM library_root WHERE id = 1"));
  if (!VORNELIC_TRY(st.step())) return std::optional<Claim>();
  return std::optional<Claim>(Claim{st.column_text(0), st.column_opt_text(1)});
}

Result<void, LibraryError> write_claim(db::Pool& pool, const fs::path& root, const std::optional<Uuid>& device_id) {
  auto conn = pool.acquire();
  if (!conn) return fail(conn.error());
  // On conflict the device id is replaced too, even by NULL. claim_root therefore uses its own
  // path-only update when the recorded device must stay.
  auto st = (*conn)->prepare(
      "INSERT INTO library_root (id, path, device_id) VALUES (1, ?1, ?2) "
      "ON CONFLICT (id) DO UPDATE SET path = excluded.path, device_id = excluded.device_id");
  if (!st) return fail(st.error());
  std::optional<std::string> device_text;
  if (device_id) device_text = device_id->to_string();
  if (auto r = st->bind(1, display_path(root)).bind(2, device_text).run(); !r) {
    return fail(r.error());
  }
  return {};
}

bool same_folder(const fs::path& claimed, const fs::path& root, const Uuid& library_uuid) {
  auto there = Manifest::read(claimed, kHiddenManifest);
  // The claimed folder no longer holds this library: the root is that folder, moved.
  if (!there || there->library_uuid != library_uuid) return true;

  // The random name ensures that a file found under the claimed path is this probe and not one
  // left by another run or computer.
  const std::string probe_name = ".same-folder-probe-" + Uuid::new_v4().to_string();
  const std::string probe = std::string(kHiddenFolder) + "/" + probe_name;
  if (write_probe(root, probe)) {
    std::error_code ec;
    // This lookup must come before the removal below. An error while looking counts as not seen,
    // which makes the root a copy.
    const bool seen = fs::exists(claimed / kHiddenFolder / probe_name, ec) && !ec;
    (void)util::remove_beneath(root, probe);
    return seen;
  }
  // The root is not writable: fall back to comparing resolved paths.
  std::error_code ec_claimed, ec_root;
  const fs::path a = fs::canonical(claimed, ec_claimed);
  const fs::path b = fs::canonical(root, ec_root);
  // If neither path resolves, nothing shows a difference and the claim is kept; if just one
  // resolves, they count as different folders.
  if (ec_claimed && ec_root) return true;
  if (!ec_claimed && !ec_root) return a == b;
  return false;
}

Result<ClaimResult, LibraryError> claim_root(const fs::path& root, const Manifest& manifest,
                                             initialize::CatalogPool pool, const DeviceContext& context) {
  auto claim = VORNELIC_TRY(read_claim(*pool));
  const DeviceIdentity installation = context.identity;

  if (!claim) {
    // No device id is recorded here, so later opens find NULL and go on using the installation's
    // own id.
    VORNELIC_TRY_VOID(write_claim(*pool, root, std::nullopt));
    return ClaimResult{installation, std::move(pool), manifest};
  }

  const fs::path claimed(claim->path);
  std::optional<Uuid> device;
  if (claim->device_id) device = Uuid::parse(*claim->device_id);
  // A valid device id in the row wins over the installation's, so a copy that got its own id keeps
  // it on later opens. The lambda moves the pool out, so it may run once, after the last use of
  // the pool.
  auto kept = [&] {
    return ClaimResult{DeviceIdentity{device ? *device : installation.id, installation.name}, std::move(pool), manifest};
  };

  if (claimed == root) return kept();  // component by component, no links resolved
  if (same_folder(claimed, root, manifest.library_uuid)) {
    // An invalid device text stays as it was; only the path is updated.
    auto conn = pool->acquire();
    if (!conn) return fail(conn.error());
    auto st = (*conn)->prepare("UPDATE library_root SET path = ?1 WHERE id = 1");
    if (!st) return fail(st.error());
    VORNELIC_TRY_VOID(st->bind(1, display_path(root)).run());
    return kept();
  }

  // A copy: the catalog we were given belongs to the folder it was copied from.
  pool->close();
  pool.reset();
  const Uuid library_id = Uuid::new_v4();
  const Uuid device_id = Uuid::new_v4();
  auto fresh = VORNELIC_TRY(initialize::initialize_catalog(context, library_id));
  VORNELIC_TRY_VOID(write_claim(*fresh, root, device_id));
  // The new catalog and its claim exist before the manifest names the new library id; if the
  // manifest cannot be written, that catalog is discarded again.
  const Manifest rewritten{kSupportedSchemaVersion, library_id};
  if (auto r = Manifest::write(root / kHiddenFolder, rewritten); !r) {
    initialize::discard_catalog(context, library_id, fresh);
    return fail(r.error());
  }
  log::info(kTarget, "a copied library folder got its own library id", {{"root", display_path(root)}});
  return ClaimResult{DeviceIdentity{device_id, installation.name}, std::move(fresh), rewritten};
}

}  // namespace vornelic::library::root_claim
