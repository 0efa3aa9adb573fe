/*
 * Moves whole files and buffers through raw descriptors, renames without replacing, and checks or
 * repairs UTF-8. Reads and writes interrupted by a signal are retried, and other failures of
 * theirs come back as an IoError taken from errno. The check and the repair share one sequence
 * decoder, so they agree on what is valid.
 */
#include "core/util/file_io.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/util/unique_fd.h"
#include "core/util/worker_check.h"

namespace vornelic::util {

Result<std::string, IoError> read_file(const std::filesystem::path& path) {
  expect_off_main_body("a file opened");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(IoError::last());
  std::string out;
  struct stat st {};
  // The size only serves to reserve memory. The loop reads until end of file, so a file that grows
  // or reports size 0 still comes back whole.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::last());
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::last());
    }
    if (n == 0) return fail(IoError::with_text(std::errc::io_error, "failed to write whole buffer"));
    // A write may take only part of the buffer; the rest goes round again.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void, IoError> fsync_dir(const std::filesystem::path& dir) {
  // An empty path, such as the parent_path() of a bare file name, means the working folder.
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail(IoError::last());
  // EINVAL means this descriptor does not support syncing, so it counts as done.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(IoError::last());
  return {};
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t utf8_seq_len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t len;
  // Bounds for the second byte, narrowed below for four lead bytes: this keeps out overlong forms
  // (E0 80 80), surrogates (ED A0 80) and values past U+10FFFF (F4 90 80 80).
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    // Eight ASCII bytes at a time: paths and ids are mostly nothing else.
    if (std::uint64_t word; i + 8 <= text.size()) {
      std::memcpy(&word, text.data() + i, 8);
      // No top bit set means eight ASCII bytes. Otherwise one sequence is decoded below and the
      // next round tries eight again.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    size_t n = utf8_seq_len(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii &= static_cast<unsigned char>(c) < 0x80;
  if (ascii) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8_seq_len(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skips a single byte, so what follows a bad lead byte survives: C3 41 becomes U+FFFD and
      // then "A".
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string lossy_utf8_moved(std::string&& text) {
  if (is_valid_utf8(text)) return std::move(text);
  return lossy_utf8(std::string_view(text));
}

Result<void, IoError> rename_noreplace_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  // Only these three lead to the fallback; any other error, EEXIST among them, is the final
  // answer.
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return fail(IoError::from_errno(err));
  if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) return fail(IoError::last());
  ::unlinkat(from_dir, from.c_str(), 0);
  return {};
}

Result<void, IoError> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return rename_noreplace_at(AT_FDCWD, from.native(), AT_FDCWD, to.native());
}

}  // namespace vornelic::util
