// Import planning on folder trees made here: photos carry an EXIF capture time
// (hand-made blocks) or only a modification time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <set>

#include "core/import/plan.h"
#include "core/util/file_io.h"
#include "tests/support/exif_writer.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/read_only.h"
#include "tests/support/temp_dir.h"

namespace vornelic::import::plan {
namespace {

namespace fs = std::filesystem;
using testing::ExifEntry;
using testing::TempDir;

// The picture is made once and shared by the tests that need it. The static keeps the bytes after
// the lambda's temporary folder is gone, so callers may hold the reference for the whole run.
const std::string& base_jpeg() {
  static const std::string bytes = [] {
    TempDir dir;
    return testing::convert_to(dir, "base.jpg", {"-size", "8x8", "xc:gray"});
  }();
  return bytes;
}

// A photo whose camera clock read `when` ("YYYY:MM:DD HH:MM:SS").
void photo(const fs::path& path, const std::string& when) {
  fs::create_directories(path.parent_path());
  // The file's modification time stays that of the test run, so a plan that missed the EXIF block
  // would show the current date rather than the one asked for.
  testing::write_text(path, testing::jpeg_with_exif(base_jpeg(), {.exif = {ExifEntry::ascii(0x9003, when)}}));
}

// A file without EXIF, modified at `unix_seconds`.
void plain_file(const fs::path& path, std::int64_t unix_seconds, std::string_view body = "not an image") {
  fs::create_directories(path.parent_path());
  testing::write_text(path, body);
  // The first entry leaves the access time alone, the second sets the modification time. This has
  // to come after the write above, which would itself move the modification time to now.
  const timespec times[2] = {{0, UTIME_OMIT}, {unix_seconds, 0}};
  // A failed ASSERT returns from this helper, not from the test calling it, and it compiles only
  // because the helper returns void.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// In milliseconds, while plain_file takes seconds. No plan expected below falls in September 2020,
// so a fallback used by mistake shows up in the path.
constexpr std::int64_t kFallback = 1'600'000'000'000;  // 2020-09-13

// The library root is a folder "lib" inside the test's own tree. It exists only where a test
// creates it, so planning must also work against a library root that is not there yet.
std::vector<PlannedFolder> plan_of(const TempDir& dir, const std::vector<fs::path>& sources) {
  return build_import_plan(dir / "lib", sources, kFallback, compute::make_cancel_flag());
}

// Keeps the plan's order, so comparisons with it check how the files are sorted as well as what
// they are called.
std::vector<std::string> names(const PlannedFolder& folder) {
  std::vector<std::string> out;
  for (const auto& [source, name] : folder.files) out.push_back(name);
  return out;
}

// Each source folder becomes one planned folder, "year/day-or-range label", the year being that of
// the first day. A whole date in the folder's name replaces the photos' dates, while a bare year
// does not. Where the files lie deeper, as in Photos/Italy/Rome, the label comes from the folders
// below the source: "Italy - Rome".
TEST(ImportPlan, FolderPathsLabelsAndDays) {
  TempDir dir;
  photo(dir / "Beach/a.jpg", "2023:07:14 09:00:00");
  photo(dir / "Beach/b.jpg", "2023:07:16 18:00:00");
  // The camera date of 2001 disagrees with the folder on purpose: the expected 2023-07-14 can only
  // come from the folder's name.
  photo(dir / "2023-07-14 Beach/c.jpg", "2001:01:01 00:00:00");
  photo(dir / "Trips/2019/d.jpg", "2021:03:01 10:00:00");
  photo(dir / "Trips/2019/e.jpg", "2021:03:20 10:00:00");
  photo(dir / "Photos/Italy/Rome/f.jpg", "2022:05:05 05:05:05");
  photo(dir / "2023/g.jpg", "2021:08:09 10:00:00");
  photo(dir / "20230714_Rome/h.jpg", "2000:01:01 00:00:00");
  photo(dir / "Summer 2019/i.jpg", "2021:08:09 10:00:00");
  const struct {
    const char* source;
    const char* path;
    std::optional<std::string> label;
    // Set only when the name states a full day. "Summer 2019" gives a label but no day, and its
    // photo's 2021 date stands.
    std::optional<CivilDate> day;
  } cases[] = {
      {"Beach", "2023/2023-07-14 - 2023-07-16 Beach", "Beach", std::nullopt},
      {"2023-07-14 Beach", "2023/2023-07-14 Beach", "Beach", CivilDate{2023, 7, 14}},
      {"Trips", "2021/2021-03-01 - 2021-03-20", std::nullopt, std::nullopt},
      {"Photos", "2022/2022-05-05 Italy - Rome", "Italy - Rome", std::nullopt},
      {"2023", "2021/2021-08-09", std::nullopt, std::nullopt},
      {"20230714_Rome", "2023/2023-07-14 Rome", "Rome", CivilDate{2023, 7, 14}},
      {"Summer 2019", "2021/2021-08-09 Summer", "Summer", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const auto plan = plan_of(dir, {dir / c.source});
    // An ASSERT, since the checks after it index plan[0], which would be out of bounds for an
    // empty plan.
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].path, c.path);
    EXPECT_EQ(plan[0].label, c.label);
    EXPECT_EQ(plan[0].day, c.day);
  }
}

// A folder's range is that of the files placed in it: a year in the folder's
// name moves no date, and a file the library holds already (the import skips
// it) dates nothing, unless every file of the folder is one.
TEST(ImportPlan, AFoldersRangeIsThatOfItsPlacedFiles) {
  TempDir dir;
  photo(dir / "Trips/Tokyo 2021/a.jpg", "2021:04:02 09:00:00");
  // Lies outside the year in the folder's name, yet still ends the range at 2022-12-28. The year
  // is only dropped from the label, leaving "Tokyo".
  photo(dir / "Trips/Tokyo 2021/b.jpg", "2022:12:28 18:00:00");
  photo(dir / "Misc/Downloads/old-copy.jpg", "2019:07:10 10:00:00");
  photo(dir / "Misc/Downloads/c.jpg", "2024:01:05 10:00:00");
  photo(dir / "Misc/Downloads/d.jpg", "2025:05:06 10:00:00");
  photo(dir / "Again/e.jpg", "2018:02:03 10:00:00");
  photo(dir / "Again/f.jpg", "2018:02:05 10:00:00");
  const std::set<std::string> in_library = {"old-copy.jpg", "e.jpg", "f.jpg"};
  // Matches on the bare file name, so names must not repeat across these folders. It holds
  // in_library by reference and must not outlive it. With it, Misc starts at 2024-01-05 instead of
  // 2019-07-10, while Again, where both files are stored, keeps the range of both.
  const AlreadyStored stored = [&](const fs::path& file) { return in_library.contains(file.filename().string()); };
  const struct {
    const char* source;
    bool with_stored;
    const char* path;
  } cases[] = {
      {"Trips", false, "2021/2021-04-02 - 2022-12-28 Tokyo"},
      {"Misc", false, "2019/2019-07-10 - 2025-05-06 Downloads"},
      {"Misc", true, "2024/2024-01-05 - 2025-05-06 Downloads"},
      {"Again", true, "2018/2018-02-03 - 2018-02-05 Again"},
  };
  // Two copies of one file without EXIF, the older one met first: the import
  // places it and skips the newer, whose date names nothing.
  plain_file(dir / "Copies/Downloads/sticker.webp", 1'746'100'000, "one sticker");  // 2025-05-01
  plain_file(dir / "Copies/Downloads/later.webp", 1'746'500'000, "another");       // 2025-05-06
  // Has the same bytes as sticker.webp but a modification time in 2019. If it counted, the range
  // would start at 2019-07-10 instead of 2025-05-01. No stored-file predicate is passed here, so
  // the match is found among the sources themselves.
  plain_file(dir / "Copies/Downloads/z-sticker (1).webp", 1'562'760'000, "one sticker");  // 2019-07-10
  {
    const auto plan = plan_of(dir, {dir / "Copies"});
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].path, "2025/2025-05-01 - 2025-05-06 Downloads");
    EXPECT_EQ(plan[0].files.size(), 3u);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + (c.with_stored ? " with stored files" : ""));
    // An empty AlreadyStored means that no file counts as held by the library, so all of the
    // folder's files date it.
    const auto plan = build_import_plan(dir / "lib", {dir / c.source}, kFallback, compute::make_cancel_flag(),
                                        c.with_stored ? stored : AlreadyStored{});
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].path, c.path);
    // The skipped files keep their planned names: the import reports them.
    EXPECT_EQ(plan[0].files.size(), c.source == std::string("Misc") ? 3u : 2u);
  }
}

// Sources named as single files are grouped by month, with neither day nor label. They are passed
// as 2021, 2023, 2020 and must come back sorted by date.
TEST(ImportPlan, LooseFilesGoToMonthFoldersInDateOrder) {
  TempDir dir;
  // Half an hour before the new year in UTC: read in a time zone further east, the file would land
  // in 2022-01.
  plain_file(dir / "late.txt", 1'640'993'400);  // 2021-12-31 23:30 UTC
  photo(dir / "july.jpg", "2023:07:01 12:00:00");
  photo(dir / "january.jpg", "2020:01:15 12:00:00");
  const auto plan = plan_of(dir, {dir / "late.txt", dir / "july.jpg", dir / "january.jpg"});
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[0].path, "2020/2020-01");
  EXPECT_EQ(plan[1].path, "2021/2021-12");
  EXPECT_EQ(plan[2].path, "2023/2023-07");
  for (const auto& folder : plan) {
    EXPECT_FALSE(folder.day.has_value());
    EXPECT_FALSE(folder.label.has_value());
  }
}

TEST(ImportPlan, NamesAreUniqueIgnoringCaseAgainstTheFolderAndEachOther) {
  TempDir dir;
  // This name and the next differ only in case, so the test needs a file system that keeps both.
  photo(dir / "Day/IMG_0001.JPG", "2023:07:14 09:00:00");
  photo(dir / "Day/img_0001.jpg", "2023:07:14 09:00:00");
  photo(dir / "Day/archive.tar.gz", "2023:07:14 09:00:00");
  photo(dir / "Day/\xC3\x89t\xC3\xA9.jpg", "2023:07:14 09:00:00");
  const fs::path dest = dir / "lib/2023/2023-07-14 Day";
  fs::create_directories(dest);
  // Each name collides with a source only when case is ignored, the last one also in its accented
  // letters, so folding ASCII alone would not be enough.
  for (const char* taken : {"img_0001.jpg", ".Hidden", "ARCHIVE.TAR.GZ", "\xC3\xA9T\xC3\x89.JPG"})
    testing::write_text(dest / taken, "");
  const auto plan = plan_of(dir, {dir / "Day"});
  ASSERT_EQ(plan.size(), 1u);
  // IMG_0001.JPG meets the img_0001.jpg on disk and takes (2). For img_0001.jpg both the plain
  // name and (2) are then gone, so it gets (3). The number goes before the last extension only,
  // hence "archive.tar (2).gz".
  EXPECT_EQ(names(plan[0]), (std::vector<std::string>{"IMG_0001 (2).JPG", "archive.tar (2).gz", "img_0001 (3).jpg",
                                                      "\xC3\x89t\xC3\xA9 (2).jpg"}));
  // A name whose only dot comes first has no extension; the walk skips hidden
  // files, but an adoption may name one.
  const PlannedFolder folder{std::nullopt, "2023/2023-07-14 Day", {}, std::nullopt};
  // unique_name is called directly with a folder whose path is the one filled above. ".Hidden" on
  // disk takes the plain name, so the two sources get (2) and (3), appended at the very end.
  EXPECT_EQ(names(unique_name(dir / "lib", folder, {dir / "x/.hidden", dir / "y/.hidden"})),
            (std::vector<std::string>{".hidden (2)", ".hidden (3)"}));
}

// The two sources stay separate entries although their paths are equal. Nothing exists on disk at
// that path, so the names given to the first group must be remembered while the second is named.
// "X.JPG" sorts before "x.jpg" and so gets the lower number.
TEST(ImportPlan, GroupsWithOneDestinationShareItsTakenNames) {
  TempDir dir;
  photo(dir / "A/Beach/x.jpg", "2023:07:14 09:00:00");
  photo(dir / "B/Beach/x.jpg", "2023:07:14 10:00:00");
  photo(dir / "B/Beach/X.JPG", "2023:07:14 10:00:00");
  const auto plan = plan_of(dir, {dir / "A/Beach", dir / "B/Beach"});
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].path, plan[1].path);
  EXPECT_EQ(names(plan[0]), std::vector<std::string>{"x.jpg"});
  EXPECT_EQ(names(plan[1]), (std::vector<std::string>{"X (2).JPG", "x (3).jpg"}));
}

// The source lies inside the library, at the very path the plan arrives at. The a.jpg found there
// is the source itself and must not count as taken, or the file would be renamed to "a (2).jpg".
TEST(ImportPlan, AFileAlreadyInItsPlannedPlaceKeepsItsName) {
  TempDir dir;
  const fs::path lib = dir / "lib";
  photo(lib / "2023/2023-07-14 Beach/a.jpg", "2023:07:14 09:00:00");
  const auto plan = build_import_plan(lib, {lib / "2023/2023-07-14 Beach"}, kFallback, compute::make_cancel_flag());
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].path, "2023/2023-07-14 Beach");
  EXPECT_EQ(names(plan[0]), std::vector<std::string>{"a.jpg"});
}

// A name that is no real date is treated as text and stays in the label: "2023-02-30" follows the
// photo's own day. Year 0000 is likewise text, while 2019 and 2024 are valid years and leave the
// label empty.
TEST(ImportPlan, ImpossibleFolderDatesAreNotDates) {
  TempDir dir;
  photo(dir / "2023-02-30/a.jpg", "2023:03:05 10:00:00");
  photo(dir / "0000/b.jpg", "2022:06:01 10:00:00");
  // A leap-day photo in a folder named for a common year: the photo's date.
  photo(dir / "2019/c.jpg", "2020:02:29 10:00:00");
  // February 29 exists in 2024, so the photo's day could be moved to that year; the photo's own
  // 2020 date must still stand.
  photo(dir / "2024/d.jpg", "2020:02:29 10:00:00");
  const auto plan = plan_of(dir, {dir / "2023-02-30", dir / "0000", dir / "2019", dir / "2024"});
  ASSERT_EQ(plan.size(), 4u);
  EXPECT_EQ(plan[0].path, "2023/2023-03-05 2023-02-30");
  EXPECT_FALSE(plan[0].day.has_value());
  EXPECT_EQ(plan[1].path, "2022/2022-06-01 0000");
  EXPECT_EQ(plan[2].path, "2020/2020-02-29");
  EXPECT_EQ(plan[3].path, "2020/2020-02-29");
}

TEST(ImportPlan, ComponentsStayWithin255BytesOnCharacterBoundaries) {
  TempDir dir;
  std::string long_label;
  for (int i = 0; i < 100; ++i) long_label += "\xC3\xA9";  // 200 bytes, twice in the label
  // The label would be 200 + 3 + 201 = 404 bytes, after 11 bytes of date and space. A cut at
  // exactly 255 would split a two-byte letter, so the folder ends at 254.
  photo(dir / "Long" / long_label / (long_label + "2") / "a.jpg", "2023:07:14 09:00:00");
  const std::string long_name = std::string(251, 'n') + ".jpg";  // 255 bytes, as long as a name can be
  photo(dir / "Day" / long_name, "2023:07:14 09:00:00");
  fs::create_directories(dir / "lib/2023/2023-07-14 Day");
  testing::write_text(dir / "lib/2023/2023-07-14 Day" / long_name, "");
  const auto plan = plan_of(dir, {dir / "Long", dir / "Day"});
  ASSERT_EQ(plan.size(), 2u);
  // The limit applies to one path component, so the leading year and its slash are taken off
  // before measuring.
  const std::string folder = plan[0].path.substr(plan[0].path.find('/') + 1);
  EXPECT_LE(folder.size(), 255u);
  // Guards against cutting far more than needed, which the upper limit alone would let pass.
  EXPECT_GT(folder.size(), 250u);
  EXPECT_TRUE(util::is_valid_utf8(folder));
  EXPECT_TRUE(folder.starts_with("2023-07-14 \xC3\xA9"));
  ASSERT_EQ(plan[1].files.size(), 1u);
  // " (2)" needs four bytes, so four of the 251 letters go: 247 + 4 + 4 = 255. The stem is
  // shortened, never the extension.
  EXPECT_EQ(plan[1].files[0].second, std::string(247, 'n') + " (2).jpg");
  // A device name's "_" would push a full-length name over the limit.
  EXPECT_EQ(sanitize_component("CON." + std::string(247, 'x') + ".jpg"), "CON_." + std::string(246, 'x') + ".jpg");
  // The plan can be created on disk.
  for (const auto& f : plan) {
    std::error_code ec;
    fs::create_directories(dir / "lib" / f.path, ec);
    EXPECT_FALSE(ec) << ec.message();
    for (const auto& [source, name] : f.files) testing::write_text(dir / "lib" / f.path / name, "");
  }
}

// None of these files yields a capture time, so the folder is dated by their shared modification
// time and not by kFallback. No file is dropped for being empty, cut short or unreadable.
TEST(ImportPlan, BadFilesFallBackAndNonUtf8NamesBecomeUntitled) {
  TempDir dir;
  plain_file(dir / "Bad/empty.jpg", 1'500'000'000, "");
  plain_file(dir / "Bad/truncated.jpg", 1'500'000'000, base_jpeg().substr(0, 20));
  // This name and the next are not UTF-8, and the whole name including ".jpg" is replaced. Both
  // become "Untitled", so the second needs a number. They come last because 0xFF sorts after the
  // ASCII names.
  plain_file(dir / "Bad/\xFF\xFE.jpg", 1'500'000'000);
  plain_file(dir / "Bad/\xFF\xFF.jpg", 1'500'000'000);
  plain_file(dir / "Bad/locked.jpg", 1'500'000'000);
  fs::permissions(dir / "Bad/locked.jpg", fs::perms::none);
  // Declared outside the block so that the plan outlives the permission guard, which should cover
  // only the planning.
  std::vector<PlannedFolder> plan;
  {
    testing::ScopedNoPermissionBypass no_bypass;  // so that mode 000 denies the read also under root
    plan = plan_of(dir, {dir / "Bad"});
  }
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].path, "2017/2017-07-14 Bad");  // 1,500,000,000 s is 2017-07-14 02:40 UTC
  EXPECT_EQ(names(plan[0]), (std::vector<std::string>{"empty.jpg", "locked.jpg", "truncated.jpg", "Untitled",
                                                      "Untitled (2)"}));
  fs::permissions(dir / "Bad/locked.jpg", fs::perms::owner_all);
}

TEST(ImportPlan, ACancelledWalkPlansNothingFurther) {
  TempDir dir;
  photo(dir / "Beach/a.jpg", "2023:07:14 09:00:00");
  auto cancel = compute::make_cancel_flag();
  // Set before the call, so neither the folder nor the loose file may be planned. Cancelling gives
  // an empty plan, not an error.
  cancel->store(true);
  EXPECT_TRUE(build_import_plan(dir / "lib", {dir / "Beach", dir / "Beach/a.jpg"}, kFallback, cancel).empty());
}

TEST(CaptureMs, ExifWallClockElseModificationTime) {
  TempDir dir;
  photo(dir / "a.jpg", "2021:07:04 18:30:00");
  plain_file(dir / "b.txt", 1'000'000);
  // The camera's wall clock is taken as if it were UTC: 2021-07-04 18:30 gives this value in every
  // time zone.
  EXPECT_EQ(capture_ms(dir / "a.jpg"), 1625423400000);
  // Metadata behind 192 KiB of comments: read up to the first scan all the same.
  std::string late = testing::read_text(dir / "a.jpg");
  std::string comments;
  // A JPEG comment segment: marker FF FE, then a length of 65535 that includes its own two bytes,
  // leaving 65533 for the text. Three of them make 3 x 65537 = 196611 bytes, just past 192 KiB.
  for (int i = 0; i < 3; ++i) comments += std::string("\xFF\xFE\xFF\xFF", 4) + std::string(65533, 'c');
  // Offset 2 is right after the start-of-image marker, so the comments come ahead of the EXIF
  // block and the file remains a well-formed JPEG.
  late.insert(2, comments);
  testing::write_text(dir / "late.jpg", late);
  EXPECT_EQ(capture_ms(dir / "late.jpg"), 1625423400000);
  EXPECT_EQ(capture_ms(dir / "b.txt"), 1'000'000'000);
  EXPECT_EQ(capture_ms(dir / "missing"), std::nullopt);
  // With no files, both ends of the span are the fallback's day. A file whose time cannot be read,
  // as in the next check, gives the same.
  EXPECT_EQ(date_span({}, kFallback), (std::pair{CivilDate{2020, 9, 13}, CivilDate{2020, 9, 13}}));
  EXPECT_EQ(date_span({dir / "missing"}, kFallback).first, (CivilDate{2020, 9, 13}));
}

// is_date_name wants the whole name to be a year, a month or a day that exists in the calendar:
// 2024-02-29 passes and 2023-02-29 does not. parse_dated_name also accepts text beside the date
// and returns both parts.
TEST(DateNames, PureAndDatedNames) {
  const struct {
    const char* name;
    bool pure;
  } pure[] = {{"2023", true},        {"2023-07", true},    {"2023-07-14", true}, {"20230714", true},
              {"2023-+7", true},     {"2023-13", false},   {"2023-02-30", false}, {"20230230", false},
              {"2024-02-29", true},  {"2023-02-29", false}, {"0000", false},     {"0000-01-01", false},
              {"202", false},        {"2023-7-14", false}, {"Beach", false},    {"2023-07-14 Beach", false}};
  for (const auto& c : pure) EXPECT_EQ(is_date_name(c.name), c.pure) << c.name;

  using Dated = std::optional<std::pair<NameDate, std::string>>;
  const NameDate day{2023, 7, 14};
  // A dashed day must be followed by a space, while the compact form also takes an underscore.
  // "2023-07-14_Trip 2019" is therefore read by its trailing year, and the unread day stays in the
  // text. An impossible day is text too: "2023-02-30 2019" yields 2019.
  const struct {
    const char* name;
    Dated dated;
  } dated[] = {
      {"2023-07-14 Beach", Dated({day, "Beach"})},
      {"2023-07-14", Dated({day, ""})},
      {"20230714_Rome", Dated({day, "Rome"})},
      {"20230714 Rome", Dated({day, "Rome"})},
      {"Summer 2019", Dated({NameDate{2019, {}, {}}, "Summer"})},
      {"2019 Summer", Dated({NameDate{2019, {}, {}}, "Summer"})},
      {"2019", Dated({NameDate{2019, {}, {}}, ""})},
      {"2023-07-14_Beach", std::nullopt},
      {"2023-07-14_Trip 2019", Dated({NameDate{2019, {}, {}}, "2023-07-14_Trip"})},
      {"2023-02-30 Beach", std::nullopt},
      {"2023-02-30 2019", Dated({NameDate{2019, {}, {}}, "2023-02-30"})},
      {"Beach", std::nullopt},
  };
  // The whole optional is compared: a date with an empty text means that nothing else was in the
  // name, nullopt that no date was found.
  for (const auto& c : dated) EXPECT_EQ(parse_dated_name(c.name), c.dated) << c.name;
}

// Covers names that Windows refuses. A reserved device name gets its "_" before the first dot, so
// "com0.a.b" becomes "com0_.a.b", while COM10 is not reserved. Each forbidden or control character
// becomes one "_", even the two-byte C2 85. Trailing dots and spaces go, leading spaces stay, and
// a name with nothing left becomes "Untitled".
TEST(SanitizeComponent, Table) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"CON", "CON_"},
      {"con.txt", "con_.txt"},
      {"LPT1", "LPT1_"},
      {"com0.a.b", "com0_.a.b"},
      {"COM10", "COM10"},
      {"a<b>:c", "a_b__c"},
      {"....", "Untitled"},
      {"", "Untitled"},
      {"name. ", "name"},
      {" lead", " lead"},
      {"tab\there\x7f", "tab_here_"},
      {"c1\xC2\x85x", "c1_x"},
      {"q\"*?\\|/", "q______"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_component(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vornelic::import::plan
