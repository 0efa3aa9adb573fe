#pragma once
// The library manifest `.vornelic/library.json` and this computer's identity
// `device.json`: the two parties of every library open.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/library/error.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::library {

inline constexpr std::uint32_t kSupportedSchemaVersion = 3;

// Where a library folder keeps its manifest, beneath its root.
inline constexpr std::string_view kManifestFile = "library.json";
inline constexpr std::string_view kHiddenManifest = ".vornelic/library.json";
// A manifest is a few dozen bytes; a file many times that is not one, and the
// limit keeps a planted endless file from being read into memory.
inline constexpr std::size_t kManifestMaxBytes = 64 * 1024;

struct Manifest {
  std::uint32_t schema_version = kSupportedSchemaVersion;
  Uuid library_uuid;

  std::string to_json() const;  // pretty form, schema_version first, no final newline
  [[nodiscard]] static Result<Manifest, std::string> from_json(std::string_view text);

  // <root>/<relative>, read beneath the root (no link, regular file only, at most
  // kManifestMaxBytes): other computers sharing the folder can write it. A missing,
  // refused or non-UTF-8 file is Io, a bad text ManifestMalformed.
  [[nodiscard]] static Result<Manifest, LibraryError> read(const std::filesystem::path& root,
                                                           std::string_view relative = kManifestFile);
  // Replaces <folder>/library.json through a temporary beside it (fsynced).
  [[nodiscard]] static Result<void, LibraryError> write(const std::filesystem::path& folder, const Manifest& m);

  bool operator==(const Manifest&) const = default;
};

struct DeviceIdentity {
  Uuid id;
  std::string name;

  std::string to_json() const;
  [[nodiscard]] static Result<DeviceIdentity, std::string> from_json(std::string_view text);

  // Reads <local>/device.json, or creates it with a fresh v4 id and `name` when it
  // does not exist. A malformed file is an error and is left untouched.
  [[nodiscard]] static Result<DeviceIdentity, LibraryError> load_or_create(const std::filesystem::path& local_data_dir,
                                                                           std::string_view name);

  bool operator==(const DeviceIdentity&) const = default;
};

// The name given to a new identity: PRETTY_HOSTNAME of machine-info, else the host
// name, else "LocalHost".
std::string device_name(const std::filesystem::path& machine_info = "/etc/machine-info");
// The PRETTY_HOSTNAME value of a machine-info text (quotes removed, escapes resolved).
std::string pretty_hostname(std::string_view machine_info_text);

}  // namespace vornelic::library
