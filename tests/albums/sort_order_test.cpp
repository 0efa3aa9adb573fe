#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/albums/manual.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/oplog_fixture.h"

namespace vornelic::albums {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(NextSortOrder, OnePastEveryAlbumEverSeenAndNeverPastTheMaximum) {
  struct Row {
    std::optional<std::int64_t> sort_order;
    bool deleted = false;
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::int64_t want;
  };
  const Case cases[] = {
      {"empty catalog", {}, 0},
      {"tombstone counts", {{0}, {1}, {2, true}}, 3},
      {"negative", {{-5}}, -4},
      {"smallest", {{kMin}}, kMin + 1},
      {"null only", {{std::nullopt}}, 0},
      {"below the maximum", {{kMax - 1}}, kMax},
      {"at the maximum", {{3}, {kMax}}, kMax},
      {"deleted at the maximum", {{kMax, true}}, kMax},
  };
  for (const auto& c : cases) {
    testing::TestCatalog cat;
    int n = 0;
    for (const auto& r : c.rows) {
      testing::exec_sql(*cat.pool, "INSERT INTO albums (id, kind, sort_order, created_at, deleted) VALUES ('album-" +
                                       std::to_string(n++) + "', 'manual', " +
                                       (r.sort_order ? std::to_string(*r.sort_order) : std::string("NULL")) +
                                       ", 0, " + (r.deleted ? "1" : "0") + ")");
    }
    auto conn = *cat.pool->acquire();
    auto got = manual::next_sort_order(*conn);
    ASSERT_TRUE(got) << c.name << ": " << got.error().display();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace vornelic::albums
