/*
 * Opens an original file beneath the root and reads it whole, in chunks or as a prefix, with each
 * failure sorted into a kind that callers can show or turn into an IoError. The size taken at open
 * is the measure for later reads: read_chunks() reports a file that ends before it or goes on
 * after it as changed. Reads pass their own offset to pread, so calls on one OriginalFile do not
 * disturb each other's position.
 */
#include "core/util/confined_original.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/util/confined.h"

namespace vornelic::util {
namespace {

using Kind = OriginalError::Kind;

// One chunk: large enough for the hashing kernels, small enough that a raised
// cancel flag is seen within a few milliseconds on a slow share.
constexpr std::size_t kChunkBytes = 65536;

// These kinds explain themselves, so no OS error is kept; 0 makes that plain.
OriginalError refused(Kind kind) { return OriginalError{kind, 0}; }
OriginalError unreadable(int err) { return OriginalError{Kind::Unreadable, err}; }

// Relies on open_beneath_os() giving the plain errno: EINVAL there stands for a path that is not
// plain, so it counts as outside the root.
OriginalError open_failure(int err) {
  switch (err) {
    case EINVAL:
    case EXDEV: return refused(Kind::Outside);
    case ELOOP: return refused(Kind::Link);
    case ENOENT: return refused(Kind::Missing);
    case ENOTDIR: return refused(Kind::Missing);  // a file where a folder of the path belongs
    case EISDIR: return refused(Kind::Folder);
    default: return unreadable(err);
  }
}

// A null flag means the read cannot be cancelled.
bool cancelled(ReadCancel cancel) { return cancel && cancel->load(std::memory_order_acquire); }

// pread at `offset`, retried on EINTR.
Result<std::size_t, OriginalError> read_at(int fd, unsigned char* into, std::size_t count, std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, into, count, static_cast<off_t>(offset));
    // May be fewer bytes than asked for, and 0 at the end of the file, so callers must loop or
    // check.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(unreadable(errno));
  }
}

}  // namespace

std::string OriginalError::display() const {
  switch (kind) {
    case Kind::Outside: return "the path leaves the library root";
    case Kind::Link: return "the path goes through a symbolic link";
    case Kind::Missing: return "no file at the path";
    case Kind::Folder: return "the path names a folder";
    case Kind::NotRegular: return "not a regular file";
    case Kind::TooLarge: return "the file is larger than this reader's limit";
    case Kind::Changed: return "the file changed while it was read";
    case Kind::Cancelled: return "the read was cancelled";
    // Leaves the switch for the general text below, which also serves a value outside the enum.
    case Kind::Unreadable: break;
  }
  return "the file could not be read";
}

// Outside, Link and NotRegular all become permission_denied, a code refused_entry() accepts, while
// Changed and Cancelled get codes it does not.
IoError OriginalError::io() const {
  switch (kind) {
    case Kind::Missing: return IoError::from_errno(ENOENT);
    case Kind::Folder: return IoError::from_errno(EISDIR);
    case Kind::TooLarge: return IoError::with_text(std::errc::file_too_large, display());
    case Kind::Cancelled: return IoError::with_text(std::errc::operation_canceled, display());
    case Kind::Changed: return IoError::with_text(std::errc::io_error, display());
    // Without an OS error there is no errno to convert, so a general I/O error takes its place.
    case Kind::Unreadable: return os_error != 0 ? IoError::from_errno(os_error) : IoError::with_text(std::errc::io_error, display());
    case Kind::Outside:
    case Kind::Link:
    case Kind::NotRegular: break;
  }
  return IoError::with_text(std::errc::permission_denied, display());
}

Result<OriginalFile, OriginalError> OriginalFile::open(const std::filesystem::path& root, std::string_view relative) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the kind check below then
  // refuses it.
  auto opened = open_beneath_os(root, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened) return fail(open_failure(opened.error()));
  UniqueFd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(unreadable(errno));
  // Opening a folder read-only succeeds, so it is only recognised here.
  if (S_ISDIR(st.st_mode)) return fail(refused(Kind::Folder));
  if (!S_ISREG(st.st_mode)) return fail(refused(Kind::NotRegular));
  // A regular file reads the same either way; some network file systems treat
  // O_NONBLOCK on one as "fail instead of waiting", which a read must not do.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(unreadable(errno));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::string rel(relative);
  std::filesystem::path path = root / rel;
  return OriginalFile(std::move(fd), static_cast<std::uint64_t>(st.st_size), std::move(rel), std::move(path));
}

// The sink sees the bytes before the file is known to be unchanged, so what it gathered counts
// only if the call succeeds. The span points into a buffer that the next chunk overwrites.
Result<void, OriginalError> OriginalFile::read_chunks(const ChunkSink& sink, ReadCancel cancel) const {
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kChunkBytes);
  std::uint64_t done = 0;
  while (done < size_) {
    if (cancelled(cancel)) return fail(refused(Kind::Cancelled));
    // Never asks beyond the size at open: a file of 70000 bytes is read as 65536 and then 4464
    // when no read falls short.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, size_ - done));
    const std::size_t got = VORNELIC_TRY(read_at(fd_.get(), buffer.get(), want, done));
    // The end came before the size seen at open, so the file was cut short; without this the loop
    // would never finish.
    if (got == 0) return fail(refused(Kind::Changed));
    // A sink that has seen enough ends the read as a success, and the check for growth is left
    // out.
    if (!sink(std::span<const unsigned char>(buffer.get(), got))) return {};
    done += got;
  }
  // One byte past the end tells a file still growing from a finished one.
  unsigned char past = 0;
  // An empty file skips the loop and comes straight to this check.
  if (VORNELIC_TRY(read_at(fd_.get(), &past, 1, done)) != 0) return fail(refused(Kind::Changed));
  return {};
}

Result<std::string, OriginalError> OriginalFile::read_all(std::uint64_t max_bytes, ReadCancel cancel) const {
  // Refused before the reserve below, so the limit also bounds the memory taken.
  if (size_ > max_bytes) return fail(refused(Kind::TooLarge));
  std::string out;
  out.reserve(static_cast<std::size_t>(size_));
  VORNELIC_TRY_VOID(read_chunks(
      [&](std::span<const unsigned char> chunk) {
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return true;
      },
      cancel));
  return out;
}

// Unlike read_chunks(), takes a file that has shrunk as it is and returns fewer bytes. A limit
// above the file's size gives the whole file.
Result<std::string, OriginalError> OriginalFile::read_prefix(std::size_t limit) const {
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(limit, size_));
  std::string out(want, '\0');
  std::size_t have = 0;
  while (have < want) {
    auto* into = reinterpret_cast<unsigned char*>(out.data()) + have;
    const std::size_t got = VORNELIC_TRY(read_at(fd_.get(), into, want - have, have));
    if (got == 0) break;
    have += got;
  }
  // Drops the zero bytes that no read filled.
  out.resize(have);
  return out;
}

bool is_regular_beneath(const std::filesystem::path& root, std::string_view relative) {
  // O_PATH only locates the entry, so no read permission on it is needed and a device or FIFO is
  // not actually opened. With O_NOFOLLOW a link in the last place is itself what fstat sees, and
  // so is not regular.
  auto opened = open_beneath_os(root, relative, O_PATH | O_NOFOLLOW);
  struct stat st {};
  return opened && ::fstat(opened->get(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_absent_beneath(const std::filesystem::path& root, std::string_view relative) {
  auto opened = open_beneath_os(root, relative, O_PATH | O_NOFOLLOW);
  // Only ENOENT proves absence. A path that is not plain, a denied folder or a link whose target
  // is gone all give false, so false here does not mean that a file can be read.
  return !opened && opened.error() == ENOENT;
}

}  // namespace vornelic::util
