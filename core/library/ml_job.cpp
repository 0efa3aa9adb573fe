#include "core/library/ml_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/library/library.h"
#include "core/library/paths.h"
#include "core/observability/log.h"
#include "core/util/confined.h"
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
const std::string kLeaseRelative = std::string(kLeaseFolder) + "/" + std::string(kLeaseName);

// Reads the lease beneath the root (regular file, no link, bounded).
Result<std::string, IoError> read_lease(const fs::path& root, std::string_view name) {
  return util::read_beneath(root, std::string(kLeaseFolder) + "/" + std::string(name), kLeaseMaxBytes);
}

// Reads the file, re-reading a while when it does not parse yet (another device
// may be between creating and writing it).
Result<std::optional<std::string>, IoError> read_settled(const fs::path& root) {
  std::string bytes;
  for (int attempt = 0; attempt <= kSettleRereads; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto read = read_lease(root, kLeaseName);
    if (!read) {
      if (read.error().is_not_found()) return std::optional<std::string>();
      return fail(read.error());
    }
    bytes = std::move(*read);
    if (LeaseRecord::parse(bytes)) break;
  }
  return std::optional<std::string>(std::move(bytes));
}

struct Stale {
  std::optional<Uuid> token;
};
struct Absent {};
using Check = std::variant<HeldBy, Stale, Absent>;

Result<Check, IoError> classify(const fs::path& root, std::string_view bytes, std::uint64_t now, const Uuid& own) {
  if (auto record = LeaseRecord::parse(bytes)) {
    const std::uint64_t until =
        record->heartbeat_ms > UINT64_MAX - record->ttl_ms ? UINT64_MAX : record->heartbeat_ms + record->ttl_ms;
    if (record->device_id != own && until >= now) return Check(HeldBy{record->device_name, record->device_id});
    return Check(Stale{record->token});
  }
  struct stat st {};
  auto opened = util::open_beneath(root, kLeaseRelative, O_PATH);
  if (!opened) {
    if (opened.error().is_not_found()) return Check(Absent{});
    return fail(opened.error());
  }
  if (::fstat(opened->get(), &st) != 0) return fail(IoError::last());
  const std::int64_t mtime_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  const std::uint64_t modified = mtime_ms < 0 ? 0 : static_cast<std::uint64_t>(mtime_ms);
  const std::uint64_t until = modified > UINT64_MAX - kLeaseTtlMs ? UINT64_MAX : modified + kLeaseTtlMs;
  if (until < now) return Check(Stale{});
  return Check(HeldBy{"", Uuid::nil()});
}

// Creates the file `name` in the lease folder exclusively with the bytes; false
// when it already exists.
Result<bool, IoError> create_exclusive(int folder, const std::string& name, std::string_view bytes) {
  util::UniqueFd fd(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    if (errno == EEXIST) return false;
    return fail(IoError::last());
  }
  VORNELIC_TRY_VOID(util::write_all(fd.get(), bytes));
  if (::fsync(fd.get()) != 0) return fail(IoError::last());
  return true;
}

}  // namespace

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

MlLeaseState::~MlLeaseState() {
  auto state = slot.lock();
  // Runs at exit too, when the log may be gone; a lease not given back ends with its TTL.
  if (state->held) (void)release_lease_file(*state->held);
}

fs::path lease_path(const fs::path& root) { return hidden_dir(root) / "leases" / "ml.json"; }

Result<std::variant<LeaseFile, HeldBy>, IoError> acquire_lease_file(const fs::path& root, const DeviceIdentity& device,
                                                                    const Clock& clock) {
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
    const std::uint64_t now = clock.now_ms();
    LeaseRecord record{token, device.id, device.name, now, now, kLeaseTtlMs};
    VORNELIC_TRY(create_exclusive(folder.get(), name, record.to_json()));
    auto bytes = VORNELIC_TRY(read_settled(root));
    if (!bytes) continue;
    if (auto read = LeaseRecord::parse(*bytes); read && read->token == token) return Out(LeaseFile{root, token});
    auto check = VORNELIC_TRY(classify(root, *bytes, clock.now_ms(), device.id));
    if (std::holds_alternative<Absent>(check)) continue;
    if (auto* held = std::get_if<HeldBy>(&check)) return Out(*held);

    // Stale: move it aside under a name only we use, and check that what we moved
    // is what we judged stale before removing it.
    const auto stale_token = std::get<Stale>(check).token;
    const std::string aside = name + ".stale-" + token.to_string();
    if (::renameat(folder.get(), name.c_str(), folder.get(), aside.c_str()) != 0) {
      if (errno == ENOENT) continue;
      return fail(IoError::last());
    }
    auto moved = read_lease(root, aside);
    if (!moved) {
      ::unlinkat(folder.get(), aside.c_str(), 0);  // not a lease (a link, a FIFO): gone with it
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

Result<bool, IoError> release_lease_file(const LeaseFile& lease) {
  auto bytes = read_lease(lease.root, kLeaseName);
  if (!bytes) {
    if (bytes.error().is_not_found()) return true;
    return fail(bytes.error());
  }
  auto record = LeaseRecord::parse(*bytes);
  if (!record || record->token != lease.token) return true;
  VORNELIC_TRY_VOID(util::remove_beneath(lease.root, kLeaseRelative));
  return false;
}

Result<std::optional<HeldBy>, IoError> peek_lease(const fs::path& root, const Clock& clock, const Uuid& own_device) {
  auto bytes = VORNELIC_TRY(read_settled(root));
  if (!bytes) return std::optional<HeldBy>();
  auto check = VORNELIC_TRY(classify(root, *bytes, clock.now_ms(), own_device));
  if (auto* held = std::get_if<HeldBy>(&check)) return std::optional<HeldBy>(*held);
  return std::optional<HeldBy>();
}

Result<Acquired, LibraryError> acquire_ml_lease(Library& library, const CancelFlag&) {
  auto locked = library.ml_lease->slot.lock();
  MlLeaseState::Slot& state = *locked;
  if (state.held) {
    ++state.jobs;
    return Acquired(MlLease{library.ml_lease, state.held->token});
  }
  auto outcome = acquire_lease_file(library.root, library.device, *library.clock);
  if (!outcome) return fail(LibraryError::io(library.root, outcome.error()));
  if (auto* held = std::get_if<HeldBy>(&*outcome)) return Acquired(*held);
  state.held = std::get<LeaseFile>(*outcome);
  state.jobs = 1;
  return Acquired(MlLease{library.ml_lease, state.held->token});
}

void release_ml_lease(MlLease lease) {
  auto locked = lease.state->slot.lock();
  MlLeaseState::Slot& state = *locked;
  if (!state.held || state.held->token != lease.token) return;
  if (--state.jobs > 0) return;
  auto released = release_lease_file(*state.held);
  if (!released)
    log::warn(kTarget, "ml lease: releasing failed, its TTL will end it", {{"error", released.error().display()}});
  state.held.reset();
}

}  // namespace vornelic::library::ml_job

namespace vornelic::library::ml {

Result<std::optional<std::string>, std::string> lease_holder(Library& library) {
  auto held = ml_job::peek_lease(library.root, *library.clock, library.device.id);
  if (!held) return fail(LibraryError::io(ml_job::lease_path(library.root), held.error()).display());
  if (!*held) return std::optional<std::string>();
  return std::optional<std::string>((*held)->device_name);
}

}  // namespace vornelic::library::ml
