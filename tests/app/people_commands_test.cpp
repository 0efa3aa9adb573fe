// The people commands through the dispatcher, as the page calls them: every
// command with ids that do not parse, ids that name nothing (or no live
// person), and no library open. A refusal journals nothing.
#include <gtest/gtest.h>

#include "tests/app/home_harness.h"
#include "tests/support/catalog_rows.h"

namespace vornelic::app {
namespace {

using Harness = testing::HomeHarness;

// A string value comes back bare and anything else as dumped JSON, so an error text and a null
// reply (as "null") can both be compared as plain text.
std::string text_of(const Reply& r) { return r.value.is_string() ? r.value.get<std::string>() : r.value.dump(); }

// Only the prefix is spelled out here. The reason comes from uuid_fault, so a change to its
// wording does not touch the table below.
std::string bad(std::string_view text) { return "invalid uuid: " + uuid_fault(text); }

// NoLibrary walks this list, so a command left out of it is not checked for the refusal without a
// library.
constexpr const char* kAll[] = {"people_list",   "people_ties",     "people_get",
                                "people_faces",  "people_rename",   "people_hide",
                                "people_set_cover", "people_merge", "people_reassign_faces",
                                "people_create_from_faces", "people_delete"};

TEST(PeopleCommands, NoLibrary) {
  Harness h;
  const std::string id = Uuid::new_v4().to_string();
  // One object carries the keys for the whole list, so every command can be called with the same
  // text. The ids are well formed, which leaves the closed library as the thing to complain about.
  const std::string args = R"({"includeHidden": true, "id": ")" + id + R"(", "personId": ")" + id +
                           R"(", "name": "x", "hidden": true, "faceId": null, "src": ")" + id + R"(", "dst": ")" +
                           id + R"(", "faceIds": [], "toPersonId": ")" + id + R"("})";
  for (const char* name : kAll) {
    auto reply = h.call(name, args);
    EXPECT_FALSE(reply.ok) << name;
    EXPECT_EQ(text_of(reply), "no library is currently open") << name;
  }
}

TEST(PeopleCommands, IdsThatDoNotParseOrNameNothing) {
  Harness h;
  h.state.set_device(vornelic::testing::make_device(h.dir / "local").context);
  ASSERT_TRUE(h.call("library_create", R"({"path": null})").ok);
  auto library = h.state.library();
  ASSERT_TRUE(library);
  // This reference points into the library object, so `library` has to stay in scope for as long
  // as the pool and the counting lambdas are used.
  auto& pool = *library->pool;

  // One live person with a face, one deleted person, one face under nobody.
  const std::string live = Uuid::new_v4().to_string(), gone = Uuid::new_v4().to_string();
  const std::string face = Uuid::new_v4().to_string(), loose = Uuid::new_v4().to_string();
  // Both faces hang on this one asset; it is ?3 in the insert of the faces.
  const std::string asset = Uuid::new_v4().to_string();
  vornelic::testing::AssetRow row;
  row.id = asset;
  row.original_path = row.filename = "a.jpg";
  vornelic::testing::insert_asset(pool, row);
  // The rows go in by SQL and not through commands, because the deleted person has to exist as a
  // row with its flags set, which is a different case from an id with no row.
  vornelic::testing::exec_sql(pool,
                              "INSERT INTO people (id, name, created_at, updated_at, deleted, retired) VALUES "
                              "(?1, 'Ada', 1, 1, 0, 0), (?2, 'Gone', 1, 1, 1, 1)",
                              {live, gone});
  // The numbered parameters are not used in order: ?1 is the owned face, ?2 its person, ?3 the
  // asset for both rows and ?4 the face without a person.
  vornelic::testing::exec_sql(pool,
                              "INSERT INTO faces (id, asset_id, bbox_x, bbox_y, bbox_w, bbox_h, person_id) VALUES "
                              "(?1, ?3, 0.1, 0.1, 0.2, 0.2, ?2), (?4, ?3, 0.5, 0.1, 0.2, 0.2, NULL)",
                              {face, live, asset, loose});
  // Well formed but never inserted, so it gets past the id parser and then finds nothing. It
  // stands in for a missing person in some cases and a missing face in others.
  const std::string unknown = Uuid::new_v4().to_string();
  // The live person's id in another spelling, with braces and capital letters. Comparing it with
  // the stored id as text would fail, so it shows whether ids are parsed first.
  const std::string upper = "{" + [&] {
    std::string s = live;
    // The inner cast is needed because std::toupper is undefined for negative char values. Digits
    // and hyphens pass through unchanged.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }() + "}";

  // Adds quotes but escapes nothing, which is enough for uuids and for the braced form.
  auto q = [](const std::string& s) { return "\"" + s + "\""; };
  struct Case {
    const char* command;
    std::string args;
    // True does not mean that something was changed: several edits of an unknown person resolve
    // with null.
    bool ok;
    std::string reply;  // the error text, or the value as JSON
  };
  // Nothing stands between "at" and the colon in these three texts. They are compared in full, so
  // the gap has to stay.
  const std::string not_cover = "io error at : cover face does not belong to person";
  const std::string no_dst = "io error at : destination person does not exist";
  const std::string no_face = "io error at : face does not exist";
  // The cases run in order on one library, so each must leave the catalog as it found it. A cursor
  // at the live person's only face gives an empty page, as nothing follows it. Merging the live
  // person into `upper` is a merge into itself and must do nothing. A list with one good face and
  // one unknown face is refused as a whole.
  const Case cases[] = {
      // Reads.
      {"people_get", R"({"id": "nope"})", false, bad("nope")},
      {"people_get", R"({"id": )" + q(unknown) + "}", true, "null"},
      {"people_get", R"({"id": )" + q(gone) + "}", true, "null"},
      {"people_faces", R"({"personId": "1234"})", false, bad("1234")},
      {"people_faces", R"({"personId": )" + q(unknown) + "}", true, "[]"},
      {"people_faces", R"({"personId": )" + q(live) + R"(, "cursor": "x", "limit": 5})", false, bad("x")},
      {"people_faces", R"({"personId": )" + q(live) + R"(, "cursor": )" + q(face) + R"(, "limit": 5})", true, "[]"},
      {"people_list", R"({"includeHidden": "yes"})", false, "invalid args `includeHidden` for command `people_list`"},
      {"people_ties", R"({})", false, "invalid args `includeHidden` for command `people_ties`"},
      // Edits of a person.
      {"people_rename", R"({"id": "", "name": "x"})", false, bad("")},
      {"people_rename", R"({"id": )" + q(unknown) + R"(, "name": "x"})", true, "null"},
      {"people_rename", R"({"id": )" + q(gone) + R"(, "name": "x"})", true, "null"},
      {"people_hide", R"({"id": "not-a-uuid", "hidden": true})", false, bad("not-a-uuid")},
      {"people_hide", R"({"id": )" + q(unknown) + R"(, "hidden": true})", true, "null"},
      {"people_delete", R"({"id": "zz"})", false, bad("zz")},
      {"people_delete", R"({"id": )" + q(unknown) + "}", true, "null"},
      {"people_set_cover", R"({"personId": "p", "faceId": null})", false, bad("p")},
      {"people_set_cover", R"({"personId": )" + q(live) + R"(, "faceId": "f"})", false, bad("f")},
      {"people_set_cover", R"({"personId": )" + q(live) + R"(, "faceId": )" + q(unknown) + "}", false, not_cover},
      {"people_set_cover", R"({"personId": )" + q(live) + R"(, "faceId": )" + q(loose) + "}", false, not_cover},
      {"people_set_cover", R"({"personId": )" + q(unknown) + R"(, "faceId": )" + q(face) + "}", false, not_cover},
      {"people_set_cover", R"({"personId": )" + q(unknown) + R"(, "faceId": null})", true, "null"},
      {"people_merge", R"({"src": "s", "dst": )" + q(live) + "}", false, bad("s")},
      {"people_merge", R"({"src": )" + q(live) + R"(, "dst": "d"})", false, bad("d")},
      {"people_merge", R"({"src": )" + q(unknown) + R"(, "dst": )" + q(live) + "}", true, "null"},
      {"people_merge", R"({"src": )" + q(live) + R"(, "dst": )" + q(unknown) + "}", false, no_dst},
      {"people_merge", R"({"src": )" + q(live) + R"(, "dst": )" + q(gone) + "}", false, no_dst},
      {"people_merge", R"({"src": )" + q(live) + R"(, "dst": )" + q(upper) + "}", true, "null"},
      // Faces moved and new people.
      {"people_reassign_faces", R"({"faceIds": [)" + q(face) + R"(, "f2"], "toPersonId": )" + q(live) + "}", false,
       bad("f2")},
      {"people_reassign_faces", R"({"faceIds": [)" + q(face) + R"(], "toPersonId": "t"})", false, bad("t")},
      {"people_reassign_faces", R"({"faceIds": [)" + q(loose) + R"(, )" + q(unknown) + R"(], "toPersonId": )" +
           q(live) + "}",
       false, no_face},
      {"people_reassign_faces", R"({"faceIds": [)" + q(loose) + R"(], "toPersonId": )" + q(unknown) + "}", false, no_dst},
      {"people_reassign_faces", R"({"faceIds": [)" + q(loose) + R"(], "toPersonId": )" + q(gone) + "}", false, no_dst},
      {"people_reassign_faces", R"({"faceIds": [], "toPersonId": )" + q(unknown) + "}", true, "null"},
      {"people_create_from_faces", R"({"faceIds": ["x"], "name": null})", false, bad("x")},
      {"people_create_from_faces", R"({"faceIds": [)" + q(loose) + R"(, )" + q(unknown) + R"(]})", false, no_face},
      {"people_create_from_faces", R"({"faceIds": [], "name": "New"})", false,
       "io error at : cannot create a person from zero faces"},
  };
  const auto outbox = [&] { return vornelic::testing::query_int(pool, "SELECT COUNT(*) FROM sync_outbox"); };
  // Deleted rows are counted too, so this notices an added or removed row but not a changed flag.
  const auto people = [&] { return vornelic::testing::query_int(pool, "SELECT COUNT(*) FROM people"); };
  // Both baselines are read after the setup, so whatever creating the library and inserting the
  // rows left behind is not held against the cases.
  const auto before = outbox();
  const auto rows = people();
  for (const auto& c : cases) {
    // All cases share the same checks, so the trace is what tells a failing one from the others.
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    const auto reply = h.call(c.command, c.args);
    EXPECT_EQ(reply.ok, c.ok) << text_of(reply);
    // For argument errors only the start is compared, which leaves the detail after it free. Other
    // replies must match in full: a success as dumped JSON, such as [] or null, and a failure as
    // its bare text.
    if (c.reply.starts_with("invalid args")) EXPECT_TRUE(text_of(reply).starts_with(c.reply)) << text_of(reply);
    else EXPECT_EQ(c.ok ? reply.value.dump() : text_of(reply), c.reply);
  }
  // Nothing above was a decision about a live person: no op, no new row, and
  // the face is where it was.
  EXPECT_EQ(outbox(), before);
  EXPECT_EQ(people(), rows);
  // The count is 1 only if the face still exists and still belongs to the live person, so a merge
  // or a move that slipped through would show here.
  EXPECT_EQ(vornelic::testing::query_int(pool, "SELECT COUNT(*) FROM faces WHERE id = ?1 AND person_id = ?2",
                                         {face, live}),
            1);
  // Every id form the parser takes names the same person.
  const auto got = h.call("people_get", R"({"id": )" + q(upper) + "}");
  ASSERT_TRUE(got.ok) << text_of(got);
  // The reply carries the id as it was stored, not in the spelling it was asked for.
  EXPECT_EQ(got.value["id"], live);
}

}  // namespace
}  // namespace vornelic::app
