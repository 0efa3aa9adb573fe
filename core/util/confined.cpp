/*
 * Opens, reads, creates and removes files beneath a root folder without following links below it.
 * Paths are first checked as text, then resolved from a descriptor of the root, so the checks hold
 * for the very file that is opened. The reading functions share one path: open_regular_beneath()
 * settles the kind and size, the size is held against the limit, and read_open_pieces() enforces
 * that limit again while reading.
 */
#include "core/util/confined.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include <fmt/format.h>

#include "core/util/worker_check.h"

namespace vornelic::util {
namespace {

IoError escape_error() { return IoError::with_text(std::errc::permission_denied, "path leaves the library root"); }

// Opens one component at a time from the folder opened before it, so no step resolves a longer
// path that could cross a link. The caller must already have refused "..", which O_NOFOLLOW does
// not stop.
Result<UniqueFd, int> walk_nofollow(int root_fd, std::string_view relative, int flags, unsigned mode) {
  // A duplicate, because dir is replaced on the way down while the caller keeps its own root_fd.
  UniqueFd dir(::dup(root_fd));
  if (!dir.valid()) return fail(errno);
  size_t start = 0;
  for (;;) {
    size_t slash = relative.find('/', start);
    std::string piece(relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    bool last = slash == std::string_view::npos;
    // Only the last component gets the caller's flags. The folders before it use O_PATH, which
    // needs no read permission on them.
    UniqueFd next(last ? ::openat(dir.get(), piece.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode)
                       : ::openat(dir.get(), piece.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return fail(errno);
    if (last) return next;
    dir = std::move(next);
    start = slash + 1;
  }
}

}  // namespace

bool is_plain_relative(std::string_view relative) {
  if (relative.empty() || relative.front() == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t slash = relative.find('/', start);
    std::string_view piece = relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty piece catches "a//b" and a trailing slash; "a/../b" fails at its second piece.
    if (piece.empty() || piece == "." || piece == "..") return false;
    // The open calls take C strings, so a name would be cut at a NUL and a different file opened
    // than the one checked.
    if (piece.find('\0') != std::string_view::npos) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Result<UniqueFd, int> open_beneath_os(const std::filesystem::path& root, std::string_view relative, int flags,
                                      unsigned mode) {
  expect_off_task_worker("a library file opened");
  expect_off_main_body("a library file opened");
  if (!is_plain_relative(relative)) return fail(EINVAL);
  // The root itself may be reached through links; the restrictions start below it.
  UniqueFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) return fail(errno);

  std::string rel(relative);
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  // openat2 fails with EINVAL when a mode is given to an open that creates nothing.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, root_fd.get(), rel.c_str(), &how, sizeof how);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  // errno must still be the one openat2 set, so no other call may come between.
  if (errno == ENOSYS) return walk_nofollow(root_fd.get(), relative, flags, mode);
  return fail(errno);
}

Result<UniqueFd, IoError> open_beneath(const std::filesystem::path& root, std::string_view relative, int flags,
                                       unsigned mode) {
  // Checked here too, so that an unplain path is reported as leaving the root while an EINVAL from
  // the open itself keeps its own meaning.
  if (!is_plain_relative(relative)) return fail(escape_error());
  auto opened = open_beneath_os(root, relative, flags, mode);
  if (opened) return std::move(*opened);
  const int err = opened.error();
  if (err == EXDEV || err == ELOOP) return fail(escape_error());
  return fail(IoError::from_errno(err));
}

Result<RegularFile, IoError> open_regular_beneath(const std::filesystem::path& root, std::string_view relative) {
  // O_NOCTTY keeps a terminal from becoming the controlling one. The kind is then taken from the
  // open descriptor, so a name that changes meanwhile cannot make fstat describe another file.
  UniqueFd fd = VORNELIC_TRY(open_beneath(root, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(IoError::last());
  if (S_ISDIR(st.st_mode)) return fail(IoError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(IoError::with_text(std::errc::permission_denied, "not a regular file"));
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return RegularFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

namespace {

IoError larger_than(std::size_t max_bytes) {
  return IoError::with_text(std::errc::file_too_large, fmt::format("the file is larger than {} bytes", max_bytes));
}

// The rest of an open file, piece by piece, stopping at max_bytes should it
// grow meanwhile.
Result<void, IoError> read_open_pieces(const RegularFile& file, std::size_t max_bytes,
                                       const std::function<void(std::string_view)>& piece) {
  char buf[65536];
  std::size_t read = 0;
  for (;;) {
    ssize_t n = ::read(file.fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any data was read; nothing is lost by trying again.
      if (errno == EINTR) continue;
      return fail(IoError::last());
    }
    if (n == 0) return {};
    // read never exceeds max_bytes, so the subtraction cannot wrap. With a limit of 100000 and
    // 65536 bytes read, a next piece of 34465 is refused and one of 34464 passes. Pieces handed
    // over earlier are not taken back, so a caller must discard them on failure.
    if (static_cast<std::size_t>(n) > max_bytes - read) return fail(larger_than(max_bytes));
    read += static_cast<std::size_t>(n);
    piece(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

Result<std::string, IoError> read_open(const RegularFile& file, std::size_t max_bytes) {
  std::string out;
  // The callers have already refused sizes above max_bytes, which bounds this allocation.
  out.reserve(static_cast<std::size_t>(file.size));
  VORNELIC_TRY_VOID(read_open_pieces(file, max_bytes, [&](std::string_view bytes) { out.append(bytes); }));
  return out;
}

}  // namespace

Result<std::string, IoError> read_beneath(const std::filesystem::path& root, std::string_view relative,
                                          std::size_t max_bytes) {
  RegularFile file = VORNELIC_TRY(open_regular_beneath(root, relative));
  if (file.size > max_bytes) return fail(larger_than(max_bytes));
  return read_open(file, max_bytes);
}

Result<std::optional<std::string>, IoError> read_beneath_if(const std::filesystem::path& root,
                                                            std::string_view relative, std::size_t max_bytes,
                                                            const std::function<bool(std::uint64_t size)>& admit) {
  RegularFile file = VORNELIC_TRY(open_regular_beneath(root, relative));
  if (file.size > max_bytes) return fail(larger_than(max_bytes));
  // The file is open but unread here, so a refusal costs no reading.
  if (!admit(file.size)) return std::optional<std::string>{};
  auto bytes = VORNELIC_TRY(read_open(file, max_bytes));
  return std::optional<std::string>{std::move(bytes)};
}

Result<void, IoError> read_beneath_in_pieces(const std::filesystem::path& root, std::string_view relative,
                                             std::size_t max_bytes,
                                             const std::function<void(std::string_view)>& piece) {
  RegularFile file = VORNELIC_TRY(open_regular_beneath(root, relative));
  if (file.size > max_bytes) return fail(larger_than(max_bytes));
  return read_open_pieces(file, max_bytes, piece);
}

// A missing file and an I/O error are not among these codes, so both give false.
bool refused_entry(const IoError& e) {
  const auto c = e.code;
  return c == std::errc::permission_denied || c == std::errc::operation_not_permitted ||
         c == std::errc::file_too_large || c == std::errc::is_a_directory || c == std::errc::too_many_symbolic_link_levels ||
         c == std::errc::cross_device_link || c == std::errc::no_such_device_or_address;
}

Result<UniqueFd, IoError> make_dirs_beneath(const std::filesystem::path& root, std::string_view relative) {
  // Not O_PATH, so the descriptor handed back also works for calls that refuse such a one, like
  // fsync.
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail(IoError::last());
  if (relative.empty()) return fd;
  if (!is_plain_relative(relative)) return fail(escape_error());
  std::size_t start = 0;
  while (start < relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string name(relative.substr(start, end - start));
    // Opened first: folders are there far more often than not, and a mkdir
    // takes the parent's lock even when it fails (many writers of one share
    // folder queued on it).
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd next(::openat(fd.get(), name.c_str(), kFlags));
    if (!next.valid() && errno == ENOENT) {
      // EEXIST means another writer made the entry after the open above failed, which is as good
      // as making it here.
      if (::mkdirat(fd.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return fail(IoError::last());
      // Opened again with the same flags, since what now has the name may be a link or a file.
      next = UniqueFd(::openat(fd.get(), name.c_str(), kFlags));
    }
    if (!next.valid()) {
      // Saved first, because fstatat below may overwrite errno.
      const int err = errno;
      struct stat st {};
      // O_DIRECTORY reports a link as "not a directory": it is a way out of the root.
      if (err == ELOOP || (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)))
        return fail(escape_error());
      return fail(IoError::from_errno(err));
    }
    fd = std::move(next);
    start = end + 1;
  }
  return fd;
}

Result<void, IoError> remove_beneath(const std::filesystem::path& root, std::string_view relative) {
  if (!is_plain_relative(relative)) return fail(escape_error());
  std::size_t slash = relative.rfind('/');
  // For "a/b/c.txt" the folder opened is "a/b" and the name is "c.txt"; without a slash the folder
  // is the root.
  std::string name(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
  UniqueFd dir = slash == std::string_view::npos
                     ? UniqueFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC))
                     : VORNELIC_TRY(open_beneath(root, relative.substr(0, slash), O_PATH | O_DIRECTORY));
  if (!dir.valid()) return fail(IoError::last());
  // With no flags unlinkat removes files and links but not folders.
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return fail(IoError::last());
  return {};
}

Result<bool, IoError> for_each_entry_beneath(const std::filesystem::path& root, std::string_view relative_dir,
                                             const std::function<void(int, const char*, bool)>& each) {
  auto opened = open_beneath(root, relative_dir, O_RDONLY | O_DIRECTORY);
  if (!opened) {
    // Only a missing folder gives false; other failures remain errors.
    if (opened.error().is_not_found()) return false;
    return fail(opened.error());
  }
  // The stream takes over the descriptor only on success, so opened keeps it until the check below
  // has passed.
  DIR* d = ::fdopendir(opened->get());
  if (!d) return fail(IoError::last());
  (void)opened->release();  // closedir closes it
  const int fd = ::dirfd(d);
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be cleared before each call.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return fail(IoError::from_errno(err));
      return true;
    }
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
    bool regular = e->d_type == DT_REG;
    // Some file systems do not report the kind in the entry, so it is looked up, without following
    // a link.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      regular = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    // The descriptor belongs to the stream and is closed when the walk ends, so the callback must
    // neither close nor keep it. The name is only good during the call.
    each(fd, e->d_name, regular);
  }
}

}  // namespace vornelic::util
