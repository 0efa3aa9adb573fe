// The album commands through the dispatcher, on a library made by library_create
// in a temp home: replies, argument and id errors, the bad names and lists a user
// or a page can send, membership, moves, covers and album pages.
#include <gtest/gtest.h>

#include <future>
#include <limits>

#include "app/dispatcher.h"
#include "core/library/library.h"
#include "core/oplog/op.h"
#include "tests/app/home_harness.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/library_host.h"
#include "tests/support/temp_dir.h"

namespace vornelic::app {
namespace {

struct Harness : testing::HomeHarness {
  std::shared_ptr<library::Library> library;

  Reply call(std::string name, const Json& args) { return testing::HomeHarness::call(std::move(name), args.dump()); }
  Reply call(std::string name, const char* json_text) { return testing::HomeHarness::call(std::move(name), json_text); }

  void open() {
    state.set_device(vornelic::testing::make_device(dir / "local").context);
    ASSERT_TRUE(call("library_create", R"({"path": null})").ok);
    library = state.library();
    ASSERT_TRUE(library);
  }

  // Assets "<name>" with content hash of the name, capture times in list order.
  std::vector<std::string> add_assets(const std::vector<std::string>& names, std::int64_t trashed_mask = 0) {
    std::vector<vornelic::testing::AssetRow> rows;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < names.size(); ++i) {
      vornelic::testing::AssetRow row;
      row.id = Uuid::new_v4().to_string();
      row.hash = hash::ContentHash::of_bytes(names[i]);
      row.original_path = "p/" + names[i] + ".jpg";
      row.filename = names[i] + ".jpg";
      row.capture_time = 1'600'000'000'000 + static_cast<std::int64_t>(i);
      // Only the first 63 assets can be trashed through the mask (some tests add more).
      if (i < 63 && (trashed_mask & (1LL << i))) row.deleted_at = 5;
      rows.push_back(row);
      ids.push_back(row.id);
    }
    vornelic::testing::insert_assets(*library->pool, rows);
    return ids;
  }

  std::int64_t outbox() { return vornelic::testing::query_int(*library->pool, std::string("SELECT COUNT(*) FROM sync_outbox")); }

  std::string create(const std::string& name) {
    auto r = call("albums_create_manual", Json{{"name", name}});
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.value.value("id", "");
  }

  // The album page's asset ids in order.
  std::vector<std::string> page_ids(const std::string& album) {
    auto r = call("albums_assets_page", Json{{"albumId", album}});
    EXPECT_TRUE(r.ok) << r.value.dump();
    std::vector<std::string> out;
    for (const auto& row : r.value["rows"]) out.push_back(row["id"]);
    return out;
  }
};

// Column 0 of every row, as text.
std::vector<std::string> texts(library::db::Pool& pool, const char* sql) {
  std::vector<std::string> out;
  auto conn = pool.acquire();
  EXPECT_TRUE(conn);
  auto st = (*conn)->prepare(sql);
  EXPECT_TRUE(st);
  while (*st->step()) out.push_back(st->column_text(0));
  return out;
}

std::string text_of(const Reply& r) { return r.value.is_string() ? r.value.get<std::string>() : r.value.dump(); }

constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(AlbumCommands, NoLibraryAndArgumentErrors) {
  Harness h;
  const Json by_id = {{"id", kId}};
  const std::pair<const char*, Json> calls[] = {
      {"albums_list", Json::object()},
      {"albums_meta", by_id},
      {"albums_create_manual", {{"name", "x"}}},
      {"albums_rename", {{"id", kId}, {"name", "x"}}},
      {"albums_delete", by_id},
      {"albums_set_sort_order", {{"id", kId}, {"sortOrder", 1}}},
      {"albums_add_assets", {{"albumId", "a"}, {"assetIds", {"x"}}}},
      {"albums_remove_assets", {{"albumId", kId}, {"assetIds", Json::array()}}},
      {"albums_set_cover", {{"albumId", kId}, {"assetId", kId}}},
      {"albums_set_position", {{"albumId", kId}, {"assetId", kId}, {"position", -4}}},
      {"albums_assets_page", {{"albumId", kId}, {"cursor", nullptr}, {"limit", nullptr}}},
  };
  for (const auto& [name, args] : calls) {
    auto reply = h.call(name, args);
    EXPECT_FALSE(reply.ok) << name;
    EXPECT_EQ(text_of(reply), "no library is currently open") << name;
  }
  struct Bad {
    const char* name;
    const char* args;
    const char* reply;
  };
  const Bad bad[] = {
      {"albums_set_sort_order", R"({"id": "x", "sortOrder": 2.5})",
       "invalid args `sortOrder` for command `albums_set_sort_order`: invalid type: floating point `2.5`, expected i64"},
      {"albums_set_sort_order", R"({"id": "x", "sortOrder": 9223372036854775808})",
       "invalid args `sortOrder` for command `albums_set_sort_order`: invalid value: integer `9223372036854775808`, "
       "expected i64"},
      {"albums_set_position", R"({"albumId": "x", "assetId": "y", "position": 1.5})",
       "invalid args `position` for command `albums_set_position`: invalid type: floating point `1.5`, expected i64"},
      {"albums_assets_page", R"({"albumId": "x", "limit": -1})",
       "invalid args `limit` for command `albums_assets_page`: invalid value: integer `-1`, expected u32"},
      {"albums_create_manual", R"({"name": 3})",
       "invalid args `name` for command `albums_create_manual`: invalid type: integer `3`, expected a string"},
      {"albums_add_assets", R"({"albumId": "x", "assetIds": "y"})",
       "invalid args `assetIds` for command `albums_add_assets`: invalid type: string \"y\", expected a sequence"},
  };
  for (const auto& b : bad) {
    auto reply = h.call(b.name, b.args);
    EXPECT_FALSE(reply.ok) << b.name;
    EXPECT_EQ(text_of(reply), b.reply) << b.name;
  }
}

TEST(AlbumCommands, CreateListRenameDeleteAndUnknownIds) {
  Harness h;
  h.open();
  EXPECT_EQ(text_of(h.call("albums_list", "{}")), "[]");
  auto made = h.call("albums_create_manual", R"({"name": "Trip"})");
  ASSERT_TRUE(made.ok) << text_of(made);
  const std::string id = made.value["id"];
  EXPECT_EQ(made.value.dump(), R"({"id":")" + id +
                                   R"(","name":"Trip","kind":"manual","cover_asset_id":null,"sort_order":0,)"
                                   R"("created_at_unix_ms":)" + made.value["created_at_unix_ms"].dump() +
                                   R"(,"rule_json":null,"asset_count":0})");
  EXPECT_EQ(made.value["created_at_unix_ms"], 1'700'000'000'000);  // the library's clock
  const std::string second = h.create("Second");

  // Any usual form of the id, in either case.
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(h.call("albums_rename", Json{{"id", "{" + upper + "}"}, {"name", "Renamed"}}).ok);
  EXPECT_TRUE(h.call("albums_set_sort_order", Json{{"id", id}, {"sortOrder", 5}}).ok);
  auto list = h.call("albums_list", "{}").value;
  ASSERT_EQ(list.size(), 2U);
  EXPECT_EQ(list[0]["name"], "Second");
  EXPECT_EQ(list[1]["name"], "Renamed");
  EXPECT_EQ(list[1]["sort_order"], 5);

  // Unknown and deleted albums: null, and nothing journalled.
  ASSERT_TRUE(h.call("albums_delete", Json{{"id", second}}).ok);
  const auto before = h.outbox();
  for (const std::string& target : {std::string(kId), second}) {
    EXPECT_EQ(text_of(h.call("albums_rename", Json{{"id", target}, {"name", "x"}})), "null");
    EXPECT_EQ(text_of(h.call("albums_delete", Json{{"id", target}})), "null");
    EXPECT_EQ(text_of(h.call("albums_set_sort_order", Json{{"id", target}, {"sortOrder", -3}})), "null");
  }
  EXPECT_EQ(h.outbox(), before);
  EXPECT_EQ(h.call("albums_list", "{}").value.size(), 1U);
  EXPECT_EQ(text_of(h.call("albums_meta", Json{{"id", kId}})),
            std::string(R"({"id":")") + kId + R"(","asset_count":0,"cover_asset_id":null})");

  for (const char* bad : {"nope", "", "67e55044-10b1-426f-9247-bb680e5fe0c"}) {
    for (const char* name : {"albums_meta", "albums_delete"}) {
      auto r = h.call(name, Json{{"id", bad}});
      EXPECT_FALSE(r.ok);
      EXPECT_TRUE(text_of(r).starts_with("invalid uuid: ")) << text_of(r);
    }
  }
  auto r = h.call("albums_add_assets", Json{{"albumId", id}, {"assetIds", {kId, "bad"}}});
  EXPECT_TRUE(text_of(r).starts_with("invalid uuid: ")) << text_of(r);
  EXPECT_EQ(h.outbox(), before);

  // A sort order at the largest integer does not stop the next album.
  ASSERT_TRUE(h.call("albums_set_sort_order",
                     Json{{"id", id}, {"sortOrder", std::numeric_limits<std::int64_t>::max()}}).ok);
  auto next = h.call("albums_create_manual", R"({"name": "After"})");
  ASSERT_TRUE(next.ok) << text_of(next);
  EXPECT_EQ(next.value["sort_order"], std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(vornelic::testing::query_int(*h.library->pool,
                                         std::string("SELECT COUNT(*) FROM albums WHERE typeof(sort_order) <> 'integer'")),
            0);
}

TEST(AlbumCommands, NamesAreKeptExactlyAndTravelInTheirOps) {
  Harness h;
  h.open();
  std::string longest;
  for (std::size_t i = 0; i < oplog::kAlbumNameMaxChars; ++i) longest += "\xe5\x86\x99";
  const std::string names[] = {"", "   ", longest, "tab\tnew\nline\x01\x1f end", "\xc3\xa9t\xc3\xa9 \xe5\x86\x99"};
  for (const auto& name : names) {
    auto r = h.call("albums_create_manual", Json{{"name", name}});
    ASSERT_TRUE(r.ok) << text_of(r).substr(0, 200);
    EXPECT_EQ(r.value["name"], name);
  }
  auto list = h.call("albums_list", "{}").value;
  ASSERT_EQ(list.size(), std::size(names));
  for (std::size_t i = 0; i < std::size(names); ++i) EXPECT_EQ(list[i]["name"], names[i]);
  // Every journalled op reads back as written, as another device will read it.
  for (const auto& line : texts(*h.library->pool, "SELECT op_json FROM sync_outbox")) {
    auto op = oplog::Op::from_json(line);
    ASSERT_TRUE(op) << line.substr(0, 200);
    EXPECT_EQ(*op->to_json(), line);
  }
  // A name past the bound every device holds album names to is refused, and
  // nothing is journalled.
  const std::int64_t journalled = h.outbox();
  const std::string over = longest + "n";
  const std::string rule = R"({"version":1,"root":{"kind":"predicate","field":"favorite","op":"is"}})";
  const std::pair<const char*, Json> refused[] = {
      {"albums_create_manual", {{"name", over}}},
      {"albums_rename", {{"id", list[0]["id"]}, {"name", over}}},
      {"albums_create_smart", {{"name", std::string(10'000, 'n')}, {"rule", Json::parse(rule)}}},
  };
  for (const auto& [name, args] : refused) {
    auto r = h.call(name, args);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(text_of(r), std::string("invalid args `name` for command `") + name +
                              "`: album name longer than 1024 characters");
  }
  EXPECT_EQ(h.outbox(), journalled);
  EXPECT_EQ(h.call("albums_list", "{}").value[0]["name"], names[0]);
}

TEST(AlbumCommands, AddAndRemoveMembers) {
  Harness h;
  h.open();
  const auto ids = h.add_assets({"a", "b", "c"});
  const std::string album = h.create("A");

  const Json twice = {{"albumId", album}, {"assetIds", {ids[0], ids[1], ids[0], kId}}};
  EXPECT_EQ(text_of(h.call("albums_add_assets", twice)), "2");
  EXPECT_EQ(text_of(h.call("albums_add_assets", twice)), "0");
  EXPECT_EQ(text_of(h.call("albums_add_assets", Json{{"albumId", album}, {"assetIds", Json::array()}})), "0");
  EXPECT_EQ(h.page_ids(album), (std::vector<std::string>{ids[0], ids[1]}));
  EXPECT_EQ(h.call("albums_list", "{}").value[0]["asset_count"], 2);

  const Json remove = {{"albumId", album}, {"assetIds", {ids[0], ids[0], ids[2], kId}}};
  EXPECT_EQ(text_of(h.call("albums_remove_assets", remove)), "1");
  EXPECT_EQ(text_of(h.call("albums_remove_assets", remove)), "0");
  EXPECT_EQ(h.page_ids(album), (std::vector<std::string>{ids[1]}));
  // A former member comes back at the end.
  EXPECT_EQ(text_of(h.call("albums_add_assets", Json{{"albumId", album}, {"assetIds", {ids[0]}}})), "1");
  EXPECT_EQ(h.page_ids(album), (std::vector<std::string>{ids[1], ids[0]}));

  // A deleted album takes nothing and gives nothing back.
  ASSERT_TRUE(h.call("albums_delete", Json{{"id", album}}).ok);
  const auto before = h.outbox();
  EXPECT_EQ(text_of(h.call("albums_add_assets", twice)), "0");
  EXPECT_EQ(text_of(h.call("albums_remove_assets", remove)), "0");
  EXPECT_EQ(h.outbox(), before);
  EXPECT_TRUE(h.page_ids(album).empty());
}

TEST(AlbumCommands, FiftyThousandAssetsInOneCall) {
  Harness h;
  h.open();
  std::vector<std::string> names;
  for (int i = 0; i < 50'000; ++i) names.push_back("asset " + std::to_string(i));
  const auto ids = h.add_assets(names);
  const std::string album = h.create("Big");
  Json all = Json::array();
  for (const auto& id : ids) all.push_back(id);
  EXPECT_EQ(text_of(h.call("albums_add_assets", Json{{"albumId", album}, {"assetIds", all}})), "50000");
  EXPECT_EQ(h.call("albums_meta", Json{{"id", album}}).value["asset_count"], 50'000);
  // Appended in list order: the first and the last page follow the call's order.
  auto first = h.page_ids(album);
  ASSERT_EQ(first.size(), 200U);
  EXPECT_EQ(first.front(), ids.front());
  EXPECT_EQ(first.back(), ids[199]);
  EXPECT_EQ(text_of(h.call("albums_add_assets", Json{{"albumId", album}, {"assetIds", all}})), "0");
}

TEST(AlbumCommands, CoverAndMeta) {
  Harness h;
  h.open();
  const auto ids = h.add_assets({"a", "b", "c"}, 0b001);  // a is in the trash
  const std::string album = h.create("A");
  ASSERT_TRUE(h.call("albums_add_assets", Json{{"albumId", album}, {"assetIds", {ids[0], ids[1]}}}).ok);

  // The first member stands in for a cover, trashed or not; the list shows pinned covers only.
  EXPECT_EQ(text_of(h.call("albums_meta", Json{{"id", album}})),
            R"({"id":")" + album + R"(","asset_count":2,"cover_asset_id":")" + ids[0] + R"("})");
  EXPECT_EQ(h.call("albums_list", "{}").value[0]["cover_asset_id"], nullptr);

  auto refused = h.call("albums_set_cover", Json{{"albumId", album}, {"assetId", ids[2]}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(text_of(refused), "asset " + ids[2] + " is not a member of album " + album);
  refused = h.call("albums_set_cover", Json{{"albumId", album}, {"assetId", kId}});
  EXPECT_EQ(text_of(refused), std::string("asset ") + kId + " is not a member of album " + album);

  ASSERT_TRUE(h.call("albums_set_cover", Json{{"albumId", album}, {"assetId", ids[1]}}).ok);
  EXPECT_EQ(h.call("albums_meta", Json{{"id", album}}).value["cover_asset_id"], ids[1]);
  EXPECT_EQ(h.call("albums_list", "{}").value[0]["cover_asset_id"], ids[1]);
  // A trashed member can be pinned, and replaces the earlier cover.
  ASSERT_TRUE(h.call("albums_set_cover", Json{{"albumId", album}, {"assetId", ids[0]}}).ok);
  EXPECT_EQ(h.call("albums_list", "{}").value[0]["cover_asset_id"], ids[0]);
}

TEST(AlbumCommands, MovesPlaceOneMemberAndJournalOneKey) {
  Harness h;
  h.open();
  const auto ids = h.add_assets({"A", "B", "C"});
  const std::string& A = ids[0];
  const std::string& B = ids[1];
  const std::string& C = ids[2];
  struct Case {
    std::string asset;
    std::int64_t position;
    std::vector<std::string> want;
    bool journals;
  };
  const Case cases[] = {
      {A, 2, {B, C, A}, true},   {C, 0, {C, A, B}, true},  {B, 1, {A, B, C}, false},
      {C, 2, {A, B, C}, false},  {C, 99, {A, B, C}, false}, {C, -5, {C, A, B}, true},
      {A, 1, {B, A, C}, true},
  };
  for (const auto& c : cases) {
    const std::string album = h.create("moves");
    ASSERT_TRUE(h.call("albums_add_assets", Json{{"albumId", album}, {"assetIds", {A, B, C}}}).ok);
    const auto before = h.outbox();
    auto r = h.call("albums_set_position", Json{{"albumId", album}, {"assetId", c.asset}, {"position", c.position}});
    ASSERT_TRUE(r.ok) << text_of(r);
    EXPECT_EQ(text_of(r), "null");
    EXPECT_EQ(h.page_ids(album), c.want) << "moving to " << c.position;
    EXPECT_EQ(h.outbox() - before, c.journals ? 1 : 0);
  }
  const std::string album = h.create("refusals");
  ASSERT_TRUE(h.call("albums_add_assets", Json{{"albumId", album}, {"assetIds", {A}}}).ok);
  const auto before = h.outbox();
  EXPECT_EQ(text_of(h.call("albums_set_position", Json{{"albumId", album}, {"assetId", A}, {"position", 3}})), "null");
  auto r = h.call("albums_set_position", Json{{"albumId", album}, {"assetId", B}, {"position", 0}});
  EXPECT_EQ(text_of(r), "asset " + B + " is not a member of album " + album);
  EXPECT_EQ(h.outbox(), before);
}

TEST(AlbumCommands, MovesCountTrashedMembersAndGoBeforeATiedPair) {
  Harness h;
  h.open();
  const auto ids = h.add_assets({"A", "B", "C", "D"}, 0b0010);  // B in the trash
  const std::string album = h.create("A");
  ASSERT_TRUE(h.call("albums_add_assets", Json{{"albumId", album}, {"assetIds", {ids[0], ids[1], ids[2]}}}).ok);
  ASSERT_TRUE(h.call("albums_set_position", Json{{"albumId", album}, {"assetId", ids[2]}, {"position", 1}}).ok);
  // C now sits between A and the hidden B.
  auto keys = texts(*h.library->pool, "SELECT a.filename FROM album_members m JOIN assets a ON "
                                                         "a.original_hash = m.asset_hash ORDER BY m.position, m.asset_hash");
  EXPECT_EQ(keys, (std::vector<std::string>{"A.jpg", "C.jpg", "B.jpg"}));

  // Two members tied on one key, as two devices placing at once leave them: a
  // member moved between them lands right before the pair, not after later members.
  const std::string tied = h.create("tied");
  ASSERT_TRUE(h.call("albums_add_assets", Json{{"albumId", tied}, {"assetIds", {ids[0], ids[2], ids[3]}}}).ok);
  const auto hash_c = hash::ContentHash::of_bytes("C");
  const auto hash_a = hash::ContentHash::of_bytes("A");
  {
    auto conn = *h.library->pool->acquire();
    auto st = *conn->prepare(
        "UPDATE album_members SET position = (SELECT position FROM album_members WHERE album_id = ?1 AND "
        "asset_hash = ?2) WHERE album_id = ?1 AND asset_hash = ?3");
    ASSERT_TRUE(st.bind(1, tied).bind_blob(2, hash_a.bytes).bind_blob(3, hash_c.bytes).run());
  }
  const std::string D = ids[3];
  const auto tied_order = h.page_ids(tied);  // A and C by content hash, then D
  ASSERT_EQ(tied_order.back(), D);
  ASSERT_TRUE(h.call("albums_set_position", Json{{"albumId", tied}, {"assetId", D}, {"position", 1}}).ok);
  EXPECT_EQ(h.page_ids(tied), (std::vector<std::string>{D, tied_order[0], tied_order[1]}));
}

TEST(AlbumCommands, PagesFollowTheAlbumOrder) {
  Harness h;
  h.open();
  const auto ids = h.add_assets({"a", "b", "c", "d", "e"}, 0b00100);  // c in the trash
  const std::string album = h.create("A");
  ASSERT_TRUE(h.call("albums_add_assets", Json{{"albumId", album}, {"assetIds", ids}}).ok);
  // A member this device does not have is invisible.
  vornelic::testing::exec_sql(*h.library->pool,
                              "INSERT INTO album_members (album_id, asset_hash, present, position) "
                              "VALUES (?1, randomblob(32), 1, 'a0')",
                              {album});

  auto first = h.call("albums_assets_page", Json{{"albumId", album}, {"limit", 2}});
  ASSERT_TRUE(first.ok) << text_of(first);
  ASSERT_EQ(first.value["rows"].size(), 2U);
  EXPECT_EQ(first.value["rows"][0]["id"], ids[0]);
  EXPECT_EQ(first.value["rows"][1]["id"], ids[1]);
  const std::string cursor = first.value["next_cursor"];
  EXPECT_EQ(cursor.substr(cursor.find('|') + 1), hash::ContentHash::of_bytes("b").to_hex());
  auto second = h.call("albums_assets_page", Json{{"albumId", album}, {"cursor", cursor}, {"limit", 2}});
  ASSERT_EQ(second.value["rows"].size(), 2U);
  EXPECT_EQ(second.value["rows"][0]["id"], ids[3]);
  EXPECT_EQ(second.value["rows"][1]["id"], ids[4]);
  auto third = h.call("albums_assets_page",
                      Json{{"albumId", album}, {"cursor", second.value["next_cursor"]}, {"limit", 2}});
  EXPECT_EQ(text_of(third), R"({"rows":[],"next_cursor":null,"thumbs":{}})");

  struct Case {
    Json args;
    std::size_t rows;
    std::string error;
  };
  const Case cases[] = {
      {{{"albumId", album}}, 4, ""},
      {{{"albumId", album}, {"limit", 0}}, 1, ""},
      {{{"albumId", album}, {"limit", 5000}}, 4, ""},
      {{{"albumId", album}, {"cursor", "|"}}, 4, ""},
      {{{"albumId", album}, {"cursor", "no bar"}}, 0, "io error at : malformed album page cursor"},
      {{{"albumId", kId}}, 0, ""},
      {{{"albumId", "zz"}}, 0, "invalid uuid: "},
  };
  for (const auto& c : cases) {
    auto r = h.call("albums_assets_page", c.args);
    SCOPED_TRACE(c.args.dump());
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok) << text_of(r);
      EXPECT_EQ(r.value["rows"].size(), c.rows);
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_TRUE(text_of(r).starts_with(c.error)) << text_of(r);
    }
  }
}

}  // namespace
}  // namespace vornelic::app
