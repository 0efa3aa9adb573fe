/*
 * Fills a caller's string with an exact range, either by copying a slice of memory or by looping
 * over pread, which leaves the descriptor's own position alone.
 */
#include "core/util/byte_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vornelic::util {

bool MemorySource::read_at(std::uint64_t offset, std::size_t length, std::string& out) const {
  auto piece = bytes_.slice(offset, length);
  if (!piece) return false;
  out.assign(*piece);
  return true;
}

FileSource::FileSource(int fd) : fd_(fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size >= 0) {
    size_ = static_cast<std::uint64_t>(st.st_size);
    ok_ = true;
  }
}

bool FileSource::read_at(std::uint64_t offset, std::size_t length, std::string& out) const {
  // Subtracting avoids overflow: with size 10, offset 8 and length 3, 3 > 2 fails.
  if (!ok_ || offset > size_ || length > size_ - offset) return false;
  out.resize(length);
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd_, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file shrank after its size was taken.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace vornelic::util
