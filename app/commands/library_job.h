#pragma once
// The library job flag: one sync scan, adoption, timed watch pass or folder
// reconcile at a time.
#include <atomic>
#include <string_view>

namespace vornelic::app::commands {

inline constexpr std::string_view kJobRunning = "another library job is already running";

// Held from the compare-and-set until the result is settled.
class LibraryJob {
 public:
  explicit LibraryJob(std::atomic<bool>& flag) : flag_(flag) {
    bool expected = false;
    held_ = flag_.compare_exchange_strong(expected, true);
  }
  ~LibraryJob() {
    if (held_) flag_.store(false);
  }
  LibraryJob(const LibraryJob&) = delete;
  LibraryJob& operator=(const LibraryJob&) = delete;
  bool held() const { return held_; }

 private:
  std::atomic<bool>& flag_;
  bool held_ = false;
};

}  // namespace vornelic::app::commands
