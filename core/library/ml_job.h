#pragma once
// The analysis lease of a shared library (`.vornelic/leases/ml.json`): one device
// at a time runs analysis passes; the others take its results from artifacts.
//
// This is the part the library open and maintenance need: reading who holds the
// lease, taking it (exclusive create, stale records taken over) and giving it back.
// A record is live for ttl_ms after its heartbeat; the passes that hold it here are
// short (one open's media-type back-fill), so no heartbeat task renews it.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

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

// The lease file this device created: in `root`'s hidden folder, with our token.
struct LeaseFile {
  std::filesystem::path root;
  Uuid token;
};

struct HeldBy {
  std::string device_name;
  Uuid device_id;
};

using compute::CancelFlag;
// A fresh cancellation flag for a job that takes the lease.
inline CancelFlag new_cancel_flag() { return compute::make_cancel_flag(); }

// The per-library lease slot: the lease this device holds, shared by its jobs.
struct MlLeaseState {
  MlLeaseState() = default;
  MlLeaseState(const MlLeaseState&) = delete;
  MlLeaseState& operator=(const MlLeaseState&) = delete;
  ~MlLeaseState();  // gives back a lease still held when the last Library goes

  struct Slot {
    std::optional<LeaseFile> held;
    int jobs = 0;  // the jobs sharing `held`
  };
  util::Guarded<Slot> slot;
};

// A job's share of the lease; give it back with release_ml_lease.
struct MlLease {
  std::shared_ptr<MlLeaseState> state;
  Uuid token;
};

using Acquired = std::variant<MlLease, HeldBy>;

std::filesystem::path lease_path(const std::filesystem::path& root);

// Blocking file steps. Other computers write the lease folder too: every step
// works beneath the root and follows no link, and the file is read as a
// regular file of at most kLeaseMaxBytes.
inline constexpr std::size_t kLeaseMaxBytes = 64 * 1024;  // a record is ~200 bytes
[[nodiscard]] Result<std::variant<LeaseFile, HeldBy>, IoError> acquire_lease_file(const std::filesystem::path& root,
                                                                                 const DeviceIdentity& device,
                                                                                 const Clock& clock);
// True when the file no longer carried our token (nothing removed).
[[nodiscard]] Result<bool, IoError> release_lease_file(const LeaseFile& lease);
// The holder of another device's live lease, or none. Never writes.
[[nodiscard]] Result<std::optional<HeldBy>, IoError> peek_lease(const std::filesystem::path& root, const Clock& clock,
                                                                const Uuid& own_device);

// Blocking (the callers run it off the interface thread).
[[nodiscard]] Result<Acquired, LibraryError> acquire_ml_lease(Library& library, const CancelFlag& cancel);
void release_ml_lease(MlLease lease);

}  // namespace vornelic::library::ml_job

namespace vornelic::library::ml {

// The name of another device holding a live lease on the library, or none; a
// failure is the display text of its LibraryError.
[[nodiscard]] Result<std::optional<std::string>, std::string> lease_holder(Library& library);

}  // namespace vornelic::library::ml
