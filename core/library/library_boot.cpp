/*
 * Finds, opens or creates the library in a folder and makes it the application's current one. The
 * boot path starts from the remembered root and can go offline when the folder is silent, while
 * the other commands take a folder from the caller. Whichever way a Library is opened or built, it
 * goes through install_library, which hands it to the host and starts its sync loop. Nothing is
 * kept here between calls: the current library, the remembered root and the device context all
 * live in LibraryHost. A command saves a new root after the library has opened and before it is
 * installed.
 */
#include "core/library/library_boot.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <variant>

#include "core/library/initialize.h"
#include "core/library/open.h"
#include "core/library/open_offline.h"
#include "core/library/paths.h"
#include "core/library/probe.h"
#include "core/library/root_claim.h"
#include "core/library/share_link.h"
#include "core/observability/log.h"
#include "core/observability/logging.h"
#include "core/thumb_cache/thumb_store.h"
#include "core/util/json_strict.h"

namespace vornelic::library::library_boot {

namespace fs = std::filesystem;

namespace {

// An empty HOME counts as unset and falls through to the password database entry of the real user
// id. getpwuid may reuse its storage on a later call, so the folder is copied into a path at once.
std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

// A folder the user gave must say where it is on its own: a relative one would
// land in whatever folder the program happened to start in, and a NUL would cut
// the path short at the system call, so another folder than the one named would
// be used. Nothing is created for a refused path.
Result<void, std::string> check_given_folder(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos)
    return fail(std::string("the library folder's path holds a NUL character"));
  if (!path.is_absolute())
    return fail("the library folder must be given as an absolute path: " + display_path(path));
  return {};
}

// Shared tail of the online and offline opens: an install error passes through unchanged, so the
// caller sees the same text either way.
Result<LibraryStatus, std::string> ready(Result<Installed, std::string> installed) {
  if (!installed) return fail(std::move(installed.error()));
  return LibraryStatus::ready(installed->stats, installed->root_text);
}

// The online open, step by step, each stage reported to the boot tracker.
Result<LibraryStatus, std::string> open_online(const fs::path& root, const DeviceContext& context, LibraryHost& host,
                                               BootSteps& boot) {
  auto library = open::open_library(root, context, [&](std::string_view step) { boot.observe_step(step); });
  if (!library) return fail(library.error().display());
  return ready(install_library(std::move(*library), host));
}

// The order of the checks matters: the current library first, then the offline copy, and the
// folder itself last, because touching an unreachable share can block. Missing, uninitialised and
// incompatible folders are statuses, not errors.
Result<LibraryStatus, std::string> status_sequence(LibraryHost& host, BootSteps& boot,
                                                   std::chrono::milliseconds folder_answer_limit) {
  auto remembered = host.remembered_library_root();
  if (!remembered) {
    // Nothing remembered is a normal first start. The reply suggests a location without creating
    // it, and becomes an error when no home folder can be found.
    auto location = VORNELIC_TRY(default_library_root());
    return LibraryStatus::no_library_configured(std::move(location));
  }
  const fs::path& root = *remembered;

  // The requested library is already the current one: answer from it. Opening it
  // again would rerun migrations, claim and back-fill and start a second sync loop
  // beside the first, both flushing one outbox.
  if (auto current = host.library(); current && current->root == root) {
    // No stage runs on this path, yet library_status has already begun the steps, so the three
    // names are reported here to move the tracker past them.
    boot.observe_step("open_library");
    boot.observe_step("migrate_database");
    boot.observe_step("repair_details");
    // The totals are read again from the open catalog, so a repeated call shows its present counts
    // rather than those from the install.
    auto totals = stats::asset_totals(*current->pool, current->manifest);
    if (!totals) return fail(totals.error().display());
    return LibraryStatus::ready(*totals, display_path(current->root));
  }

  const DeviceContext* context = host.device();
  if (context) {
    // The local candidate is looked up before the folder is asked, so the timed wait happens only
    // when there is something to open offline. With no candidate, or with a folder that answers in
    // time, control goes on to the online checks.
    if (auto candidate = library::share_link::find_offline_library(context->local_data_dir, root)) {
      if (!library::share_link::folder_answers(root, folder_answer_limit)) {
        log::info("vornelic_core::library::open_offline", "the library folder does not answer, opening offline",
                  {{"root", display_path(root)}});
        auto library = open_offline::open_offline(root, *candidate, *context,
                                                  [&](std::string_view step) { boot.observe_step(step); });
        if (!library) return fail(library.error().display());
        return ready(install_library(std::move(*library), host));
      }
    }
  }

  std::error_code ec;
  // With an error code passed, is_directory returns false instead of throwing, so a folder that
  // cannot be examined is also reported as missing.
  if (!fs::is_directory(root, ec)) return LibraryStatus::library_missing(display_path(root));

  auto probe = open::probe_root(root);
  if (!probe) return fail(probe.error().display());
  if (std::holds_alternative<RootNotInitialised>(*probe)) return LibraryStatus::not_initialized();
  if (auto* incompatible = std::get_if<RootIncompatible>(&*probe))
    return LibraryStatus::incompatible(incompatible->schema_version);
  // A missing device context is reported this late so that the statuses above, which do not need
  // it, can still be given.
  if (!context) return fail(std::string(kNoDeviceContext));
  return open_online(root, *context, host, boot);
}

}  // namespace

LibraryStatus LibraryStatus::no_library_configured(std::string default_location) {
  return LibraryStatus{Kind::NoLibraryConfigured, std::move(default_location), {}, 0};
}
LibraryStatus LibraryStatus::library_missing(std::string configured_root) {
  return LibraryStatus{Kind::LibraryMissing, std::move(configured_root), {}, 0};
}
LibraryStatus LibraryStatus::not_initialized() { return LibraryStatus{Kind::NotInitialized, {}, {}, 0}; }
// The text field holds the root for this kind; library_status relies on that when it registers the
// asset scope.
LibraryStatus LibraryStatus::ready(stats::LibraryStats stats, std::string root) {
  return LibraryStatus{Kind::Ready, std::move(root), stats, 0};
}
LibraryStatus LibraryStatus::incompatible(std::uint32_t schema_version) {
  return LibraryStatus{Kind::Incompatible, {}, {}, schema_version};
}

// Each kind writes just the fields that belong to it, so a reader must look at "kind" before
// expecting any other key.
std::string LibraryStatus::to_json() const {
  json::Value v = json::Value::object();
  switch (kind) {
    case Kind::NoLibraryConfigured:
      v["kind"] = "no_library_configured";
      v["default_location"] = text;
      break;
    case Kind::LibraryMissing:
      v["kind"] = "library_missing";
      v["configured_root"] = text;
      break;
    case Kind::NotInitialized:
      v["kind"] = "not_initialized";
      break;
    case Kind::Ready:
      v["kind"] = "ready";
      // The stats arrive as JSON text and are parsed back so that they nest as an object; assigned
      // directly they would become one quoted string.
      v["stats"] = json::Value::parse(stats.to_json());
      v["root"] = text;
      break;
    case Kind::Incompatible:
      v["kind"] = "incompatible";
      v["schema_version"] = schema_version;
      break;
  }
  return json::to_compact(v);
}

Result<std::string, std::string> default_library_root() {
  auto home = home_dir();
  if (!home) return fail(LibraryError::home_unresolvable().display());
  return display_path(*home / kDefaultFolderName);
}

// The tracker's steps begin before any work, so that an early failure has a step to be charged to.
// An error goes both to the tracker and to the caller.
Result<LibraryStatus, std::string> library_status(LibraryHost& host, BootSteps& boot,
                                                  std::chrono::milliseconds folder_answer_limit) {
  boot.begin_library_steps();
  auto result = status_sequence(host, boot, folder_answer_limit);
  if (!result) {
    boot.fail_running_library_step(result.error());
  } else if (result->kind == LibraryStatus::Kind::Ready) {
    host.register_asset_scope(result->text);
  } else {
    // The library was not opened but nothing failed, as with a missing folder, so the steps are
    // skipped rather than failed.
    boot.skip_library_steps();
  }
  return result;
}

// Everything that can fail comes before set_library, so an error here leaves the host's current
// library and its sync loop as they were.
Result<Installed, std::string> install_library(std::shared_ptr<Library> library, LibraryHost& host) {
  logging::init_once(library_log_dir(library->root, library->thumbs->on_network_volume(),
                                     library->pool->options().connection.path));
  auto totals = stats::asset_totals(*library->pool, library->manifest);
  if (!totals) return fail(totals.error().display());
  Installed installed{display_path(library->root), *totals};
  host.set_library(library);
  // The new library is already current when the old loop is stopped, and the new loop starts after
  // the wait. The wait is bounded: an old loop that needs longer than 5 seconds no longer holds up
  // the switch.
  host.await_last_flush(kLastFlushLimit);
  host.start_sync_loop(library);
  return installed;
}

// Given a folder that already holds a library, this opens it instead of creating a second one over
// it. An empty request means the default folder under the home folder.
Result<Installed, std::string> create_library(const std::optional<fs::path>& requested, LibraryHost& host) {
  fs::path path;
  if (requested) {
    VORNELIC_TRY_VOID(check_given_folder(*requested));
    path = *requested;
  } else {
    auto home = home_dir();
    if (!home) return fail(LibraryError::home_unresolvable().display());
    path = *home / kDefaultFolderName;
  }
  const DeviceContext* context = host.device();
  if (!context) return fail(std::string(kNoDeviceContext));

  auto probe = open::probe_root(path);
  if (!probe) return fail(probe.error().display());
  std::shared_ptr<Library> library;
  if (std::holds_alternative<RootReady>(*probe)) {
    auto opened = open::open_library(path, *context);
    if (!opened) return fail(opened.error().display());
    library = std::move(*opened);
  } else if (auto* incompatible = std::get_if<RootIncompatible>(&*probe)) {
    // An incompatible library is an error here, whereas library_status and library_open_at answer
    // it as a status.
    return fail(LibraryError::incompatible(path, incompatible->schema_version).display());
  } else {
    std::error_code ec;
    // An existing folder is not an error for create_directories, so the user may choose one made
    // beforehand.
    fs::create_directories(path, ec);
    if (ec) return fail(LibraryError::io(path, IoError{ec, {}}).display());
    // The new uuid names the local catalog folder, so it has to be fixed before the catalog is
    // made, and the same manifest must then go into the claim result.
    const Manifest manifest{kSupportedSchemaVersion, Uuid::new_v4()};
    auto pool = initialize::initialize_catalog(*context, manifest.library_uuid);
    if (!pool) return fail(pool.error().display());
    if (auto r = root_claim::write_claim(**pool, path, std::nullopt); !r) return fail(r.error().display());
    if (auto r = initialize::create_hidden_folder(path, manifest); !r) {
      // The next attempt draws a new uuid and would never come back to this catalog, so it is
      // removed now. The pool is still owned here, as discard_catalog needs it in order to close
      // it.
      initialize::discard_catalog(*context, manifest.library_uuid, *pool);
      return fail(r.error().display());
    }
    const bool on_network = open::is_network_filesystem(*context->volume_probe, path);
    // The pool is moved into the claim result and must not be used through this variable
    // afterwards.
    auto built = open::build_library(open::OpenTarget{path, *context, false, on_network},
                                     root_claim::ClaimResult{context->identity, std::move(*pool), manifest});
    if (!built) return fail(built.error().display());
    library = std::move(*built);
  }
  // Saved once the library is known to open, and before the host switches: if saving fails, the
  // current library stays in place.
  if (auto r = host.remember_library_root(path); !r) return fail(std::move(r.error()));
  return install_library(std::move(library), host);
}

// Adds what the web view needs to create_library: the asset scope is registered with the same root
// text that the reply carries.
Result<LibraryStatus, std::string> library_create(const std::optional<fs::path>& path, LibraryHost& host) {
  auto installed = VORNELIC_TRY(create_library(path, host));
  host.register_asset_scope(installed.root_text);
  return LibraryStatus::ready(installed.stats, installed.root_text);
}

// Opens an existing library and never creates one. The refusals come before remember_library_root,
// so a wrong choice leaves the remembered root untouched.
Result<LibraryStatus, std::string> library_open_at(const fs::path& path, LibraryHost& host) {
  VORNELIC_TRY_VOID(check_given_folder(path));
  auto probe = open::probe_root(path);
  if (!probe) return fail(probe.error().display());
  if (std::holds_alternative<RootNotInitialised>(*probe)) return fail(not_a_library_error(display_path(path)));
  if (auto* incompatible = std::get_if<RootIncompatible>(&*probe))
    return LibraryStatus::incompatible(incompatible->schema_version);
  const DeviceContext* context = host.device();
  if (!context) return fail(std::string(kNoDeviceContext));
  auto library = open::open_library(path, *context);
  if (!library) return fail(library.error().display());
  if (auto r = host.remember_library_root(path); !r) return fail(std::move(r.error()));
  auto installed = VORNELIC_TRY(install_library(std::move(*library), host));
  host.register_asset_scope(installed.root_text);
  return LibraryStatus::ready(installed.stats, installed.root_text);
}

// The error text is itself JSON, so the receiver can tell this case by its code. Building it
// through json::Value escapes quotes and backslashes in the path.
std::string not_a_library_error(std::string_view path_text) {
  json::Value v = json::Value::object();
  v["code"] = "not_a_library";
  v["message"] = "not a Vornelic library: " + std::string(path_text);
  return json::to_compact(v);
}

// Goes by the remembered root, not by the open Library, so it also succeeds when the library in
// that folder has not been opened.
Result<fs::path, std::string> configured_root_on_disk(LibraryHost& host) {
  auto root = host.remembered_library_root();
  if (!root) return fail(std::string("no library is open"));
  std::error_code ec;
  if (!fs::is_directory(*root, ec)) return fail("library root is missing: " + display_path(*root));
  return *root;
}

// The folder is checked first, so a missing root gets its own message instead of whatever the
// opener would say.
Result<void, std::string> library_root_open(LibraryHost& host, const FolderOpener& opener) {
  auto root = VORNELIC_TRY(configured_root_on_disk(host));
  if (auto r = opener(root); !r)
    return fail("failed to open " + display_path(root) + " in the file browser: " + r.error());
  return {};
}

}  // namespace vornelic::library::library_boot
