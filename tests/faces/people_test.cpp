// The person log, the people edits and the people queries on a real catalog:
// merge chains and cycles from any order, tombstones, the search index's
// person names, each edit as journalled decisions, and the reads.
#include <sqlite3.h>

#include <random>

#include <gtest/gtest.h>

#include "core/derived/artifact_files.h"
#include "core/derived/ingest.h"
#include "core/faces/person.h"
#include "core/faces/person_log.h"
#include "core/faces/person_mutations.h"
#include "core/faces/ties.h"
#include "core/library/catalog_indexes.h"
#include "core/library/db/transaction.h"
#include "core/library/paths.h"
#include "core/search/fts_writer.h"
#include "core/util/file_io.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/library_world.h"

namespace vornelic::faces {
namespace {

using oplog::OpValue;
using testing::exec_sql;
using testing::query_int;
namespace pm = person_mutations;

// Ids of one repeated hex digit, which sort in the order of that digit, so
// cycles have a known end.
Uuid pid(char c) { return *Uuid::parse(std::string(8, c) + "-0000-4000-8000-000000000000"); }

// A reply written out, read back as its tree.
json::Value tree(const Result<json::Text, library::LibraryError>& reply) {
  EXPECT_TRUE(reply) << reply.error().display();
  if (!reply) return nullptr;
  auto parsed = json::parse_strict(reply->json);
  EXPECT_TRUE(parsed) << parsed.error().display();
  return parsed ? *parsed : json::Value(nullptr);
}

struct PeopleWorld : testing::LibraryWorld {
  library::db::Pool& pool = *lib->pool;
  int assets = 0;

  std::string asset() {
    testing::AssetRow row;
    row.id = Uuid::new_v4().to_string();
    row.original_path = "p" + std::to_string(++assets) + ".jpg";
    row.filename = row.original_path;
    row.hash.bytes[0] = static_cast<std::uint8_t>(assets);
    row.hash.bytes[1] = static_cast<std::uint8_t>(assets >> 8);
    testing::insert_asset(pool, row);
    auto conn = pool.acquire();
    search::fts_writer::FtsTexts texts;
    texts.filename = row.filename;
    EXPECT_TRUE(search::fts_writer::write_row(**conn, row.id, texts));
    return row.id;
  }
  void person(const Uuid& id, std::optional<std::string> name = std::nullopt) {
    exec_sql(pool, "INSERT INTO people (id, name, created_at, updated_at) VALUES (?1, ?2, 1, 1)",
             {id.to_string(), name});
  }
  // A face the clustering put under `person`.
  Uuid face(const std::string& asset_id, const std::optional<Uuid>& person, const Uuid& id = Uuid::new_v4()) {
    exec_sql(pool,
             "INSERT INTO faces (id, asset_id, bbox_x, bbox_y, bbox_w, bbox_h, person_id) "
             "VALUES (?1, ?2, 0.1, 0.1, 0.2, 0.2, ?3)",
             {id.to_string(), asset_id, person ? std::optional(person->to_string()) : std::nullopt});
    return id;
  }
  // An op as another device's would arrive, straight into the person log.
  void remote(const Uuid& person, OpValue value, std::int64_t wall = 50) {
    auto conn = pool.acquire();
    ASSERT_TRUE(person_log::apply_person_op(**conn, person, wall, value));
  }
  std::optional<std::string> shown(const Uuid& face) {
    auto conn = pool.acquire();
    auto st = (*conn)->prepare("SELECT person_id FROM faces WHERE id = ?1");
    st->bind(1, face.to_string());
    EXPECT_TRUE(st->step());
    return st->column_opt_text(0);
  }
  std::int64_t count(const std::string& sql, const std::vector<std::optional<std::string>>& args = {}) {
    return query_int(pool, sql, args);
  }
  bool retired(const Uuid& p) { return count("SELECT retired FROM people WHERE id = ?1", {p.to_string()}) != 0; }
  std::int64_t outbox() { return count("SELECT COUNT(*) FROM sync_outbox"); }
  bool names(const std::string& asset, const std::string& text) {
    return count("SELECT COUNT(*) FROM assets_fts_map WHERE asset_id = ?1 AND person_names = ?2", {asset, text}) == 1;
  }
};

std::optional<std::string> text(const Uuid& id) { return id.to_string(); }

TEST(PersonLog, ChainsCyclesAndDeletionsSettleTheSameInEitherOrder) {
  // A -> B and B -> A from two devices: the smaller id ends the cycle and holds
  // both people's faces, whichever op came first.
  for (bool a_first : {true, false}) {
    PeopleWorld w;
    const Uuid a = pid('a'), b = pid('b');
    w.person(a), w.person(b);
    const auto asset = w.asset();
    const Uuid fa = w.face(asset, a), fb = w.face(asset, b);
    if (a_first) w.remote(a, OpValue::person_merged_into(b)), w.remote(b, OpValue::person_merged_into(a));
    else w.remote(b, OpValue::person_merged_into(a)), w.remote(a, OpValue::person_merged_into(b));
    EXPECT_FALSE(w.retired(a));
    EXPECT_TRUE(w.retired(b));
    EXPECT_EQ(w.shown(fa), text(a));
    EXPECT_EQ(w.shown(fb), text(a));
  }
  // A -> B -> C with B deleted in the middle, then C deleted and brought back.
  PeopleWorld w;
  const Uuid a = pid('a'), b = pid('b'), c = pid('c');
  w.person(a), w.person(b), w.person(c, "Carol");
  const auto asset = w.asset();
  const Uuid fa = w.face(asset, a), fb = w.face(asset, b);
  w.remote(a, OpValue::person_merged_into(b));
  w.remote(b, OpValue::person_merged_into(c));
  w.remote(b, OpValue::person_deleted(true));
  EXPECT_TRUE(w.retired(a) && w.retired(b));
  EXPECT_EQ(w.shown(fa), text(c));
  EXPECT_EQ(w.shown(fb), text(c));
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces WHERE assigned_person_id = ?1", {a.to_string()}), 1);
  EXPECT_TRUE(w.names(asset, "Carol Carol"));
  w.remote(c, OpValue::person_deleted(true));
  EXPECT_EQ(w.shown(fa), std::nullopt);
  EXPECT_TRUE(w.names(asset, ""));
  w.remote(c, OpValue::person_deleted(false));
  EXPECT_EQ(w.shown(fa), text(c));
  // An unmerge brings A's own faces back under A.
  w.remote(a, OpValue::person_merged_into(std::nullopt));
  EXPECT_FALSE(w.retired(a));
  EXPECT_EQ(w.shown(fa), text(a));
  EXPECT_EQ(w.shown(fb), text(c));
}

TEST(PersonLog, RowsTimesAndFaceAssignments) {
  PeopleWorld w;
  const Uuid p = pid('7'), q = pid('8');
  w.remote(p, OpValue::person_name("Pat"), 700);
  w.remote(p, OpValue::person_hidden(true), 300);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM people WHERE id = ?1 AND created_at = 700 AND updated_at = 700 AND hidden = 1",
                    {p.to_string()}),
            1);
  w.person(q);
  w.remote(q, OpValue::person_merged_into(p));
  const auto asset = w.asset();
  const Uuid f = w.face(asset, std::nullopt);
  auto conn = w.pool.acquire();
  // Assigned to a retired person: shows under its chain's end, remembers q.
  EXPECT_EQ(person_log::apply_face_person(**conn, f, {q, oplog::AssignmentSource::user}), true);
  EXPECT_EQ(w.shown(f), text(p));
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces WHERE assigned_person_id = ?1 AND assigned_by_user = 1",
                    {q.to_string()}),
            1);
  EXPECT_TRUE(w.names(asset, "Pat"));
  EXPECT_EQ(person_log::apply_face_person(**conn, Uuid::new_v4(), {p, oplog::AssignmentSource::user}), false);
  EXPECT_EQ(person_log::apply_face_person(**conn, f, {std::nullopt, oplog::AssignmentSource::automatic}), true);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces WHERE person_id IS NULL AND assigned_person_id IS NULL "
                    "AND assigned_by_user = 0"),
            1);
  EXPECT_TRUE(w.names(asset, ""));
  // A snapshot start re-derives retired flags and names from the rows alone.
  exec_sql(w.pool, "UPDATE people SET retired = 0 WHERE id = ?1", {q.to_string()});
  exec_sql(w.pool, "UPDATE faces SET person_id = ?1", {q.to_string()});
  ASSERT_TRUE(person_log::refresh_all_people(**conn));
  EXPECT_TRUE(w.retired(q));
  EXPECT_EQ(w.shown(f), text(p));
  EXPECT_TRUE(w.names(asset, "Pat"));
}

// A photo's person names are one per face in face id order, whatever order
// its faces came in, so that devices that took them in another order agree.
TEST(PersonLog, PersonNamesInFaceIdOrder) {
  for (bool zed_first : {true, false}) {
    SCOPED_TRACE(zed_first);
    PeopleWorld w;
    const Uuid amy = pid('1'), zed = pid('2');
    w.person(amy, "Amy"), w.person(zed, "Zed");
    const auto asset = w.asset();
    const auto zeds = [&] { w.face(asset, zed, pid('9')); };
    if (zed_first) zeds();
    w.face(asset, amy, pid('5'));
    w.face(asset, amy, pid('3'));
    if (!zed_first) zeds();
    auto conn = w.pool.acquire();
    ASSERT_TRUE(person_log::refresh_person_names(**conn, {asset}));
    EXPECT_TRUE(w.names(asset, "Amy Amy Zed"));
  }
}

// The edits rewrite each asset's names after all of their face moves: every
// asset a move or merge touched ends with the names of its final people, and a
// refused move leaves every text as it was.
TEST(PersonLog, NamesFollowEveryMovedFace) {
  PeopleWorld w;
  const Uuid amy = pid('1'), bo = pid('2'), cy = pid('3');
  w.person(amy, "Amy"), w.person(bo, "Bo"), w.person(cy, "Cy");
  const auto one = w.asset(), two = w.asset();
  const Uuid f1 = w.face(one, amy, pid('5')), f2 = w.face(one, amy, pid('6')), f3 = w.face(two, amy, pid('7'));
  w.face(two, cy, pid('4'));
  {
    auto conn = w.pool.acquire();
    ASSERT_TRUE(person_log::refresh_all_people(**conn));
  }
  ASSERT_TRUE(w.names(one, "Amy Amy") && w.names(two, "Cy Amy"));
  const Uuid refused[] = {f1, f3, Uuid::new_v4()};
  EXPECT_FALSE(pm::reassign_faces(*w.lib, refused, bo, 1));
  EXPECT_TRUE(w.names(one, "Amy Amy") && w.names(two, "Cy Amy"));
  const Uuid moved[] = {f2, f3, f1, f2};
  ASSERT_TRUE(pm::reassign_faces(*w.lib, moved, bo, 2));
  EXPECT_TRUE(w.names(one, "Bo Bo"));
  EXPECT_TRUE(w.names(two, "Cy Bo"));
  // Bo's faces (on both assets) now show under Cy.
  ASSERT_TRUE(pm::merge_people(*w.lib, bo, cy, 3));
  EXPECT_TRUE(w.names(one, "Cy Cy"));
  EXPECT_TRUE(w.names(two, "Cy Cy"));
}

TEST(PersonEdits, OneJournalledOpPerDecisionOrNothing) {
  PeopleWorld w;
  const Uuid p = pid('7'), gone = pid('9');
  w.person(p);
  w.person(gone);
  const auto asset = w.asset();
  w.face(asset, p);
  ASSERT_TRUE(pm::apply_person_field(*w.lib, gone, OpValue::person_deleted(true), 10));
  const auto before = w.outbox();
  ASSERT_TRUE(pm::apply_person_field(*w.lib, p, OpValue::person_name(pm::person_name_value("  Ada Lovelace\u3000")), 20));
  EXPECT_EQ(w.outbox(), before + 1);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM people WHERE name = 'Ada Lovelace' AND updated_at = 20"), 1);
  EXPECT_TRUE(w.names(asset, "Ada Lovelace"));
  EXPECT_EQ(pm::person_name_value(" \t\n"), std::nullopt);
  EXPECT_EQ(pm::person_name_value(std::string(10000, 'x'))->size(), 10000u);
  // Edits of a retired person or of an id without a row are dropped.
  for (const Uuid& dead : {gone, Uuid::new_v4()}) {
    ASSERT_TRUE(pm::apply_person_field(*w.lib, dead, OpValue::person_hidden(true), 30));
    ASSERT_TRUE(pm::merge_people(*w.lib, dead, p, 30));
  }
  EXPECT_EQ(w.outbox(), before + 1);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM people WHERE updated_at = 30"), 0);
}

TEST(PersonEdits, MergeRefusesADestinationThatIsNotLive) {
  PeopleWorld w;
  const Uuid src = pid('5'), dead = pid('d'), live = pid('e');
  w.person(src), w.person(dead), w.person(live);
  const auto asset = w.asset();
  const Uuid f = w.face(asset, src);
  ASSERT_TRUE(pm::apply_person_field(*w.lib, dead, OpValue::person_deleted(true), 5));
  const auto before = w.outbox();
  for (const Uuid& dst : {dead, Uuid::new_v4()}) {
    const auto r = pm::merge_people(*w.lib, src, dst, 6);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "io error at : destination person does not exist");
  }
  EXPECT_EQ(w.outbox(), before);
  EXPECT_FALSE(w.retired(src));
  EXPECT_EQ(w.shown(f), text(src));
  ASSERT_TRUE(pm::merge_people(*w.lib, src, src, 7));
  EXPECT_EQ(w.outbox(), before);
  ASSERT_TRUE(pm::merge_people(*w.lib, src, live, 8));
  EXPECT_EQ(w.outbox(), before + 1);
  EXPECT_TRUE(w.retired(src));
  EXPECT_EQ(w.shown(f), text(live));
  EXPECT_EQ(w.count("SELECT updated_at FROM people WHERE id = ?1", {live.to_string()}), 8);
}

TEST(FaceMoves, TheUsersChoiceIsKeptEvenWhereTheFaceAlreadyShows) {
  PeopleWorld w;
  const Uuid a = pid('a'), b = pid('b');
  w.person(a), w.person(b);
  const auto asset = w.asset();
  const Uuid f = w.face(asset, a);
  // A merged into B: f shows under B but was never assigned to B.
  ASSERT_TRUE(pm::merge_people(*w.lib, a, b, 1));
  ASSERT_EQ(w.shown(f), text(b));
  const Uuid list[] = {f};
  const auto before = w.outbox();
  ASSERT_TRUE(pm::reassign_faces(*w.lib, list, b, 2));
  EXPECT_EQ(w.outbox(), before + 1);
  // The unmerge no longer takes the face away from B.
  w.remote(a, OpValue::person_merged_into(std::nullopt));
  EXPECT_EQ(w.shown(f), text(b));
  EXPECT_EQ(w.count("SELECT assigned_by_user FROM faces WHERE id = ?1", {f.to_string()}), 1);
  // Now the user's own choice: moving it there again journals nothing.
  ASSERT_TRUE(pm::reassign_faces(*w.lib, list, b, 3));
  EXPECT_EQ(w.outbox(), before + 1);
}

TEST(FaceMoves, CoversNewPeopleAndAllOrNothing) {
  PeopleWorld w;
  const Uuid a = pid('a'), b = pid('b'), dead = pid('d');
  w.person(a), w.person(b), w.person(dead);
  const auto asset = w.asset();
  const Uuid cover = w.face(asset, a), other = w.face(asset, a), loose = w.face(asset, std::nullopt);
  ASSERT_TRUE(pm::check_cover_face(*w.lib, a, cover));
  EXPECT_EQ(pm::check_cover_face(*w.lib, b, cover).error().display(),
            "io error at : cover face does not belong to person");
  EXPECT_FALSE(pm::check_cover_face(*w.lib, a, loose));
  ASSERT_TRUE(pm::apply_person_field(*w.lib, a, OpValue::person_cover_face(cover), 1));
  ASSERT_TRUE(pm::apply_person_field(*w.lib, dead, OpValue::person_deleted(true), 1));
  // The third of four names no face: nothing moves.
  const Uuid bad[] = {cover, other, Uuid::new_v4(), loose};
  const auto before = w.outbox();
  EXPECT_EQ(pm::reassign_faces(*w.lib, bad, b, 2).error().display(), "io error at : face does not exist");
  EXPECT_EQ(pm::reassign_faces(*w.lib, std::span(bad, 1), dead, 2).error().display(),
            "io error at : destination person does not exist");
  EXPECT_TRUE(pm::reassign_faces(*w.lib, {}, Uuid::new_v4(), 2));
  EXPECT_EQ(w.outbox(), before);
  EXPECT_EQ(w.shown(cover), text(a));
  // Moving the pinned cover releases it (face op, then cover op); a listed-twice face moves once.
  const Uuid moves[] = {cover, cover, loose};
  ASSERT_TRUE(pm::reassign_faces(*w.lib, moves, b, 3));
  EXPECT_EQ(w.outbox(), before + 3);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM people WHERE id = ?1 AND cover_face_id IS NULL AND updated_at = 3",
                    {a.to_string()}),
            1);
  // A new person from faces: the name first, then the faces.
  const Uuid made = Uuid::new_v4();
  EXPECT_EQ(pm::create_from_faces(*w.lib, {}, made, "X", 4).error().display(),
            "io error at : cannot create a person from zero faces");
  const Uuid two[] = {other, loose};
  ASSERT_TRUE(pm::create_from_faces(*w.lib, two, made, "  Bo ", 5));
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM people WHERE id = ?1 AND name = 'Bo' AND created_at = 5 AND updated_at = 5",
                    {made.to_string()}),
            1);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces WHERE person_id = ?1 AND assigned_by_user = 1", {made.to_string()}), 2);
  EXPECT_TRUE(w.names(asset, "Bo Bo"));
}

TEST(PeopleQueries, ListFacesAndTies) {
  PeopleWorld w;
  const Uuid a = pid('a'), b = pid('b'), c = pid('c'), hidden = pid('e'), merged = pid('f');
  for (const Uuid& p : {a, b, c, hidden, merged}) w.person(p);
  exec_sql(w.pool, "UPDATE people SET hidden = 1 WHERE id = ?1", {hidden.to_string()});
  const auto one = w.asset(), two = w.asset();
  // a and b share two photos (twice on the first), c has none, hidden shares one.
  w.face(one, a), w.face(one, a), w.face(one, b), w.face(one, b), w.face(two, a), w.face(two, b);
  w.face(two, hidden);
  const Uuid gone_cover = Uuid::new_v4();
  exec_sql(w.pool, "UPDATE people SET cover_face_id = ?2 WHERE id = ?1", {c.to_string(), gone_cover.to_string()});
  const Uuid moved_face = w.face(one, merged);
  ASSERT_TRUE(pm::merge_people(*w.lib, merged, c, 1));

  auto list = std::optional(tree(person::list_people(w.pool, w.lib->root, false)));
  ASSERT_EQ(list->size(), 3u);  // neither hidden nor merged
  // a and b both have 3 faces: id order; c holds merged's face as its cover.
  EXPECT_EQ((*list)[0]["id"], a.to_string());
  EXPECT_EQ((*list)[1]["id"], b.to_string());
  EXPECT_EQ((*list)[0]["face_count"], 3);
  EXPECT_EQ((*list)[2]["face_count"], 1);
  EXPECT_EQ((*list)[2]["cover_asset_id"], one);
  EXPECT_EQ((*list)[2]["cover_bbox"].size(), 4u);
  // The cover's crop is named for that face of that photo before its file is
  // made (the page falls back to the thumbnail until then).
  hash::ContentHash one_hash;
  one_hash.bytes[0] = 1;  // the first asset's (PeopleWorld::asset)
  EXPECT_EQ((*list)[2]["cover_crop_path"], library::face_crop_path(w.lib->root, one_hash, moved_face).native());
  EXPECT_EQ(query_int(w.pool, "SELECT COUNT(*) FROM assets WHERE id = ?1 AND lower(hex(original_hash)) = ?2",
                      {one, one_hash.to_hex()}),
            1);
  EXPECT_EQ(tree(person::list_people(w.pool, w.lib->root, true)).size(), 4u);

  auto detail = person::get_person(w.pool, c);
  ASSERT_TRUE(detail);
  EXPECT_EQ((*detail)["cover_face_id"], gone_cover.to_string());
  EXPECT_TRUE(person::get_person(w.pool, merged)->is_null());

  auto faces = person::person_faces(w.pool, w.lib->root, a);
  ASSERT_TRUE(faces);
  ASSERT_EQ(faces->size(), 3u);
  EXPECT_LT((*faces)[0]["id"].get<std::string>(), (*faces)[1]["id"].get<std::string>());
  EXPECT_TRUE((*faces)[0]["taken_at_unix_ms"].is_null());
  EXPECT_TRUE(person::person_faces(w.pool, w.lib->root, merged)->empty());

  auto ties = std::optional(tree(ties::person_ties(w.pool, false)));
  // a-b on two photos; a-c and b-c on one (merged's face now shows under c).
  ASSERT_EQ(ties->size(), 3u);
  EXPECT_EQ((*ties)[0]["person_a"], a.to_string());
  EXPECT_EQ((*ties)[0]["person_b"], b.to_string());
  EXPECT_EQ((*ties)[0]["shared_photographs"], 2);
  EXPECT_EQ(tree(ties::person_ties(w.pool, true)).size(), 5u);
}

}  // namespace
}  // namespace vornelic::faces

namespace vornelic::faces {
namespace {

// Rows of a query as text, one line per row, for comparing with an oracle.
std::vector<std::string> rows(library::db::Pool& pool, const std::string& sql) {
  auto conn = pool.acquire();
  auto st = (*conn)->prepare(sql);
  EXPECT_TRUE(st) << sql;
  std::vector<std::string> out;
  while (*st->step()) {
    std::string line;
    for (int c = 0; c < st->column_count(); ++c) line += st->column_opt_text(c).value_or("NULL") + "|";
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> lines(const json::Value& reply, std::initializer_list<const char*> keys) {
  std::vector<std::string> out;
  for (const auto& item : reply) {
    std::string line;
    for (const char* k : keys)
      line += item[k].is_null() ? "NULL|" : (item[k].is_string() ? item[k].get<std::string>() : item[k].dump()) + "|";
    out.push_back(line);
  }
  return out;
}

// The joins the stored counts and the counted ties stand in for.
constexpr const char* kCountsOracle =
    "SELECT p.id, (SELECT COUNT(*) FROM faces fc WHERE fc.person_id = p.id) AS n,\n"
    "  COALESCE((SELECT f.id FROM faces f WHERE f.id = p.cover_face_id),\n"
    "           (SELECT f.id FROM faces f WHERE f.person_id = p.id ORDER BY f.id LIMIT 1))\n"
    "FROM people p WHERE p.retired = 0 ORDER BY n DESC, p.id";
constexpr const char* kTiesOracle =
    "SELECT fa.person_id, fb.person_id, COUNT(DISTINCT fa.asset_id) AS n\n"
    "FROM faces fa JOIN faces fb ON fa.asset_id = fb.asset_id AND fa.person_id < fb.person_id\n"
    "JOIN people pa ON pa.id = fa.person_id JOIN people pb ON pb.id = fb.person_id\n"
    "{filter}GROUP BY fa.person_id, fb.person_id ORDER BY n DESC, fa.person_id, fb.person_id";

// The joins the stored covers stand in for: every people row's resolved cover
// with its asset, largest thumbnail and hash (its box as the list shows it).
constexpr const char* kCoversOracle =
    "SELECT p.id, f.id, f.asset_id, t.path, t.width, t.height, hex(a.original_hash)\n"
    "FROM people p\n"
    "LEFT JOIN faces f ON f.id = COALESCE((SELECT pf.id FROM faces pf WHERE pf.id = p.cover_face_id),\n"
    "  (SELECT pf.id FROM faces pf WHERE pf.person_id = p.id ORDER BY pf.id LIMIT 1))\n"
    "LEFT JOIN thumbs t ON t.asset_id = f.asset_id\n"
    "  AND t.size = (SELECT MAX(tm.size) FROM thumbs tm WHERE tm.asset_id = f.asset_id)\n"
    "LEFT JOIN assets a ON a.id = f.asset_id ORDER BY p.id";
constexpr const char* kStoredCovers =
    "SELECT person_id, face_id, asset_id, thumb_path, thumb_width, thumb_height, hex(asset_hash)\n"
    "FROM people_list_rows ORDER BY person_id";

// What the list shows of every live person, from the joins over the base
// tables: its name, count, hidden mark and cover, the cover's crop as its name
// under the crops folder.
constexpr const char* kListOracle =
    "SELECT p.id, p.name, (SELECT COUNT(*) FROM faces fc WHERE fc.person_id = p.id) AS n,\n"
    "  CASE WHEN COALESCE(p.hidden, 0) != 0 THEN 'true' ELSE 'false' END, f.id, f.asset_id,\n"
    "  CASE WHEN length(a.original_hash) = 32 THEN lower(substr(hex(a.original_hash), 1, 2)) || '/' ||\n"
    "    lower(hex(a.original_hash)) || '.' || f.id || '.webp' END, t.width, t.height\n"
    "FROM people p\n"
    "LEFT JOIN faces f ON f.id = COALESCE((SELECT pf.id FROM faces pf WHERE pf.id = p.cover_face_id),\n"
    "  (SELECT pf.id FROM faces pf WHERE pf.person_id = p.id ORDER BY pf.id LIMIT 1))\n"
    "LEFT JOIN thumbs t ON t.asset_id = f.asset_id\n"
    "  AND t.size = (SELECT MAX(tm.size) FROM thumbs tm WHERE tm.asset_id = f.asset_id)\n"
    "LEFT JOIN assets a ON a.id = f.asset_id WHERE p.retired = 0 ORDER BY n DESC, p.id";

// The list as the plain query over the base tables gives it, each row mapped
// to its item and the array written out as the bridge writes a tree; crops are
// named for their face whether or not the file is there yet.
std::string list_oracle(library::db::Pool& pool, const std::filesystem::path& root, bool include_hidden) {
  const std::string sql = std::string(
      "WITH cover_face AS (SELECT p.id AS person_id, COALESCE((SELECT f.id FROM faces f WHERE f.id = p.cover_face_id),\n"
      "  (SELECT f.id FROM faces f WHERE f.person_id = p.id ORDER BY f.id ASC LIMIT 1)) AS face_id FROM people p)\n"
      "SELECT p.id, p.name, p.hidden, cf.face_id, f.asset_id, f.bbox_x, f.bbox_y, f.bbox_w, f.bbox_h,\n"
      "  (SELECT COUNT(*) FROM faces fc WHERE fc.person_id = p.id) AS face_count,\n"
      "  (SELECT t.path FROM thumbs t WHERE t.asset_id = f.asset_id ORDER BY t.size DESC LIMIT 1),\n"
      "  (SELECT t.width FROM thumbs t WHERE t.asset_id = f.asset_id ORDER BY t.size DESC LIMIT 1),\n"
      "  (SELECT t.height FROM thumbs t WHERE t.asset_id = f.asset_id ORDER BY t.size DESC LIMIT 1),\n"
      "  (SELECT a.original_hash FROM assets a WHERE a.id = f.asset_id)\n"
      "FROM people p LEFT JOIN cover_face cf ON cf.person_id = p.id LEFT JOIN faces f ON f.id = cf.face_id\n") +
      (include_hidden ? "WHERE p.retired = 0" : "WHERE p.retired = 0 AND p.hidden = 0") +
      " ORDER BY face_count DESC, p.id ASC";
  auto conn = pool.acquire();
  auto st = (*conn)->prepare(sql);
  EXPECT_TRUE(st) << sql;
  const auto id = [&](int col) -> json::Value {
    if (st->is_null(col)) return nullptr;
    return Uuid::parse(st->column_text(col))->to_string();
  };
  const auto u32 = [&](int col) -> json::Value {
    const auto v = st->column_opt_int64(col);
    if (!v || *v < 0 || *v > 4294967295) return nullptr;
    return *v;
  };
  json::Value out = json::Value::array();
  while (*st->step()) {
    json::Value item = json::Value::object();
    item["id"] = id(0);
    item["name"] = st->is_null(1) ? json::Value(nullptr) : json::Value(st->column_text(1));
    item["face_count"] = std::clamp<std::int64_t>(st->column_int64(9), 0, 4294967295);
    item["hidden"] = st->column_opt_int64(2).value_or(0) != 0;
    item["cover_face_id"] = id(3);
    item["cover_asset_id"] = id(4);
    const auto hash = st->column_blob_view(13);
    if (!st->is_null(3) && !st->is_null(13) && hash.size() == 32) {
      hash::ContentHash h;
      std::copy(hash.begin(), hash.end(), h.bytes.begin());
      item["cover_crop_path"] =
          util::lossy_utf8(library::face_crop_path(root, h, *Uuid::parse(st->column_text(3))).native());
    } else {
      item["cover_crop_path"] = nullptr;
    }
    item["cover_thumb_path"] =
        st->is_null(10) ? json::Value(nullptr)
                        : json::Value(util::lossy_utf8(library::paths::resolve_library_path_text(root, st->column_text(10))));
    item["cover_thumb_width"] = u32(11);
    item["cover_thumb_height"] = u32(12);
    bool box = true;
    for (int c = 5; c < 9; ++c) box &= !st->is_null(c);
    item["cover_bbox"] = box ? json::Value::array({st->column_double(5), st->column_double(6), st->column_double(7),
                                                   st->column_double(8)})
                             : json::Value(nullptr);
    out.push_back(std::move(item));
  }
  return out.dump();
}

// The pairs of person_id texts on a photo together, whether or not a people
// row has them, as the stored pair counts hold them.
constexpr const char* kPairsOracle =
    "SELECT fa.person_id, fb.person_id, COUNT(DISTINCT fa.asset_id)\n"
    "FROM faces fa JOIN faces fb ON fa.asset_id = fb.asset_id AND fa.person_id < fb.person_id\n"
    "GROUP BY fa.person_id, fb.person_id ORDER BY fa.person_id, fb.person_id";
constexpr const char* kStoredPairs =
    "SELECT ia.person_id, ib.person_id, p.shared FROM people_pairs p\n"
    "JOIN people_pairs_ids ia ON ia.id = p.a JOIN people_pairs_ids ib ON ib.id = p.b ORDER BY 1, 2";

std::string ties_oracle(bool include_hidden) {
  std::string sql = kTiesOracle;
  sql.replace(sql.find("{filter}"), 8,
              include_hidden ? "" : "WHERE COALESCE(pa.hidden, 0) = 0 AND COALESCE(pb.hidden, 0) = 0\n");
  return sql;
}

// Whoever writes faces (the face pass, the person log, a reset), the stored
// counts and first faces follow, and the list and the ties read what the joins
// over every face would.
TEST(PeopleQueries, StoredCountsAndCountedTiesMatchTheJoins) {
  PeopleWorld w;
  std::vector<Uuid> people;
  for (int i = 0; i < 8; ++i) people.push_back(Uuid::new_v4()), w.person(people.back());
  exec_sql(w.pool, "UPDATE people SET hidden = 1 WHERE id = ?1", {people[7].to_string()});
  exec_sql(w.pool, "UPDATE people SET hidden = NULL WHERE id = ?1", {people[6].to_string()});
  std::vector<std::string> assets;
  for (int i = 0; i < 12; ++i) assets.push_back(w.asset());
  std::vector<Uuid> faces;
  std::uint32_t seed = 7;
  auto next = [&](std::uint32_t n) { return (seed = seed * 1103515245u + 12345u) / 65536u % n; };
  auto check = [&](const std::string& after) {
    SCOPED_TRACE(after);
    EXPECT_EQ(rows(w.pool, "SELECT person_id, face_count, first_face_id FROM people_face_stats ORDER BY person_id"),
              rows(w.pool, "SELECT person_id, COUNT(*), MIN(id) FROM faces WHERE person_id IS NOT NULL "
                           "GROUP BY person_id ORDER BY person_id"));
    EXPECT_EQ(lines(tree(person::list_people(w.pool, w.lib->root, true)), {"id", "face_count", "cover_face_id"}),
              rows(w.pool, kCountsOracle));
    for (bool hidden : {false, true}) {
      auto listed = tree(person::list_people(w.pool, w.lib->root, hidden));
      const std::string crops = (w.lib->root / ".vornelic" / "faces").native() + "/";
      for (auto& item : listed) {
        auto& crop = item["cover_crop_path"];
        if (crop.is_string() && crop.get<std::string>().starts_with(crops))
          crop = crop.get<std::string>().substr(crops.size());
      }
      std::string oracle = kListOracle;
      if (!hidden) oracle.replace(oracle.find("p.retired = 0"), 13, "p.retired = 0 AND p.hidden = 0");
      EXPECT_EQ(lines(listed, {"id", "name", "face_count", "hidden", "cover_face_id", "cover_asset_id",
                               "cover_crop_path", "cover_thumb_width", "cover_thumb_height"}),
                rows(w.pool, oracle));
    }
    EXPECT_EQ(rows(w.pool, kStoredCovers), rows(w.pool, kCoversOracle));
    // The items the list reads, in the order kept, one per live person (also where
    // the list is written from the rows instead).
    EXPECT_EQ(rows(w.pool, "SELECT person_id, face_count, hidden FROM people_list_items"),
              rows(w.pool, "SELECT person_id, face_count, hidden FROM people_list_rows WHERE retired = 0 "
                           "ORDER BY face_count DESC, person_id"));
    for (bool hidden : {false, true}) {
      const auto listed = person::list_people(w.pool, w.lib->root, hidden);
      ASSERT_TRUE(listed) << listed.error().display();
      EXPECT_EQ(listed->json, list_oracle(w.pool, w.lib->root, hidden)) << (hidden ? "with" : "without") << " hidden";
    }

    EXPECT_EQ(rows(w.pool, kStoredPairs), rows(w.pool, kPairsOracle));
    for (bool hidden : {false, true})
      EXPECT_EQ(lines(tree(ties::person_ties(w.pool, hidden)), {"person_a", "person_b", "shared_photographs"}),
                rows(w.pool, ties_oracle(hidden)));
  };
  for (int i = 0; i < 60; ++i)
    faces.push_back(w.face(assets[next(12)], next(5) ? std::optional(people[next(8)]) : std::nullopt));
  // A face whose person has no row pairs with nobody.
  w.face(assets[0], Uuid::new_v4());
  check("the face pass");
  exec_sql(w.pool, "UPDATE people SET cover_face_id = ?2 WHERE id = ?1", {people[1].to_string(), faces[0].to_string()});
  ASSERT_TRUE(pm::merge_people(*w.lib, people[2], people[3], 1));
  w.remote(people[3], OpValue::person_merged_into(people[4]));
  check("merges");
  // Hidden, shown again, hidden; deleted; faces given to a new person; other
  // devices' face assignments, one face and several at once.
  ASSERT_TRUE(pm::apply_person_field(*w.lib, people[0], OpValue::person_hidden(true), 3));
  check("a person hidden");
  ASSERT_TRUE(pm::apply_person_field(*w.lib, people[0], OpValue::person_hidden(false), 4));
  ASSERT_TRUE(pm::apply_person_field(*w.lib, people[1], OpValue::person_hidden(true), 4));
  ASSERT_TRUE(pm::apply_person_field(*w.lib, people[6], OpValue::person_deleted(true), 4));
  check("a person shown again, another hidden, one deleted");
  const Uuid created = Uuid::new_v4();
  const Uuid taken[] = {faces[10], faces[11], faces[12], faces[13]};
  ASSERT_TRUE(pm::create_from_faces(*w.lib, taken, created, "New", 5));
  check("a person made from faces");
  {
    auto conn = *w.pool.acquire();
    ASSERT_TRUE(person_log::apply_face_person(*conn, faces[14], {.person_id = people[0]}));
    ASSERT_TRUE(person_log::apply_face_person(*conn, faces[15], {.person_id = std::nullopt}));
    const Uuid several[] = {faces[16], faces[17], faces[18], faces[19], faces[20]};
    ASSERT_TRUE(person_log::apply_face_people(*conn, several, {.person_id = people[4]}));
  }
  check("face assignments from another device");
  // A crowded photo: a person with two faces there keeps its pairs until both
  // go; a person already there gains none.
  {
    std::vector<Uuid> crowd;
    for (int i = 0; i < 4; ++i) crowd.push_back(Uuid::new_v4()), w.person(crowd.back());
    const auto photo = w.asset();
    const Uuid twice[] = {w.face(photo, crowd[0]), w.face(photo, crowd[0])};
    const Uuid third = w.face(photo, crowd[2]);
    w.face(photo, crowd[1]), w.face(photo, crowd[3]), w.face(assets[0], crowd[0]);
    check("a crowded photo");
    ASSERT_TRUE(pm::reassign_faces(*w.lib, std::span(twice, 1), crowd[1], 6));
    check("one of a person's two faces to someone there already");
    ASSERT_TRUE(pm::reassign_faces(*w.lib, std::span(twice + 1, 1), crowd[1], 7));
    auto conn = *w.pool.acquire();
    ASSERT_TRUE(person_log::apply_face_person(*conn, third, {.person_id = std::nullopt}));
    check("the other one, and a face to nobody");
  }
  // Another device's faces taken in from its artifacts: people known here,
  // hidden, merged away (2 into 3) or deleted (6), one without a row here on
  // two photos, two faces of one person on a photo, faces of nobody.
  {
    const auto folder = derived::artifact_dir(*w.lib, derived::DerivedKind::faces);
    const Uuid stranger = Uuid::new_v4();
    const std::optional<Uuid> shown[][4] = {
        {people[0], people[1], people[7], std::nullopt},
        {people[2], people[4], people[4], stranger},
        {people[5], people[0], std::nullopt, std::nullopt},
        {stranger, people[1], people[3], people[6]},
    };
    for (const auto& photo : shown) {
      w.asset();
      hash::ContentHash hash;
      hash.bytes[0] = static_cast<std::uint8_t>(w.assets);
      hash.bytes[1] = static_cast<std::uint8_t>(w.assets >> 8);
      derived::FacesArtifact artifact{derived::ArtifactOutcome::done, {}};
      for (const auto& person : photo)
        artifact.faces.push_back({Uuid::new_v4(), {0.1, 0.2, 0.3, 0.4}, 0.9, person, false, std::vector<float>(4, 0.5f)});
      ASSERT_EQ(derived::write_artifact(folder, hash, derived::DerivedArtifact{artifact}.encode()).value(),
                derived::WriteOutcome::written);
    }
    const auto ingested = derived::ingest::ingest_kind(*w.lib, derived::DerivedKind::faces);
    ASSERT_TRUE(ingested) << ingested.error().display();
    EXPECT_EQ(ingested->applied, std::size(shown));
  }
  check("faces from another device's artifacts");
  const Uuid moved[] = {faces[1], faces[2], faces[3]};
  ASSERT_TRUE(pm::reassign_faces(*w.lib, moved, people[5], 2));
  exec_sql(w.pool, "DELETE FROM faces WHERE id IN (?1, ?2)", {faces[4].to_string(), faces[5].to_string()});
  // The new id is one that a person pinned before any face had it.
  const Uuid renamed = Uuid::new_v4();
  exec_sql(w.pool, "UPDATE people SET cover_face_id = ?2 WHERE id = ?1", {people[7].to_string(), renamed.to_string()});
  exec_sql(w.pool, "UPDATE faces SET id = ?2 WHERE id = ?1", {faces[6].to_string(), renamed.to_string()});
  check("moves, deletions and a changed id");
  w.remote(people[4], OpValue::person_deleted(true));
  w.remote(people[3], OpValue::person_merged_into(std::nullopt));
  check("a deleted chain end and an unmerge");
  // What a cover shows besides its face: thumbnails come and go, a pinned face
  // arrives after its pin, a box and an asset change, a person and an asset go.
  auto thumb = [&](const std::string& asset, int size, const std::string& path) {
    exec_sql(w.pool,
             "INSERT OR REPLACE INTO thumbs (asset_id, size, path, width, height, generated_at) "
             "VALUES (?1, ?2, ?3, ?2, ?2, 0)",
             {asset, std::to_string(size), path});
  };
  for (const auto& asset : assets) thumb(asset, 256, asset + "-256.webp");
  thumb(assets[0], 512, "a0-512.webp");
  exec_sql(w.pool, "UPDATE thumbs SET path = 'a1-moved.webp', width = 300 WHERE asset_id = ?1", {assets[1]});
  exec_sql(w.pool, "DELETE FROM thumbs WHERE asset_id = ?1", {assets[2]});
  check("thumbnails");
  // Paths whose pieces the join under the root drops or whose text needs
  // escaping or replacing.
  for (std::size_t i = 0; i < assets.size(); ++i) {
    static const char* const odd[] = {"../up//x.webp", "..", "", "/", "q\"uote\\d\t.webp", "bad \xFF/\xE2\x82.webp"};
    thumb(assets[i], 1024, odd[i % std::size(odd)]);
  }
  check("thumbnail paths to join and escape");
  for (const auto& asset : assets) exec_sql(w.pool, "DELETE FROM thumbs WHERE asset_id = ?1 AND size = 1024", {asset});
  const Uuid late = Uuid::new_v4();
  exec_sql(w.pool, "UPDATE people SET cover_face_id = ?2 WHERE id = ?1", {people[0].to_string(), late.to_string()});
  check("a pin of a face not there yet");
  w.face(assets[3], people[5], late);
  exec_sql(w.pool, "UPDATE faces SET bbox_x = 1.0 / 3, bbox_h = 1e999, asset_id = ?2 WHERE id = ?1",
           {late.to_string(), assets[4]});
  exec_sql(w.pool, "UPDATE assets SET original_hash = zeroblob(32) WHERE id = ?1", {assets[5]});
  exec_sql(w.pool, "UPDATE people SET id = ?2 WHERE id = ?1", {people[6].to_string(), Uuid::new_v4().to_string()});
  w.person(Uuid::new_v4());
  check("the pinned face arrives, a box, a hash and a person id change");
  exec_sql(w.pool, "DELETE FROM assets WHERE id = ?1", {assets[4]});
  exec_sql(w.pool, "DELETE FROM people WHERE id = ?1", {people[1].to_string()});
  check("an asset and a person removed");
  // The person's own columns: names (one that needs escaping), hidden marks.
  exec_sql(w.pool, "UPDATE people SET name = ?2 WHERE id = ?1", {people[0].to_string(), "Ann \"B\" \xC3\xA9\t"});
  exec_sql(w.pool, "UPDATE people SET name = 'Dee', hidden = 1 WHERE id = ?1", {people[3].to_string()});
  exec_sql(w.pool, "UPDATE people SET hidden = NULL WHERE id = ?1", {people[7].to_string()});
  check("names and hidden marks");
  // A person without faces deleted on another device: only its retired mark.
  const Uuid faceless = Uuid::new_v4();
  w.person(faceless, "Eve");
  check("a person without faces");
  w.remote(faceless, OpValue::person_deleted(true));
  check("that person deleted");
  // Faces that change only a count: one more, and one fewer, of a person whose
  // first face stays.
  w.face(assets[6], people[5], *Uuid::parse("ffffffff-0000-4000-8000-000000000000"));
  check("a face more");
  exec_sql(w.pool, "DELETE FROM faces WHERE id = 'ffffffff-0000-4000-8000-000000000000'");
  check("a face fewer");
  // Under one hold, faces come, go, move and change id or photo, some more
  // than once; the release applies what is left of it. Ids in a known order,
  // below every other face's.
  {
    const auto id = [](int n) {
      const std::string digits = std::to_string(n);
      return *Uuid::parse("00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits);
    };
    std::vector<Uuid> held;
    for (int i = 0; i < 8; ++i) held.push_back(Uuid::new_v4()), w.person(held.back());
    const auto photo = w.asset(), other = w.asset();
    w.face(photo, held[0], id(10)), w.face(photo, held[0], id(15)), w.face(other, held[0], id(16));
    w.face(photo, held[4], id(20));
    w.face(other, held[5], id(31)), w.face(photo, held[6], id(30)), w.face(photo, held[6], id(32));
    check("faces to move under a hold");
    auto conn = *w.pool.acquire();
    auto tx = *library::db::Transaction::immediate(*conn);
    const auto run = [&](const std::string& sql, const std::vector<std::optional<std::string>>& args) {
      auto st = conn->prepare(sql);
      ASSERT_TRUE(st) << st.error().message;
      for (std::size_t i = 0; i < args.size(); ++i) st->bind(static_cast<int>(i + 1), args[i]);
      ASSERT_TRUE(st->run());
    };
    const auto text = [](const Uuid& u) { return std::optional(u.to_string()); };
    const std::string insert = "INSERT INTO faces (id, asset_id, bbox_x, bbox_y, bbox_w, bbox_h, person_id) "
                               "VALUES (?1, ?2, 0.1, 0.1, 0.2, 0.2, ?3)";
    const std::string to = "UPDATE faces SET person_id = ?2 WHERE id = ?1";
    ASSERT_EQ(library::catalog_indexes::hold_people_stats(*conn), true);
    // The first face of 0 goes to 1, which had none.
    run(to, {text(id(10)), text(held[1])});
    // A face smaller than any comes to 0, goes on to 1 and is deleted.
    run(insert, {text(id(5)), photo, text(held[0])});
    run(to, {text(id(5)), text(held[1])});
    run("DELETE FROM faces WHERE id = ?1", {text(id(5))});
    // 2 gains a face and loses it again; 3's comes and goes.
    run(insert, {text(id(40)), other, text(held[2])});
    run(to, {text(id(40)), std::nullopt});
    run(insert, {text(id(41)), photo, text(held[3])});
    run("DELETE FROM faces WHERE id = ?1", {text(id(41))});
    // 4's only face changes id; 5 gains a face below its first, from 6, whose
    // first stays; 0's last face on the other photo moves to this one.
    run("UPDATE faces SET id = ?2 WHERE id = ?1", {text(id(20)), text(id(21))});
    run(to, {text(id(30)), text(held[5])});
    run("UPDATE faces SET asset_id = ?2 WHERE id = ?1", {text(id(16)), photo});
    // A face of nobody to 7, moved on to 6 with its photo.
    run(insert, {text(id(50)), other, std::nullopt});
    run(to, {text(id(50)), text(held[7])});
    run("UPDATE faces SET asset_id = ?2, person_id = ?3 WHERE id = ?1", {text(id(50)), photo, text(held[6])});
    ASSERT_TRUE(library::catalog_indexes::release_people_stats(*conn));
    ASSERT_TRUE(tx.commit());
  }
  check("a hold's faces, released");
  // Faces moved under a hold that was committed unreleased: the next open
  // counts every person again.
  {
    auto conn = *w.pool.acquire();
    ASSERT_EQ(library::catalog_indexes::hold_people_stats(*conn), true);
  }
  exec_sql(w.pool, "UPDATE faces SET person_id = ?1 WHERE person_id = ?2", {people[0].to_string(), people[5].to_string()});
  ASSERT_TRUE(library::catalog_indexes::ensure(w.pool));
  check("a hold left behind");
  exec_sql(w.pool, "DELETE FROM faces");
  check("a reset");
}

// Thousands of merges, unmerges and deletions from other devices, in a random
// order with chains and cycles: each settles only the chains through its
// person, and the outcome is what resolving every tombstone gives.
TEST(PersonLog, ReplayedMergesSettleAsEveryTombstoneResolved) {
  PeopleWorld w;
  std::mt19937 random(49);
  std::vector<Uuid> people;
  std::vector<Uuid> faces;
  const auto asset = w.asset();
  for (int i = 0; i < 600; ++i) {
    people.push_back(Uuid::new_v4());
    w.person(people.back());
    if (i % 3 == 0) faces.push_back(w.face(asset, people.back()));
  }
  auto pick = [&] { return people[random() % people.size()]; };
  auto check = [&](int after) {
    person_log::PersonTombstones tombstones;
    {
      auto conn = *w.pool.acquire();
      tombstones = *person_log::load_tombstones(*conn);
    }
    for (const Uuid& p : people) {
      const auto end = person_log::resolve_person(tombstones, p);
      ASSERT_EQ(w.retired(p), end != p) << "after " << after << " ops, " << p.to_string();
    }
    for (const Uuid& f : faces) {
      const auto given = rows(w.pool, "SELECT COALESCE(assigned_person_id, person_id) FROM faces WHERE id = '" +
                                          f.to_string() + "'");
      ASSERT_EQ(given.size(), 1u);
      const auto end = person_log::resolve_person(tombstones, *Uuid::parse(given[0].substr(0, 36)));
      ASSERT_EQ(w.shown(f), end ? std::optional(end->to_string()) : std::nullopt) << "after " << after << " ops";
    }
  };
  // 4,000 merges, with an unmerge or a deletion now and then; a transaction
  // for each thousand merges, as a pull applies a segment in one.
  int merges = 0, ops = 0;
  while (merges < 4'000) {
    auto conn = *w.pool.acquire();
    auto tx = *library::db::Transaction::immediate(*conn);
    for (const int until = merges + 1'000; merges < until; ++ops) {
      const auto r = random() % 100;
      const Uuid person = pick();
      OpValue value = r < 80   ? OpValue::person_merged_into(pick())
                      : r < 90 ? OpValue::person_merged_into(std::nullopt)
                               : OpValue::person_deleted(r < 96);
      merges += r < 80;
      ASSERT_TRUE(person_log::apply_person_op(*conn, person, 50, value));
    }
    ASSERT_TRUE(tx.commit());
    check(ops);
  }
}

// The work of one more merge, in SQLite's virtual machine steps, does not grow
// with the tombstones before it.
TEST(PersonLog, AMergeDoesTheSameWorkAfterFewOrManyTombstones) {
  auto steps_of_a_merge = [](int tombstones) {
    PeopleWorld w;
    const Uuid sink = Uuid::new_v4();
    w.person(sink);
    for (int i = 0; i < tombstones; ++i)
      exec_sql(w.pool, "INSERT INTO people (id, created_at, updated_at, merged_into, retired) VALUES (?1, 1, 1, ?2, 1)",
               {Uuid::new_v4().to_string(), sink.to_string()});
    const Uuid joining = Uuid::new_v4();
    w.person(joining);
    const Uuid face = w.face(w.asset(), joining);
    auto conn = *w.pool.acquire();
    std::uint64_t steps = 0;
    sqlite3_progress_handler(
        conn->raw(), 1, [](void* n) { return ++*static_cast<std::uint64_t*>(n), 0; }, &steps);
    EXPECT_TRUE(person_log::apply_person_op(*conn, joining, 50, OpValue::person_merged_into(sink)));
    sqlite3_progress_handler(conn->raw(), 0, nullptr, nullptr);
    EXPECT_EQ(w.shown(face), text(sink));
    return steps;
  };
  const std::uint64_t few = steps_of_a_merge(250), many = steps_of_a_merge(4'000);
  EXPECT_LT(many, few * 2) << few << " steps after 250 tombstones, " << many << " after 4,000";
}

}  // namespace
}  // namespace vornelic::faces

namespace vornelic::faces {
namespace {

// Stored ids as the list and the ties write them: a parseable one in its
// printed form, one that does not parse (a person's or its cover face's) fails
// the whole reply with its fault, the first in reply order when several do.
TEST(PeopleQueries, StoredIdsAreCheckedInListOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> people;  // ids, the first with the most faces
    bool bad_cover;                   // the second person's only face has a bad id
    std::optional<std::string> fault;
    std::optional<std::string> ties_fault;  // the people share the photo
  };
  const std::string upper = "ABCDEF01-2345-4678-9ABC-DEF012345678";
  const Case cases[] = {
      {"an id in capitals", {upper, Uuid::new_v4().to_string()}, false, std::nullopt, std::nullopt},
      {"a person id", {Uuid::new_v4().to_string(), "not-a-person"}, false, "not-a-person", "not-a-person"},
      {"a cover face id", {Uuid::new_v4().to_string(), Uuid::new_v4().to_string()}, true, "bad-face", std::nullopt},
      {"the first of two", {"first-bad", "second-bad"}, false, "first-bad", "first-bad"},
      {"a person before a later cover", {"person-bad", Uuid::new_v4().to_string()}, true, "person-bad",
       "person-bad"},
      {"the tie of the most photos first", {"few-bad", "many-bad", "third-bad"}, false, "few-bad", "many-bad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeopleWorld w;
    const auto photo = w.asset();
    for (std::size_t i = 0; i < c.people.size(); ++i) {
      exec_sql(w.pool, "INSERT INTO people (id, created_at, updated_at) VALUES (?1, 1, 1)", {c.people[i]});
      const int faces = static_cast<int>(c.people.size() - i);
      for (int f = 0; f < faces; ++f) {
        const bool bad = c.bad_cover && i == 1;
        exec_sql(w.pool,
                 "INSERT INTO faces (id, asset_id, bbox_x, bbox_y, bbox_w, bbox_h, person_id) "
                 "VALUES (?1, ?2, 0.1, 0.1, 0.2, 0.2, ?3)",
                 {bad ? std::string("bad-face") : Uuid::new_v4().to_string(), photo, c.people[i]});
      }
    }
    if (c.people.size() > 2) {
      // The second and third also share a photo of their own.
      const auto other = w.asset();
      for (std::size_t i = 1; i < 3; ++i)
        exec_sql(w.pool,
                 "INSERT INTO faces (id, asset_id, bbox_x, bbox_y, bbox_w, bbox_h, person_id) "
                 "VALUES (?1, ?2, 0.1, 0.1, 0.2, 0.2, ?3)",
                 {Uuid::new_v4().to_string(), other, c.people[i]});
    }
    const auto ties = ties::person_ties(w.pool, true);
    if (c.ties_fault) {
      ASSERT_FALSE(ties);
      EXPECT_EQ(ties.error().display(), "io error at : " + uuid_fault(*c.ties_fault));
    } else {
      const auto tied = tree(ties);
      ASSERT_EQ(tied.size(), 1u);
      const bool first = c.people[0] < c.people[1];
      EXPECT_EQ(tied[0][first ? "person_a" : "person_b"], Uuid::parse(c.people[0])->to_string());
      EXPECT_EQ(tied[0][first ? "person_b" : "person_a"], Uuid::parse(c.people[1])->to_string());
    }
    const auto listed = person::list_people(w.pool, w.lib->root, true);
    if (c.fault) {
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error().display(), "io error at : " + uuid_fault(*c.fault));
      continue;
    }
    const auto items = tree(listed);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]["id"], "abcdef01-2345-4678-9abc-def012345678");
  }
}

}  // namespace
}  // namespace vornelic::faces

namespace vornelic::faces {
namespace {

// A cover's crop and thumbnail paths under roots whose text needs escaping or
// is not valid UTF-8: what the paths' own functions give, replaced and quoted.
TEST(PeopleQueries, CoverPathsUnderAnyRoot) {
  PeopleWorld w;
  const Uuid p = Uuid::new_v4();
  w.person(p);
  const auto photo = w.asset();
  const Uuid face = w.face(photo, p);
  exec_sql(w.pool,
           "INSERT INTO thumbs (asset_id, size, path, width, height, generated_at) "
           "VALUES (?1, 512, '.vornelic/thumbnails/ab/x.webp', 512, 384, 0)",
           {photo});
  hash::ContentHash h;
  h.bytes[0] = 1;  // the first asset's (PeopleWorld::asset)
  for (const std::string thumb : {".vornelic/thumbnails/ab/x.webp", "../a//b\xE9.webp", "\"q\"/", "..//.."}) {
    exec_sql(w.pool, "UPDATE thumbs SET path = ?2 WHERE asset_id = ?1", {photo, thumb});
    for (const std::string root :
         {"/plain/root", "/ends/in/a/slash/", "/", "relative", "/a \"quoted\" \\ r\xC3\xA9pertoire\t",
          "/bad \xFF byte/\xE2\x82"}) {
      SCOPED_TRACE(root + " and " + thumb);
      const auto listed = tree(person::list_people(w.pool, root, true));
      ASSERT_EQ(listed.size(), 1u);
      EXPECT_EQ(listed[0]["cover_crop_path"], util::lossy_utf8(library::face_crop_path(root, h, face).native()));
      EXPECT_EQ(listed[0]["cover_thumb_path"],
                util::lossy_utf8(library::paths::resolve_library_path_text(root, thumb)));
    }
  }
}

}  // namespace
}  // namespace vornelic::faces
