#pragma once
// A copy keeps its original's times: a photo's file date is often the only
// date it has, and a copy dated by the moment it was made would lose it.
#include <sys/stat.h>

#include "core/util/io_error.h"
#include "core/util/result.h"

namespace vornelic::util {

// Gives the open file `fd` the access and modification times of `source` (as
// fstat gave them), to the nanosecond where the file system keeps them.
[[nodiscard]] Result<void, IoError> carry_file_times(int fd, const struct stat& source);

}  // namespace vornelic::util
