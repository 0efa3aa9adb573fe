#pragma once
// The analysis lease of a shared library (`.vornelic/leases/ml.json`): one device
// at a time runs analysis passes; the others take its results from artifacts.
//
// The holder keeps its record fresh with a heartbeat every 180 s; several jobs of
// this device share one lease (the first takes it, the last to leave gives it
// back), and losing it to another device cancels every job that holds it.
//
// Every step that touches the file runs with the library's file lock held, so a
// release never races a renewal or a new acquisition of the same device. Whether
// another device's record went stale is judged on this device's monotonic clock
// (how long the file has stayed the same), never by comparing its wall clock
// with ours.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "core/compute/cancel_flag.h"
#include "core/library/device_context.h"
#include "core/library/error.h"
#include "core/util/guarded.h"
#include "core/util/io_error.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::library {
struct Library;
}

namespace vornelic::library::ml_job {

inline constexpr std::uint64_t kLeaseTtlMs = 600'000;
inline constexpr std::chrono::seconds kHeartbeatInterval{180};

struct LeaseRecord {
  Uuid token;
  Uuid device_id;
  std::string device_name;
  std::uint64_t acquired_ms = 0;
  std::uint64_t heartbeat_ms = 0;
  std::uint64_t ttl_ms = kLeaseTtlMs;

  std::string to_json() const;  // compact, members in this order
  static std::optional<LeaseRecord> parse(std::string_view bytes);
};

// Milliseconds on this device's monotonic clock.
class SteadyClock {
 public:
  virtual ~SteadyClock() = default;
  virtual std::uint64_t steady_ms() const = 0;
};

class SystemSteadyClock final : public SteadyClock {
 public:
  std::uint64_t steady_ms() const override;
};

// The pause between two heartbeats of a held lease.
class HeartbeatTimer {
 public:
  virtual ~HeartbeatTimer() = default;
  // True once it is time to renew; false as soon as `stop` is requested.
  virtual bool wait(std::stop_token stop) = 0;
};

class IntervalTimer final : public HeartbeatTimer {
 public:
  explicit IntervalTimer(std::chrono::milliseconds interval = kHeartbeatInterval) : interval_(interval) {}
  bool wait(std::stop_token stop) override;

 private:
  std::chrono::milliseconds interval_;
};

struct LeaseTiming {
  std::shared_ptr<const SteadyClock> steady = std::make_shared<SystemSteadyClock>();
  std::shared_ptr<HeartbeatTimer> heartbeat = std::make_shared<IntervalTimer>();
};

// What this device last saw in a lease file it does not hold, and since when
// (monotonic): a record of another device is stale once the same content has
// been seen for longer than its time-to-live.
class Sightings {
 public:
  explicit Sightings(std::shared_ptr<const SteadyClock> clock) : clock_(std::move(clock)) {}
  // How long `content` has been seen unchanged, in ms; 0 when it is new.
  std::uint64_t unchanged_for(const std::string& content);

 private:
  struct Seen {
    std::string content;
    std::uint64_t since = 0;
  };
  std::shared_ptr<const SteadyClock> clock_;
  util::Guarded<std::optional<Seen>> last_;
};

// The lease file this device created: in `root`'s hidden folder, with our token.
struct LeaseFile {
  std::filesystem::path root;
  std::shared_ptr<const Clock> clock;
  Uuid token;
};

struct HeldBy {
  std::string device_name;
  Uuid device_id;
  bool operator==(const HeldBy&) const = default;
};

using compute::CancelFlag;
using ShareLost = std::shared_ptr<std::atomic<bool>>;
// A fresh cancellation flag for a job that takes the lease.
inline CancelFlag new_cancel_flag() { return compute::make_cancel_flag(); }

std::filesystem::path lease_path(const std::filesystem::path& root);

// Blocking file steps. Other computers write the lease folder too: every step
// works beneath the root and follows no link, and the file is read as a
// regular file; one larger than kLeaseMaxBytes counts as a damaged record.
inline constexpr std::size_t kLeaseMaxBytes = 64 * 1024;  // a record is ~200 bytes
[[nodiscard]] Result<std::variant<LeaseFile, HeldBy>, IoError> acquire_lease_file(
    const std::filesystem::path& root, const DeviceIdentity& device, std::shared_ptr<const Clock> clock,
    Sightings& sightings);
// The record when the file still carries the handle's token, else none.
[[nodiscard]] Result<std::optional<LeaseRecord>, IoError> read_own_lease(const LeaseFile& lease);
// True (lost) when the file no longer carried our token; nothing is written then.
[[nodiscard]] Result<bool, IoError> renew_lease(const LeaseFile& lease);
// True when the file no longer carried our token (nothing removed).
[[nodiscard]] Result<bool, IoError> release_lease_file(const LeaseFile& lease);
// The holder of another device's live lease, or none. Never writes the lease
// file (judging a record old by our clock makes and removes a file beside it).
[[nodiscard]] Result<std::optional<HeldBy>, IoError> peek_lease(const std::filesystem::path& root, const Clock& clock,
                                                                const Uuid& own_device, Sightings& sightings);

// A job's share of the lease; give it back with release_ml_lease.
struct MlLease;

// The per-library lease state, shared by the Library, the heartbeat and every
// MlLease.
class MlLeaseState : public std::enable_shared_from_this<MlLeaseState> {
 public:
  explicit MlLeaseState(LeaseTiming timing = {});
  MlLeaseState(const MlLeaseState&) = delete;
  MlLeaseState& operator=(const MlLeaseState&) = delete;
  ~MlLeaseState();  // gives back a lease still held when the last holder goes

  Sightings& sightings() { return sightings_; }
  // Whether this device holds the lease now, and for how many jobs.
  bool held() const;
  std::size_t jobs() const;

  // Heartbeats ended (renewed, failed or lost), for whoever waits for one.
  std::uint64_t beats_done() const;
  bool wait_for_beats(std::uint64_t count, std::chrono::milliseconds limit) const;

 private:
  friend struct Internal;
  struct Job {
    CancelFlag cancel;
    ShareLost share_lost;
    std::uint64_t id = 0;
  };
  struct Held {
    LeaseFile lease;
    std::vector<Job> jobs;
    std::uint64_t next_job = 1;
    std::stop_source heartbeat;
  };

  LeaseTiming timing_;
  Sightings sightings_;
  // Every lease-file step of this library, one at a time. Taken before `held_`
  // when both are needed.
  std::mutex file_lock_;
  util::Guarded<std::optional<Held>> held_;
  // Set by give_back_lease: the library was let go, no job takes the lease again.
  std::atomic<bool> closed_{false};
  mutable std::mutex beats_lock_;
  mutable std::condition_variable beats_changed_;
  std::uint64_t beats_ = 0;
};

struct MlLease {
  std::shared_ptr<MlLeaseState> state;
  Uuid token;
  std::uint64_t job = 0;
  ShareLost share_lost;
  // Set when the library folder stopped answering while the job held the lease.
  bool lost_share() const { return share_lost && share_lost->load(std::memory_order_acquire); }
};

using Acquired = std::variant<MlLease, HeldBy>;

// Blocking (the callers run it on a blocking-pool thread). Joins this device's
// lease when a job already holds it; otherwise takes the file and starts the
// heartbeat. The job's flag is set when the lease is lost.
[[nodiscard]] Result<Acquired, LibraryError> acquire_ml_lease(Library& library, const CancelFlag& cancel);
// Gives the job's share back; the last job removes the file. Failures are logged.
void release_ml_lease(MlLease lease);
// At a library switch and at exit: cancels every job holding the lease, stops
// the heartbeat and removes the file now, instead of leaving it to its TTL.
// Later acquisitions on this library fail.
void give_back_lease(MlLeaseState& state);
// Marks every job of the lease as having lost the share and cancels it; the
// lease stays held (the jobs release it as they end).
void cancel_jobs_share_lost(MlLeaseState& state);
// True when the library folder answers; otherwise cancel_jobs_share_lost.
[[nodiscard]] bool confirm_share_or_cancel(Library& library);

}  // namespace vornelic::library::ml_job

namespace vornelic::library::ml {

// MlJobStart: the lease for a job, another device's name, or why it failed.
struct Failed {
  std::string error;
};
using MlJobStart = std::variant<ml_job::MlLease, ml_job::HeldBy, Failed>;
[[nodiscard]] MlJobStart begin_ml_job(Library& library, const ml_job::CancelFlag& cancel);

// The name of another device holding a live lease on the library, or none; a
// failure is the display text of its LibraryError.
[[nodiscard]] Result<std::optional<std::string>, std::string> lease_holder(Library& library);

inline constexpr std::chrono::milliseconds kShareWaitStep{2'000};
// Waits until the library folder answers: `pause(step)` between probes, which
// returns false to end the wait early (the library was switched). False when
// the job was cancelled or `still_current` says the library is not the open one.
[[nodiscard]] bool wait_for_share(Library& library, const ml_job::CancelFlag& cancel,
                                  const std::function<bool()>& still_current,
                                  const std::function<bool(std::chrono::milliseconds)>& pause,
                                  std::chrono::milliseconds step = kShareWaitStep);

}  // namespace vornelic::library::ml
