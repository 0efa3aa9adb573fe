#pragma once
// The analysis lease's timing as a test drives it: a monotonic clock moved by
// hand and a heartbeat that beats when told to.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/library/ml_job.h"

namespace vornelic::testing {

class ManualSteadyClock final : public library::ml_job::SteadyClock {
 public:
  std::atomic<std::uint64_t> now{5'000'000};
  std::uint64_t steady_ms() const override { return now.load(); }
};

// Each beat() lets one heartbeat through; the lease state counts the beats
// that ended (MlLeaseState::wait_for_beats).
class ManualBeat final : public library::ml_job::HeartbeatTimer {
 public:
  void beat() {
    std::lock_guard lock(mutex_);
    ++owed_;
    wake_.notify_all();
  }
  bool wait(std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    if (!wake_.wait(lock, stop, [&] { return owed_ > 0; })) return false;
    --owed_;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any wake_;
  int owed_ = 0;
};

struct ManualLeaseTiming {
  std::shared_ptr<ManualSteadyClock> steady = std::make_shared<ManualSteadyClock>();
  std::shared_ptr<ManualBeat> beat = std::make_shared<ManualBeat>();
  library::ml_job::LeaseTiming timing() const { return {steady, beat}; }
};

}  // namespace vornelic::testing
