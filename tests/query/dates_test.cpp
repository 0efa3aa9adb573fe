// Date buckets and memories on small hand-made catalogs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>

#include "core/query/buckets.h"
#include "core/query/memories.h"
#include "tests/query/browse_catalog.h"

namespace vornelic::query {
namespace {

using calendar::Granularity;
using testing::BrowseCatalog;

// Half an hour before New Year, so that an offset of 30 minutes or more moves day, month and year
// at once.
constexpr std::int64_t k2023_12_31_2330 = 1'704'065'400'000;  // 2023-12-31 23:30 UTC

// Returns the keys in the order of the list, so comparing them checks the order too.
std::vector<std::string> keys(BrowseCatalog& c, Granularity g, std::int32_t offset) {
  auto list = buckets::list(*c.pool, g, offset);
  EXPECT_TRUE(list) << list.error().display();
  std::vector<std::string> out;
  for (const auto& b : *list) out.push_back(b.key);
  return out;
}

TEST(DateBuckets, KeysFollowTheViewersCalendar) {
  BrowseCatalog c;
  c.dated(k2023_12_31_2330);
  struct Case {
    Granularity g;
    std::int32_t offset;
    const char* key;
  };
  // At +60 the capture reads 00:30 on 1 January 2024, at +30 exactly midnight, which already
  // belongs to the new day, and at -60 it is 22:30 on the same evening.
  const Case cases[] = {{Granularity::year, 0, "2023"},        {Granularity::month, 0, "2023-12"},
                        {Granularity::day, 0, "2023-12-31"},   {Granularity::year, 60, "2024"},
                        {Granularity::month, 60, "2024-01"},   {Granularity::day, 60, "2024-01-01"},
                        {Granularity::day, -60, "2023-12-31"}, {Granularity::day, 30, "2024-01-01"}};
  for (const auto& k : cases) {
    EXPECT_EQ(keys(c, k.g, k.offset), std::vector<std::string>{k.key}) << k.key;
    // The key has to lead back to the asset under the same offset, so listing buckets and opening
    // one must agree on where a period begins.
    auto ids = assets_in_bucket::list(*c.pool, k.g, k.key, k.offset);
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->size(), 1u);
  }
  // These are SQLite date modifiers. The sign is written out for zero and positive offsets as
  // well.
  EXPECT_EQ(calendar::offset_modifier(0), "+0 minutes");
  EXPECT_EQ(calendar::offset_modifier(120), "+120 minutes");
  EXPECT_EQ(calendar::offset_modifier(-300), "-300 minutes");
}

TEST(DateBuckets, CountsSamplesAndTheUndatedBucket) {
  BrowseCatalog c;
  // One day with 30 assets, the sample order's three kinds in it.
  const std::int64_t day = 1'700'000'000'000;
  // `day` is 22:13:20 UTC on 2023-11-14, so the offsets of a few seconds used here stay within
  // that date. 27 plain assets, the favourite, the rated one and the newest make 30.
  for (int i = 0; i < 27; ++i) c.dated(day + i);
  auto r = c.row();
  // The favourite and the rated asset are older than all the others of the day, so by time alone
  // they would come last. Only their flags can bring them to the front of the samples.
  r.capture_time = day - 5;
  r.favorite = 1;
  const auto favourite = c.add(r);
  r = c.row();
  r.capture_time = day - 6;
  r.rating = 5;
  const auto rated = c.add(r);
  const auto newest = c.dated(day + 1000);
  // Later than everything else that day: if trashed assets were counted, the total would be 31 and
  // this one would lead the bucket.
  auto trashed = c.row();
  trashed.capture_time = day + 2000;
  trashed.deleted_at = 1;
  c.add(trashed);
  const auto undated_b = c.dated(std::nullopt);
  const auto undated_a = c.dated(std::nullopt);

  auto list = buckets::list(*c.pool, Granularity::day, 0);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].key, "2023-11-14");
  EXPECT_EQ((*list)[0].count, 30u);
  // Samples are capped at 12 while the count covers all 30. Favourites come first, then rated
  // assets, then the newest.
  ASSERT_EQ((*list)[0].sample_asset_ids.size(), 12u);
  EXPECT_EQ(testing::texts((*list)[0].sample_asset_ids).at(0), favourite);
  EXPECT_EQ(testing::texts((*list)[0].sample_asset_ids).at(1), rated);
  EXPECT_EQ(testing::texts((*list)[0].sample_asset_ids).at(2), newest);
  EXPECT_EQ((*list)[1].key, "");
  EXPECT_EQ((*list)[1].count, 2u);
  // Without a capture time neither the granularity nor the offset matters, so an odd offset and a
  // year lookup find the same two assets, ordered by id.
  auto undated = assets_in_bucket::list(*c.pool, Granularity::year, "", 345);
  ASSERT_TRUE(undated);
  EXPECT_EQ(testing::texts(*undated), (std::vector<std::string>{std::min(undated_a, undated_b), std::max(undated_a, undated_b)}));
  // A key of another granularity, a day without photos and a text that is no date all give an
  // empty list, not an error.
  for (const char* key : {"2023-11", "2023-11-15", "nonsense"}) {
    EXPECT_TRUE(assets_in_bucket::list(*c.pool, Granularity::day, key, 0)->empty()) << key;
  }
  // Inside a bucket the newest comes first; the favourite leads the samples only.
  EXPECT_EQ(assets_in_bucket::list(*c.pool, Granularity::day, "2023-11-14", 0)->front().to_string(), newest);

  BrowseCatalog empty;
  auto none = buckets::with_thumbs(*empty.pool, empty.root, Granularity::month, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->to_json().dump(), R"({"buckets":[],"thumbs":{}})");
}

// Day buckets of a long library pass more sample ids to the thumbnail lookup
// than one statement may bind.
TEST(DateBuckets, ThousandsOfDayBucketsWithThumbnails) {
  // 3000 days with 12 assets each fill every bucket's sample list, which makes 36,000 ids for the
  // thumbnail lookup.
  BrowseCatalog c;
  std::vector<testing::AssetRow> rows;
  for (int d = 0; d < 3000; ++d) {
    for (int k = 0; k < 12; ++k) {
      auto r = c.row();
      // Steps of 86,400,000 ms put each d on a day of its own. The ll suffix keeps the product in
      // 64 bits; 2999 days in milliseconds would not fit in 32.
      r.capture_time = 1'000'000'000'000 + d * 86'400'000ll + k;
      rows.push_back(r);
    }
  }
  testing::insert_assets(*c.pool, rows);
  // One thumbnail, on the last row: the lookup has to get through all the ids and return an entry
  // just for the one that has a picture.
  c.thumb(rows.back().id, 512, "t.webp");
  auto list = buckets::with_thumbs(*c.pool, c.root, Granularity::day, 0);
  ASSERT_TRUE(list) << list.error().display();
  EXPECT_EQ((*list)->buckets.size(), 3000u);
  EXPECT_EQ((*list)->thumbs.size(), 1u);
}

TEST(Memories, DayYearOffsetAndLimits) {
  BrowseCatalog c;
  const auto march7 = c.dated(1'583'623'800'000);  // 2020-03-07 23:30 UTC
  // Four years of 365 days, and one more day for 29 February 2020, lead back from 2023-12-31 to
  // 2019-12-31 at the same time of day.
  const auto new_year = c.dated(k2023_12_31_2330 - 4ll * 365 * 86'400'000 - 86'400'000);  // 2019-12-31 23:30 UTC
  struct Case {
    std::int32_t offset;
    unsigned month, day;
    std::int32_t before;
    std::vector<std::string> ids;
    std::vector<std::int32_t> years;
  };
  // Both the date and the year follow the viewer's offset: new_year is a memory of 31 December
  // 2019 at offset 0 but of 1 January 2020 at +60. `before` is exclusive, so a limit of 2020 hides
  // the photo of 2020.
  const Case cases[] = {
      {0, 3, 7, 2030, {march7}, {2020}},   {60, 3, 8, 2030, {march7}, {2020}}, {60, 3, 7, 2030, {}, {}},
      {0, 3, 7, 2020, {}, {}},             {60, 1, 1, 2030, {new_year}, {2020}}, {0, 12, 31, 2030, {new_year}, {2019}},
  };
  for (const auto& k : cases) {
    auto m = memories::on_this_day(*c.pool, k.offset, k.month, k.day, k.before, 1000);
    ASSERT_TRUE(m);
    std::vector<std::string> ids;
    std::vector<std::int32_t> years;
    for (const auto& row : m->rows) ids.push_back(row.id.to_string());
    for (const auto& [id, y] : m->capture_year_by_id) years.push_back(y);
    EXPECT_EQ(ids, k.ids) << k.month << "-" << k.day << " " << k.offset;
    EXPECT_EQ(years, k.years);
  }
  auto none = memories::on_this_day(*c.pool, 0, 6, 1, 2030, 1000);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->to_json().dump(), R"({"rows":[],"thumbs":{},"capture_year_by_id":{}})");

  struct Check {
    unsigned month, day;
    const char* error;
  };
  // The month is checked first: for month 13 and day 0 the error names the month.
  const Check checks[] = {{0, 1, "io error at : month must be 1..=12, got 0"},
                          {13, 0, "io error at : month must be 1..=12, got 13"},
                          {1, 0, "io error at : day must be 1..=31, got 0"},
                          {1, 32, "io error at : day must be 1..=31, got 32"}};
  for (const auto& k : checks) {
    auto r = memories::check_month_day(k.month, k.day);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), k.error);
  }
  // The day is checked against 1 to 31 whatever the month, so 30 February passes.
  EXPECT_TRUE(memories::check_month_day(2, 30));
}

TEST(Memories, NewestYearFirstAndTheLimit) {
  BrowseCatalog c;
  std::vector<testing::AssetRow> rows;
  for (int year = 0; year < 5; ++year) {
    for (int k = 0; k < 300; ++k) {
      auto r = c.row();
      // 15 June of 2000 + year, one second apart from 10:00 UTC.
      const auto day = calendar::period_range({2000 + year, 6, 15}, Granularity::day, 0);
      // 36,000 seconds after midnight is 10:00, and k adds up to 299 more seconds, so all 300
      // photos of a year stay on 15 June.
      r.capture_time = day.begin + (36'000 + k) * 1000ll;
      rows.push_back(r);
    }
  }
  testing::insert_assets(*c.pool, rows);
  // One row in three has a thumbnail, so the compared replies contain assets with and without one.
  for (std::size_t i = 0; i < rows.size(); i += 3) c.thumb(rows[i].id, 256, "t/" + rows[i].id);
  // 0 is raised to 1 and 5000 cut to 1000. The 1500 matching photos exceed the cap, so a limit of
  // 1000 takes all of 2004, 2003 and 2002 and 100 of 2001.
  for (std::uint32_t limit : {0u, 1u, 1000u, 5000u}) {
    auto m = memories::on_this_day(*c.pool, 0, 6, 15, 2100, limit);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->rows.size(), std::clamp(limit, 1u, 1000u));
    EXPECT_EQ(m->capture_year_by_id.front().second, 2004);
    // Years run from newest to oldest, but within a year the earliest capture leads: rows[1200] is
    // the 10:00:00 photo of 2004.
    EXPECT_EQ(m->rows.front().capture_time, rows[4 * 300].capture_time);
    // Several years, read in parts: the same reply as the statement as written.
    auto fast = memories::with_thumbs(*c.pool, c.root, 0, 6, 15, 2100, limit);
    auto ref = memories::with_thumbs(*c.pool, c.root, 0, 6, 15, 2100, limit, Plan::as_written);
    ASSERT_TRUE(fast && ref);
    EXPECT_EQ(fast->to_json().dump(), ref->to_json().dump()) << limit;
  }
}

// This machine's zone rules set to Budapest's (CET, summer CEST) for a test.
class InBudapest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string at once, because the setenv below may invalidate the pointer that
    // getenv returned.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    setenv("TZ", "Europe/Budapest", 1);
    // The order matters: the C library has to reread TZ before the calendar is told that its rules
    // changed.
    tzset();
    calendar::Zone::rules_changed();
  }
  void TearDown() override {
    // A variable that was unset has to be unset again, since an empty TZ is not the same as none.
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    calendar::Zone::rules_changed();
  }

 private:
  // TZ as it was before the test; empty when the variable was not set.
  std::optional<std::string> saved_;
};

// 2023: summer time from 03-26 01:00 UTC to 10-29 01:00 UTC.
TEST_F(InBudapest, DaysFollowTheOffsetInForceAtEachCapture) {
  BrowseCatalog c;
  struct Capture {
    std::int64_t utc_ms;
    const char* local_day;
  };
  // No single offset fits all of these. At +60 the photo of 03-26 22:30 UTC would stay on 03-26,
  // and at +120 the one of 10-29 22:30 UTC would move to 10-30.
  const Capture captures[] = {
      {1'679'787'000'000, "2023-03-26"},  // 03-25 23:30 UTC, 00:30 winter time
      {1'679'790'600'000, "2023-03-26"},  // 03-26 00:30 UTC, 01:30 just before the change
      {1'679'869'800'000, "2023-03-27"},  // 03-26 22:30 UTC, 00:30 summer time
      {1'689'373'800'000, "2023-07-15"},  // 07-14 22:30 UTC, 00:30 summer time
      {1'698'532'200'000, "2023-10-29"},  // 10-28 22:30 UTC, 00:30 summer time
      {1'698'539'400'000, "2023-10-29"},  // 10-29 00:30 UTC, 02:30 the first time
      {1'698'543'000'000, "2023-10-29"},  // 10-29 01:30 UTC, 02:30 the second time
      {1'698'618'600'000, "2023-10-29"},  // 10-29 22:30 UTC, 23:30 winter time again
      {1'704'065'400'000, "2024-01-01"},  // 2023-12-31 23:30 UTC, 00:30 winter time
  };
  std::map<std::string, std::size_t> per_day;
  for (const auto& k : captures) {
    c.dated(k.utc_ms);
    ++per_day[k.local_day];
  }
  // The zone must be read after SetUp has changed TZ. Its modifier is SQLite's "localtime", which
  // applies the offset in force at each time instead of a fixed number of minutes.
  const auto zone = calendar::Zone::local();
  EXPECT_EQ(zone.modifier(), "localtime");
  for (const auto& k : captures) {
    EXPECT_EQ(calendar::key_of(calendar::local_date(k.utc_ms, zone), Granularity::day), k.local_day) << k.utc_ms;
  }

  std::vector<std::string> want_days;
  // Keys in year-month-day form sort by date, so walking the map backwards gives newest first, the
  // order expected of the bucket list.
  for (auto it = per_day.rbegin(); it != per_day.rend(); ++it) want_days.push_back(it->first);
  for (auto plan : {Plan::fast, Plan::as_written}) {
    SCOPED_TRACE(plan == Plan::fast ? "fast" : "as written");
    auto days = buckets::list(*c.pool, Granularity::day, zone, plan);
    ASSERT_TRUE(days) << days.error().display();
    std::vector<std::string> got;
    for (const auto& b : *days) {
      got.push_back(b.key);
      // An unexpected key would read as 0 here and fail. The entry this lookup adds cannot hide
      // the error, since want_days was filled beforehand.
      EXPECT_EQ(b.count, per_day[b.key]) << b.key;
      auto ids = assets_in_bucket::list(*c.pool, Granularity::day, b.key, zone, plan);
      ASSERT_TRUE(ids);
      EXPECT_EQ(ids->size(), per_day[b.key]) << b.key;
    }
    EXPECT_EQ(got, want_days);
    auto years = buckets::list(*c.pool, Granularity::year, zone, plan);
    ASSERT_TRUE(years);
    // The capture of 2023-12-31 23:30 UTC is already 2024 in Budapest, hence two years with a
    // single photo in the newer one.
    ASSERT_EQ(years->size(), 2u);
    EXPECT_EQ((*years)[0].key, "2024");
    EXPECT_EQ((*years)[0].count, 1u);
    auto months = buckets::list(*c.pool, Granularity::month, zone, plan);
    ASSERT_TRUE(months);
    ASSERT_EQ(months->size(), 4u);
    // The oldest of the four months comes last. It holds both captures of 03-26 and the one of
    // 03-27.
    EXPECT_EQ((*months)[3].key, "2023-03");
    EXPECT_EQ((*months)[3].count, 3u);

    // On this day: the summer night's photo is a memory of 07-15, in 2023.
    for (const auto& [month, day, want] : {std::tuple{7u, 15u, 1u}, {7u, 14u, 0u}, {3u, 27u, 1u}, {10u, 29u, 4u}}) {
      auto m = memories::on_this_day(*c.pool, zone, month, day, 2030, 1000, plan);
      ASSERT_TRUE(m);
      // 07-14 is the summer photo's date in UTC and must find nothing. 10-29 finds four, including
      // both captures at 02:30, an hour apart.
      EXPECT_EQ(m->rows.size(), want) << month << "-" << day;
      for (const auto& [id, year] : m->capture_year_by_id) EXPECT_EQ(year, 2023);
    }
    auto new_year = memories::on_this_day(*c.pool, zone, 1, 1, 2030, 1000, plan);
    ASSERT_TRUE(new_year);
    ASSERT_EQ(new_year->capture_year_by_id.size(), 1u);
    // The year given with a memory is the local one, 2024, though the capture still falls in 2023
    // by UTC.
    EXPECT_EQ(new_year->capture_year_by_id[0].second, 2024);
  }
}

}  // namespace
}  // namespace vornelic::query
