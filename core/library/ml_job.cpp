#include "core/library/ml_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/library/library.h"
#include "core/library/paths.h"
#include "core/library/share_link.h"
#include "core/observability/log.h"
#include "core/util/confined.h"
#include "core/util/exception_text.h"
#include "core/util/file_io.h"
#include "core/util/json_strict.h"
#include "core/util/unique_fd.h"

namespace vornelic::library::ml_job {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vornelic_core::library::ml_job";
constexpr int kMaxAttempts = 8;
constexpr int kSettleRereads = 24;

std::optional<std::uint64_t> u64_member(const json::Value& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const std::int64_t v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// The lease folder and the names in it, relative to the library root.
constexpr std::string_view kLeaseFolder = ".vornelic/leases";
constexpr std::string_view kLeaseName = "ml.json";
constexpr std::string_view kLeaseRelative = ".vornelic/leases/ml.json";

// What the lease folder holds under a name: the bytes of a regular file, or
// the description of an entry of another kind (a FIFO, a link) that someone
// left there.
struct Entry {
  std::string bytes;
  std::optional<std::string> odd;
};

// Reads a file of the lease folder beneath the root (regular file, no link). One
// too large to be a record reads as no record at all: it is judged like any
// damaged file instead of stopping every acquisition.
Result<std::string, IoError> read_lease(const fs::path& root, std::string_view name) {
  auto read = util::read_beneath(root, std::string(kLeaseFolder) + "/" + std::string(name), kLeaseMaxBytes);
  if (!read && read.error().code == std::errc::file_too_large) return std::string();
  return read;
}

// The entry `name` of the lease folder when it is neither a regular file nor a
// folder; none when it is one of those or gone.
Result<std::optional<std::string>, IoError> odd_entry(const fs::path& root, std::string_view name) {
  util::UniqueFd folder = VORNELIC_TRY(util::open_beneath(root, kLeaseFolder, O_PATH | O_DIRECTORY));
  struct stat st {};
  if (::fstatat(folder.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(IoError::last());
  }
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return std::optional<std::string>();
  const char* kind = S_ISLNK(st.st_mode) ? "link" : S_ISFIFO(st.st_mode) ? "FIFO" : "special file";
  return std::optional<std::string>(fmt::format("{} {} {} {}.{}", kind, st.st_ino, st.st_mode, st.st_mtim.tv_sec,
                                                st.st_mtim.tv_nsec));
}

// Reads the file, re-reading a while when it does not parse yet (another device
// may be between creating and writing it).
Result<std::optional<Entry>, IoError> read_settled(const fs::path& root) {
  std::string bytes;
  for (int attempt = 0; attempt <= kSettleRereads; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto read = read_lease(root, kLeaseName);
    if (!read) {
      if (read.error().is_not_found()) return std::optional<Entry>();
      // A FIFO or a link where the record belongs is a record nobody can read:
      // judged as a damaged one, not an error that stops analysis for good.
      auto odd = VORNELIC_TRY(odd_entry(root, kLeaseName));
      if (odd) return std::optional<Entry>(Entry{"", std::move(odd)});
      return fail(read.error());
    }
    bytes = std::move(*read);
    if (LeaseRecord::parse(bytes)) break;
  }
  return std::optional<Entry>(Entry{std::move(bytes), std::nullopt});
}

struct Stale {
  std::optional<Uuid> token;
};
struct Absent {};
using Check = std::variant<HeldBy, Stale, Absent>;

// Whether the lease file was written within `ttl_ms` by the file system's own
// clock: a new file made beside it gives that clock's now. A holder whose wall
// clock runs behind ours writes heartbeats that look old to us, yet its file is
// fresh. Unknown (the folder takes no file) counts as not lately.
Result<bool, IoError> written_lately(const fs::path& root, std::uint64_t ttl_ms) {
  util::UniqueFd folder = VORNELIC_TRY(util::open_beneath(root, kLeaseFolder, O_PATH | O_DIRECTORY));
  struct stat lease {};
  if (::fstatat(folder.get(), std::string(kLeaseName).c_str(), &lease, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return fail(IoError::last());
  }
  util::UniqueFd dir = VORNELIC_TRY(util::open_beneath(root, kLeaseFolder, O_RDONLY | O_DIRECTORY));
  const std::string probe = std::string(kLeaseName) + ".tmp-" + Uuid::new_v4().to_string();
  util::UniqueFd fd(::openat(dir.get(), probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) return false;
  struct stat now {};
  const bool stated = ::fstat(fd.get(), &now) == 0;
  fd.reset();
  ::unlinkat(dir.get(), probe.c_str(), 0);
  if (!stated) return false;
  auto ms = [](const struct timespec& t) -> std::int64_t {
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
  };
  return ms(now.st_mtim) - ms(lease.st_mtim) <= static_cast<std::int64_t>(ttl_ms);
}

// Our own record is stale at once (a crash left it). Another device's record
// whose heartbeat is older than its time-to-live by our clock is stale at once,
// unless the file itself was rewritten lately (the holder's clock runs behind).
// Any other record of another device, or a damaged file, is stale once it has
// stayed the same for longer than its time-to-live on our monotonic clock: a
// live holder rewrites it every 180 s, and a heartbeat far in our future must
// not hold the lease for good.
Result<Check, IoError> classify(const fs::path& root, const Entry& entry, std::uint64_t now, const Uuid& own,
                                Sightings& sightings) {
  if (entry.odd) {
    if (sightings.unchanged_for("odd " + *entry.odd) > kLeaseTtlMs) return Check(Stale{});
    return Check(HeldBy{"", Uuid::nil()});
  }
  const std::string_view bytes = entry.bytes;
  if (auto record = LeaseRecord::parse(bytes)) {
    if (record->device_id == own) return Check(Stale{record->token});
    const std::uint64_t ttl = std::min(record->ttl_ms, kLeaseTtlMs);
    if (record->heartbeat_ms <= now && now - record->heartbeat_ms > ttl && !VORNELIC_TRY(written_lately(root, ttl)))
      return Check(Stale{record->token});
    if (sightings.unchanged_for("record " + std::string(bytes)) > ttl) return Check(Stale{record->token});
    return Check(HeldBy{record->device_name, record->device_id});
  }
  auto opened = util::open_beneath(root, kLeaseRelative, O_PATH);
  if (!opened) {
    if (opened.error().is_not_found()) return Check(Absent{});
    return fail(opened.error());
  }
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) return fail(IoError::last());
  // A writer still busy with the file changes its size or time; a new file its inode.
  const std::string seen = fmt::format("damaged {} {} {}.{} ", st.st_ino, st.st_size, st.st_mtim.tv_sec,
                                       st.st_mtim.tv_nsec) +
                           std::string(bytes);
  if (sightings.unchanged_for(seen) > kLeaseTtlMs) return Check(Stale{});
  return Check(HeldBy{"", Uuid::nil()});
}

// Creates the file `name` in the lease folder exclusively with the bytes; false
// when it already exists. A file we created but could not fill is removed again:
// left behind, it would count as held by nobody in particular for 10 minutes.
Result<bool, IoError> create_exclusive(int folder, const std::string& name, std::string_view bytes) {
  util::UniqueFd fd(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    if (errno == EEXIST) return false;
    return fail(IoError::last());
  }
  auto written = util::write_all(fd.get(), bytes);
  if (written && ::fsync(fd.get()) != 0) written = fail(IoError::last());
  if (!written) {
    fd.reset();
    ::unlinkat(folder, name.c_str(), 0);
    return fail(written.error());
  }
  return true;
}

Result<util::UniqueFd, IoError> open_lease_folder(const fs::path& root) {
  return util::open_beneath(root, kLeaseFolder, O_RDONLY | O_DIRECTORY);
}

}  // namespace

std::uint64_t SystemSteadyClock::steady_ms() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

bool IntervalTimer::wait(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, interval_, [] { return false; });
  return !stop.stop_requested();
}

std::uint64_t Sightings::unchanged_for(const std::string& content) {
  const std::uint64_t now = clock_->steady_ms();
  auto last = last_.lock();
  if (!*last || (*last)->content != content) {
    *last = Seen{content, now};
    return 0;
  }
  return now > (*last)->since ? now - (*last)->since : 0;
}

std::string LeaseRecord::to_json() const {
  json::Value v = json::Value::object();
  v["token"] = token.to_string();
  v["device_id"] = device_id.to_string();
  v["device_name"] = device_name;
  v["acquired_ms"] = acquired_ms;
  v["heartbeat_ms"] = heartbeat_ms;
  v["ttl_ms"] = ttl_ms;
  return json::to_compact(v);
}

std::optional<LeaseRecord> LeaseRecord::parse(std::string_view bytes) {
  auto parsed = json::parse_strict(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value& v = *parsed;
  auto text = [&](const char* name) -> std::optional<std::string> {
    auto it = v.find(name);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto token = text("token"), device = text("device_id"), name = text("device_name");
  auto acquired = u64_member(v, "acquired_ms"), heartbeat = u64_member(v, "heartbeat_ms"), ttl = u64_member(v, "ttl_ms");
  if (!token || !device || !name || !acquired || !heartbeat || !ttl) return std::nullopt;
  auto token_id = Uuid::parse(*token), device_id = Uuid::parse(*device);
  if (!token_id || !device_id) return std::nullopt;
  return LeaseRecord{*token_id, *device_id, *name, *acquired, *heartbeat, *ttl};
}

fs::path lease_path(const fs::path& root) { return hidden_dir(root) / "leases" / "ml.json"; }

Result<std::variant<LeaseFile, HeldBy>, IoError> acquire_lease_file(const fs::path& root, const DeviceIdentity& device,
                                                                    std::shared_ptr<const Clock> clock,
                                                                    Sightings& sightings) {
  using Out = std::variant<LeaseFile, HeldBy>;
  const fs::path path = lease_path(root);
  // A library on an unmounted share must not get a fresh hidden folder.
  auto hidden = util::open_beneath(root, kHiddenFolder, O_PATH | O_DIRECTORY);
  if (!hidden && hidden.error().is_not_found())
    return fail(IoError::with_text(std::errc::no_such_file_or_directory,
                                   "the library folder of " + path.parent_path().string() + " is not there"));
  if (!hidden) return fail(hidden.error());
  util::UniqueFd folder = VORNELIC_TRY(util::make_dirs_beneath(root, kLeaseFolder));
  const std::string name(kLeaseName);

  const Uuid token = Uuid::new_v4();
  for (int attempt = 0;; ++attempt) {
    if (attempt >= kMaxAttempts)
      return fail(IoError::with_text(std::errc::io_error,
                                     "the lease " + path.string() + " kept changing while acquiring it"));
    const std::uint64_t now = clock->now_ms();
    LeaseRecord record{token, device.id, device.name, now, now, kLeaseTtlMs};
    VORNELIC_TRY(create_exclusive(folder.get(), name, record.to_json()));
    auto entry = VORNELIC_TRY(read_settled(root));
    if (!entry) continue;
    if (auto read = LeaseRecord::parse(entry->bytes); !entry->odd && read && read->token == token)
      return Out(LeaseFile{root, clock, token});
    auto check = VORNELIC_TRY(classify(root, *entry, clock->now_ms(), device.id, sightings));
    if (std::holds_alternative<Absent>(check)) continue;
    if (auto* held = std::get_if<HeldBy>(&check)) return Out(*held);

    // Stale: move it aside under a name only we use, and check that what we moved
    // is what we judged stale before removing it.
    const auto stale_token = std::get<Stale>(check).token;
    if (entry->odd)
      log::warn(kTarget, "ml lease: the lease entry is not a regular file, replacing it",
                {{"path", path.string()}, {"entry", entry->odd->substr(0, entry->odd->find(' '))}});
    const std::string aside = name + ".stale-" + token.to_string();
    if (::renameat(folder.get(), name.c_str(), folder.get(), aside.c_str()) != 0) {
      if (errno == ENOENT) continue;
      return fail(IoError::last());
    }
    auto moved = read_lease(root, aside);
    if (!moved) {
      ::unlinkat(folder.get(), aside.c_str(), 0);  // not a lease (a link, a FIFO): gone with it
      if (moved.error().is_not_found() || util::refused_entry(moved.error())) continue;
      return fail(moved.error());
    }
    auto moved_record = LeaseRecord::parse(*moved);
    const bool same = stale_token ? (moved_record && moved_record->token == *stale_token) : !moved_record;
    if (same) {
      if (::unlinkat(folder.get(), aside.c_str(), 0) != 0) return fail(IoError::last());
      continue;
    }
    // It changed between the check and the rename: put it back.
    auto put_back = create_exclusive(folder.get(), name, *moved);
    ::unlinkat(folder.get(), aside.c_str(), 0);
    if (!put_back) return fail(put_back.error());
    if (!*put_back) continue;
    if (moved_record) return Out(HeldBy{moved_record->device_name, moved_record->device_id});
    return Out(HeldBy{"", Uuid::nil()});
  }
}

Result<std::optional<LeaseRecord>, IoError> read_own_lease(const LeaseFile& lease) {
  auto bytes = read_lease(lease.root, kLeaseName);
  if (!bytes) {
    if (bytes.error().is_not_found()) return std::optional<LeaseRecord>();
    return fail(bytes.error());
  }
  auto record = LeaseRecord::parse(*bytes);
  if (!record || record->token != lease.token) return std::optional<LeaseRecord>();
  return record;
}

Result<bool, IoError> renew_lease(const LeaseFile& lease) {
  auto record = VORNELIC_TRY(read_own_lease(lease));
  if (!record) return true;
  record->heartbeat_ms = lease.clock->now_ms();
  util::UniqueFd folder = VORNELIC_TRY(open_lease_folder(lease.root));
  const std::string temp = std::string(kLeaseName) + ".tmp-" + Uuid::new_v4().to_string();
  auto write = [&]() -> Result<void, IoError> {
    util::UniqueFd fd(
        ::openat(folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid()) return fail(IoError::last());
    VORNELIC_TRY_VOID(util::write_all(fd.get(), record->to_json()));
    if (::fsync(fd.get()) != 0) return fail(IoError::last());
    fd.reset();
    if (::renameat(folder.get(), temp.c_str(), folder.get(), std::string(kLeaseName).c_str()) != 0)
      return fail(IoError::last());
    return {};
  };
  if (auto written = write(); !written) {
    ::unlinkat(folder.get(), temp.c_str(), 0);
    return fail(written.error());
  }
  return false;
}

Result<bool, IoError> release_lease_file(const LeaseFile& lease) {
  auto record = VORNELIC_TRY(read_own_lease(lease));
  if (!record) return true;
  VORNELIC_TRY_VOID(util::remove_beneath(lease.root, kLeaseRelative));
  return false;
}

Result<std::optional<HeldBy>, IoError> peek_lease(const fs::path& root, const Clock& clock, const Uuid& own_device,
                                                  Sightings& sightings) {
  auto entry = VORNELIC_TRY(read_settled(root));
  if (!entry) return std::optional<HeldBy>();
  auto check = VORNELIC_TRY(classify(root, *entry, clock.now_ms(), own_device, sightings));
  if (auto* held = std::get_if<HeldBy>(&check)) return std::optional<HeldBy>(*held);
  return std::optional<HeldBy>();
}

// The state's steps; each takes the file lock before the state's own lock.
struct Internal {
  using Held = MlLeaseState::Held;

  static void cancel(const std::vector<MlLeaseState::Job>& jobs) {
    for (const auto& job : jobs)
      if (job.cancel) job.cancel->store(true, std::memory_order_release);
  }

  static void count_beat(MlLeaseState& state) {
    std::lock_guard lock(state.beats_lock_);
    ++state.beats_;
    state.beats_changed_.notify_all();
  }

  static std::optional<MlLease> join(MlLeaseState& state, const CancelFlag& cancel) {
    return state.held_.with([&](std::optional<Held>& held) -> std::optional<MlLease> {
      if (!held) return std::nullopt;
      auto lost = std::make_shared<std::atomic<bool>>(false);
      const std::uint64_t id = held->next_job++;
      held->jobs.push_back({cancel, lost, id});
      return MlLease{state.shared_from_this(), held->lease.token, id, lost};
    });
  }

  // One heartbeat: false when the task should end (released or lost).
  static bool beat(MlLeaseState& state, const Uuid& token) {
    std::lock_guard files(state.file_lock_);
    auto lease = state.held_.with([&](std::optional<Held>& held) -> std::optional<LeaseFile> {
      if (!held || held->lease.token != token) return std::nullopt;
      return held->lease;
    });
    if (!lease) return false;
    Result<bool, IoError> renewed = false;
    try {
      renewed = renew_lease(*lease);
    } catch (...) {
      log::warn(kTarget, "ml lease: the heartbeat task ended abnormally",
                {{"error", util::exception_text(std::current_exception())}});
      return true;
    }
    if (!renewed) {
      log::warn(kTarget, "ml lease: the heartbeat failed", {{"error", renewed.error().display()}});
      return true;
    }
    if (!*renewed) return true;
    auto out = state.held_.with([&](std::optional<Held>& held) -> std::optional<Held> {
      if (!held || held->lease.token != token) return std::nullopt;
      return std::exchange(held, std::nullopt);
    });
    if (out) {
      log::warn(kTarget, "ml lease: lost to another device, cancelling the running jobs");
      cancel(out->jobs);
      out->heartbeat.request_stop();
    }
    return false;
  }

  // The task holds only a weak reference: a state whose last holder went ends it.
  static void heartbeat(std::weak_ptr<MlLeaseState> weak, std::shared_ptr<HeartbeatTimer> timer, Uuid token,
                        std::stop_token stop) {
    for (;;) {
      if (!timer->wait(stop)) return;
      auto state = weak.lock();
      if (!state) return;
      const bool go_on = beat(*state, token);
      count_beat(*state);
      if (!go_on) return;
    }
  }

  static void remove_file(MlLeaseState& state, const LeaseFile& lease) {
    std::lock_guard files(state.file_lock_);
    try {
      if (auto released = release_lease_file(lease); !released)
        log::warn(kTarget, "ml lease: releasing failed, its TTL will end it", {{"error", released.error().display()}});
    } catch (...) {
      log::warn(kTarget, "ml lease: the release task ended abnormally",
                {{"error", util::exception_text(std::current_exception())}});
    }
  }

  static Result<Acquired, LibraryError> acquire(Library& library, const CancelFlag& cancel) {
    MlLeaseState& state = *library.ml_lease;
    if (auto joined = join(state, cancel)) return Acquired(std::move(*joined));
    // Acquisitions of this device take turns; a second job waits here, then joins.
    std::lock_guard files(state.file_lock_);
    if (state.closed_.load())
      return fail(LibraryError::io(library.root, IoError::with_text(std::errc::operation_canceled,
                                                                    "the library is no longer open here")));
    if (auto joined = join(state, cancel)) return Acquired(std::move(*joined));
    Result<std::variant<LeaseFile, HeldBy>, IoError> outcome = fail(IoError{});
    try {
      outcome = acquire_lease_file(library.root, library.device, library.clock, state.sightings_);
    } catch (...) {
      outcome = fail(IoError::with_text(std::errc::io_error, util::exception_text(std::current_exception())));
    }
    if (!outcome) return fail(LibraryError::io(library.root, outcome.error()));
    if (auto* held = std::get_if<HeldBy>(&*outcome)) return Acquired(*held);
    const LeaseFile& lease = std::get<LeaseFile>(*outcome);
    auto lost = std::make_shared<std::atomic<bool>>(false);
    std::stop_source stop;
    state.held_.with([&](std::optional<Held>& held) { held = Held{lease, {{cancel, lost, 0}}, 1, stop}; });
    std::thread(heartbeat, state.weak_from_this(), state.timing_.heartbeat, lease.token, stop.get_token()).detach();
    return Acquired(MlLease{state.shared_from_this(), lease.token, 0, lost});
  }

  static void release(MlLease lease) {
    MlLeaseState& state = *lease.state;
    auto out = state.held_.with([&](std::optional<Held>& held) -> std::optional<Held> {
      if (!held || held->lease.token != lease.token) return std::nullopt;
      std::erase_if(held->jobs, [&](const MlLeaseState::Job& job) { return job.id == lease.job; });
      if (!held->jobs.empty()) return std::nullopt;
      return std::exchange(held, std::nullopt);
    });
    if (!out) return;
    out->heartbeat.request_stop();
    remove_file(state, out->lease);
  }

  static void give_back(MlLeaseState& state) {
    {
      // After an acquisition under way: it either ends before this or sees the mark.
      std::lock_guard files(state.file_lock_);
      state.closed_.store(true);
    }
    auto out = state.held_.with([](std::optional<Held>& held) { return std::exchange(held, std::nullopt); });
    if (!out) return;
    cancel(out->jobs);
    out->heartbeat.request_stop();
    remove_file(state, out->lease);
  }

  static void share_lost(MlLeaseState& state) {
    state.held_.with([](std::optional<Held>& held) {
      if (!held) return;
      for (const auto& job : held->jobs) {
        if (!job.cancel || job.cancel->load(std::memory_order_acquire)) continue;
        job.share_lost->store(true, std::memory_order_release);
        job.cancel->store(true, std::memory_order_release);
      }
    });
  }
};

MlLeaseState::MlLeaseState(LeaseTiming timing) : timing_(std::move(timing)), sightings_(timing_.steady) {}

MlLeaseState::~MlLeaseState() {
  // Runs at exit too, when the log may be gone; a lease not given back ends with its TTL.
  auto held = held_.with([](std::optional<Held>& h) { return std::exchange(h, std::nullopt); });
  if (!held) return;
  held->heartbeat.request_stop();
  std::lock_guard files(file_lock_);
  (void)release_lease_file(held->lease);
}

bool MlLeaseState::held() const {
  return held_.with([](const std::optional<Held>& h) { return h.has_value(); });
}

std::size_t MlLeaseState::jobs() const {
  return held_.with([](const std::optional<Held>& h) { return h ? h->jobs.size() : std::size_t{0}; });
}

std::uint64_t MlLeaseState::beats_done() const {
  std::lock_guard lock(beats_lock_);
  return beats_;
}

bool MlLeaseState::wait_for_beats(std::uint64_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(beats_lock_);
  return beats_changed_.wait_for(lock, limit, [&] { return beats_ >= count; });
}

Result<Acquired, LibraryError> acquire_ml_lease(Library& library, const CancelFlag& cancel) {
  return Internal::acquire(library, cancel);
}

void release_ml_lease(MlLease lease) {
  if (lease.state) Internal::release(std::move(lease));
}

void give_back_lease(MlLeaseState& state) { Internal::give_back(state); }

void cancel_jobs_share_lost(MlLeaseState& state) { Internal::share_lost(state); }

bool confirm_share_or_cancel(Library& library) {
  if (share_link::probe(library)) return true;
  cancel_jobs_share_lost(*library.ml_lease);
  return false;
}

}  // namespace vornelic::library::ml_job

namespace vornelic::library::ml {

MlJobStart begin_ml_job(Library& library, const ml_job::CancelFlag& cancel) {
  auto acquired = ml_job::acquire_ml_lease(library, cancel);
  if (!acquired) return Failed{acquired.error().display()};
  if (auto* held = std::get_if<ml_job::HeldBy>(&*acquired)) return *held;
  return std::get<ml_job::MlLease>(std::move(*acquired));
}

Result<std::optional<std::string>, std::string> lease_holder(Library& library) {
  Result<std::optional<ml_job::HeldBy>, IoError> held = std::optional<ml_job::HeldBy>();
  try {
    held = ml_job::peek_lease(library.root, *library.clock, library.device.id, library.ml_lease->sightings());
  } catch (...) {
    held = fail(IoError::with_text(std::errc::io_error, util::exception_text(std::current_exception())));
  }
  if (!held) return fail(LibraryError::io(library.root, held.error()).display());
  if (!*held) return std::optional<std::string>();
  return std::optional<std::string>((*held)->device_name);
}

bool wait_for_share(Library& library, const ml_job::CancelFlag& cancel, const std::function<bool()>& still_current,
                    const std::function<bool(std::chrono::milliseconds)>& pause, std::chrono::milliseconds step) {
  for (;;) {
    const bool slept = pause(step);
    if (compute::is_cancelled(cancel)) return false;
    if (!slept || !still_current()) return false;
    if (share_link::probe(library)) return true;
  }
}

}  // namespace vornelic::library::ml
