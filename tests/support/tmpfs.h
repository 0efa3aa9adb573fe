#pragma once
// A small tmpfs mounted on a folder for one test (when the process may mount:
// root in a namespace that allows it), unmounted when the scope ends.
#include <cstdint>
#include <filesystem>

namespace vornelic::testing {

class ScopedTmpfs {
 public:
  ScopedTmpfs(std::filesystem::path at, std::uint64_t size_bytes);
  ~ScopedTmpfs();
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  // Remounts it read-only, as a write-protected card would be; false when that fails.
  bool make_read_only();
  const std::filesystem::path& path() const { return at_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

// The device of a path (st_dev), to tell whether two folders share a file system.
std::uint64_t device_of(const std::filesystem::path& path);

}  // namespace vornelic::testing
