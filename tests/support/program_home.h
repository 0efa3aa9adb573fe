#pragma once
// A fresh home for one run of the real program: HOME and the XDG data, config
// and cache folders point below a temporary folder for the scope.
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace vornelic::testing {

struct ProgramHome {
  TempDir dir;
  ScopedEnv home{"HOME", dir.path().c_str()};
  ScopedEnv data{"XDG_DATA_HOME", (dir / "data").c_str()};
  ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").c_str()};
  ScopedEnv cache{"XDG_CACHE_HOME", (dir / "cache").c_str()};

  std::filesystem::path operator/(const std::filesystem::path& p) const { return dir.path() / p; }
  const std::filesystem::path& path() const { return dir.path(); }
};

// The first catalog.db under the program's data folder; empty when none.
inline std::filesystem::path find_catalog(const std::filesystem::path& data) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(data, ec); !ec && it != decltype(it)(); it.increment(ec))
    if (it->path().filename() == "catalog.db") return it->path();
  return {};
}

// Every operation file this library's devices wrote to the share, concatenated.
inline std::string shared_ops(const std::filesystem::path& library_root) {
  std::string all;
  std::error_code ec;
  const auto sync = library_root / ".vornelic/sync";
  for (auto it = std::filesystem::recursive_directory_iterator(sync, ec); !ec && it != decltype(it)(); it.increment(ec))
    if (it->path().string().ends_with(".ops.ndjson")) all += read_text(it->path());
  return all;
}

}  // namespace vornelic::testing
