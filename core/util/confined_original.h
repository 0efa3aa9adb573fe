#pragma once
// The one way to open an asset's original (or any file another device may have
// named or planted in the library) for its content: hashing, decoding, ffmpeg,
// reveal, export and every analysis pass read it through here.
//
// What a peer can put at a path on a shared library folder is hostile: a link
// to a file or folder outside (its content would be catalogued and its
// thumbnail written back onto the share), a FIFO (an open or read would block
// the pass for good), a link to /dev/zero (read without end). So the path is
// opened beneath the root with no link anywhere on it, without blocking, and is
// refused unless the descriptor is a regular file; reads stop at the size the
// open saw and look at a cancel flag between chunks.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/util/io_error.h"
#include "core/util/result.h"
#include "core/util/unique_fd.h"

namespace vornelic::util {

struct OriginalError {
  enum class Kind {
    Outside,     // not a plain relative path, or one that leaves the root
    Link,        // a symbolic link somewhere on the path
    Missing,     // nothing at the path
    Folder,      // a folder where a file belongs
    NotRegular,  // a FIFO, device or socket
    TooLarge,    // larger than the reader's limit
    Changed,     // shorter or longer than when opened: it changed while read
    Cancelled,   // the cancel flag was raised between two chunks
    Unreadable,  // any other failure of open, fstat or read (os_error says which)
  };
  Kind kind = Kind::Unreadable;
  int os_error = 0;  // the errno behind Unreadable, 0 otherwise

  // A fixed text per kind, e.g. "the path goes through a symbolic link".
  std::string display() const;
  // The same as an IoError, for callers that carry one: a refusal is
  // "permission denied" with the text above, Missing and Folder are the OS's
  // ENOENT and EISDIR with their usual texts.
  IoError io() const;
  bool operator==(const OriginalError&) const = default;
};

// Looked at between two chunks of a read; null for a read nobody cancels.
using ReadCancel = const std::atomic<bool>*;

class OriginalFile {
 public:
  // One read's chunk; a hasher or a copy sees the file through these. False
  // stops the read at once, without an error: the sink keeps its own reason.
  using ChunkSink = std::function<bool(std::span<const unsigned char>)>;

  // Opens `relative` beneath `root`: a plain relative path with no link on it
  // (openat2 RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), opened O_NONBLOCK so a FIFO
  // answers at once, then fstat'ed and refused unless it is a regular file.
  [[nodiscard]] static Result<OriginalFile, OriginalError> open(const std::filesystem::path& root,
                                                                std::string_view relative);

  OriginalFile(OriginalFile&&) noexcept = default;
  OriginalFile& operator=(OriginalFile&&) noexcept = default;

  // The open descriptor (read only, close-on-exec); it stays owned here.
  int fd() const { return fd_.get(); }
  // The size fstat gave at the open: no read goes past it.
  std::uint64_t size() const { return size_; }
  const std::string& relative() const { return relative_; }
  // root / relative, for messages and the decoders' extension rule.
  const std::filesystem::path& path() const { return path_; }

  // Hands the file from its start to `sink` in chunks of at most 64 KiB, exactly
  // size() bytes in all; `cancel` is looked at before each chunk. A file that
  // ends early or has bytes past size() changed while being read.
  [[nodiscard]] Result<void, OriginalError> read_chunks(const ChunkSink& sink, ReadCancel cancel = nullptr) const;
  // The whole file, refused before any read when size() exceeds `max_bytes`.
  [[nodiscard]] Result<std::string, OriginalError> read_all(std::uint64_t max_bytes,
                                                           ReadCancel cancel = nullptr) const;
  // At most the first `limit` bytes (fewer for a shorter file).
  [[nodiscard]] Result<std::string, OriginalError> read_prefix(std::size_t limit) const;

 private:
  OriginalFile(UniqueFd fd, std::uint64_t size, std::string relative, std::filesystem::path path)
      : fd_(std::move(fd)), size_(size), relative_(std::move(relative)), path_(std::move(path)) {}

  UniqueFd fd_;
  std::uint64_t size_ = 0;
  std::string relative_;
  std::filesystem::path path_;
};

// True when `relative` beneath `root` is a regular file itself: no link on the
// way or in its place, nothing opened for reading (a FIFO is only looked at).
bool is_regular_beneath(const std::filesystem::path& root, std::string_view relative);

// True when nothing at all lies at `relative` beneath `root` (the last place is
// looked at without following it; a link there counts as something). A path
// that cannot be looked at, or leaves the root, is not "nothing".
bool is_absent_beneath(const std::filesystem::path& root, std::string_view relative);

}  // namespace vornelic::util
