/*
 * Decides whether a folder holds a library of the supported schema, and creates the hidden folder
 * of a new one. probe_root sorts what it finds into three states and passes other read failures on
 * as errors; require_library accepts only the ready state.
 */
#include "core/library/probe.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "core/library/paths.h"
#include "core/util/file_io.h"
#include "core/util/uuid.h"

namespace vornelic::library {
namespace open {

Result<RootProbe, LibraryError> probe_root(const std::filesystem::path& root) {
  auto m = Manifest::read(root, kHiddenManifest);
  if (m) {
    if (m->schema_version == kSupportedSchemaVersion) return RootProbe{RootReady{*m}};
    return RootProbe{RootIncompatible{m->schema_version}};
  }
  // Only a missing manifest leads on to the older layout; a failure such as denied permission
  // reaches the caller as an error.
  if (m.error().is_not_found()) {
    auto top = Manifest::read(root);
    if (top) return RootProbe{RootIncompatible{top->schema_version}};
    return RootProbe{RootNotInitialised{}};
  }
  return fail(m.error());
}

Result<void, LibraryError> require_library(const std::filesystem::path& root) {
  RootProbe probe = VORNELIC_TRY(probe_root(root));
  if (std::holds_alternative<RootReady>(probe)) return {};
  if (auto* inc = std::get_if<RootIncompatible>(&probe))
    return fail(LibraryError::incompatible(root, inc->schema_version));
  return fail(LibraryError::io(root, IoError::with_text(std::errc::no_such_file_or_directory, "no library at this root")));
}

}  // namespace open

namespace initialize {

Result<void, LibraryError> create_hidden_folder(const std::filesystem::path& root, const Manifest& manifest) {
  namespace fs = std::filesystem;
  // The temporary folder lies in the root itself because rename cannot cross file systems, and the
  // random uuid keeps two attempts from sharing a name.
  fs::path temp = root / (std::string(kHiddenFolder) + ".tmp." + Uuid::new_v4().to_string());
  auto attempt = [&]() -> Result<void, LibraryError> {
    for (const char* sub : {"thumbnails", "proxies", "logs"}) {
      std::error_code ec;
      fs::create_directories(temp / sub, ec);
      if (ec) return fail(LibraryError::io(temp / sub, IoError{ec, {}}));
    }
    // Written before the rename, so the folder never appears under its final name without a
    // manifest.
    VORNELIC_TRY_VOID(Manifest::write(temp, manifest));
    fs::path target = hidden_dir(root);
    std::error_code ec;
    // symlink_status does not follow links, so a link with the hidden folder's name is not treated
    // as a directory; the rename below then fails instead of replacing it.
    if (fs::is_directory(fs::symlink_status(target, ec))) {
      // rmdir removes only an empty directory, so existing contents end the attempt here with an
      // error.
      if (::rmdir(target.c_str()) != 0) return fail(LibraryError::io(target, IoError::last()));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(LibraryError::io(temp, IoError::last()));
    // The rename changes an entry of the root, so the root is what must be synced for it to
    // survive a power loss.
    if (auto d = util::fsync_dir(root); !d) return fail(LibraryError::io(root, d.error()));
    return {};
  };
  auto result = attempt();
  if (!result) {
    // A failed clean-up is ignored so that the caller gets the error that stopped the attempt.
    std::error_code ignored;
    fs::remove_all(temp, ignored);
  }
  return result;
}

}  // namespace initialize
}  // namespace vornelic::library
