#pragma once
// Makes a folder tree read-only for the scope. Under root, permission bits alone
// stop nothing, so the calling thread also gives up the capabilities that bypass
// them (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER) until the scope ends.
#include <filesystem>

namespace vornelic::testing {

class ScopedReadOnly {
 public:
  explicit ScopedReadOnly(std::filesystem::path folder);
  ~ScopedReadOnly();
  ScopedReadOnly(const ScopedReadOnly&) = delete;
  ScopedReadOnly& operator=(const ScopedReadOnly&) = delete;

 private:
  std::filesystem::path folder_;
  bool dropped_ = false;
};

// For the scope, the calling thread cannot read what its permission bits deny,
// also under root. active() is false when the capabilities could not be given up.
class ScopedNoPermissionBypass {
 public:
  ScopedNoPermissionBypass();
  ~ScopedNoPermissionBypass();
  ScopedNoPermissionBypass(const ScopedNoPermissionBypass&) = delete;
  ScopedNoPermissionBypass& operator=(const ScopedNoPermissionBypass&) = delete;
  bool active() const { return active_; }

 private:
  bool dropped_ = false;
  bool active_ = false;
};

}  // namespace vornelic::testing
