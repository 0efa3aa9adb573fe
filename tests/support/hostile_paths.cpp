/*
 * Plants a FIFO and three symbolic links beneath a root and returns each path with the refusal a
 * reader should give.
 */
#include "tests/support/hostile_paths.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vornelic::testing {

namespace fs = std::filesystem;
using Kind = util::OriginalError::Kind;

std::vector<HostilePath> plant_hostile_paths(const fs::path& root, const fs::path& outside, std::string_view stem,
                                             std::string_view ext, std::string_view outside_bytes) {
  const std::string s(stem), e(ext);
  // Named so that "<stem>_dir/outside<ext>" reaches this very file through the folder link.
  const fs::path target = outside / ("outside" + e);
  write_text(target, outside_bytes);
  std::vector<HostilePath> out = {
      {"a FIFO", s + "_fifo" + e, Kind::NotRegular},
      {"a link to /dev/zero", s + "_zero" + e, Kind::Link},
      {"a link to a file outside", s + "_link" + e, Kind::Link},
      {"a path through a link to a folder outside", s + "_dir/outside" + e, Kind::Link},
  };
  // The stem may contain folders; all four paths share this parent.
  fs::create_directories((root / out[0].relative).parent_path());
  if (::mkfifo((root / out[0].relative).c_str(), 0644) != 0) ADD_FAILURE() << "mkfifo failed";
  fs::create_symlink("/dev/zero", root / out[1].relative);
  fs::create_symlink(target, root / out[2].relative);
  // The listed path goes through this link, so the link is made without the file name.
  fs::create_directory_symlink(outside, root / (s + "_dir"));
  return out;
}

}  // namespace vornelic::testing
