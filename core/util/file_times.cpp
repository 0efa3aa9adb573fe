/*
 * Sets both times of an open file in one futimens call, after checking their range.
 */
#include "core/util/file_times.h"

namespace vornelic::util {

Result<void, IoError> carry_file_times(int fd, const struct stat& source) {
  for (const timespec& t : {source.st_atim, source.st_mtim})
    if (t.tv_nsec < 0 || t.tv_nsec >= 1'000'000'000)
      return fail(IoError::with_text(std::errc::invalid_argument, "file time out of range"));
  const timespec times[2] = {source.st_atim, source.st_mtim};
  if (::futimens(fd, times) != 0) return fail(IoError::last());
  return {};
}

}  // namespace vornelic::util
