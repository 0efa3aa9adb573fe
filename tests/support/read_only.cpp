/*
 * Takes write permission off a folder tree and, for root, lowers the thread's capabilities that
 * would ignore those bits. Both scope classes remember in dropped_ whether they lowered anything,
 * and raise it again only then.
 */
#include "tests/support/read_only.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

namespace vornelic::testing {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kBypassing = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);

bool set_bypass(bool on) {
  // Pid 0 means the calling thread; other threads keep their capabilities.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  if (on) {
    // Only the effective set was lowered, so the permitted set still allows raising it again. The
    // three capabilities have numbers below 32, hence data[0] alone.
    data[0].effective |= kBypassing & data[0].permitted;
  } else {
    data[0].effective &= ~kBypassing;
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

void chmod_tree(const fs::path& folder, bool writable) {
  // The paths are collected before any mode changes. Links are left out because permissions()
  // would change their targets.
  std::vector<fs::path> paths{folder};
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (!it->is_symlink()) paths.push_back(it->path());
  const auto write = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  for (const auto& p : paths)
    fs::permissions(p, write, writable ? fs::perm_options::add : fs::perm_options::remove, ec);
}

}  // namespace

ScopedReadOnly::ScopedReadOnly(fs::path folder) : folder_(std::move(folder)) {
  chmod_tree(folder_, false);
  if (::geteuid() == 0) dropped_ = set_bypass(false);
}

ScopedReadOnly::~ScopedReadOnly() {
  // Reverse of the constructor: changing modes on another owner's files needs CAP_FOWNER back
  // first.
  if (dropped_) set_bypass(true);
  chmod_tree(folder_, true);
}

ScopedNoPermissionBypass::ScopedNoPermissionBypass() {
  if (::geteuid() != 0) {
    // An ordinary user has nothing to give up, so the scope counts as active.
    active_ = true;
    return;
  }
  dropped_ = set_bypass(false);
  active_ = dropped_;
}

ScopedNoPermissionBypass::~ScopedNoPermissionBypass() {
  if (dropped_) set_bypass(true);
}

}  // namespace vornelic::testing
