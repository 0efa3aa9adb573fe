// The browsing commands through the dispatcher, on a library made by
// library_create in a temp home.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "app/dispatcher.h"
#include "core/library/catalog_indexes.h"
#include "core/library/library.h"
#include "core/library/migrate.h"
#include "core/query/calendar.h"
#include "tests/app/home_harness.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/library_host.h"
#include "tests/support/temp_dir.h"

namespace vornelic::app {
namespace {

using Harness = testing::HomeHarness;

// String replies come back bare and everything else as compact JSON, so one helper compares both
// error texts and data.
std::string text_of(const Reply& r) { return r.value.is_string() ? r.value.get<std::string>() : r.value.dump(); }

// The first asset's id. The raw JSON strings below spell it out again, so a change here must be
// repeated in them.
constexpr const char* kUuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// This machine's zone rules set to Budapest's (CET, summer CEST) while alive.
class InBudapest {
 public:
  // The old value is copied into a string before setenv, because the pointer getenv returned need
  // not survive the change. tzset makes the C library reread TZ, and only then is the calendar
  // told that the rules changed.
  InBudapest() {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    setenv("TZ", "Europe/Budapest", 1);
    tzset();
    query::calendar::Zone::rules_changed();
  }
  ~InBudapest() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      // TZ was unset before, so it is removed again: an empty TZ is a setting of its own, not the
      // same as none.
      unsetenv("TZ");
    }
    tzset();
    query::calendar::Zone::rules_changed();
  }

 private:
  std::optional<std::string> saved_;
};

// One library is carried through the whole test: first closed, then created and empty, then with a
// winter photo, then with a summer one as well. Later counts and sizes depend on the rows and
// thumbnails that earlier steps inserted, so the steps can't be reordered freely.
TEST(BrowseCommands, RepliesAndErrors) {
  // Declared before the harness, so it is destroyed after it and the zone holds for the harness's
  // whole life.
  const InBudapest zone;
  Harness h;
  struct Call {
    const char* name;
    const char* args;
  };
  // Several of these arguments are wrong in themselves, such as the malformed cursor and month 13.
  // The closed library is still what gets reported, so those values are judged only once a library
  // is open.
  const Call calls[] = {
      {"library_assets_page", R"({"cursor": "malformed", "limit": null})"},
      {"library_assets_page_recents", R"({"cursor": null, "limit": 5})"},
      {"library_assets_page_deleted", R"({})"},
      {"library_assets_buckets", R"({"granularity": "day", "viewerOffsetMinutes": 60})"},
      {"library_assets_in_bucket", R"({"granularity": "year", "bucketKey": "", "viewerOffsetMinutes": 0})"},
      {"library_assets_on_this_day", R"({"viewerOffsetMinutes": 0, "month": 13, "day": 0, "beforeYear": 2030})"},
      {"library_asset_view", R"({"id": "67e55044-10b1-426f-9247-bb680e5fe0c8"})"},
      {"library_stats", R"({})"},
      {"library_assets_count_deleted", R"({})"},
  };
  for (const auto& c : calls) {
    auto reply = h.call(c.name, c.args);
    EXPECT_FALSE(reply.ok) << c.name;
    EXPECT_EQ(text_of(reply), "no library is currently open") << c.name;
  }
  // A negative limit fails while the arguments are decoded, so the reply names the argument
  // although no library is open.
  auto bad_limit = h.call("library_assets_page", R"({"cursor": null, "limit": -1})");
  EXPECT_FALSE(bad_limit.ok);
  EXPECT_NE(text_of(bad_limit).find("invalid args `limit` for command `library_assets_page`"), std::string::npos);

  h.state.set_device(vornelic::testing::make_device(h.dir / "local").context);
  ASSERT_TRUE(h.call("library_create", R"({"path": null})").ok);
  auto library = h.state.library();
  ASSERT_TRUE(library);
  // The browsing indexes and the capture-hour summary arrive with the open,
  // outside the numbered migrations.
  for (const auto& index : library::catalog_indexes::definitions())
    EXPECT_EQ(vornelic::testing::query_int(*library->pool, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'index' AND "
                                                           "name = '" + std::string(index.name) + "'"),
              1)
        << index.name;
  // An underscore in LIKE matches any single character, so the pattern is slightly looser than a
  // literal prefix. The expected count is exact, so adding or dropping such a trigger means
  // changing it here.
  EXPECT_EQ(vornelic::testing::query_int(*library->pool,
                                         std::string_view("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'trigger' AND "
                                                          "tbl_name = 'assets' AND name LIKE 'browse_capture_hours_%'")),
            3);
  EXPECT_EQ(vornelic::testing::query_int(*library->pool, std::string_view("SELECT MAX(version) FROM _catalog_migrations")),
            library::migrate::kLatestVersion);

  vornelic::testing::AssetRow row;
  row.id = kUuid;
  row.hash = hash::ContentHash::of_bytes("a");
  row.original_path = "2020/a.jpg";
  row.filename = "a.jpg";
  // At offset 60 this becomes 00:30 on 8 March, so the day bucket below is 2020-03-08 and the
  // memory is found under day 8, although the UTC date is the 7th.
  row.capture_time = 1'583'623'800'000;  // 2020-03-07 23:30 UTC
  row.imported_at = 50;
  row.size_bytes = 1000;
  vornelic::testing::insert_asset(*library->pool, row);

  // Replies are compared as text, so the order of the fields matters as much as their values.
  // Fields the row leaves unset appear as null or false rather than being left out.
  const std::string rows = R"("rows":[{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","kind":"photo","width":null,)"
                           R"("height":null,"duration_ms":null,"capture_time_unix_ms":1583623800000,"orientation":null,)"
                           R"("favorite":false,"rating":null,"has_edits":false,"missing":false}])";
  struct Expect {
    const char* name;
    const char* args;
    bool ok;
    std::string reply;
  };
  // With a null limit the single row comes back without a next cursor. Limit 0 still yields that
  // row, plus a cursor made of its capture time, a bar and its id. An unknown but well-formed id
  // is answered with null, not with an error.
  const Expect expects[] = {
      {"library_assets_page", R"({"cursor": null, "limit": null})", true, "{" + rows + R"(,"next_cursor":null,"thumbs":{}})"},
      {"library_assets_page", R"({"cursor": "malformed", "limit": null})", false, "io error at : malformed page cursor"},
      {"library_assets_page", R"({"cursor": null, "limit": 0})", true,
       "{" + rows + R"(,"next_cursor":"1583623800000|67e55044-10b1-426f-9247-bb680e5fe0c8","thumbs":{}})"},
      {"library_assets_page_recents", R"({"cursor": null, "limit": null})", true,
       "{" + rows + R"(,"next_cursor":null,"thumbs":{},"imported_at_unix_ms":{")" + kUuid + R"(":50}})"},
      {"library_assets_page_deleted", R"({"cursor": null, "limit": null})", true,
       R"({"rows":[],"next_cursor":null,"thumbs":{},"deleted_at_unix_ms":{}})"},
      {"library_assets_page_deleted", R"({"cursor": "|67e55044-10b1-426f-9247-bb680e5fe0c8", "limit": null})", false,
       "io error at : deleted cursor deleted_at is not an integer"},
      {"library_assets_buckets", R"({"granularity": "day", "viewerOffsetMinutes": 60})", true,
       R"({"buckets":[{"key":"2020-03-08","count":1,"sample_asset_ids":[")" + std::string(kUuid) + R"("]}],"thumbs":{}})"},
      {"library_assets_in_bucket", R"({"granularity": "month", "bucketKey": "2020-03", "viewerOffsetMinutes": 0})", true,
       std::string(R"([")") + kUuid + R"("])"},
      {"library_assets_on_this_day", R"({"viewerOffsetMinutes": 60, "month": 3, "day": 8, "beforeYear": 2030})", true,
       "{" + rows + R"(,"thumbs":{},"capture_year_by_id":{")" + kUuid + R"(":2020}})"},
      {"library_assets_on_this_day", R"({"viewerOffsetMinutes": 0, "month": 13, "day": 0, "beforeYear": 2030})", false,
       "io error at : month must be 1..=12, got 13"},
      {"library_asset_view", R"({"id": "00000000-0000-4000-8000-000000000000"})", true, "null"},
      {"library_stats", R"({})", true, ""},
  };
  for (const auto& e : expects) {
    SCOPED_TRACE(std::string(e.name) + " " + e.args);
    auto reply = h.call(e.name, e.args);
    EXPECT_EQ(reply.ok, e.ok) << text_of(reply);
    // An empty expected text means only the ok flag is compared, as for library_stats, whose
    // numbers are checked further down.
    if (!e.reply.empty()) {
      EXPECT_EQ(text_of(reply), e.reply);
    }
  }
  // A summer night's photo: the page passes today's winter offset, the day
  // follows the summer one in force when it was taken.
  row.id = "0b7f2a52-7d6e-4d43-9c8e-3a1b2c4d5e6f";
  // The row object is reused, so the import time and the size of 1000 bytes carry over from the
  // first photo. Only the id, hash, paths and capture time differ.
  row.hash = hash::ContentHash::of_bytes("b");
  row.original_path = "2020/b.jpg";
  row.filename = "b.jpg";
  // Adding the 60 minutes that the page passes would give 23:30 on 14 July. The zone's summer
  // offset of 120 gives 00:30 on the 15th, which is the day expected below.
  row.capture_time = 1'594'765'800'000;  // 2020-07-14 22:30 UTC, 00:30 summer time
  vornelic::testing::insert_asset(*library->pool, row);
  auto days = h.call("library_assets_buckets", R"({"granularity": "day", "viewerOffsetMinutes": 60})");
  ASSERT_TRUE(days.ok) << text_of(days);
  // The first bucket is the July day although the March photo was inserted earlier, so newer days
  // come first.
  EXPECT_EQ(days.value["buckets"][0]["key"], "2020-07-15");
  // The key from the bucket list is handed back with the same offset and must select the same
  // photo, so both commands have to assign days alike.
  auto in_day = h.call("library_assets_in_bucket",
                       R"({"granularity": "day", "bucketKey": "2020-07-15", "viewerOffsetMinutes": 60})");
  EXPECT_EQ(text_of(in_day), std::string(R"([")") + row.id + R"("])");
  auto memory = h.call("library_assets_on_this_day",
                       R"({"viewerOffsetMinutes": 60, "month": 7, "day": 15, "beforeYear": 2030})");
  ASSERT_TRUE(memory.ok) << text_of(memory);
  EXPECT_EQ(memory.value["capture_year_by_id"].dump(), std::string(R"({")") + row.id + R"(":2020})");

  // Thumbnail rows of named assets: at most 1000 ids, counted before they are read.
  std::string many = R"({"assetIds": [)";
  // The ids are deliberately not valid UUIDs. Getting the count error instead of a parsing error
  // shows that the length is checked first.
  for (int i = 0; i < 1001; ++i) many += std::string(i ? "," : "") + "\"not-a-uuid\"";
  auto refused = h.call("library_asset_thumbs", many + "]}");
  EXPECT_EQ(text_of(refused), "too many asset ids: 1001 exceeds the limit of 1000");
  auto bad = h.call("library_asset_thumbs", R"({"assetIds": ["nope"]})");
  EXPECT_FALSE(bad.ok);
  // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
  // rest of the message free.
  EXPECT_EQ(text_of(bad).rfind("invalid uuid: ", 0), 0u) << text_of(bad);
  vornelic::testing::exec_sql(*library->pool,
                              "INSERT INTO thumbs (asset_id, size, path, width, height, generated_at) "
                              "VALUES (?1, 512, '.vornelic/thumbnails/t.webp', 512, 384, 0)",
                              {std::string(kUuid)});
  auto thumbs = h.call("library_asset_thumbs", std::string(R"({"assetIds": [")") + kUuid + R"("]})");
  ASSERT_TRUE(thumbs.ok) << text_of(thumbs);
  // The row stores a path relative to the library, and the reply gives it joined to the library's
  // root.
  EXPECT_EQ(thumbs.value[kUuid][0]["path"], (library->root / ".vornelic" / "thumbnails" / "t.webp").string());
  EXPECT_EQ(text_of(h.call("library_asset_thumbs", R"({"assetIds": []})")), "{}");

  auto stats = h.call("library_stats");
  EXPECT_EQ(stats.value["asset_count"], 2);
  // Both rows were inserted with 1000 bytes, the second by inheriting the first one's size.
  EXPECT_EQ(stats.value["total_size_bytes"], 2000);
  // The trash's count is the catalog's, not the pages read so far.
  EXPECT_EQ(h.call("library_assets_count_deleted").value, 0);
  ASSERT_TRUE(h.call("library_asset_soft_delete", std::string(R"({"ids": [")") + kUuid + R"("]})").ok);
  EXPECT_EQ(h.call("library_assets_count_deleted").value, 1);
  // The trashed photo leaves the asset count, which drops from 2 to 1 while the deleted count
  // rises from 0 to 1. The restore below undoes this, and the view that follows reads the same
  // photo again.
  EXPECT_EQ(h.call("library_stats").value["asset_count"], 1);
  ASSERT_TRUE(h.call("library_asset_restore", std::string(R"({"ids": [")") + kUuid + R"("]})").ok);
  EXPECT_EQ(h.call("library_assets_count_deleted").value, 0);
  auto view = h.call("library_asset_view", std::string(R"({"id": ")") + kUuid + R"("})");
  ASSERT_TRUE(view.ok);
  EXPECT_EQ(view.value["original_path"], (library->root / "2020" / "a.jpg").string());
  EXPECT_TRUE(view.value["exif"].is_object());
}

}  // namespace
}  // namespace vornelic::app
