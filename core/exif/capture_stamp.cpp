/*
 * Writes one UTC instant into an image as EXIF text and hands back a new copy of the whole file.
 * The time is first rounded down to the second, then split into a day number and the second within
 * that day, and exiv2 rewrites the image held in memory. Failures, exiv2's exceptions included,
 * come back as an error text.
 */
#include "core/exif/capture_stamp.h"

#include <exiv2/exiv2.hpp>

#include <climits>

#include <fmt/format.h>

#include "core/exif/parse.h"
#include "core/util/civil_date.h"
#include "core/util/exception_text.h"

namespace vornelic::exif::capture_stamp {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;

// Rounds toward minus infinity, where plain division rounds toward zero, so times before 1970 fall
// into the second and day that hold them: -1500 / 1000 is -1, the signs differ and a remainder is
// left, which gives -2.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::int64_t stamped_ms(std::int64_t utc_ms) { return floor_div(utc_ms, 1000) * 1000; }

Result<std::string, std::string> with_capture_time(std::string_view image, std::int64_t utc_ms) {
  const std::int64_t ms = stamped_ms(utc_ms);
  const std::int64_t days = floor_div(ms, kDayMs);
  // Never negative, because the day was rounded down: -2000 ms is day -1 and second 86398, written
  // as 23:59:58.
  const std::int64_t in_day = (ms - days * kDayMs) / 1000;
  const util::CivilDate date = util::civil_from_days(days);
  if (date.year < 1 || date.year > 9999) return fail(fmt::format("a capture time in the year {} has no EXIF form", date.year));
  const std::string text = fmt::format("{:04}:{:02}:{:02} {:02}:{:02}:{:02}", date.year, date.month, date.day,
                                       in_day / 3600, in_day / 60 % 60, in_day % 60);
  if (image.size() > static_cast<std::size_t>(LONG_MAX)) return fail(std::string("the image is too large to stamp"));
  parse::init_reader();
  try {
    auto file = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(image.data()),
                                          static_cast<long>(image.size()));
    if (file.get() == nullptr) return fail(std::string("exiv2 does not know this image's format"));
    file->readMetadata();
    Exiv2::ExifData& exif = file->exifData();
    exif["Exif.Photo.DateTimeOriginal"] = text;
    exif["Exif.Photo.OffsetTimeOriginal"] = "+00:00";
    exif["Exif.Photo.DateTimeDigitized"] = text;
    exif["Exif.Photo.OffsetTimeDigitized"] = "+00:00";
    exif["Exif.Image.DateTime"] = text;
    exif["Exif.Photo.OffsetTime"] = "+00:00";
    file->writeMetadata();
    Exiv2::BasicIo& io = file->io();
    if (io.open() != 0) return fail(std::string("the stamped image could not be read back"));
    const long size = io.size();
    std::string out(static_cast<std::size_t>(size), '\0');
    const long read = io.read(reinterpret_cast<Exiv2::byte*>(out.data()), size);
    io.close();
    // A short read would leave zero bytes at the end of the image, so it fails.
    if (read != size) return fail(std::string("the stamped image could not be read back"));
    return out;
  } catch (...) {
    return fail("the capture time could not be written: " + util::exception_text(std::current_exception()));
  }
}

}  // namespace vornelic::exif::capture_stamp
