// The capture time of a file without an EXIF time, from the folder it lies in
// and its modification time: what every device finding the file decides alike.
#include <gtest/gtest.h>

#include "core/import/folder_dates.h"

namespace vornelic::import::folder_dates {
namespace {

constexpr std::int64_t kHour = 3'600'000;

std::int64_t at(std::int64_t y, std::uint32_t m, std::uint32_t d, std::int64_t hours = 0) {
  return util::days_from_civil(y, m, d) * 86'400'000 + hours * kHour;
}

TEST(FolderDates, CaptureTimeWithoutExif) {
  const std::int64_t beach_noon = at(2023, 7, 14, 12);
  const std::int64_t misc_noon = at(2025, 5, 1, 12);
  struct Case {
    const char* path;
    std::optional<std::int64_t> mtime;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      // One day: the modification time within it, noon of it otherwise.
      {"2023/2023-07-14 Beach/a.png", at(2023, 7, 14, 18), at(2023, 7, 14, 18)},
      {"2023/2023-07-14 Beach/a.png", at(2024, 1, 1), beach_noon},
      {"2023/2023-07-14 Beach/a.png", at(2023, 7, 10), beach_noon},
      {"2023-07-14/a.png", at(2023, 7, 14, 3), at(2023, 7, 14, 3)},
      {"20230714_Rome/a.png", at(2023, 7, 14, 9), at(2023, 7, 14, 9)},
      {"20230714_Rome/a.png", at(2023, 8, 14, 9), beach_noon},
      // The slack: 14 hours before the first day begins, 14 after the last ends.
      {"2023-07-14 Beach/a.png", at(2023, 7, 14) - 14 * kHour, at(2023, 7, 14) - 14 * kHour},
      {"2023-07-14 Beach/a.png", at(2023, 7, 14) - 14 * kHour - 1, beach_noon},
      {"2023-07-14 Beach/a.png", at(2023, 7, 15) + 14 * kHour - 1, at(2023, 7, 15) + 14 * kHour - 1},
      {"2023-07-14 Beach/a.png", at(2023, 7, 15) + 14 * kHour, beach_noon},
      // A span the planner named: every day of it, then noon of the first.
      {"2025/2025-05-01 - 2025-05-06 Misc/a.png", at(2025, 5, 3, 15), at(2025, 5, 3, 15)},
      {"2025/2025-05-01 - 2025-05-06 Misc/a.png", at(2025, 5, 1) - 14 * kHour, at(2025, 5, 1) - 14 * kHour},
      {"2025/2025-05-01 - 2025-05-06 Misc/a.png", at(2025, 5, 7) + 14 * kHour - 1, at(2025, 5, 7) + 14 * kHour - 1},
      {"2025/2025-05-01 - 2025-05-06 Misc/a.png", at(2025, 5, 7) + 14 * kHour, misc_noon},
      {"2025/2025-05-01 - 2025-05-06 Misc/a.png", at(2025, 5, 1) - 14 * kHour - 1, misc_noon},
      {"2025-05-01 - 2025-05-06/a.png", at(2025, 5, 5), at(2025, 5, 5)},
      // Not a span: the first day alone.
      {"2025-05-01 - 2025-05-06x/a.png", at(2025, 5, 5), misc_noon},
      {"2025-05-01 - 20250506 Misc/a.png", at(2025, 5, 5), misc_noon},
      {"2025-05-06 - 2025-05-01 Misc/a.png", at(2025, 5, 3), at(2025, 5, 6, 12)},
      {"2025-05-01 Trip - 2025-05-06/a.png", at(2025, 5, 5), misc_noon},
      // A year alone, a month folder, no date, a day that is no date, a file in
      // the root, a dated folder further up: the modification time.
      {"Trips/2019/a.png", at(2021, 3, 5), at(2021, 3, 5)},
      {"Summer 2019/a.png", at(2021, 3, 5), at(2021, 3, 5)},
      {"2023/2023-07/a.png", at(2021, 3, 5), at(2021, 3, 5)},
      {"Misc/a.png", at(2021, 3, 5), at(2021, 3, 5)},
      {"2023-07-14_Beach/a.png", at(2021, 3, 5), at(2021, 3, 5)},
      {"2023-02-30 Trip/a.png", at(2021, 3, 5), at(2021, 3, 5)},
      {"a.png", at(2021, 3, 5), at(2021, 3, 5)},
      {"2023-07-14 Beach/sub/a.png", at(2021, 3, 5), at(2021, 3, 5)},
      // No modification time: noon of a dated folder, else none.
      {"2023-07-14 Beach/a.png", std::nullopt, beach_noon},
      {"2025-05-01 - 2025-05-06 Misc/a.png", std::nullopt, misc_noon},
      {"Misc/a.png", std::nullopt, std::nullopt},
      // Before 1970 the day still counts from the epoch.
      {"1969-12-31 Eve/a.png", std::nullopt, -43'200'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " at " + (c.mtime ? std::to_string(*c.mtime) : "none"));
    EXPECT_EQ(capture_without_exif(of_file_path(c.path), c.mtime), c.want);
  }
}

TEST(FolderDates, RangesOfFolderNames) {
  using D = util::CivilDate;
  EXPECT_EQ(of_folder_name("2025-05-01 - 2025-05-06 Misc"), (DayRange{D{2025, 5, 1}, D{2025, 5, 6}}));
  EXPECT_EQ(of_folder_name("2024-12-30 - 2025-01-02"), (DayRange{D{2024, 12, 30}, D{2025, 1, 2}}));
  EXPECT_EQ(of_folder_name("2023-07-14 Beach"), (DayRange{D{2023, 7, 14}, D{2023, 7, 14}}));
  EXPECT_EQ(of_folder_name("2023-07-14 - Beach"), (DayRange{D{2023, 7, 14}, D{2023, 7, 14}}));
  EXPECT_EQ(of_folder_name("2019"), std::nullopt);
  EXPECT_EQ(of_folder_name(""), std::nullopt);
}

}  // namespace
}  // namespace vornelic::import::folder_dates
