#pragma once
// A fresh home for one run of the real program: HOME and the XDG data, config
// and cache folders point below a temporary folder for the scope.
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

}  // namespace vornelic::testing
