/*
 * Mounts a tmpfs of a limited size on a folder and detaches it at the end of the scope. A refused
 * mount is no error here: mounted_ stays false and the later steps do nothing.
 */
#include "tests/support/tmpfs.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <string>

namespace vornelic::testing {

ScopedTmpfs::ScopedTmpfs(std::filesystem::path at, std::uint64_t size_bytes) : at_(std::move(at)) {
  std::filesystem::create_directories(at_);
  const std::string options = "size=" + std::to_string(size_bytes) + ",mode=0777";
  mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

bool ScopedTmpfs::make_read_only() {
  // A remount replaces the flags, so the first mount's are repeated.
  return mounted_ && ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
}

ScopedTmpfs::~ScopedTmpfs() {
  // Detaching works even while files on it are open.
  if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

std::uint64_t device_of(const std::filesystem::path& path) {
  struct stat st {};
  // 0 means the path could not be examined; rule it out before comparing two results.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_dev;
}

}  // namespace vornelic::testing
