// read_exif against exiftool on files that ImageMagick, heif-enc and exiftool
// write at test time: the summary's numbers against `exiftool -n -j`, the text
// fields against exiftool's display form.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>
#include <nlohmann/json.hpp>

#include "core/exif/parse.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/temp_dir.h"

namespace vornelic::exif::parse {
namespace {

using testing::TempDir;
using Json = nlohmann::json;

// One file to produce: the tags are passed to exiftool as they stand, and the name labels
// failures.
struct OracleCase {
  const char* name;
  const char* file;  // the extension picks the container
  std::vector<std::string> tags;
};

// Later tests pick entries by position (0 is a JPEG, 9 the HEIC, 10 the PNG, 11 the TIFF), so new
// cases belong at the end. Positions are given as positive numbers with a separate N, S, E or W,
// which leaves it to the readers to apply the sign.
const OracleCase kCases[] = {
    {"offset, sub-seconds, north-east, lens", "a.jpg",
     {"-Make=ACME", "-Model=X100", "-LensModel=ACME 50mm F2", "-DateTimeOriginal=2021:07:04 18:30:00",
      "-OffsetTimeOriginal=+02:00", "-SubSecTimeOriginal=123", "-GPSLatitude=48.858233", "-GPSLatitudeRef=N",
      "-GPSLongitude=2.294481", "-GPSLongitudeRef=E", "-Orientation=1", "-FocalLength=50", "-CustomRendered=1"}},
    {"no offset, south-west", "b.jpg",
     {"-Make=Foo Corp", "-DateTimeOriginal=2019:12:31 23:59:59", "-GPSLatitude=33.8688", "-GPSLatitudeRef=S",
      "-GPSLongitude=70.6693", "-GPSLongitudeRef=W", "-Orientation=6"}},
    {"digitized time only, north-west", "c.jpg",
     {"-CreateDate=2020:02:29 07:15:42", "-OffsetTimeDigitized=-05:30", "-GPSLatitude=40.7128",
      "-GPSLatitudeRef=N", "-GPSLongitude=74.006", "-GPSLongitudeRef=W", "-Orientation=3", "-FocalLength=4.2"}},
    {"file time only, south-east", "d.jpg",
     {"-ModifyDate=2001:01:01 00:00:00", "-OffsetTime=+09:00", "-GPSLatitude=33.8568", "-GPSLatitudeRef=S",
      "-GPSLongitude=151.2153", "-GPSLongitudeRef=E", "-Orientation=8", "-SubSecTimeOriginal=5"}},
    {"orientation 2", "o2.jpg", {"-Orientation=2"}},
    {"orientation 4", "o4.jpg", {"-Orientation=4"}},
    {"orientation 5", "o5.jpg", {"-Orientation=5"}},
    {"orientation 7", "o7.jpg", {"-Orientation=7"}},
    {"pixel sizes", "px.jpg", {"-ExifImageWidth=4032", "-ExifImageHeight=3024", "-Model=Only Model"}},
    {"HEIC", "e.heic",
     {"-Make=Pear", "-Model=Phone 12", "-LensModel=back camera", "-DateTimeOriginal=2022:05:06 07:08:09",
      "-OffsetTimeOriginal=-07:00", "-GPSLatitude=37.3349", "-GPSLatitudeRef=N", "-GPSLongitude=122.009",
      "-GPSLongitudeRef=W", "-Orientation=6"}},
    {"PNG eXIf", "f.png", {"-Make=Pngmaker", "-DateTimeOriginal=2018:03:04 05:06:07", "-Orientation=8"}},
    {"TIFF", "g.tif", {"-Make=Tiffco", "-Model=T1", "-DateTimeOriginal=2017:01:02 03:04:05", "-Orientation=5"}},
    {"WebP", "h.webp", {"-Make=Webco", "-DateTimeOriginal=2016:06:07 08:09:10", "-OffsetTimeOriginal=+05:45"}},
};

Json exiftool_json(const std::filesystem::path& file, bool numeric) {
  // EXIF tags only (a PNG's own time chunks are not EXIF), and the signed positions.
  std::vector<std::string> argv{"exiftool", "-j", "-EXIF:all", "-Composite:GPSLatitude", "-Composite:GPSLongitude"};
  // Switches from display text to raw numbers, such as an orientation of 6 instead of its
  // description.
  if (numeric) argv.push_back("-n");
  argv.push_back(file.string());
  // exiftool prints an array with one object per file, and one file was asked for.
  return Json::parse(testing::run_capture(argv)).at(0);
}

// exiftool writes text that looks like a number as a bare JSON number, so sub-seconds of 123
// arrive as 123 and need dump(). A real string must not go through dump(), which would add quotes.
std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

std::optional<std::int64_t> exiftool_time_ms(const Json& tags, const char* name) {
  if (!tags.contains(name)) return std::nullopt;
  // Zeroed because strptime sets only the fields its format names.
  std::tm tm{};
  const std::string text = tags[name].get<std::string>();
  if (!strptime(text.c_str(), "%Y:%m:%d %H:%M:%S", &tm)) return std::nullopt;
  // timegm reads the fields as UTC, so the machine's time zone has no influence and the result is
  // the camera's clock time with no offset applied. 2001:01:01 00:00:00 gives 978307200000.
  return static_cast<std::int64_t>(timegm(&tm)) * 1000;
}

std::optional<std::int32_t> exiftool_offset(const Json& tags, const char* name) {
  if (!tags.contains(name)) return std::nullopt;
  const std::string text = tags[name].get<std::string>();
  // Expects the fixed form of sign, two digits, colon, two digits. The sign is kept apart and
  // applied to the whole sum, so "-05:30" gives -(5 * 60 + 30) = -330 minutes and not -270.
  const int hours = std::stoi(text.substr(1, 2)), minutes = std::stoi(text.substr(4, 2));
  return (text[0] == '-' ? -1 : 1) * (hours * 60 + minutes);
}

// Returns the finished file's bytes and also leaves the file in the directory, where exiftool
// reads it later; both sides thus judge the same content.
std::string make_fixture(const TempDir& dir, const OracleCase& c) {
  const std::string file = c.file;
  const std::string ext = file.substr(file.rfind('.') + 1);
  const auto path = dir / file;
  if (ext == "heic") {
    // HEIC takes two steps: a PNG is drawn first and heif-enc converts it. For the other formats
    // the file extension alone selects the container.
    testing::convert_to(dir, "heic-source.png", {"-size", "64x48", "xc:orange"});
    testing::run_capture({"heif-enc", "-q", "50", (dir / "heic-source.png").string(), "-o", path.string()});
  } else {
    testing::convert_to(dir, file, {"-size", "64x48", "xc:orange"});
  }
  // With -n the values are written as raw numbers, so -Orientation=6 is taken as the number.
  // -overwrite_original keeps exiftool from leaving a backup copy in the directory.
  std::vector<std::string> argv{"exiftool", "-q", "-q", "-overwrite_original", "-n"};
  argv.insert(argv.end(), c.tags.begin(), c.tags.end());
  argv.push_back(path.string());
  testing::run_capture(argv);
  return testing::read_text(path);
}

void expect_text(const ExifSummary& ours, const std::optional<std::string>& value, const Json& numeric,
                 const char* tag) {
  if (numeric.contains(tag)) {
    // Comparing the optional with a string also fails when our side is empty, and a tag exiftool
    // does not report must be empty on our side too.
    EXPECT_EQ(value, text_of(numeric[tag])) << tag;
  } else {
    EXPECT_FALSE(value.has_value()) << tag;
  }
  (void)ours;
}

TEST(ExifOracle, SummaryAndTextsEqualExiftoolOnToolMadeFiles) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The fixture has to be made before exiftool runs, since this call creates the file.
    const ExifSummary ours = read_exif(make_fixture(dir, c));
    const Json numeric = exiftool_json(dir / c.file, true);
    const Json shown = exiftool_json(dir / c.file, false);
    ASSERT_FALSE(ours.fields.empty());

    expect_text(ours, ours.make, numeric, "Make");
    expect_text(ours, ours.model, numeric, "Model");
    expect_text(ours, ours.lens_model, numeric, "LensModel");
    for (const char* tag : {"Make", "Model", "LensModel", "DateTimeOriginal", "OffsetTimeOriginal",
                            "SubSecTimeOriginal", "CreateDate", "ModifyDate"}) {
      // exiftool's CreateDate and ModifyDate are the EXIF DateTimeDigitized and DateTime.
      const std::string key = std::string("Primary.") +
                              (std::string_view(tag) == "CreateDate"   ? "DateTimeDigitized"
                               : std::string_view(tag) == "ModifyDate" ? "DateTime"
                                                                       : tag);
      // A tag exiftool does not show is passed over here; these checks are one-way and do not
      // object to extra fields.
      if (!shown.contains(tag)) continue;
      ASSERT_TRUE(ours.fields.contains(key)) << key;
      // Text values in the field list carry their own double quotes, which are added to exiftool's
      // form.
      EXPECT_EQ(ours.fields[key], "\"" + text_of(shown[tag]) + "\"") << key;
    }
    if (shown.contains("FocalLength")) {
      EXPECT_EQ(ours.fields["Primary.FocalLength"], shown["FocalLength"]);
    }

    EXPECT_EQ(ours.orientation, numeric.contains("Orientation")
                                    ? std::optional<std::uint32_t>(numeric["Orientation"].get<std::uint32_t>())
                                    : std::nullopt);
    if (numeric.contains("ExifImageWidth")) {
      // The one case with a width also writes a height, so the height is read without a check of
      // its own.
      EXPECT_EQ(ours.pixel_width, numeric["ExifImageWidth"].get<std::uint32_t>());
      EXPECT_EQ(ours.pixel_height, numeric["ExifImageHeight"].get<std::uint32_t>());
    }
    if (numeric.contains("CustomRendered")) {
      EXPECT_EQ(ours.custom_rendered, numeric["CustomRendered"].get<std::uint32_t>());
    }

    struct Pair {
      const char* time;
      const char* offset;
    };
    std::optional<CaptureTime> expected;
    // The order is the precedence: original time, then digitized, then file time, each with its
    // own offset tag and not another's. The first time present wins even when it has no offset,
    // which then stays empty instead of counting as UTC. Sub-seconds are left out: the first case
    // has 123, yet its expected time ends in 000.
    for (const Pair p : {Pair{"DateTimeOriginal", "OffsetTimeOriginal"}, Pair{"CreateDate", "OffsetTimeDigitized"},
                         Pair{"ModifyDate", "OffsetTime"}}) {
      if (auto ms = exiftool_time_ms(numeric, p.time)) {
        expected = CaptureTime{*ms, exiftool_offset(numeric, p.offset)};
        break;
      }
    }
    EXPECT_EQ(ours.capture, expected);

    for (const auto& [axis, value] : {std::pair{"GPSLatitude", ours.latitude}, {"GPSLongitude", ours.longitude}}) {
      if (numeric.contains(axis)) {
        ASSERT_TRUE(value.has_value()) << axis;
        // EXIF stores positions as fractions, so exact equality cannot be expected; a millionth of
        // a degree is about 11 cm on the ground. Both sides are signed, so a lost S or W would be
        // far outside it.
        EXPECT_NEAR(*value, numeric[axis].get<double>(), 1e-6) << axis;
      } else {
        EXPECT_FALSE(value.has_value()) << axis;
      }
    }
  }
}

}  // namespace
}  // namespace vornelic::exif::parse

namespace vornelic::exif::parse {
namespace {

// Imports read EXIF on every thread of the background pool at once.
TEST(ExifThreads, ParallelReadsGiveTheSameSummary) {
  TempDir dir;
  // A JPEG, a HEIC and a PNG, so that different containers are parsed at the same moment.
  const std::vector<std::string> files{make_fixture(dir, kCases[0]), make_fixture(dir, kCases[9]),
                                       make_fixture(dir, kCases[10])};
  std::vector<std::string> expected;
  // The reference results are read on a single thread before any other starts.
  for (const auto& bytes : files) expected.push_back(read_exif(bytes).fields.dump());
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing it; everything else
    // is shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        // Neighbouring threads start on different files and rotate through all three, which mixes
        // reads of the same file with reads of different ones over 8 * 60 = 480 calls.
        const std::size_t which = static_cast<std::size_t>(t + i) % files.size();
        // Mismatches are counted in an atomic and checked once at the end, so the threads share no
        // other mutable state of the test.
        if (read_exif(files[which]).fields.dump() != expected[which]) ++mismatches;
      }
    });
  }
  // Joining comes before the count is read and before the locals the threads refer to are
  // destroyed; a std::thread destroyed while still joinable ends the process.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace vornelic::exif::parse

namespace vornelic::exif::parse {
namespace {

// Damaged copies of real files (cut short, bytes overwritten at fixed places in
// the metadata) never crash the reader; they give a summary or the empty one.
TEST(ExifDamage, CutAndOverwrittenFilesAreReadWithoutCrashing) {
  TempDir dir;
  for (const std::size_t which : {std::size_t{0}, std::size_t{9}, std::size_t{11}}) {
    const std::string bytes = make_fixture(dir, kCases[which]);
    // Damage is confined to the first 2048 bytes, or to the whole file when it is shorter.
    const std::size_t metadata_end = std::min<std::size_t>(bytes.size(), 2048);
    // Adds up the fields found in damaged copies. A reader that rejected everything would not
    // crash either, and the check at the end rules that out.
    std::size_t read = 0;
    // Starts at 0, so the empty input is covered too.
    for (std::size_t cut = 0; cut < metadata_end; cut += 13) read += read_exif(bytes.substr(0, cut)).fields.size();
    // The first two bytes stay intact, so a JPEG keeps its start marker and the reader goes on
    // into the damaged part.
    for (std::size_t at = 2; at < metadata_end; at += 7) {
      // Extreme values for lengths, counts and offsets: as a 16-bit field, the two overwritten
      // bytes read 0, 65535 or 32639.
      for (const char value : {'\x00', '\xFF', '\x7F'}) {
        // A fresh copy each time, so damage does not build up from one position to the next.
        std::string damaged = bytes;
        damaged[at] = value;
        if (at + 1 < damaged.size()) damaged[at + 1] = value;
        read += read_exif(damaged).fields.size();
      }
    }
    EXPECT_GT(read, 0u) << kCases[which].name;
  }
}

}  // namespace
}  // namespace vornelic::exif::parse
