// The search box's queries against a real catalog: photos from the full-text
// index, people, places and albums by name in every interface language, tags.
#include "core/search/query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/library/catalog_indexes.h"
#include "core/page/cursor.h"
#include "core/search/best_photos.h"
#include "core/search/fts_writer.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/oplog_fixture.h"

namespace vornelic::search {
namespace {

using testing::TestCatalog;

// Pure string checks that need no catalog. Each run of the typed text between separators becomes
// one quoted FTS5 phrase with a trailing star, so it matches as a prefix. Phrases set side by side
// are an implicit AND in FTS5, so every one of them has to match the document.
TEST(SearchTerms, PhrasesOfTheTypedText) {
  struct Case {
    std::string text;
    std::string expression;
  };
  // Double quotes, apostrophes, parentheses and stars are dropped without splitting the run, so
  // "don't" stays one term and a run made only of them yields none. Characters such as ":", "^",
  // "+" and "-" are kept, because inside a quoted phrase FTS5 does not read them as operators.
  const Case cases[] = {
      {"", ""},
      {"   \t\n", ""},
      {"beach", "\"beach\"*"},
      {"  beach    sunset ", "\"beach\"* \"sunset\"*"},
      // U+00A0, U+3000 and U+2028 separate too.
      {"a\xc2\xa0" "b\xe3\x80\x80" "c\xe2\x80\xa8" "d", "\"a\"* \"b\"* \"c\"* \"d\"*"},
      {"don't", "\"dont\"*"},
      {"\"(*)\" '' **", ""},
      {"ice-cream", "\"ice-cream\"*"},
      {"a:b ^c +d", "\"a:b\"* \"^c\"* \"+d\"*"},
      {"Фото Ölberg", "\"Фото\"* \"Ölberg\"*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(query::fts_match_expression(c.text), c.expression);
  }
  // The number compared with COUNT(*) equals the number of placeholders, so an asset qualifies
  // only when it carries all the labels. That holds only if the bound labels are distinct: binding
  // one label twice would ask for a count its single row cannot reach.
  EXPECT_EQ(query::tag_match_sql(1), "SELECT asset_id FROM asset_tags WHERE label_id IN (?1) GROUP BY asset_id HAVING COUNT(*) = 1");
  EXPECT_EQ(query::tag_match_sql(3),
            "SELECT asset_id FROM asset_tags WHERE label_id IN (?1, ?2, ?3) GROUP BY asset_id HAVING COUNT(*) = 3");
}

// An asset with its search document, as the import writes it.
Uuid add(library::db::Pool& pool, const std::string& path, const std::string& exif_text,
         std::optional<std::int64_t> capture = {}, bool deleted = false, std::optional<std::string> place = {}) {
  Uuid id = Uuid::new_v4();
  // The name is what follows the last slash, or the whole path when there is none: in
  // "2024/07/Beach_Day.jpg" the last slash is at index 7, so the name starts at 8.
  const std::string filename = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  testing::exec_sql(pool,
                    "INSERT INTO assets (id, kind, original_path, original_hash, filename, imported_at, "
                    "capture_time, deleted_at, place) VALUES (?1, 'photo', ?2, randomblob(32), ?3, 0, ?4, ?5, ?6)",
                    {id.to_string(), path, filename, capture ? std::optional(std::to_string(*capture)) : std::nullopt,
                     deleted ? std::optional<std::string>("5") : std::nullopt, place});
  auto conn = pool.acquire();
  EXPECT_TRUE(conn);
  // The place goes into the asset row only, not into this document, so a test that finds it by
  // name is reading the assets column and not the full-text index.
  EXPECT_TRUE(fts_writer::write_row(**conn, id, {.filename = filename, .exif_text = exif_text}));
  return id;
}

// Keeps the order of the result rows, so comparing with an expected list checks the sorting as
// well as the membership.
std::vector<std::string> photo_ids(const query::SearchResults& r) {
  std::vector<std::string> out;
  for (const auto& row : r.photos.rows) out.push_back(row.id.to_string());
  return out;
}

// A function that returns a value cannot use ASSERT, so a failed search is recorded and an empty
// result handed back for the caller to go on with.
query::SearchResults search(TestCatalog& cat, std::string_view text) {
  auto r = query::search_text(*cat.pool, cat.root(), text);
  EXPECT_TRUE(r) << r.error().display();
  return r ? std::move(*r) : query::SearchResults{};
}

TEST(SearchQuery, PhotosByFileNameAndExifWords) {
  TestCatalog cat;
  Uuid beach = add(*cat.pool, "2024/07/Beach_Day.jpg", "Canon EOS R5 Strand");
  Uuid moscow = add(*cat.pool, "Москва/Красная площадь.jpg", "Фотоаппарат Зенит");
  Uuid trashed = add(*cat.pool, "beach-old.jpg", "", {}, /*deleted=*/true);
  Uuid flat = add(*cat.pool, "noslash.jpg", "");

  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  // Expected ids are complete lists, so an extra hit fails as well as a missing one. "canon zenit"
  // finds nothing because no single document holds both terms, and "day_beach" because a phrase
  // needs its tokens in the stored order.
  const Case cases[] = {
      {"beach", {beach.to_string()}},   // the deleted one never shows
      {"BEA", {beach.to_string()}},     // prefix, any case
      {"canon r5", {beach.to_string()}},  // two terms, two columns
      {"canon zenit", {}},
      {"площадь", {moscow.to_string()}},
      {"ПЛОЩ", {moscow.to_string()}},
      {"зенит", {moscow.to_string()}},
      {"beach_day", {beach.to_string()}},  // a split run is a phrase of adjacent tokens
      {"day_beach", {}},
      {"noslash", {flat.to_string()}},
      {"\"'()*", {}},
      {"  ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(photo_ids(search(cat, c.query)), c.ids);
  }
  // The files map is keyed by asset id and gives each photo its name and folder. The folder is the
  // path before the last slash, and is empty for a file at the top level.
  auto r = search(cat, "beach");
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files.at(beach).filename, "Beach_Day.jpg");
  EXPECT_EQ(r.files.at(beach).folder, "2024/07");
  EXPECT_EQ(search(cat, "noslash").files.at(flat).folder, "");
  EXPECT_FALSE(r.photos.next_cursor);
  (void)trashed;

  const auto json = search(cat, "площадь").to_json();
  EXPECT_EQ(json.at("files").at(moscow.to_string()).at("folder"), "Москва");
  // The order of the keys is checked too: an object type that sorts its keys would put "albums"
  // first and fail here.
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"photos", "people", "places", "albums", "files"}));
}

// The cursor depends on the page being full, not on more rows existing: exactly twelve matches
// still give one, so the page after it may be empty. Eleven matches give none.
TEST(SearchQuery, TwelvePhotosAtMostWithACursorWhenFull) {
  TestCatalog cat;
  for (int i = 0; i < 12; ++i) add(*cat.pool, "dozen" + std::to_string(i) + ".jpg", "", i);
  for (int i = 0; i < 11; ++i) add(*cat.pool, "eleven" + std::to_string(i) + ".jpg", "");
  auto twelve = search(cat, "dozen");
  EXPECT_EQ(twelve.photos.rows.size(), 12u);
  ASSERT_TRUE(twelve.photos.next_cursor);
  const auto& last = twelve.photos.rows.back();
  EXPECT_EQ(*twelve.photos.next_cursor, vornelic::page::PageCursor::encode(last.capture_time, last.id));
  auto eleven = search(cat, "eleven");
  EXPECT_EQ(eleven.photos.rows.size(), 11u);
  EXPECT_FALSE(eleven.photos.next_cursor);
  // All 23 files contain the token "jpg", so this shows the limit cutting off a larger set of
  // matches.
  EXPECT_EQ(search(cat, "jpg").photos.rows.size(), 12u);
}

// Names typed in any of the interface languages find people, places and albums
// whatever the letter case on either side: the column is lowered with the full
// Unicode mapping, as the typed text is.
TEST(SearchQuery, NamesMatchInEveryInterfaceLanguage) {
  TestCatalog cat;
  struct Name {
    const char* locale;
    const char* stored;
    const char* typed;
  };
  const Name names[] = {
      {"en", "Anna Smith", "SMITH"},   {"de", "Öl und Straße", "öl und straße"}, {"fr", "Élodie", "élo"},
      {"it", "Niccolò", "NICCOLÒ"},    {"hu", "Ágnes", "ágnes"},                 {"ru", "Фото Москва", "фото"},
      {"ja", "山田 太郎", "太郎"},     {"zh", "北京 照片", "照片"},
  };
  // All names are stored before the first search, so each typed text must pick out its own entry
  // among eight. The file names contain none of the typed words.
  for (const Name& n : names) {
    testing::exec_sql(*cat.pool, "INSERT INTO people (id, name) VALUES (?1, ?2)", {Uuid::new_v4().to_string(), n.stored});
    testing::exec_sql(*cat.pool, "INSERT INTO albums (id, name, kind) VALUES (?1, ?2, 'manual')",
                      {Uuid::new_v4().to_string(), n.stored});
    add(*cat.pool, std::string("p-") + n.locale + ".jpg", "", {}, false, std::string(n.stored));
  }
  for (const Name& n : names) {
    SCOPED_TRACE(n.locale);
    auto r = search(cat, n.typed);
    ASSERT_EQ(r.people.size(), 1u);
    EXPECT_EQ(r.people[0].name, n.stored);
    ASSERT_EQ(r.albums.size(), 1u);
    EXPECT_EQ(r.albums[0].name, n.stored);
    EXPECT_EQ(r.albums[0].kind, "manual");
    ASSERT_EQ(r.places.size(), 1u);
    EXPECT_EQ(r.places[0].place, n.stored);
    EXPECT_EQ(r.places[0].asset_count, 1);
  }
  // Upper case typed against a lower-case name, beyond ASCII.
  testing::exec_sql(*cat.pool, "INSERT INTO people (id, name) VALUES (?1, 'ёжик')", {Uuid::new_v4().to_string()});
  // SQLite's built-in lower() and LIKE fold only ASCII letters by default, so this pair would not
  // match through them alone.
  EXPECT_EQ(search(cat, "ЁЖИК").people.size(), 1u);
}

TEST(SearchQuery, PeoplePlacesAlbumsOrderAndFilters) {
  TestCatalog cat;
  // A null name is stored as NULL. The faces point at an asset id with no asset row, so the face
  // counts expected below cannot depend on the asset existing.
  auto person = [&](const char* name, int faces, int hidden = 0, int retired = 0) {
    const std::string id = Uuid::new_v4().to_string();
    testing::exec_sql(*cat.pool, "INSERT INTO people (id, name, hidden, retired) VALUES (?1, ?2, ?3, ?4)",
                      {id, name ? std::optional<std::string>(name) : std::nullopt, std::to_string(hidden),
                       std::to_string(retired)});
    for (int i = 0; i < faces; ++i)
      testing::exec_sql(*cat.pool, "INSERT INTO faces (id, asset_id, person_id) VALUES (?1, 'x', ?2)",
                        {Uuid::new_v4().to_string(), id});
  };
  person("Bob", 1);
  person("Bea", 3);
  person("Abe", 3);
  person("Bert hidden", 9, 1);
  person("Bert retired", 9, 0, 1);
  person(nullptr, 9);
  auto r = search(cat, "b");
  std::vector<std::string> names;
  for (const auto& p : r.people) names.push_back(p.name + ":" + std::to_string(p.face_count));
  // More faces come first and equal counts go by name, hence Abe before Bea at three each. Abe
  // also shows that the text may match inside a name. The hidden, retired and unnamed people have
  // nine faces each and would lead the list if they were let through.
  EXPECT_EQ(names, (std::vector<std::string>{"Abe:3", "Bea:3", "Bob:1"}));

  // "go" fits the names Gone, Going and Gozo alike, so only the deleted flags on the album and on
  // the asset keep the first and the last out.
  testing::exec_sql(*cat.pool, "INSERT INTO albums (id, name, deleted) VALUES (?1, 'Gone', 1)", {Uuid::new_v4().to_string()});
  testing::exec_sql(*cat.pool, "INSERT INTO albums (id, name) VALUES (?1, 'Going')", {Uuid::new_v4().to_string()});
  add(*cat.pool, "a.jpg", "", {}, true, std::string("Gozo"));
  auto g = search(cat, "go");
  ASSERT_EQ(g.albums.size(), 1u);
  EXPECT_EQ(g.albums[0].name, "Going");
  EXPECT_EQ(g.albums[0].kind, "manual");  // no kind stored
  EXPECT_TRUE(g.places.empty());          // only on a deleted asset

  // "_" is a LIKE wildcard: every named, shown person, at most twelve.
  for (int i = 0; i < 15; ++i) person(("P" + std::to_string(i)).c_str(), 0);
  // Eighteen people qualify by now, Abe, Bea and Bob plus the fifteen just added, so the limit of
  // twelve is what decides the size.
  EXPECT_EQ(search(cat, "_").people.size(), 12u);

  // One matching row with a malformed id fails the whole search instead of being skipped. It is
  // added last because a later search matching this name in the same catalog would fail too.
  testing::exec_sql(*cat.pool, "INSERT INTO people (id, name) VALUES ('not-a-uuid', 'Broken')");
  auto broken = query::search_text(*cat.pool, cat.root(), "broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().display(), "io error at : people.id is not a UUID");
}

TEST(SearchQuery, TagsAndLabelCounts) {
  TestCatalog cat;
  Uuid a = add(*cat.pool, "a.jpg", "", 3000), b = add(*cat.pool, "b.jpg", "", 2000), c = add(*cat.pool, "c.jpg", "");
  Uuid gone = add(*cat.pool, "d.jpg", "", 1000, true);
  auto tag = [&](const Uuid& id, const char* label) {
    testing::exec_sql(*cat.pool, "INSERT INTO asset_tags (asset_id, label_id, probability) VALUES (?1, ?2, 0.5)",
                      {id.to_string(), label});
  };
  // The deleted asset shares "dog" with live ones and is the only one with "cat", so it would show
  // up both as an extra hit and as an extra label.
  tag(a, "dog"), tag(a, "beach"), tag(b, "dog"), tag(c, "dog"), tag(c, "beach"), tag(gone, "dog"), tag(gone, "cat");

  auto ids = [&](std::vector<std::string> labels) {
    auto r = query::search_tags(*cat.pool, cat.root(), labels);
    EXPECT_TRUE(r) << r.error().display();
    return photo_ids(*r);
  };
  // Newest capture time first, with the undated photo last: 3000, 2000, none.
  EXPECT_EQ(ids({"dog"}), (std::vector<std::string>{a.to_string(), b.to_string(), c.to_string()}));
  EXPECT_EQ(ids({"dog", "beach"}), (std::vector<std::string>{a.to_string(), c.to_string()}));
  // A repeated label counts once. Taken literally, three labels would require three rows from an
  // asset that has only two matching ones.
  EXPECT_EQ(ids({"beach", "dog", "beach"}), ids({"dog", "beach"}));
  // No labels selected means no photos, not all of them.
  EXPECT_TRUE(ids({}).empty());
  EXPECT_TRUE(ids({"cat"}).empty());

  auto counts = [&](std::vector<std::string> selected) {
    auto r = query::label_counts(*cat.pool, selected);
    EXPECT_TRUE(r) << r.error().display();
    std::vector<std::string> out;
    for (const auto& [label, n] : *r) out.push_back(label + ":" + std::to_string(n));
    return out;
  };
  // Counts cover live assets only and come in label order: "dog" is on four assets but counts
  // three, and "cat" is missing rather than listed with zero.
  EXPECT_EQ(counts({}), (std::vector<std::string>{"beach:2", "dog:3"}));
  // With a selection, only assets carrying all the selected labels are counted. Here those are the
  // first and third, so "dog" drops from three to two, and the selected labels stay in the list.
  EXPECT_EQ(counts({"dog", "dog", "beach"}), (std::vector<std::string>{"beach:2", "dog:2"}));
}

// With the browsing indexes in place (they lead with deleted_at), every photo
// statement looks its assets up by id: a plan that reads the live assets through
// a deleted_at index once per matching document makes a broad word cost the
// square of the library.
TEST(SearchQuery, PhotoStatementsLookAssetsUpById) {
  TestCatalog cat;
  // The indexes must exist before the plans are read; without them the planner has no deleted_at
  // index to prefer and the check would prove nothing.
  ASSERT_TRUE(library::catalog_indexes::ensure(*cat.pool));
  for (const std::string& sql : {std::string(best_photos::kLiveAssetOfDocument), query::tag_photo_sql(2)}) {
    SCOPED_TRACE(sql);
    // EXPLAIN QUERY PLAN only describes the statement and does not run it, so its parameters can
    // stay unbound.
    const auto plan = testing::rows(*cat.pool, "EXPLAIN QUERY PLAN " + sql);
    std::string text;
    for (const auto& line : plan) text += line + "\n";
    // SQLite gives the name sqlite_autoindex_assets_1 to the first index it creates itself for a
    // UNIQUE or PRIMARY KEY constraint of the table. The text also contains the alias "a", so
    // renaming the alias in a statement breaks this check even if the plan stays the same.
    EXPECT_NE(text.find("SEARCH a USING INDEX sqlite_autoindex_assets_1 (id=?)"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vornelic::search
