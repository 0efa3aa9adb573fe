/*
 * Reads pages of the timeline, recents and trash lists and checks ids, order, cursors, JSON and
 * error texts against values set up in each test. Every test fills its own BrowseCatalog, calls
 * timeline::page with a cursor and a limit, and may pass the returned next_cursor back to get the
 * following page; walk repeats this to the end of a list. A cursor is a sort value, a bar and an
 * id, with the value left empty for undated timeline rows. A page that fails unexpectedly becomes
 * a recorded test failure and an empty page, so the test can go on.
 */
#include "core/query/timeline.h"

#include <gtest/gtest.h>

#include <set>

#include "core/page/cursor.h"
#include "tests/query/browse_catalog.h"

namespace vornelic::query {

using page::AssetPage;
namespace {

using testing::BrowseCatalog;
using timeline::PageKind;

std::vector<std::string> ids_of(const AssetPage& p) {
  std::vector<std::string> out;
  for (const auto& r : p.rows) out.push_back(r.id.to_string());
  return out;
}

AssetPage must(Result<AssetPage, library::LibraryError> r) {
  // The text after << is evaluated only when the check fails, so error() is not called on a good
  // result.
  EXPECT_TRUE(r) << r.error().display();
  return r ? std::move(*r) : AssetPage{};
}

// Pages through a whole list with `limit`, returning every id in order.
std::vector<std::string> walk(BrowseCatalog& c, PageKind kind, std::uint32_t limit) {
  std::vector<std::string> all;
  std::optional<std::string> cursor;
  // The cap ends the walk if cursors never run out, so such a bug shows as a wrong list and not as
  // a hang.
  for (int guard = 0; guard < 10'000; ++guard) {
    auto p = must(timeline::page(*c.pool, c.root, kind, cursor, limit));
    for (auto& id : ids_of(p)) all.push_back(id);
    if (!p.next_cursor) break;
    // A page that offers a cursor must be full, so `limit` has to lie within 1 to 1000 or clamping
    // would break this. Six rows with limit 2 give three full pages and then an empty one without
    // a cursor.
    EXPECT_EQ(p.rows.size(), limit);
    cursor = p.next_cursor;
  }
  return all;
}

TEST(TimelinePages, LimitsAreClamped) {
  EXPECT_EQ(timeline::effective_limit(std::nullopt), 200u);
  EXPECT_EQ(timeline::effective_limit(0), 1u);
  EXPECT_EQ(timeline::effective_limit(999), 999u);
  EXPECT_EQ(timeline::effective_limit(5000), 1000u);
  // The largest 32-bit value must hit the upper bound too, and not wrap to a small or negative
  // number on the way.
  EXPECT_EQ(timeline::effective_limit(4294967295u), 1000u);

  BrowseCatalog c;
  std::vector<testing::AssetRow> rows;
  // 1100 rows are more than the largest page, so every case below fills its page and still has a
  // cursor. The import times take only seven values, so recents pages are cut among many rows with
  // equal times.
  for (int i = 0; i < 1100; ++i) {
    auto r = c.row();
    r.capture_time = i;
    r.imported_at = i % 7;
    rows.push_back(r);
  }
  testing::insert_assets(*c.pool, rows);
  struct Case {
    std::optional<std::uint32_t> limit;
    std::size_t rows;
  };
  for (auto kind : {PageKind::timeline, PageKind::recents}) {
    for (const Case& k : {Case{std::nullopt, 200}, Case{0, 1}, Case{5000, 1000}, Case{1000, 1000}}) {
      auto p = must(timeline::page(*c.pool, c.root, kind, std::nullopt, k.limit));
      EXPECT_EQ(p.rows.size(), k.rows);
      EXPECT_TRUE(p.next_cursor);
    }
  }
}

TEST(TimelinePages, FullPageThenEmptyPage) {
  BrowseCatalog c;
  for (int i = 0; i < 3; ++i) c.dated(i);
  auto first = must(timeline::page(*c.pool, c.root, PageKind::timeline, std::nullopt, 3));
  ASSERT_EQ(first.rows.size(), 3u);
  // The page is exactly full, so a cursor is given although no row follows; the caller learns of
  // the end only from the empty page after it.
  ASSERT_TRUE(first.next_cursor);
  auto second = must(timeline::page(*c.pool, c.root, PageKind::timeline, first.next_cursor, 3));
  EXPECT_TRUE(second.rows.empty());
  EXPECT_FALSE(second.next_cursor);
  EXPECT_EQ(second.to_json().dump(), R"({"rows":[],"next_cursor":null,"thumbs":{}})");
}

TEST(TimelinePages, DatedNewestFirstThenUndatedByIdVisitingEachOnce) {
  BrowseCatalog c;
  std::vector<std::pair<std::optional<std::int64_t>, std::string>> expected;
  for (std::optional<std::int64_t> t : {std::optional<std::int64_t>(5), {}, std::optional<std::int64_t>(-3), {},
                                        std::optional<std::int64_t>(5), std::optional<std::int64_t>(9), {}}) {
    expected.emplace_back(t, c.dated(t));
  }
  // With time 7 this row would stand between 9 and 5 if the timeline did not leave out the trash.
  auto trashed = c.row();
  trashed.capture_time = 7;
  trashed.deleted_at = 1;
  c.add(trashed);
  // Gives 9, 5, 5, -3 and then the three undated rows, so want[4] is the first undated one. The
  // two rows at 5 are ordered by id.
  std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
    if (a.first.has_value() != b.first.has_value()) return a.first.has_value();
    if (a.first != b.first) return *a.first > *b.first;
    return a.second < b.second;
  });
  std::vector<std::string> want;
  for (auto& e : expected) want.push_back(e.second);
  // Limit 2 cuts between the two rows at 5, and limit 3 gives a page that runs from -3 into the
  // undated rows, the places where a row could be lost or repeated.
  for (std::uint32_t limit : {1u, 2u, 3u, 200u}) EXPECT_EQ(walk(c, PageKind::timeline, limit), want) << limit;

  // A cursor without a sort value lists only the undated rows with a greater id.
  const std::string undated_first = want[4];
  auto tail = must(timeline::page(*c.pool, c.root, PageKind::timeline, "|" + undated_first, 10));
  EXPECT_EQ(ids_of(tail), (std::vector<std::string>{want[5], want[6]}));
}

TEST(TimelinePages, RecentsAndTrashCarryTheirTimes) {
  BrowseCatalog c;
  auto add = [&](std::int64_t imported, std::optional<std::int64_t> deleted, bool missing = false) {
    auto r = c.row();
    r.imported_at = imported;
    r.deleted_at = deleted;
    if (missing) r.missing_since = 1;
    return c.add(r);
  };
  const auto old_live = add(10, {});
  const auto new_live = add(30, {}, true);
  const auto trashed_early = add(20, 100);
  const auto trashed_late = add(5, 200, true);
  auto recents = must(timeline::page(*c.pool, c.root, PageKind::recents, std::nullopt, std::nullopt));
  // The newest import comes first, 30 before 10. A missing file stays in the list, while trashed
  // rows do not.
  EXPECT_EQ(ids_of(recents), (std::vector<std::string>{new_live, old_live}));
  EXPECT_TRUE(recents.rows[0].missing);
  auto json = recents.to_json(timeline::times_member(PageKind::recents));
  EXPECT_EQ(json["imported_at_unix_ms"].size(), 2u);
  EXPECT_EQ(json["imported_at_unix_ms"][new_live], 30);

  auto trash = must(timeline::page(*c.pool, c.root, PageKind::trash, std::nullopt, 1));
  EXPECT_EQ(ids_of(trash), (std::vector<std::string>{trashed_late}));
  EXPECT_TRUE(trash.rows[0].missing);
  EXPECT_EQ(trash.next_cursor, "200|" + trashed_late);
  json = trash.to_json(timeline::times_member(PageKind::trash));
  EXPECT_EQ(json["deleted_at_unix_ms"].dump(), R"({")" + trashed_late + R"(":200})");
  auto rest = must(timeline::page(*c.pool, c.root, PageKind::trash, trash.next_cursor, 1));
  EXPECT_EQ(ids_of(rest), (std::vector<std::string>{trashed_early}));
  EXPECT_EQ(walk(c, PageKind::timeline, 1).size(), 2u);

  // A timeline cursor with a sort value pages the trash from that deletion time.
  auto from_timeline = must(timeline::page(*c.pool, c.root, PageKind::trash, "150|" + old_live, 10));
  // The row deleted at 200 is newer than 150 and counts as already passed; only the one deleted at
  // 100 follows.
  EXPECT_EQ(ids_of(from_timeline), (std::vector<std::string>{trashed_early}));
}

// Cursors that are malformed, of another kind or point at rows that are gone
// give the cursor error or the next rows after that position; nothing skipped.
TEST(TimelinePages, HostileCursors) {
  BrowseCatalog c;
  std::vector<std::string> ids;
  // The rows lie at 0 to 50 in steps of 10, so a cursor at 25 is followed by 20, 10 and 0. The
  // smallest 64-bit time has no row after it, and the largest has all six.
  for (int i = 0; i < 6; ++i) ids.push_back(c.dated(i * 10));
  std::sort(ids.begin(), ids.end());
  const std::string gone = Uuid::new_v4().to_string();
  struct Case {
    PageKind kind;
    std::string cursor;
    std::string error;  // "" when a page comes back
    std::size_t rows;
  };
  const Case cases[] = {
      {PageKind::timeline, "", "io error at : malformed page cursor", 0},
      {PageKind::timeline, "garbage", "io error at : malformed page cursor", 0},
      {PageKind::timeline, "x|" + gone, "io error at : page cursor capture_time is not an integer", 0},
      {PageKind::timeline, "25|not-an-id", "io error at : page cursor id is not a UUID", 0},
      {PageKind::recents, "|" + gone, "io error at : recents cursor imported_at is not an integer", 0},
      {PageKind::trash, "|" + gone, "io error at : deleted cursor deleted_at is not an integer", 0},
      // A position between rows (its row deleted since): the rows after it.
      {PageKind::timeline, "25|" + gone, "", 3},
      {PageKind::timeline, "-9223372036854775808|" + gone, "", 0},
      {PageKind::timeline, "9223372036854775807|" + gone, "", 6},
      {PageKind::timeline, "|" + gone, "", 0},
      {PageKind::recents, "1|ffffffff-ffff-ffff-ffff-ffffffffffff", "", 0},
      {PageKind::recents, "2|00000000-0000-0000-0000-000000000000", "", 6},
      {PageKind::trash, "5|" + gone, "", 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.cursor);
    auto p = timeline::page(*c.pool, c.root, k.kind, k.cursor, 100);
    if (!k.error.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().display(), k.error);
    } else {
      ASSERT_TRUE(p) << p.error().display();
      EXPECT_EQ(p->rows.size(), k.rows);
    }
  }
  // Deleting the row a cursor names neither skips nor repeats a row.
  auto first = must(timeline::page(*c.pool, c.root, PageKind::timeline, std::nullopt, 2));
  testing::exec_sql(*c.pool, "DELETE FROM assets WHERE id = ?1", {first.rows.back().id.to_string()});
  auto next = must(timeline::page(*c.pool, c.root, PageKind::timeline, first.next_cursor, 100));
  // The first page held 50 and 40, and the row at 40 is gone. The cursor carries its own time and
  // id, so the next page still starts at 30 and has 30, 20, 10 and 0.
  EXPECT_EQ(next.rows.size(), 4u);
  EXPECT_EQ(next.rows.front().capture_time, 30);
}

}  // namespace
}  // namespace vornelic::query
