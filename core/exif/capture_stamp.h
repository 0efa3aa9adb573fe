#pragma once
// A capture time written into an image's own EXIF, so that whoever indexes the
// file (this device or another one finding it in the shared folder) reads the
// same time from it.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace vornelic::exif::capture_stamp {

// `utc_ms` rounded down to the second, as every reader of the stamp sees it.
std::int64_t stamped_ms(std::int64_t utc_ms);

// The JPEG or PNG bytes with DateTimeOriginal, DateTimeDigitized and DateTime
// set to `utc_ms` in UTC (whole seconds) and their offset tags set to "+00:00",
// so no reader applies a time zone of its own. Fails with a text for a time
// outside the years 1 to 9999 or bytes exiv2 cannot rewrite.
[[nodiscard]] Result<std::string, std::string> with_capture_time(std::string_view image, std::int64_t utc_ms);

}  // namespace vornelic::exif::capture_stamp
