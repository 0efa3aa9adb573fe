/*
 * Publishes, lists and prunes catalog snapshots stored as two files under one key. The vector
 * makes a pair visible: publishing writes it last, listing looks for vector names alone, and
 * removal deletes it first, so a stop in between leaves at most a database that no listing
 * returns. The clean-up works only on keys carrying the given device, feeds their decoded catalog
 * versions to a retention choice that touches no files, and then sweeps up what interrupted writes
 * left behind.
 */
#include "core/oplog/snapshot_share.h"

#include <sys/stat.h>

#include <algorithm>
#include <fcntl.h>

#include <fmt/format.h>

#include "core/observability/log.h"
#include "core/oplog/segments.h"
#include "core/oplog/share_file.h"
#include "core/util/confined.h"
#include "core/util/file_io.h"
#include "core/util/json_strict.h"

namespace vornelic::oplog::snapshot_share {

namespace {

constexpr std::string_view kTarget = "vornelic_core::oplog::snapshot_share";
constexpr std::string_view kTemporaryMark = ".tmp-";

std::string relative(std::string_view name) { return std::string(kSnapshotsRelative) + "/" + std::string(name); }

// The key of "<key><suffix>", only for the exact text sort_key gives.
std::optional<Hlc> key_of(std::string_view name, std::string_view suffix) {
  // A name that is nothing but the suffix is refused too, as no key would be left to parse.
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return std::nullopt;
  return Hlc::parse_sort_key(name.substr(0, name.size() - suffix.size()));
}

// "<key>.sqlite.tmp-<uuid>" or "<key>.vector.json.tmp-<uuid>" as write_new names
// its temporaries: the key, when it is one.
std::optional<Hlc> temporary_key(std::string_view name) {
  auto at = name.rfind(kTemporaryMark);
  if (at == std::string_view::npos) return std::nullopt;
  auto id = name.substr(at + kTemporaryMark.size());
  auto parsed = Uuid::parse(id);
  // The id must be spelled exactly as to_string writes it, so a name that merely resembles a
  // temporary is never put up for removal.
  if (!parsed || parsed->to_string() != id) return std::nullopt;
  const auto file = name.substr(0, at);
  if (auto key = key_of(file, kDatabaseSuffix)) return key;
  return key_of(file, kVectorSuffix);
}

// Removes a file of the snapshots folder; one already gone is no failure.
Result<bool, IoError> remove_file(const std::filesystem::path& root, std::string_view name) {
  auto r = util::remove_beneath(root, relative(name));
  if (!r) {
    // False keeps a file that was already gone out of the clean-up's counts of strays and
    // temporaries.
    if (r.error().is_not_found()) return false;
    return fail(r.error());
  }
  return true;
}

}  // namespace

std::string database_name(const Hlc& key) { return key.sort_key() + std::string(kDatabaseSuffix); }
std::string vector_name(const Hlc& key) { return key.sort_key() + std::string(kVectorSuffix); }

std::string encode_vector(const SnapshotVector& vector) {
  std::string out = fmt::format("{{\n  \"catalog_version\": {},\n  \"devices\": ", vector.catalog_version);
  if (vector.devices.empty()) {
    out += "{}";
  } else {
    out += "{\n";
    bool first = true;
    // The map iterates in id order, so equal vectors encode to the same text.
    for (const auto& [device, seq] : vector.devices) {
      if (!first) out += ",\n";
      first = false;
      out += fmt::format("    \"{}\": {}", device.to_string(), seq);
    }
    out += "\n  }";
  }
  out += "\n}";
  return out;
}

Result<SnapshotVector, std::string> decode_vector(std::string_view text) {
  json::ParseOptions options;
  options.nested_duplicates_last_win = true;
  auto doc = json::parse_strict(text, options);
  if (!doc) return fail(doc.error().display());
  if (!doc->is_object()) return fail(std::string("a vector is an object"));
  auto version = doc->find("catalog_version");
  if (version == doc->end()) return fail(std::string("missing field `catalog_version`"));
  if (!version->is_number_integer() || version->is_number_unsigned())
    return fail(std::string("`catalog_version` is not a signed 64-bit integer"));
  auto devices = doc->find("devices");
  if (devices == doc->end()) return fail(std::string("missing field `devices`"));
  if (!devices->is_object()) return fail(std::string("`devices` is not an object"));
  SnapshotVector out;
  out.catalog_version = version->get<std::int64_t>();
  for (const auto& [name, seq] : devices->items()) {
    auto device = Uuid::parse(name);
    if (!device) return fail("`" + name + "` is not a device id");
    // The signed read happens only for a number not stored as unsigned, so a sequence above the
    // signed maximum is not mistaken for a negative one.
    if (!seq.is_number_integer() || (!seq.is_number_unsigned() && seq.get<std::int64_t>() < 0))
      return fail("the sequence of `" + name + "` is not an unsigned 64-bit integer");
    out.devices[*device] =
        seq.is_number_unsigned() ? seq.get<std::uint64_t>() : static_cast<std::uint64_t>(seq.get<std::int64_t>());
  }
  return out;
}

Result<std::vector<Hlc>, IoError> list_snapshot_keys(const std::filesystem::path& root) {
  std::vector<Hlc> keys;
  VORNELIC_TRY_VOID(util::for_each_entry_beneath(root, kSnapshotsRelative, [&](int, const char* name, bool) {
    // The suffix has to end the name, which passes over databases and also
    // "<key>.vector.json.tmp-<uuid>", a vector still being written.
    if (auto key = key_of(util::lossy_utf8(name), kVectorSuffix)) keys.push_back(*key);
  }));
  std::sort(keys.begin(), keys.end());
  return keys;
}

Result<std::optional<SnapshotVector>, IoError> read_vector(const std::filesystem::path& root, const Hlc& key) {
  auto bytes = util::read_beneath(root, relative(vector_name(key)), kVectorMaxBytes);
  Result<SnapshotVector, std::string> vector = fail(std::string());
  if (bytes) {
    vector = decode_vector(*bytes);
  } else if (util::refused_entry(bytes.error())) {
    // An entry no vector is (too large, a FIFO, a folder, a link, unreadable),
    // not a share that fails to answer: left out like any undecodable vector,
    // so one planted file does not stop every listing.
    vector = fail(bytes.error().display());
  } else {
    // A vector can vanish between the listing and this read when its owner cleans up, so that is a
    // quiet none; other errors reach the caller.
    if (bytes.error().is_not_found()) return std::optional<SnapshotVector>{};
    return fail(bytes.error());
  }
  if (!vector) {
    log::warn(kTarget, "op log: a snapshot's vector could not be decoded",
              {{"error", vector.error()}, {"hlc", key.sort_key()}});
    return std::optional<SnapshotVector>{};
  }
  return std::optional<SnapshotVector>{std::move(*vector)};
}

Result<std::vector<ListedSnapshot>, IoError> list_snapshots(const std::filesystem::path& root) {
  std::vector<ListedSnapshot> out;
  // A snapshot without a readable vector is skipped, while a share error ends the whole listing.
  for (const Hlc& key : VORNELIC_TRY(list_snapshot_keys(root)))
    if (auto vector = VORNELIC_TRY(read_vector(root, key))) out.push_back({key, std::move(*vector)});
  return out;
}

Result<void, IoError> publish_snapshot(const std::filesystem::path& root, const Hlc& key, std::string_view database,
                                       const SnapshotVector& vector, const std::function<void()>& between) {
  // write_new refuses a taken name, so publishing a key whose database already exists stops here
  // and writes no vector.
  VORNELIC_TRY_VOID(share_file::write_new(root, kSnapshotsRelative, database_name(key), database));
  if (between) between();
  return share_file::write_new(root, kSnapshotsRelative, vector_name(key), encode_vector(vector));
}

// Example with usable snapshots aged 1, 2, 3, 10, 20, 40 and 50 days: the first three stay as the
// newest, 40 as the newest past 30 days, 20 as the oldest within them, and 10 and 50 are returned.
// Eleven days on, the 20-day one has passed the limit and takes over from the 40-day one.
std::vector<Hlc> snapshots_to_remove(std::vector<RetentionEntry> entries, std::int64_t catalog_version,
                                     std::uint64_t now_ms) {
  if (entries.size() <= kKeepNewest) return {};
  std::sort(entries.begin(), entries.end(), [](const RetentionEntry& a, const RetentionEntry& b) { return a.key > b.key; });
  // An entry without a decodable vector, or of another catalog version, still fills one of the
  // newest places but cannot be one of the two keepers.
  auto usable = [&](const RetentionEntry& e) { return e.catalog_version && *e.catalog_version == catalog_version; };
  // A key ahead of now_ms counts as age 0; the unsigned subtraction would otherwise wrap to a huge
  // age.
  auto age = [&](const RetentionEntry& e) { return e.key.wall_ms > now_ms ? 0 : now_ms - e.key.wall_ms; };
  std::optional<Hlc> older_keeper, newer_keeper;
  // Entries run newest first, so the first match is the youngest one past the limit.
  for (const auto& e : entries)
    if (usable(e) && age(e) > kRetentionAgeMs) {
      older_keeper = e.key;
      break;
    }
  // Walked from the oldest end, so the first match is the oldest one still within the limit.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    if (usable(*it) && age(*it) <= kRetentionAgeMs) {
      newer_keeper = it->key;
      break;
    }
  std::vector<Hlc> out;
  for (std::size_t i = kKeepNewest; i < entries.size(); ++i) {
    const Hlc& key = entries[i].key;
    // A keeper that was not found is an empty optional and equals no key.
    if (key == older_keeper || key == newer_keeper) continue;
    out.push_back(key);
  }
  return out;
}

Result<CleanUp, IoError> remove_old_snapshots(const std::filesystem::path& root, const Uuid& device,
                                              std::int64_t catalog_version, std::uint64_t now_ms) {
  CleanUp done;
  std::vector<RetentionEntry> entries;
  for (const Hlc& key : VORNELIC_TRY(list_snapshot_keys(root))) {
    if (key.device != device) continue;
    // An undecodable vector still yields an entry, so such a snapshot can age out as well. A share
    // error here returns before anything has been deleted.
    auto vector = VORNELIC_TRY(read_vector(root, key));
    entries.push_back({key, vector ? std::optional<std::int64_t>(vector->catalog_version) : std::nullopt});
  }
  const auto chosen = snapshots_to_remove(std::move(entries), catalog_version, now_ms);
  // If the database's removal fails after its vector is gone, a later run finds it as a stray.
  for (const Hlc& key : chosen) {
    (void)VORNELIC_TRY(remove_file(root, vector_name(key)));
    (void)VORNELIC_TRY(remove_file(root, database_name(key)));
  }
  done.removed = chosen.size();

  // Strays: an own database whose vector never came (its writer stopped between
  // the two files), and own temporaries of a write that was killed.
  std::vector<std::string> strays, temporaries;
  // The walk only collects names; deleting waits until it is over, so the folder is not changed
  // while it is being read.
  VORNELIC_TRY_VOID(util::for_each_entry_beneath(root, kSnapshotsRelative, [&](int fd, const char* raw, bool regular) {
    const std::string name = util::lossy_utf8(raw);
    if (auto key = key_of(name, kDatabaseSuffix); key && key->device == device) {
      struct stat st {};
      // Only ENOENT proves the vector missing; after any other failure the database is kept. A
      // link under the vector's name counts as present, since it is not followed.
      if (::fstatat(fd, vector_name(*key).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
        strays.push_back(name);
      return;
    }
    // The age is looked up last, only for this device's own regular files; a younger temporary may
    // belong to a write still running.
    if (auto key = temporary_key(name); key && key->device == device && regular && prune::older_than_a_day(fd, raw, now_ms))
      temporaries.push_back(name);
  }));
  for (const auto& name : strays)
    if (VORNELIC_TRY(remove_file(root, name))) ++done.strays;
  for (const auto& name : temporaries)
    if (VORNELIC_TRY(remove_file(root, name))) ++done.temporaries;
  return done;
}

}  // namespace vornelic::oplog::snapshot_share
