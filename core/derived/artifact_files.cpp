/*
 * Maps a content hash to one file below a library's root, and writes, reads, lists and tidies such
 * files. An ArtifactFolder, fixed by the kind and the faces generation, comes first; the file
 * calls then hand its root and relative path separately to the helpers that do the work. Single
 * and batch writes use the same shard layout that reads expect. Listing and tidying both walk two
 * levels, the shard folders and then the entries of each. Batch writes run on one process-wide
 * thread pool.
 */
#include "core/derived/artifact_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "core/compute/parallel_for.h"
#include "core/derived/artifact.h"
#include "core/library/library.h"
#include "core/observability/log.h"
#include "core/oplog/segments.h"
#include "core/oplog/share_file.h"
#include "core/util/atomic_file.h"
#include "core/util/confined.h"
#include "core/util/file_io.h"
#include "core/util/hex.h"
#include "core/util/uuid.h"

namespace vornelic::derived {

namespace {

constexpr std::string_view kTarget = "derived";
constexpr std::string_view kSuffix = ".cbor";

// The flushes (or network round trips) of a batch's files overlap: a flush of
// a small new file waits for a commit of the file system's journal, which
// takes every flush waiting at that moment along, so the files published a
// second follow the flushes in flight. 64 (16 published about 1.4 times
// fewer on a local disk); still few beside what a share serves.
constexpr std::size_t kIoThreads = 64;

// The prefix has 13 characters, so a two-digit index gives a name of 15, the longest Linux keeps
// for a thread.
std::string io_thread_name(std::size_t index) { return "vornelic-art-" + std::to_string(index); }

}  // namespace

std::optional<std::string> faces_generation_from(const std::optional<json::Value>& value) {
  if (!value || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  // The text becomes part of a folder name, so its length is bounded and the loop below lets only
  // hex digits through, which keeps out slashes and dots.
  if (text.empty() || text.size() > 32) return std::nullopt;
  for (char c : text)
    if (util::hex_value(c) < 0) return std::nullopt;
  return text;
}

std::optional<std::string> faces_generation_setting(const library::Library& library) {
  return faces_generation_from(library.settings.get("faces_generation"));
}

ArtifactFolder artifact_folder(const std::filesystem::path& root, DerivedKind kind,
                               const std::optional<std::string>& faces_generation) {
  std::string relative = ".vornelic/derived/";
  relative += as_str(kind);
  relative += "/v1";
  // Faces with generation "a1f0" go to ".vornelic/derived/faces/v1.a1f0", without one to
  // ".vornelic/derived/faces/v1"; for other kinds a generation passed in has no effect.
  if (kind == DerivedKind::faces && faces_generation) relative += "." + *faces_generation;
  return ArtifactFolder{root, std::move(relative)};
}

// Reads the setting at the time of the call: a folder obtained before the setting changed still
// points to the old generation.
ArtifactFolder artifact_dir(const library::Library& library, DerivedKind kind) {
  return artifact_folder(library.root, kind,
                         kind == DerivedKind::faces ? faces_generation_setting(library) : std::nullopt);
}

compute::ThreadPool& artifact_io_pool() {
  // Never destroyed: exports on the runtime's blocking pool may outlive every
  // static destructor.
  static auto* pool = new std::shared_ptr<compute::ThreadPool>(compute::ThreadPool::create(
      kIoThreads, io_thread_name, nullptr, "the OS starts the artifact file threads"));
  return **pool;
}

// A hash starting with the bytes ab 12 gives "ab/ab12" and so on. The first byte picks the shard,
// so at most 256 are used; the file name repeats the whole hash, so a listing needs no shard name
// to recover it.
std::string artifact_name(const hash::ContentHash& hash) {
  const std::string hex = hash.to_hex();
  return hex.substr(0, 2) + "/" + hex + std::string(kSuffix);
}

std::filesystem::path artifact_path(const ArtifactFolder& folder, const hash::ContentHash& hash) {
  return folder.path() / artifact_name(hash);
}

Result<WriteOutcome, IoError> write_artifact(const ArtifactFolder& folder, const hash::ContentHash& hash,
                                             std::string_view bytes) {
  // The share writer wants folder and file name apart. This layout must stay the one artifact_name
  // gives, or reads miss what was written.
  const std::string hex = hash.to_hex();
  auto r = oplog::share_file::write_new_at(folder.root, folder.relative + "/" + hex.substr(0, 2),
                                           hex + std::string(kSuffix), bytes);
  if (!r) return std::unexpected(std::move(r).error());
  return *r == oplog::share_file::WriteOutcome::Written ? WriteOutcome::written : WriteOutcome::already_there;
}

std::vector<Result<WriteOutcome, IoError>> write_artifacts(const ArtifactFolder& folder,
                                                           std::span<const ArtifactBytes> files) {
  // Both vectors are full before the second loop builds the batch from them, so no push_back moves
  // a string an entry was built from. The caller's bytes are only viewed and must stay valid until
  // this returns.
  std::vector<std::string> dirs, names;
  dirs.reserve(files.size());
  names.reserve(files.size());
  std::vector<oplog::share_file::NewFile> batch;
  batch.reserve(files.size());
  for (const ArtifactBytes& file : files) {
    const std::string hex = file.hash.to_hex();
    dirs.push_back(folder.relative + "/" + hex.substr(0, 2));
    names.push_back(hex + std::string(kSuffix));
  }
  for (std::size_t i = 0; i < files.size(); ++i) batch.push_back({dirs[i], names[i], files[i].bytes});
  // Turns the ranges of parallel_for into single calls: begin 3 and end 6 run one(3), one(4) and
  // one(5). Calls from different ranges may overlap.
  auto on_io_threads = [](std::size_t count, const std::function<void(std::size_t)>& one) {
    compute::parallel_for(artifact_io_pool(), count, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) one(i);
    });
  };
  auto written = oplog::share_file::write_new_batch(folder.root, batch, on_io_threads);
  std::vector<Result<WriteOutcome, IoError>> out;
  out.reserve(written.size());
  for (auto& r : written) {
    if (!r) out.push_back(std::unexpected(std::move(r).error()));
    else out.push_back(*r == oplog::share_file::WriteOutcome::Written ? WriteOutcome::written
                                                                      : WriteOutcome::already_there);
  }
  return out;
}

Result<std::string, IoError> read_artifact(const ArtifactFolder& folder, const hash::ContentHash& hash) {
  return util::read_beneath(folder.root, folder.relative + "/" + artifact_name(hash),
                            static_cast<std::size_t>(kMaxArtifactBytes));
}

Result<std::optional<std::string>, IoError> read_artifact_if(const ArtifactFolder& folder,
                                                             const hash::ContentHash& hash,
                                                             const std::function<bool(std::uint64_t)>& admit) {
  return util::read_beneath_if(folder.root, folder.relative + "/" + artifact_name(hash),
                               static_cast<std::size_t>(kMaxArtifactBytes), admit);
}

namespace {

// The shard folders of the folder; none when it is missing.
Result<std::vector<std::string>, IoError> shards_of(const ArtifactFolder& folder) {
  std::vector<std::string> shards;
  auto top = util::for_each_entry_beneath(folder.root, folder.relative, [&](int dir, const char* name, bool regular) {
    if (regular) return;
    struct stat st {};
    // The stat does not follow links, so a link to a folder is no shard. An entry that has gone
    // since it was listed fails the stat and is passed over.
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) shards.emplace_back(name);
  });
  if (!top) return std::unexpected(std::move(top).error());
  return shards;
}

// "<64 hex digits>.cbor.tmp-<uuid>", as the share writer names a temporary.
bool is_artifact_temporary(std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  const auto at = name.rfind(kMark);
  if (at == std::string_view::npos) return false;
  const auto file = name.substr(0, at), id = name.substr(at + kMark.size());
  const auto parsed = Uuid::parse(id);
  // The id must be spelled exactly as to_string writes it, not merely parse. The file part must be
  // 64 digits plus the 5 characters of the suffix, 69 in all; its length is tested before the
  // digits are cut out.
  return parsed && parsed->to_string() == id && file.size() == 64 + kSuffix.size() && file.ends_with(kSuffix) &&
         hash::ContentHash::from_hex(file.substr(0, 64)).has_value();
}

}  // namespace

Result<std::uint64_t, IoError> remove_stale_temporaries(const ArtifactFolder& folder, std::uint64_t now_ms) {
  std::uint64_t removed = 0;
  for (const auto& shard : VORNELIC_TRY(shards_of(folder))) {
    const std::string relative = folder.relative + "/" + shard;
    // Names are gathered first and removed after the walk, so the folder does not change under its
    // own listing.
    std::vector<std::string> stale;
    auto listed = util::for_each_entry_beneath(folder.root, relative, [&](int dir, const char* name, bool regular) {
      if (regular && is_artifact_temporary(name) && oplog::prune::older_than_a_day(dir, name, now_ms))
        stale.emplace_back(name);
    });
    if (!listed || stale.empty()) continue;
    // Removals name files relative to this descriptor, not by path. A shard that has gone since
    // the listing has nothing left to remove.
    auto dir = util::open_beneath(folder.root, relative, O_PATH | O_DIRECTORY);
    if (!dir) {
      if (dir.error().is_not_found()) continue;
      return std::unexpected(std::move(dir).error());
    }
    // Its age alone does not make a temporary stale: the share's clock and
    // this device's need not agree, and a write in progress holds its lock.
    for (const auto& name : stale)
      if (VORNELIC_TRY(util::atomic_file::remove_unlocked(dir->get(), name))) ++removed;
  }
  return removed;
}

Result<ArtifactListing, IoError> list_artifacts(const ArtifactFolder& folder,
                                               const std::function<bool(const hash::ContentHash&)>& wanted) {
  ArtifactListing listing;
  const auto shards = VORNELIC_TRY(shards_of(folder));
  for (const auto& shard : shards) {
    auto listed = util::for_each_entry_beneath(folder.root, folder.relative + "/" + shard,
                                               [&](int, const char* raw, bool) {
      const std::string_view name(raw);
      // At least one character must precede the suffix; from_hex then decides whether it is a
      // hash. A temporary ends in its id, so it drops out here.
      if (name.size() < kSuffix.size() + 1 || !name.ends_with(kSuffix) || !util::is_valid_utf8(name)) return;
      if (auto h = hash::ContentHash::from_hex(name.substr(0, name.size() - kSuffix.size())); h && wanted(*h))
        listing.hashes.insert(*h);
    });
    if (!listed) {
      // Hashes taken before the walk broke off stay in the listing. A count above zero means that
      // a hash not listed may still have a file.
      ++listing.unreadable_shards;
      log::warn(kTarget, "derived: a shard folder on the share cannot be listed; its artifacts are left alone",
                {{"folder", (folder.path() / shard).string()}, {"error", listed.error().display()}});
    }
  }
  return listing;
}

}  // namespace vornelic::derived
