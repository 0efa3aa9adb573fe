// The album operations of the core: creating, changing and filling albums, each
// change journalled as ops and applied through the gate.
#include "core/albums/manual.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/albums/album_library.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/oplog_fixture.h"

namespace vornelic::albums {
namespace {

// Passing a rule to create_album is what makes the album smart; with std::nullopt it is manual.
constexpr const char* kRule = R"({"version":1,"root":{"kind":"predicate","field":"favorite","op":"is"}})";

using testing::AlbumLibrary;
using testing::hash_of;
using testing::insert_asset;
using testing::rows;

// Counts the whole journal, whatever the album, so a test can show that a refused call wrote
// nothing by comparing the count before and after it.
std::int64_t outbox_count(AlbumLibrary& h) {
  return testing::query_int(*h.cat.pool, std::string_view("SELECT COUNT(*) FROM sync_outbox"));
}

// The keys of the present members, in member order. Removed members keep their row with present =
// 0, so the filter is needed, and asset_hash settles the order of two members that share a key.
std::vector<std::string> member_keys(AlbumLibrary& h, const Uuid& album) {
  return rows(*h.cat.pool, "SELECT position FROM album_members WHERE album_id = '" + album.to_string() +
                               "' AND present = 1 ORDER BY position, asset_hash");
}

TEST(CreateAlbum, JournalsItsFieldsAndListsInOrder) {
  AlbumLibrary h;
  auto a = manual::create_album(h.lib(), "Summer", std::nullopt, 1000);
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->name, "Summer");
  EXPECT_EQ(a->kind, manual::AlbumKind::manual);
  EXPECT_EQ(a->sort_order, 0);
  EXPECT_EQ(a->created_at_unix_ms, 1000);
  EXPECT_EQ(a->asset_count, 0);
  EXPECT_EQ(a->id.version(), 4U);
  EXPECT_EQ(outbox_count(h), 3);  // name, sort order, creation time

  auto b = manual::create_album(h.lib(), "Rules", std::string(kRule), 2000);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->kind, manual::AlbumKind::smart);
  // The first album took sort order 0, so the next one gets 1 and is listed after it.
  EXPECT_EQ(b->sort_order, 1);
  // A smart album journals its rule on top of the three fields of a manual one: 3 + 4 = 7.
  EXPECT_EQ(outbox_count(h), 7);

  auto listed = manual::list_albums(*h.cat.pool);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2U);
  EXPECT_EQ((*listed)[0], *a);
  EXPECT_EQ((*listed)[1], *b);
  // The summary is moved from here, so the expected id is read from the listed copy, which was
  // compared equal to it above.
  EXPECT_EQ(manual::album_summary_json(std::move(*a)).dump(),
            "{\"id\":\"" + (*listed)[0].id.to_string() +
                "\",\"name\":\"Summer\",\"kind\":\"manual\",\"cover_asset_id\":null,\"sort_order\":0,"
                "\"created_at_unix_ms\":1000,\"rule_json\":null,\"asset_count\":0}");
}

TEST(AddAssets, AppendsNewMembersOnceInListOrder) {
  AlbumLibrary h;
  const Uuid x = insert_asset(*h.cat.pool, hash_of("x"));
  const Uuid y = insert_asset(*h.cat.pool, hash_of("y"));
  auto album = manual::create_album(h.lib(), "A", std::nullopt, 0);
  ASSERT_TRUE(album);
  // Keys end in a suffix made from the id of the device that places the member, so the expected
  // keys can be built only once this catalog's device is known.
  const std::string s = manual::jitter_suffix(h.cat.device.bytes);

  // Four ids but two additions: the second x is a duplicate and the last id belongs to no asset in
  // the catalog.
  const std::vector<Uuid> first = {x, y, x, Uuid::new_v4()};
  auto added = manual::add_assets(h.lib(), album->id, first);
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_EQ(*added, 2U);
  EXPECT_EQ(member_keys(h, album->id), (std::vector<std::string>{"a0" + s, "a1" + s}));

  // Present members keep their keys; a former member comes back at the end.
  const std::vector<Uuid> only_x = {x};
  ASSERT_TRUE(manual::add_assets(h.lib(), album->id, only_x));
  EXPECT_EQ(*manual::add_assets(h.lib(), album->id, only_x), 0U);
  // x was added first and so holds the "a0" key. Its row is switched off directly in SQL, which
  // leaves y's "a1" as the last present key; adding x again therefore gives it "a2" instead of its
  // old place.
  testing::exec_sql(*h.cat.pool, "UPDATE album_members SET present = 0 WHERE position = 'a0" + s + "'");
  EXPECT_EQ(*manual::add_assets(h.lib(), album->id, only_x), 1U);
  EXPECT_EQ(member_keys(h, album->id), (std::vector<std::string>{"a1" + s, "a2" + s}));

  auto listed = manual::list_albums(*h.cat.pool);
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0].asset_count, 2);

  // A deleted or unknown album takes nothing and journals nothing.
  ASSERT_TRUE(manual::update_album(h.lib(), album->id, oplog::OpValue::album_deleted(true)));
  // Taken after the delete, because the delete is itself journalled and would otherwise count
  // against the two refused calls.
  const auto before = outbox_count(h);
  EXPECT_EQ(*manual::add_assets(h.lib(), album->id, first), 0U);
  EXPECT_EQ(*manual::add_assets(h.lib(), Uuid::new_v4(), first), 0U);
  EXPECT_EQ(outbox_count(h), before);
}

TEST(UpdateAlbum, OnlyALiveAlbumIsChanged) {
  AlbumLibrary h;
  auto album = manual::create_album(h.lib(), "Old", std::nullopt, 0);
  ASSERT_TRUE(album);
  EXPECT_TRUE(*manual::update_album(h.lib(), album->id, oplog::OpValue::album_name("New")));
  EXPECT_EQ(manual::list_albums(*h.cat.pool)->at(0).name, "New");
  EXPECT_TRUE(*manual::update_album(h.lib(), album->id, oplog::OpValue::album_deleted(true)));
  EXPECT_TRUE(manual::list_albums(*h.cat.pool)->empty());
  const auto before = outbox_count(h);
  // A refusal is a successful result holding false, not an error, which is why the result is
  // dereferenced here.
  EXPECT_FALSE(*manual::update_album(h.lib(), album->id, oplog::OpValue::album_name("Back")));
  EXPECT_FALSE(*manual::update_album(h.lib(), Uuid::new_v4(), oplog::OpValue::album_sort_order(-3)));
  EXPECT_EQ(outbox_count(h), before);
  // The tombstone stays.
  EXPECT_EQ(rows(*h.cat.pool, "SELECT name, deleted FROM albums"), std::vector<std::string>{"New|1"});
}

TEST(AddToAlbumNamed, FindsTheLiveManualAlbumOrCreatesIt) {
  AlbumLibrary h;
  const Uuid x = insert_asset(*h.cat.pool, hash_of("x"));
  const Uuid y = insert_asset(*h.cat.pool, hash_of("y"));
  // Neither a smart album nor a deleted one of that name counts.
  ASSERT_TRUE(manual::create_album(h.lib(), "Trip", std::string(kRule), 0));
  auto gone = manual::create_album(h.lib(), "Trip", std::nullopt, 0);
  ASSERT_TRUE(manual::update_album(h.lib(), gone->id, oplog::OpValue::album_deleted(true)));

  const std::vector<Uuid> ids = {x, y};
  // The last argument is the creation time and matters only when an album is created: this call
  // stores 42, while the 99 passed below finds an existing album.
  auto first = manual::add_to_album_named(h.lib(), "Trip", ids, 42);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->added, 2U);
  EXPECT_EQ(first->album.created_at_unix_ms, 42);
  EXPECT_NE(first->album.id, gone->id);

  // The same import again finds the album and adds nothing.
  auto again = manual::add_to_album_named(h.lib(), "Trip", ids, 99);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->album.id, first->album.id);
  // `added` counts the members new in this call, whereas the album's asset_count covers all its
  // members, hence 0 beside 2.
  EXPECT_EQ(again->added, 0U);
  EXPECT_EQ(again->album.asset_count, 2);

  // Names differing in case are different albums.
  auto other = manual::add_to_album_named(h.lib(), "trip", ids, 0);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->created);
  EXPECT_NE(other->album.id, first->album.id);
}

TEST(DecodeAlbumRow, AnIdThatIsNoUuidFailsTheList) {
  AlbumLibrary h;
  // Written in SQL because create_album makes its own valid ids. One such row makes the whole
  // listing fail with an error naming the column, rather than being skipped.
  testing::exec_sql(*h.cat.pool, "INSERT INTO albums (id, kind, sort_order, created_at) VALUES ('nope', 'x', 0, 0)");
  auto listed = manual::list_albums(*h.cat.pool);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().display(), "database error: albums.id is not a UUID");
}

}  // namespace
}  // namespace vornelic::albums
