// An asset's original and content hash, from the pool or from a connection the
// caller holds inside its own transaction.
#include <gtest/gtest.h>

#include "core/library/db/transaction.h"
#include "core/library/paths.h"
#include "core/query/content_hash.h"
#include "tests/query/browse_catalog.h"

namespace vornelic::testing {
namespace {

TEST(FileOfAsset, StoredAndAbsolutePathHashAndUnknownIds) {
  BrowseCatalog c;
  auto trashed = c.row();
  trashed.original_path = "2020/a b.mov";
  trashed.deleted_at = 5;
  c.add(trashed);
  // A stored hash of the wrong length or type is no hash.
  auto odd = c.row();
  c.add(odd);
  exec_sql(*c.pool, "UPDATE assets SET original_hash = X'0102' WHERE id = ?1", {odd.id});
  auto text = c.row();
  c.add(text);
  exec_sql(*c.pool, "UPDATE assets SET original_hash = ?2 WHERE id = ?1", {text.id, std::string(32, 'h')});

  auto conn = c.pool->acquire();
  ASSERT_TRUE(conn);
  auto tx = library::db::Transaction::immediate(**conn);
  ASSERT_TRUE(tx);
  auto found = query::content_hash::file_of_asset(**conn, c.root, *Uuid::parse(trashed.id));
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->stored_path, "2020/a b.mov");
  EXPECT_EQ((*found)->original, library::paths::resolve_library_path(c.root, "2020/a b.mov"));
  EXPECT_EQ((*found)->hash, trashed.hash);

  for (const auto& id : {odd.id, text.id}) {
    auto no_hash = query::content_hash::file_of_asset(**conn, c.root, *Uuid::parse(id));
    ASSERT_TRUE(no_hash && *no_hash);
    EXPECT_FALSE((*no_hash)->hash);
  }

  auto none = query::content_hash::file_of_asset(**conn, c.root, Uuid::new_v4());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace vornelic::testing
