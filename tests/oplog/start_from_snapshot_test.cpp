// Starting a catalog from a snapshot: a late joiner with unsent decisions of
// its own, a device that fell behind pruned segments, refused foreign files,
// a start that fails half-way and one whose clean-up fails after the commit.
#include <gtest/gtest.h>

#include "core/library/db/transaction.h"
#include "core/library/paths.h"
#include "core/oplog/bootstrap.h"
#include "core/oplog/journal.h"
#include "core/oplog/reader.h"
#include "core/oplog/segments.h"
#include "core/oplog/snapshot_share.h"
#include "core/oplog/snapshot_writer.h"
#include "core/oplog/store.h"
#include "core/search/fts_writer.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/convergence.h"
#include "tests/support/log_capture.h"
#include "tests/support/sync_fixture.h"
#include "tests/support/temp_dir.h"

namespace vornelic::oplog {
namespace {

namespace fs = std::filesystem;
using testing::SyncDevice;

constexpr std::uint64_t kT = 1'800'000'000'000;

hash::ContentHash content(const std::string& name) { return hash::ContentHash::of_bytes("content " + name); }

void add_assets(SyncDevice& d, std::initializer_list<const char*> names) {
  for (const char* n : names)
    testing::insert_asset(*d.library->pool, {.id = Uuid::new_v4().to_string(),
                                             .original_path = std::string(n) + ".jpg",
                                             .hash = content(n),
                                             .filename = std::string(n) + ".jpg"});
}

// An asset with its search document and faces (ids as every device has them).
void add_asset_with_faces(SyncDevice& d, const std::string& name, const std::vector<Uuid>& faces) {
  const Uuid id = Uuid::new_v4();
  testing::insert_asset(*d.library->pool, {.id = id.to_string(),
                                           .original_path = name + ".jpg",
                                           .hash = content(name),
                                           .filename = name + ".jpg"});
  auto conn = *d.library->pool->acquire();
  ASSERT_TRUE(search::fts_writer::write_row(*conn, id, {.filename = name + ".jpg"}));
  for (const Uuid& face : faces)
    testing::exec_sql(*d.library->pool, "INSERT INTO faces (id, asset_id) VALUES (?1, ?2)",
                      {face.to_string(), id.to_string()});
}

void record(SyncDevice& d, std::uint64_t at, const EntityKey& entity, const OpValue& value) {
  d.device.clock->now = at;
  auto conn = *d.library->pool->acquire();
  auto tx = *library::db::Transaction::immediate(*conn);
  StampContext ctx{*d.library->clock, d.library->op_device};
  ASSERT_TRUE(journal::record_op(*conn, ctx, entity, value));
  ASSERT_TRUE(tx.commit());
}

void favorite(SyncDevice& d, std::uint64_t at, const std::string& asset, bool v) {
  record(d, at, EntityKey::asset(content(asset)), OpValue::favorite(v));
}

std::string field_of(SyncDevice& d, const std::string& column, const std::string& asset) {
  auto r = testing::rows(*d.library->pool, "SELECT " + column + " FROM assets WHERE original_hash = X'" +
                                               content(asset).to_hex() + "'");
  return r.empty() ? "no row" : r[0];
}

std::int64_t count(SyncDevice& d, const std::string& sql) { return testing::query_int(*d.library->pool, sql); }

Result<reader::PullStats, library::LibraryError> pull(SyncDevice& d) { return reader::pull(*d.library); }

void prune(const fs::path& root, const Uuid& device, std::uint64_t through) {
  for (std::uint64_t s = 1; s <= through; ++s)
    fs::remove(library::device_sync_dir(root, device) / writer::segment_name(s));
}

Hlc publish(SyncDevice& d) {
  auto r = snapshot_writer::write_snapshot(*d.library);
  EXPECT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->kind, snapshot_writer::SnapshotOutcome::Kind::Written);
  return r && r->key ? *r->key : Hlc{};
}

struct World {
  testing::TempDir dir;
  testing::ScopedEnv home{"HOME", (dir / "home").c_str()};
  fs::path root = dir / "lib";
  SyncDevice a{dir / "a", root, "a"};
  SyncDevice b{dir / "b", root, "b"};
  std::optional<SyncDevice> c;
  // Every device's wall clock reads about kT: ops stamped far ahead of a reader's
  // clock are refused.
  World() { a.device.clock->now = b.device.clock->now = kT; }
  SyncDevice& join() {
    c.emplace(dir / "c", root, "c");
    c->device.clock->now = kT;
    return *c;
  }
  fs::path loading(SyncDevice& d) const {
    return d.library->pool->options().connection.path.parent_path() / bootstrap::kLoadingFileName;
  }
};

TEST(StartFromSnapshot, ALateJoinerKeepsItsNewerUnsentDecisionsAndFollowsLaterChanges) {
  World w;
  add_assets(w.a, {"x", "y"});
  add_assets(w.b, {"x", "y"});
  const Uuid album = Uuid::new_v4();
  favorite(w.a, kT + 10, "x", true);
  record(w.a, kT + 10, EntityKey::asset(content("y")), OpValue::rating(3));
  record(w.a, kT + 10, EntityKey::album(album), OpValue::album_name("trip"));
  w.a.set_setting("theme", 4);
  add_assets(w.a, {"z"});
  add_assets(w.b, {"z"});
  record(w.a, kT + 10, EntityKey::asset(content("z")), OpValue::deleted_at(kT));
  w.a.flush();
  ASSERT_TRUE(pull(w.b));
  publish(w.b);
  favorite(w.a, kT + 20, "y", true);
  w.a.flush();
  prune(w.root, w.a.library->op_device, 1);  // only the snapshot holds a's first segment now

  SyncDevice& c = w.join();
  add_assets(c, {"x", "y", "z"});
  const Uuid local_person = Uuid::new_v4();
  testing::exec_sql(*c.library->pool, "INSERT INTO people (id, name) VALUES (?1, 'never journalled')",
                    {local_person.to_string()});
  favorite(c, kT + 5, "x", false);                                             // older than a's: loses
  record(c, kT + 30, EntityKey::asset(content("y")), OpValue::rating(5));      // newer: stays
  testing::exec_sql(*c.library->pool, "INSERT INTO sync_outbox (op_json, enqueued_ms) VALUES ('not an op', 0)");
  testing::LogCapture log;
  auto pulled = pull(c);
  ASSERT_TRUE(pulled) << pulled.error().display();
  EXPECT_TRUE(pulled->started_from_snapshot);
  EXPECT_EQ(log.count("an unsent op could not be decoded"), 1);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM sync_outbox"), 3);  // replayed, still queued for the share
  EXPECT_FALSE(fs::exists(w.loading(c)));
  EXPECT_EQ(field_of(c, "favorite", "x"), "1");
  EXPECT_EQ(field_of(c, "favorite", "y"), "1");  // a's second segment, read after the snapshot
  EXPECT_EQ(field_of(c, "rating", "y"), "5");
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM albums WHERE name = 'trip'"), 1);
  EXPECT_EQ(c.library->settings.get("theme"), json::Value(4));
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM people WHERE name = 'never journalled'"), 1);
  // The trash time came as a waiting op: the capture-hour summary and the
  // indexes follow the asset rows.
  EXPECT_NE(field_of(c, "deleted_at", "z"), "∅");
  EXPECT_EQ(count(c, "SELECT COALESCE(SUM(live), 0) FROM browse_capture_hours"),
            count(c, "SELECT COUNT(*) FROM assets WHERE deleted_at IS NULL"));
  EXPECT_EQ(testing::rows(*c.library->pool, "PRAGMA integrity_check"), (std::vector<std::string>{"ok"}));

  // The peers change the same fields afterwards; everything meets.
  favorite(w.b, kT + 40, "x", false);
  record(w.b, kT + 40, EntityKey::asset(content("y")), OpValue::rating(1));
  w.b.flush();
  c.flush();
  for (SyncDevice* d : {&w.a, &w.b, &c, &w.a}) ASSERT_TRUE(pull(*d));
  EXPECT_EQ(field_of(c, "favorite", "x"), "0");
  EXPECT_EQ(field_of(c, "rating", "y"), "1");
  testing::exec_sql(*c.library->pool, "DELETE FROM people WHERE name = 'never journalled'");
  const auto want = testing::replicated(*w.a.library->pool);
  EXPECT_EQ(testing::difference(want, testing::replicated(*w.b.library->pool)), "");
  EXPECT_EQ(testing::difference(want, testing::replicated(*c.library->pool)), "");
}

// The snapshot's waiting asset and face ops reach a late joiner as the log's
// ops reach a device that read every segment: the same catalog, down to the
// person names of the search index, the clocks and what still waits (an asset
// the joiner has not yet got); and the same again once that asset arrives.
TEST(StartFromSnapshot, WaitingOpsLeaveTheCatalogAsReadingTheLogWould) {
  World w;
  const Uuid f1 = Uuid::new_v4(), f2 = Uuid::new_v4(), f3 = Uuid::new_v4();
  const Uuid ann = Uuid::new_v4(), bob = Uuid::new_v4();
  SyncDevice log_reader{w.dir / "d", w.root, "d"};
  log_reader.device.clock->now = kT;
  for (SyncDevice* d : {&w.a, &w.b}) {
    add_asset_with_faces(*d, "x", {f1});
    add_asset_with_faces(*d, "y", {f2, f3});
    add_asset_with_faces(*d, "z", {});
  }
  // The joiner and the log reader lack z (and so its trash time, which waits).
  SyncDevice& c = w.join();
  for (SyncDevice* d : {&c, &log_reader}) {
    add_asset_with_faces(*d, "x", {f1});
    add_asset_with_faces(*d, "y", {f2, f3});
  }
  using oplog::AssignmentSource;
  favorite(w.a, kT + 10, "x", true);
  record(w.a, kT + 10, EntityKey::asset(content("y")), OpValue::rating(4));
  record(w.a, kT + 10, EntityKey::asset(content("y")), OpValue::deleted_at(kT));
  record(w.a, kT + 10, EntityKey::asset(content("z")), OpValue::deleted_at(kT));
  record(w.a, kT + 11, EntityKey::person(ann), OpValue::person_name("Ann"));
  record(w.a, kT + 11, EntityKey::person(bob), OpValue::person_name("Bob"));
  record(w.a, kT + 12, EntityKey::face(f1), OpValue::face_person({ann, AssignmentSource::user}));
  record(w.a, kT + 12, EntityKey::face(f2), OpValue::face_person({ann, AssignmentSource::automatic}));
  record(w.a, kT + 12, EntityKey::face(f3), OpValue::face_person({bob, AssignmentSource::automatic}));
  record(w.a, kT + 13, EntityKey::person(ann), OpValue::person_merged_into(bob));  // her faces show as Bob's
  record(w.a, kT + 14, EntityKey::asset(content("x")), OpValue::rating(2));
  record(w.a, kT + 15, EntityKey::asset(content("x")), OpValue::rating(std::nullopt));
  w.a.flush();
  // A decision of the joiner's own, older than the snapshot's: it stays unsent
  // and loses, as it does on the device that reads the log.
  for (SyncDevice* d : {&c, &log_reader}) record(*d, kT + 5, EntityKey::asset(content("x")), OpValue::favorite(false));
  ASSERT_TRUE(pull(w.b));
  ASSERT_TRUE(pull(log_reader));
  publish(w.b);
  auto pulled = pull(c);
  ASSERT_TRUE(pulled) << pulled.error().display();
  ASSERT_TRUE(pulled->started_from_snapshot);
  const auto want = testing::replicated(*log_reader.library->pool);
  EXPECT_EQ(testing::difference(want, testing::replicated(*c.library->pool)), "");
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM sync_pending"), 1);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM assets_fts_map WHERE person_names = 'Bob Bob'"), 1);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM faces WHERE person_id = '" + bob.to_string() + "'"), 3);

  // z arrives on both; its waiting trash time is applied the same way.
  for (SyncDevice* d : {&c, &log_reader}) {
    add_asset_with_faces(*d, "z", {});
    ASSERT_TRUE(pull(*d));
  }
  EXPECT_NE(field_of(c, "deleted_at", "z"), "∅");
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM sync_pending"), 0);
  EXPECT_EQ(testing::difference(testing::replicated(*log_reader.library->pool), testing::replicated(*c.library->pool)),
            "");
  EXPECT_EQ(testing::rows(*c.library->pool, "PRAGMA integrity_check"), (std::vector<std::string>{"ok"}));
}

// The snapshot's favourite, rating and trash time of each asset win over
// whatever the joiner's own row held (NULL and 0 told apart, some values
// already in place and some not), as on a device that reads the log; the
// capture-hour summary follows the trash times.
TEST(StartFromSnapshot, AssetsEndWithTheSnapshotsValuesWhateverTheirRowsHeld) {
  using V = std::optional<std::int64_t>;
  struct Case {
    V favorite, rating, deleted_at;  // the joiner's row before
    std::optional<bool> set_favorite;
    std::optional<V> set_rating, set_deleted_at;
  } cases[] = {
      {1, 3, {}, true, V{}, {}},          // one value in place, the other not
      {0, {}, {}, {}, V{0}, {}},          // NULL rating to 0
      {0, 0, {}, {}, V{}, {}},            // 0 rating to NULL
      {{}, {}, {}, false, {}, {}},        // NULL favourite to false
      {0, 2, {}, false, V{2}, V{}},       // everything already in place
      {0, {}, kT, {}, {}, V{}},           // back from the trash
      {1, 5, {}, true, V{1}, V{kT}},      // into the trash, the rating moved
      {0, {}, kT, true, V{4}, V{kT - 1}}, // another trash time
  };
  World w;
  SyncDevice log_reader{w.dir / "d", w.root, "d"};
  log_reader.device.clock->now = kT;
  SyncDevice& c = w.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string name = "v" + std::to_string(i);
    for (SyncDevice* d : {&w.a, &w.b, &c, &log_reader}) {
      const bool joining = d == &c || d == &log_reader;
      testing::insert_asset(*d->library->pool, {.id = Uuid::new_v4().to_string(),
                                                .original_path = name + ".jpg",
                                                .hash = content(name),
                                                .filename = name + ".jpg",
                                                .deleted_at = joining ? cases[i].deleted_at : V{},
                                                .capture_time = static_cast<std::int64_t>(kT - i * 7'200'000),
                                                .favorite = joining ? cases[i].favorite : V{0},
                                                .rating = joining ? cases[i].rating : V{}});
    }
    const EntityKey asset = EntityKey::asset(content(name));
    if (cases[i].set_favorite) record(w.a, kT + 10, asset, OpValue::favorite(*cases[i].set_favorite));
    if (cases[i].set_rating)
      record(w.a, kT + 10, asset,
             OpValue::rating(cases[i].set_rating->has_value()
                                 ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(**cases[i].set_rating))
                                 : std::nullopt));
    if (cases[i].set_deleted_at) record(w.a, kT + 10, asset, OpValue::deleted_at(*cases[i].set_deleted_at));
  }
  w.a.flush();
  ASSERT_TRUE(pull(w.b));
  ASSERT_TRUE(pull(log_reader));
  publish(w.b);
  auto pulled = pull(c);
  ASSERT_TRUE(pulled) << pulled.error().display();
  ASSERT_TRUE(pulled->started_from_snapshot);
  const auto text = [](const V& v) { return v ? std::to_string(*v) : std::string("∅"); };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string name = "v" + std::to_string(i);
    const Case& k = cases[i];
    const V favorite = k.set_favorite ? V{*k.set_favorite ? 1 : 0} : k.favorite;
    EXPECT_EQ(field_of(c, "favorite", name), text(favorite)) << i;
    EXPECT_EQ(field_of(c, "rating", name), text(k.set_rating.value_or(k.rating))) << i;
    EXPECT_EQ(field_of(c, "deleted_at", name), text(k.set_deleted_at.value_or(k.deleted_at))) << i;
  }
  EXPECT_EQ(testing::difference(testing::replicated(*log_reader.library->pool), testing::replicated(*c.library->pool)),
            "");
  for (SyncDevice* d : {&c, &log_reader})
    EXPECT_EQ(testing::rows(*d->library->pool,
                            "SELECT class, hour, live FROM browse_capture_hours ORDER BY class, hour"),
              testing::rows(*d->library->pool,
                            "SELECT 0, capture_time / 3600000, COUNT(*) FROM assets WHERE deleted_at IS NULL "
                            "GROUP BY capture_time / 3600000 ORDER BY 2"));
  EXPECT_EQ(testing::rows(*c.library->pool, "PRAGMA integrity_check"), (std::vector<std::string>{"ok"}));
}

TEST(StartFromSnapshot, KeptAssetRowsKeepTheClocksTheSnapshotDoesNotReplace) {
  World w;
  add_assets(w.a, {"x"});
  add_assets(w.b, {"x"});
  SyncDevice& c = w.join();
  add_assets(c, {"x"});
  favorite(w.a, kT + 10, "x", true);
  w.a.flush();
  ASSERT_TRUE(pull(c));  // c applied it and holds its clock
  ASSERT_TRUE(pull(w.b));
  // b no longer has the asset: its snapshot carries no clock for it.
  testing::exec_sql(*w.b.library->pool, "DELETE FROM assets");
  w.a.set_setting("more", 1);
  w.a.flush();
  w.a.set_setting("more", 2);
  w.a.flush();
  ASSERT_TRUE(pull(w.b));
  publish(w.b);
  prune(w.root, w.a.library->op_device, 2);  // c needs segment 2: gone
  auto pulled = pull(c);
  ASSERT_TRUE(pulled) << pulled.error().display();
  ASSERT_TRUE(pulled->started_from_snapshot);
  EXPECT_EQ(field_of(c, "favorite", "x"), "1");

  // An older decision arriving later loses against the kept clock; a newer one wins.
  SyncDevice d{w.dir / "d", w.root, "d"};
  add_assets(d, {"x"});
  favorite(d, kT + 5, "x", false);
  d.flush();
  ASSERT_TRUE(pull(c));
  EXPECT_EQ(field_of(c, "favorite", "x"), "1");
  favorite(d, kT + 50, "x", false);
  d.flush();
  ASSERT_TRUE(pull(c));
  EXPECT_EQ(field_of(c, "favorite", "x"), "0");
}

// A snapshot's setting rows are held to the bounds an op's are: one past them is
// refused, the rest start the catalog.
TEST(StartFromSnapshot, SettingRowsPastTheBoundsAreRefused) {
  World w;
  w.a.set_setting("theme", 4);
  w.a.flush();
  ASSERT_TRUE(pull(w.b));
  // A string value of n bytes as stored: its text and two quotes.
  auto stored = [](std::size_t n) { return "\"" + std::string(n - 2, 'v') + "\""; };
  struct Case {
    std::string key;
    std::string value_json;
    bool kept;
  };
  const Case cases[] = {
      {"under", stored(library::kSettingValueMaxBytes - 1), true},
      {"at", stored(library::kSettingValueMaxBytes), true},
      {"over", stored(library::kSettingValueMaxBytes + 1), false},
      {"huge", stored(8 * 1024 * 1024), false},
      {std::string(library::kSettingKeyMaxBytes, 'k'), "1", true},
      {std::string(library::kSettingKeyMaxBytes + 1, 'k'), "1", false},
  };
  // What a hostile device publishes: rows its own writes would never have made.
  for (const auto& c : cases)
    testing::exec_sql(*w.b.library->pool, "INSERT INTO library_settings (key, value_json) VALUES (?1, ?2)",
                      {c.key, c.value_json});
  publish(w.b);
  prune(w.root, w.a.library->op_device, 1);
  SyncDevice& c = w.join();
  testing::LogCapture log;
  auto pulled = pull(c);
  ASSERT_TRUE(pulled) << pulled.error().display();
  ASSERT_TRUE(pulled->started_from_snapshot);
  EXPECT_EQ(c.library->settings.get("theme"), json::Value(4));
  for (const auto& row : cases)
    EXPECT_EQ(testing::query_int(*c.library->pool, "SELECT COUNT(*) FROM library_settings WHERE key = ?1", {row.key}),
              row.kept ? 1 : 0)
        << row.key.size() << " " << row.value_json.size();
  EXPECT_EQ(log.count("op log: rows of the snapshot that no op could make were refused"), 1);
}

// A hostile device's snapshot rows that no op could have made are refused one
// by one; the rest of the snapshot is taken.
TEST(StartFromSnapshot, RowsNoOpCouldMakeAreRefusedAndTheRestTaken) {
  World w;
  w.a.set_setting("theme", 4);
  w.a.flush();
  ASSERT_TRUE(pull(w.b));
  const std::string rule = R"({"version":1,"root":{"kind":"predicate","field":"favorite","op":"is"}})";
  std::string many;
  for (int i = 0; i < 40'000; ++i) many += std::string(i ? "," : "") + R"({"kind":"predicate","field":"favorite","op":"is"})";
  many = R"({"version":1,"root":{"kind":"group","op":"or","children":[)" + many + "]}}";
  struct AlbumRow {
    std::string what;
    std::vector<std::optional<std::string>> values;  // name, kind, rule_json, sort_order (as stored, by affinity)
    bool kept;
  };
  using V = std::optional<std::string>;
  const AlbumRow albums[] = {
      {"manual", {V("Trip"), V("manual"), std::nullopt, V("1")}, true},
      {"smart", {V("Favs"), V("smart"), V(rule), V("2")}, true},
      {"placeholder", {std::nullopt, V("manual"), std::nullopt, V("0")}, true},
      {"name at the bound", {V(std::string(kAlbumNameMaxChars, 'n')), V("manual"), std::nullopt, V("3")}, true},
      {"10 MiB name", {V(std::string(10 << 20, 'n')), V("manual"), std::nullopt, V("4")}, false},
      {"unknown kind, text order", {V("k"), V("nosuchkind"), std::nullopt, V("first")}, false},
      {"text order", {V("k"), V("manual"), std::nullopt, V("first")}, false},
      {"no name, no kind", {std::nullopt, std::nullopt, std::nullopt, V("5")}, false},
      {"40,000 predicates", {V("big"), V("smart"), V(many), V("6")}, false},
      {"broken rule", {V("b"), V("smart"), V("{{{{"), V("7")}, false},
      {"smart kind, no rule", {V("s"), V("smart"), std::nullopt, V("8")}, false},
  };
  std::vector<std::string> kept_albums;
  const std::string home = Uuid::new_v4().to_string();
  testing::exec_sql(*w.b.library->pool, "INSERT INTO albums (id, name, kind, sort_order) VALUES (?1, 'home', 'manual', 0)",
                    {home});
  kept_albums.push_back(home);
  for (const auto& row : albums) {
    const std::string id = Uuid::new_v4().to_string();
    std::vector<V> values{V(id)};
    values.insert(values.end(), row.values.begin(), row.values.end());
    testing::exec_sql(*w.b.library->pool,
                      "INSERT INTO albums (id, name, kind, rule_json, sort_order) VALUES (?1, ?2, ?3, ?4, ?5)", values);
    if (row.kept) kept_albums.push_back(id);
  }
  struct MemberRow {
    std::string what;
    std::string hash_sql;  // the asset_hash expression
    std::string position;
    bool kept;
  };
  const MemberRow members[] = {
      {"placed", "randomblob(32)", "a0", true},
      {"not placed", "randomblob(32)", "", true},
      {"position at the bound", "randomblob(32)", std::string(kMemberPositionMaxChars, 'a'), true},
      {"100,000 character position", "randomblob(32)", std::string(100'000, 'a'), false},
      {"text hash", "'" + std::string(64, 'a') + "'", "a1", false},
      {"short hash", "randomblob(31)", "a2", false},
  };
  for (const auto& row : members)
    testing::exec_sql(*w.b.library->pool,
                      "INSERT INTO album_members (album_id, asset_hash, present, position) VALUES (?1, " +
                          row.hash_sql + ", 1, ?2)",
                      {home, row.position});
  // The empty key is a key like any other.
  testing::exec_sql(*w.b.library->pool, "INSERT INTO library_settings (key, value_json) VALUES ('', '1')");
  testing::exec_sql(*w.b.library->pool, "INSERT INTO library_settings (key, value_json) VALUES ('broken', '{{')");
  testing::exec_sql(*w.b.library->pool, "INSERT INTO library_settings (key, value_json) VALUES ('nothing', 'null')");
  publish(w.b);
  prune(w.root, w.a.library->op_device, 1);
  SyncDevice& c = w.join();
  testing::LogCapture log;
  auto pulled = pull(c);
  ASSERT_TRUE(pulled) << pulled.error().display();
  ASSERT_TRUE(pulled->started_from_snapshot);
  std::sort(kept_albums.begin(), kept_albums.end());
  EXPECT_EQ(testing::rows(*c.library->pool, "SELECT id FROM albums ORDER BY id"), kept_albums);
  std::vector<std::string> kept_positions;
  for (const auto& row : members)
    if (row.kept) kept_positions.push_back(row.position);
  std::sort(kept_positions.begin(), kept_positions.end());
  EXPECT_EQ(testing::rows(*c.library->pool, "SELECT position FROM album_members ORDER BY position"), kept_positions);
  EXPECT_EQ(testing::rows(*c.library->pool, "SELECT key FROM library_settings ORDER BY key"),
            (std::vector<std::string>{"", "theme"}));
  EXPECT_EQ(c.library->settings.get("theme"), json::Value(4));
  EXPECT_EQ(log.count("op log: rows of the snapshot that no op could make were refused"), 3);
}

// What a hostile device can publish beside the right tables: rows naming ids
// no op could carry, and a vector claiming segments of an honest device that
// the share does not hold.
TEST(StartFromSnapshot, RowsWithForeignIdsAndClaimsBeyondTheShareAreNotTaken) {
  World w;
  w.a.set_setting("theme", 4);
  w.a.flush();
  ASSERT_TRUE(pull(w.b));
  const std::string good = Uuid::new_v4().to_string();
  for (const std::string& id : {good, std::string("not-a-uuid"), Uuid::new_v4().to_string() + "x",
                                [] {
                                  std::string upper = Uuid::new_v4().to_string();
                                  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
                                  return upper;
                                }()}) {
    testing::exec_sql(*w.b.library->pool, "INSERT INTO albums (id, name, kind) VALUES (?1, 'held', 'manual')", {id});
    testing::exec_sql(*w.b.library->pool,
                      "INSERT INTO album_members (album_id, asset_hash, present) VALUES (?1, zeroblob(32), 1)", {id});
    testing::exec_sql(*w.b.library->pool, "INSERT INTO people (id, name) VALUES (?1, 'someone')", {id});
  }
  const Hlc key = publish(w.b);
  {
    // The vector, rewritten to claim far more of a's segments than there are.
    auto vector = *snapshot_share::read_vector(w.root, key);
    ASSERT_TRUE(vector);
    vector->devices[w.a.library->op_device] = 99'999'999;
    const fs::path file = library::snapshots_dir(w.root) / snapshot_share::vector_name(key);
    fs::remove(file);
    testing::write_text(file, snapshot_share::encode_vector(*vector));
  }
  SyncDevice& c = w.join();
  testing::LogCapture log;
  auto pulled = pull(c);
  ASSERT_TRUE(pulled) << pulled.error().display();
  ASSERT_TRUE(pulled->started_from_snapshot);
  EXPECT_EQ(testing::rows(*c.library->pool, "SELECT id FROM albums"), std::vector<std::string>{good});
  EXPECT_EQ(testing::rows(*c.library->pool, "SELECT album_id FROM album_members"), std::vector<std::string>{good});
  EXPECT_EQ(count(c, "SELECT count(*) FROM people WHERE name = 'someone' AND id <> '" + good + "'"), 0);
  EXPECT_EQ(log.count("op log: a snapshot claims segments of a device beyond those on the share"), 1);
  {
    auto conn = *c.library->pool->acquire();
    EXPECT_EQ(*store::cursor_of(*conn, w.a.library->op_device), 1u);
  }
  // a's later change reaches c.
  w.a.set_setting("theme", 5);
  w.a.flush();
  ASSERT_TRUE(pull(c));
  EXPECT_EQ(c.library->settings.get("theme"), json::Value(5));
}

TEST(StartFromSnapshot, KeepsTheWrittenMarkAndMovesTheClockPastTheSnapshot) {
  World w;
  w.a.set_setting("s", 1);
  w.a.flush();
  ASSERT_TRUE(pull(w.b));
  w.b.device.clock->now = kT + 1'000'000;
  const Hlc key = publish(w.b);
  SyncDevice& c = w.join();
  {
    auto conn = *c.library->pool->acquire();
    ASSERT_TRUE(store::raise_written_mark(*conn, c.library->op_device, 7));
  }
  fs::create_directories(w.loading(c).parent_path());
  testing::write_text(w.loading(c), "left by an interrupted start");
  c.device.clock->now = kT;
  auto pulled = pull(c);
  ASSERT_TRUE(pulled) << pulled.error().display();
  ASSERT_TRUE(pulled->started_from_snapshot);
  auto conn = *c.library->pool->acquire();
  EXPECT_EQ(*store::written_mark(*conn, c.library->op_device), 7u);
  EXPECT_GT(*store::load_clock(*conn, c.library->op_device), (Hlc{key.wall_ms, key.counter, c.library->op_device}));
  EXPECT_FALSE(fs::exists(w.loading(c)));
  // The next own segment numbers on above the mark.
  c.set_setting("mine", 1);
  c.flush();
  EXPECT_TRUE(fs::exists(library::device_sync_dir(w.root, c.library->op_device) / writer::segment_name(8)));
}

// A foreign file that is not a snapshot of this catalog: refused before
// anything is attached or copied; the catalog stays as it was.
TEST(StartFromSnapshot, RefusesFilesThatAreNotSnapshotsOfThisCatalog) {
  World w;
  w.a.set_setting("s", 1);
  w.a.flush();
  ASSERT_TRUE(pull(w.b));
  const Hlc good = publish(w.b);
  const fs::path dir = library::snapshots_dir(w.root);
  const std::string good_db = testing::read_text(dir / snapshot_share::database_name(good));
  auto good_vector = *snapshot_share::read_vector(w.root, good);
  struct Case {
    const char* what;
    const char* sql;  // run on a copy of the good file; empty: garbage bytes
  } cases[] = {
      {"an extra table", "CREATE TABLE extra (x)"},
      {"a trigger", "CREATE TRIGGER t AFTER INSERT ON albums BEGIN DELETE FROM people; END"},
      {"a view", "CREATE VIEW v AS SELECT 1"},
      {"a missing column", "ALTER TABLE albums DROP COLUMN members_cleared_hlc"},
      {"a missing table", "DROP TABLE sync_pending"},
      {"a virtual table", "CREATE VIRTUAL TABLE f USING fts5(x)"},
      {"not a database", ""},
  };
  std::uint64_t wall = good.wall_ms + 1000;
  for (const auto& c : cases) {
    const Hlc key{wall++, 0, Uuid::new_v4()};
    std::string bytes = good_db;
    if (*c.sql) {
      testing::TempDir scratch;
      testing::write_text(scratch / "s.sqlite", good_db);
      library::db::ConnectionOptions o;
      o.path = scratch / "s.sqlite";
      o.wal = false;
      auto conn = library::db::Connection::open(o);
      ASSERT_TRUE(conn);
      ASSERT_TRUE((*conn)->exec(c.sql)) << c.what;
      conn->reset();
      bytes = testing::read_text(scratch / "s.sqlite");
    } else {
      for (std::size_t i = 100; i < bytes.size(); i += 7) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
    }
    ASSERT_TRUE(snapshot_share::publish_snapshot(w.root, key, bytes, *good_vector));
    SyncDevice joiner{w.dir / ("j" + std::to_string(wall)), w.root, "j"};
    testing::exec_sql(*joiner.library->pool, "INSERT INTO library_settings (key, value_json) VALUES ('local', '1')");
    testing::LogCapture log;
    auto started = bootstrap::start_from_snapshot(*joiner.library, {});
    EXPECT_FALSE(started) << c.what;
    EXPECT_EQ(count(joiner, "SELECT COUNT(*) FROM library_settings WHERE key = 'local'"), 1) << c.what;
    EXPECT_EQ(count(joiner, "SELECT COUNT(*) FROM sync_cursor"), 0) << c.what;
    EXPECT_FALSE(fs::exists(w.loading(joiner))) << c.what;
    // A refused file is not taken up again; the next pull goes on without it.
    auto again = bootstrap::start_from_snapshot(*joiner.library, {});
    ASSERT_TRUE(again) << c.what << ": " << again.error().display();
    EXPECT_TRUE(*again) << c.what;  // the good one, older, is chosen now
    fs::remove(dir / snapshot_share::vector_name(key));
  }
}

TEST(StartFromSnapshot, AFailureInsideTheTransactionLeavesEverythingAsItWas) {
  World w;
  w.a.set_setting("s", 1);
  w.a.flush();
  ASSERT_TRUE(pull(w.b));
  publish(w.b);
  SyncDevice& c = w.join();
  c.set_setting("mine", 9);
  const auto before = testing::replicated(*c.library->pool);
  const auto clock_row = testing::rows(*c.library->pool, "SELECT wall_ms, counter FROM sync_clock");
  testing::exec_sql(*c.library->pool, "DELETE FROM sync_clock");  // the clock step fails
  auto started = bootstrap::start_from_snapshot(*c.library, {});
  ASSERT_FALSE(started);
  EXPECT_EQ(testing::difference(before, testing::replicated(*c.library->pool)), "");
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM sync_cursor"), 0);
  EXPECT_FALSE(fs::exists(w.loading(c)));
  testing::exec_sql(*c.library->pool, "INSERT INTO sync_clock (id, wall_ms, counter) VALUES (1, 0, 0)");
  EXPECT_TRUE(*bootstrap::start_from_snapshot(*c.library, {}));
  EXPECT_EQ(c.library->settings.get("mine"), json::Value(9));  // replayed from the outbox
  EXPECT_EQ(c.library->settings.get("s"), json::Value(1));
}

TEST(StartFromSnapshot, ACleanUpFailureAfterTheCommitIsLoggedAndTheStartCounts) {
  World w;
  w.a.set_setting("s", 1);
  w.a.flush();
  ASSERT_TRUE(pull(w.b));
  publish(w.b);
  SyncDevice& c = w.join();
  const fs::path journal = w.loading(c).string() + "-journal";
  bootstrap::StartOptions options;
  options.at_stage = [&](std::string_view stage) {
    if (stage != "committed") return;
    fs::create_directories(journal);  // the companion cannot be removed as a file
    testing::write_text(journal / "x", "x");
  };
  testing::LogCapture log;
  auto started = bootstrap::start_from_snapshot(*c.library, {}, options);
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_TRUE(*started);
  EXPECT_EQ(log.count("op log: removing the local snapshot copy failed"), 1);
  EXPECT_EQ(c.library->settings.get("s"), json::Value(1));
  fs::remove_all(journal);
}

TEST(StartFromSnapshot, SaysWhoCannotCatchUpWhenNoSnapshotHasThisVersion) {
  World w;
  SyncDevice& c = w.join();
  for (int i = 1; i <= 3; ++i) {
    w.a.set_setting("s", i);
    w.a.flush();
    if (i == 1) {
      ASSERT_TRUE(pull(c));
    }
  }
  prune(w.root, w.a.library->op_device, 2);
  auto conn = *c.library->pool->acquire();
  const std::int64_t version = *store::catalog_version(*conn);
  ASSERT_TRUE(snapshot_share::publish_snapshot(w.root, Hlc{kT, 0, w.b.library->op_device}, "x",
                                               {version + 1, {{w.a.library->op_device, 3}}}));
  testing::LogCapture log;
  auto pulled = pull(c);
  ASSERT_TRUE(pulled);
  EXPECT_FALSE(pulled->started_from_snapshot);
  {
    auto health = c.library->sync.health.lock();
    const auto& blocked = health->cannot_catch_up;
    ASSERT_EQ(blocked.size(), 1u);
    EXPECT_EQ(blocked[0].device, w.a.library->op_device);
    EXPECT_EQ(blocked[0].needed_segment, 2u);
    EXPECT_EQ(blocked[0].first_segment, 3u);
    EXPECT_EQ(blocked[0].catalog_version, static_cast<std::uint64_t>(version));
    EXPECT_EQ(blocked[0].snapshot_versions, (std::vector<std::uint64_t>{static_cast<std::uint64_t>(version + 1)}));
  }
  EXPECT_EQ(log.count("op log: operation files this catalog needs are gone and no snapshot fits it"), 1);
  ASSERT_TRUE(pull(c));
  EXPECT_EQ(log.count("op log: operation files this catalog needs are gone and no snapshot fits it"), 1);

  // A device of this version publishes: c starts from it and the status goes.
  w.b.set_setting("b", 1);
  w.b.flush();
  SyncDevice e{w.dir / "e", w.root, "e"};
  testing::exec_sql(*e.library->pool, "INSERT INTO sync_cursor (device, last_seq) VALUES (?1, 3)",
                    {w.a.library->op_device.to_string()});
  ASSERT_TRUE(pull(e));
  publish(e);
  auto started = pull(c);
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->started_from_snapshot);
  EXPECT_TRUE(c.library->sync.health.lock()->cannot_catch_up.empty());
}

}  // namespace
}  // namespace vornelic::oplog
