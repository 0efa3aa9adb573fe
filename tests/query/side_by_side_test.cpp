// Day buckets and memories of a large library are read in parts on several
// connections. A writer that keeps switching the catalog between two states
// never makes a reply that mixes them: every reply equals the statements as
// written in one of the two states.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "core/query/buckets.h"
#include "core/query/memories.h"
#include "tests/query/browse_catalog.h"

namespace vornelic::query {
namespace {

using calendar::Granularity;
using testing::BrowseCatalog;
using testing::exec_sql;

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kFirst = 1'600'000'000'000;  // 2020-09-13 12:26 UTC

// The reply as text; `plan` as_written gives the reference.
using Read = std::function<std::string(BrowseCatalog&, Plan)>;

struct Case {
  const char* name;
  // Capture times of the library, thumbnails for each.
  std::function<std::vector<std::int64_t>()> times;
  // Moves the first asset: to the other state (true) and back.
  std::function<std::string(bool)> move;
  Read read;
};

std::string buckets_reply(BrowseCatalog& c, Plan plan) {
  auto list = buckets::with_thumbs(*c.pool, c.root, Granularity::day, 0, plan);
  EXPECT_TRUE(list);
  return list ? (*list)->to_json().dump() : "";
}

std::string bucket_list(BrowseCatalog& c, Plan plan) {
  auto list = buckets::list(*c.pool, Granularity::day, 0, plan);
  EXPECT_TRUE(list);
  BucketList l;
  if (list) l.buckets = *list;
  return l.to_json().dump();
}

std::string memories_reply(BrowseCatalog& c, Plan plan) {
  auto m = memories::with_thumbs(*c.pool, c.root, 0, 9, 13, 2100, 1000, plan);
  EXPECT_TRUE(m);
  return m ? m->to_json().dump() : "";
}

TEST(SideBySide, ARacingWriterNeverMixesTwoStates) {
  auto days = [] {
    std::vector<std::int64_t> t;
    for (int d = 0; d < 400; ++d) {
      for (int k = 0; k < 3; ++k) t.push_back(kFirst + d * kDay + k * 1000);
    }
    return t;
  };
  auto years = [] {
    // 13 September of 20 years, 100 assets each.
    std::vector<std::int64_t> t;
    for (int y = 0; y < 20; ++y) {
      const auto day = calendar::period_range({2001 + y, 9, 13}, Granularity::day, 0);
      for (int k = 0; k < 100; ++k) t.push_back(day.begin + 36'000'000 + k * 1000);
    }
    return t;
  };
  const std::vector<Case> cases = {
      {"day buckets", days,
       [](bool other) {
         return other ? fmt::format("UPDATE assets SET capture_time = {}, favorite = 1", kFirst + 399 * kDay + 5000)
                      : fmt::format("UPDATE assets SET capture_time = {}, favorite = 0", kFirst);
       },
       buckets_reply},
      {"day buckets without thumbnails", days,
       [](bool other) {
         return other ? fmt::format("UPDATE assets SET capture_time = {}", kFirst + 399 * kDay + 5000)
                      : fmt::format("UPDATE assets SET capture_time = {}", kFirst);
       },
       bucket_list},
      {"memories", years,
       [](bool other) {
         // From the newest year to the oldest, and an edit stack on the way.
         const auto newest = calendar::period_range({2020, 9, 13}, Granularity::day, 0).begin + 36'000'000;
         const auto oldest = calendar::period_range({2001, 9, 13}, Granularity::day, 0).begin + 1000;
         return other ? fmt::format("UPDATE assets SET capture_time = {0}, width = 7", oldest)
                      : fmt::format("UPDATE assets SET capture_time = {0}, width = NULL", newest);
       },
       memories_reply},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrowseCatalog cat;
    std::vector<testing::AssetRow> rows;
    for (auto t : c.times()) {
      auto r = cat.row();
      r.capture_time = t;
      rows.push_back(r);
    }
    testing::insert_assets(*cat.pool, rows);
    for (const auto& r : rows) cat.thumb(r.id, 256, "t/" + r.id);
    const std::string moving = rows.front().id;
    auto move = [&](bool other) { exec_sql(*cat.pool, c.move(other) + " WHERE id = ?1", {moving}); };

    move(false);
    const std::string here = c.read(cat, Plan::as_written);
    move(true);
    const std::string there = c.read(cat, Plan::as_written);
    move(false);
    ASSERT_NE(here, there);
    ASSERT_EQ(c.read(cat, Plan::fast), here);

    std::atomic<bool> stop{false};
    std::thread writer([&] {
      for (bool other = true; !stop; other = !other) move(other);
    });
    int mixed = 0;
    for (int i = 0; i < 100; ++i) {
      const std::string reply = c.read(cat, Plan::fast);
      if (reply != here && reply != there) ++mixed;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(mixed, 0);
  }
}

}  // namespace
}  // namespace vornelic::query
