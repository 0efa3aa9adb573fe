#pragma once
// Where the artifact files of each kind live on the share, how one is written
// (once, never replacing what is there) and read (capped, regular files only,
// no link), and how a kind's folder is listed.
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/compute/thread_pool.h"
#include "core/derived/derived_kind.h"
#include "core/hash/content_hash.h"
#include "core/util/io_error.h"
#include "core/util/json_strict.h"
#include "core/util/result.h"

namespace vornelic::library {
struct Library;
}

namespace vornelic::derived {

// The faces generation a setting value names: a JSON string of 1 to 32 ASCII
// hex digits, kept as written; anything else names none.
std::optional<std::string> faces_generation_from(const std::optional<json::Value>& value);
std::optional<std::string> faces_generation_setting(const library::Library& library);

// An artifact folder: the library root and the folder beneath it
// (".vornelic/derived/<kind>/v1", for faces "v1.<generation>" with one).
struct ArtifactFolder {
  std::filesystem::path root;
  std::string relative;

  std::filesystem::path path() const { return root / relative; }
};

ArtifactFolder artifact_folder(const std::filesystem::path& root, DerivedKind kind,
                               const std::optional<std::string>& faces_generation);
ArtifactFolder artifact_dir(const library::Library& library, DerivedKind kind);

// "<shard>/<64 hex digits>.cbor" inside the folder.
std::string artifact_name(const hash::ContentHash& hash);
std::filesystem::path artifact_path(const ArtifactFolder& folder, const hash::ContentHash& hash);

enum class WriteOutcome { written, already_there };

// Publishes the bytes as the file of `hash` without ever replacing one: a file
// already there (another device's, or one published between the check and the
// rename) is reported as already_there, and the caller reads it back and adopts it.
[[nodiscard]] Result<WriteOutcome, IoError> write_artifact(const ArtifactFolder& folder, const hash::ContentHash& hash,
                                                           std::string_view bytes);

struct ArtifactBytes {
  hash::ContentHash hash;
  std::string_view bytes;
};

// write_artifact for a batch, on the artifact I/O threads, each shard folder
// flushed once (share_file::write_new_batch); one file failing costs only that
// file. Results in the order of `files`.
[[nodiscard]] std::vector<Result<WriteOutcome, IoError>> write_artifacts(const ArtifactFolder& folder,
                                                                        std::span<const ArtifactBytes> files);

// The bytes of the file of `hash`; a file over kMaxArtifactBytes, a link, a
// FIFO or anything but a regular file is refused before it is read.
[[nodiscard]] Result<std::string, IoError> read_artifact(const ArtifactFolder& folder, const hash::ContentHash& hash);
// read_artifact that asks `admit` with the file's size before reading it; a
// file it refuses is left unread (nullopt).
[[nodiscard]] Result<std::optional<std::string>, IoError> read_artifact_if(
    const ArtifactFolder& folder, const hash::ContentHash& hash, const std::function<bool(std::uint64_t)>& admit);

// The threads that write and read a batch's artifact files side by side, so
// that the waits for the disk or the network share overlap. Process-wide.
compute::ThreadPool& artifact_io_pool();

struct ArtifactListing {
  std::set<hash::ContentHash> hashes;
  // Shard folders that could not be listed (warned about, left out).
  std::size_t unreadable_shards = 0;
};

// The hashes that have a file in the folder and that `wanted` takes (a missing
// folder lists empty). Only names are looked at: the files are not opened, and
// the folder's entries are read a directory buffer at a time, so what the
// listing holds is what `wanted` takes, however many files the share has (a
// peer can fill a folder with a million names). A shard folder that cannot be
// listed is skipped with a warning; only the folder itself failing is an error.
[[nodiscard]] Result<ArtifactListing, IoError> list_artifacts(
    const ArtifactFolder& folder, const std::function<bool(const hash::ContentHash&)>& wanted);

// A `wanted` that takes every hash.
inline bool any_artifact(const hash::ContentHash&) { return true; }

// Removes the folder's "<hash>.cbor.tmp-<uuid>" files last changed more than a
// day before `now_ms` and locked by no writer: what a write killed before its
// rename left. Gives how many went; a shard folder that cannot be listed is
// skipped, the first failed removal is the error.
[[nodiscard]] Result<std::uint64_t, IoError> remove_stale_temporaries(const ArtifactFolder& folder,
                                                                      std::uint64_t now_ms);

}  // namespace vornelic::derived
