// The full-text index writer against the real catalog tables. The index is
// contentless, so a wrong 'delete' leaves stray tokens that no SELECT of the shadow
// table shows: the tests search for every word ever written and compare the live
// index's vocabulary with one rebuilt from the shadow rows.
#include "core/search/fts_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/library/db/transaction.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/oplog_fixture.h"

namespace vornelic::search {
namespace {

using fts_writer::FtsRow;
using fts_writer::FtsTexts;
using testing::hash_of;
using testing::rows;
using testing::TestCatalog;

// Asset ids whose document matches the FTS5 expression, sorted.
std::vector<std::string> match(library::db::Pool& pool, std::string_view expr) {
  auto conn = pool.acquire();
  EXPECT_TRUE(conn);
  auto st = (*conn)->prepare(
      "SELECT m.asset_id FROM assets_fts JOIN assets_fts_map m ON m.fts_rowid = assets_fts.rowid "
      "WHERE assets_fts MATCH ?1 ORDER BY m.asset_id");
  EXPECT_TRUE(st) << st.error().display();
  st->bind(1, expr);
  std::vector<std::string> out;
  while (true) {
    auto row = st->step();
    EXPECT_TRUE(row) << row.error().display();
    if (!row || !*row) break;
    out.push_back(st->column_text(0));
  }
  return out;
}

void write(library::db::Pool& pool, const Uuid& id, const FtsTexts& texts) {
  auto conn = pool.acquire();
  ASSERT_TRUE(conn);
  auto r = fts_writer::write_row(**conn, id, texts);
  ASSERT_TRUE(r) << r.error().display();
}

std::optional<FtsRow> load(library::db::Pool& pool, const Uuid& id) {
  auto conn = pool.acquire();
  EXPECT_TRUE(conn);
  auto r = fts_writer::load_row(**conn, id.to_string());
  EXPECT_TRUE(r) << r.error().display();
  return r ? *r : std::nullopt;
}

// An asset row without a search document (testing::insert_asset writes one).
Uuid bare_asset(library::db::Pool& pool, std::string_view filename, std::optional<std::string> place = {}) {
  Uuid id = Uuid::new_v4();
  testing::exec_sql(pool, std::string("INSERT INTO assets (id, kind, original_path, original_hash, filename, "
                                      "imported_at, place) VALUES (?1, 'photo', ?2, unhex(?3), ?2, 0, ?4)"),
                    {id.to_string(), std::string(filename), hash_of(id.to_string()).to_hex(), place});
  return id;
}

// The live index's (term, column, document count) triples; a token left behind
// by a wrong delete shows up here even when no document's texts contain it.
std::vector<std::string> vocabulary(library::db::Pool& pool) {
  testing::exec_sql(pool, std::string_view("CREATE VIRTUAL TABLE IF NOT EXISTS fts_vocab USING fts5vocab(assets_fts, col)"));
  return rows(pool, "SELECT term, col, doc, cnt FROM fts_vocab ORDER BY term, col");
}

// The same from an index rebuilt from the shadow table at its rowids.
std::vector<std::string> rebuilt_vocabulary(library::db::Pool& pool) {
  // Tables of the test's own catalog, not temp ones: a pooled connection may differ.
  testing::exec_sql(pool, std::string_view(
                    "DROP TABLE IF EXISTS fresh_vocab; DROP TABLE IF EXISTS fts_fresh;"
                    "CREATE VIRTUAL TABLE fts_fresh USING fts5(filename, place, exif_text, "
                    "person_names, ocr_text, tag_text, content='', tokenize='unicode61');"
                                        "INSERT INTO fts_fresh (rowid, filename, place, exif_text, person_names, ocr_text, "
                    "tag_text) SELECT fts_rowid, filename, place, exif_text, person_names, ocr_text, tag_text "
                    "FROM assets_fts_map;"
                    "CREATE VIRTUAL TABLE fresh_vocab USING fts5vocab(fts_fresh, col)"));
  return rows(pool, "SELECT term, col, doc, cnt FROM fresh_vocab ORDER BY term, col");
}

TEST(FtsWriter, RowidsStartAtOneAndTheHighestIsReusedAfterPurge) {
  TestCatalog cat;
  Uuid a = bare_asset(*cat.pool, "a.jpg"), b = bare_asset(*cat.pool, "b.jpg"), c = bare_asset(*cat.pool, "c.jpg");
  write(*cat.pool, a, {.filename = "alpha.jpg"});
  write(*cat.pool, b, {.filename = "bravo.jpg"});
  EXPECT_EQ(load(*cat.pool, a)->fts_rowid, 1);
  EXPECT_EQ(load(*cat.pool, b)->fts_rowid, 2);

  {
    auto conn = cat.pool->acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(fts_writer::remove_document(**conn, b));
    ASSERT_TRUE(fts_writer::remove_document(**conn, b));  // nothing left to remove: still a success
  }
  EXPECT_FALSE(load(*cat.pool, b));
  EXPECT_TRUE(match(*cat.pool, "bravo").empty());

  // MAX + 1 of the remaining rows: the purged rowid again, with only its own tokens.
  write(*cat.pool, c, {.filename = "charlie.jpg"});
  EXPECT_EQ(load(*cat.pool, c)->fts_rowid, 2);
  EXPECT_TRUE(match(*cat.pool, "bravo").empty());
  EXPECT_EQ(match(*cat.pool, "charlie"), std::vector<std::string>{c.to_string()});
  EXPECT_EQ(vocabulary(*cat.pool), rebuilt_vocabulary(*cat.pool));
}

// The same asset's texts changed many times, each text on its own and together:
// every word ever written is searched after each change, and only the current
// words find the asset; the other asset's document is never touched.
TEST(FtsWriter, RepeatedChangesLeaveOnlyTheCurrentWordsFindable) {
  TestCatalog cat;
  Uuid id = bare_asset(*cat.pool, "x.jpg"), other = bare_asset(*cat.pool, "y.jpg");
  write(*cat.pool, other, {.filename = "neighbour.jpg", .exif_text = "Canon steady"});

  struct Change {
    FtsTexts texts;
    const char* note;
  };
  const std::vector<Change> changes = {
      {{.filename = "IMG_0001.jpg", .exif_text = "Canon EOS 5D"}, "first document, as import writes it"},
      {{.filename = "holiday.jpg", .exif_text = "Canon EOS 5D"}, "file moved to a new name"},
      {{.filename = "holiday.jpg", .exif_text = "Canon EOS 5D", .person_names = "Анна Ágnes"}, "people named"},
      {{.filename = "holiday.jpg", .exif_text = "Canon EOS 5D", .person_names = "Анна"}, "one person renamed away"},
      {{.filename = "holiday.jpg", .place = "Budapest", .exif_text = "Canon EOS 5D", .person_names = "Анна",
        .ocr_text = "STOP sign"},
       "place and recognised text"},
      {{.filename = "Urlaub.jpg", .exif_text = "Nikon Z6", .tag_text = "beach strand plage"}, "everything replaced"},
      {{.filename = "Urlaub.jpg", .exif_text = "Nikon Z6", .tag_text = "beach strand plage"}, "the same texts again"},
      {{}, "all texts emptied"},
      {{.filename = "final.jpg", .exif_text = "Fujifilm"}, "a document again after being empty"},
  };

  auto words_of = [](const FtsTexts& t) {
    std::set<std::string> out;
    for (const std::string* s : {&t.filename, &t.place, &t.exif_text, &t.person_names, &t.ocr_text, &t.tag_text}) {
      std::string word;
      for (char ch : *s + " ") {
        if (ch == ' ' || ch == '.' || ch == '_') {
          if (!word.empty()) out.insert(word);
          word.clear();
        } else {
          word += ch;
        }
      }
    }
    return out;
  };

  std::set<std::string> ever;
  std::int64_t rowid = 0;
  for (const Change& change : changes) {
    SCOPED_TRACE(change.note);
    write(*cat.pool, id, change.texts);
    const auto now = words_of(change.texts);
    ever.insert(now.begin(), now.end());
    for (const std::string& word : ever) {
      SCOPED_TRACE(word);
      const auto found = match(*cat.pool, "\"" + word + "\"");
      const bool expect_self = now.count(word) > 0;
      EXPECT_EQ(std::count(found.begin(), found.end(), id.to_string()), expect_self ? 1 : 0);
    }
    EXPECT_EQ(match(*cat.pool, "neighbour"), std::vector<std::string>{other.to_string()});
    auto row = load(*cat.pool, id);
    ASSERT_TRUE(row);
    if (rowid == 0) rowid = row->fts_rowid;
    EXPECT_EQ(row->fts_rowid, rowid);
    EXPECT_EQ(row->person_names, change.texts.person_names);
    EXPECT_EQ(vocabulary(*cat.pool), rebuilt_vocabulary(*cat.pool));
  }
  // Case and diacritics fold on both sides.
  EXPECT_EQ(match(*cat.pool, "\"FUJIFILM\""), std::vector<std::string>{id.to_string()});
}

// Written at once, and noted in a deferral that writes them at its finish
// (an UPDATE between them, as a caller's other rows do): the same rows and
// rowids, in the order the assets were first named.
class OneTextSetters : public ::testing::TestWithParam<bool> {};

TEST_P(OneTextSetters, KeepTheOtherTexts) {
  const bool deferred = GetParam();
  TestCatalog cat;
  Uuid with_doc = bare_asset(*cat.pool, "a.jpg");
  write(*cat.pool, with_doc,
        {.filename = "a.jpg", .place = "Roma", .exif_text = "Leica", .person_names = "Maria", .ocr_text = "old"});
  Uuid without_doc = bare_asset(*cat.pool, "b.jpg", "Wien");
  Uuid no_place = bare_asset(*cat.pool, "c.jpg");
  Uuid nowhere = Uuid::new_v4();

  {
    auto conn = cat.pool->acquire();
    ASSERT_TRUE(conn);
    auto tx = library::db::Transaction::immediate(**conn);
    ASSERT_TRUE(tx);
    std::optional<fts_writer::DeferredTexts> deferral;
    if (deferred) deferral.emplace(**conn);
    ASSERT_TRUE(fts_writer::set_tag_text(**conn, with_doc, "dog hund"));
    ASSERT_TRUE(fts_writer::set_ocr_text(**conn, without_doc, "exit"));
    ASSERT_TRUE((*conn)->exec("UPDATE assets SET ocr_status = 'scanned'"));
    ASSERT_TRUE(fts_writer::set_ocr_text(**conn, with_doc, "new"));
    ASSERT_TRUE(fts_writer::set_tag_text(**conn, no_place, "cat"));
    ASSERT_TRUE(fts_writer::set_ocr_text(**conn, nowhere, "ghost"));
    ASSERT_TRUE(fts_writer::set_tag_text(**conn, nowhere, "ghost"));
    if (deferral) {
      // Nothing written yet, even on the writer's own connection.
      auto count = (*conn)->prepare("SELECT COUNT(*) FROM assets_fts_map");
      ASSERT_TRUE(count);
      EXPECT_EQ(count->single_int64().value_or(-1), 1);
      ASSERT_TRUE(deferral->finish());
    }
    ASSERT_TRUE(tx->commit());
  }

  struct Case {
    Uuid id;
    std::vector<std::string> expected;  // rowid|filename|place|exif|people|ocr|tags
  };
  const Case cases[] = {
      {with_doc, {"1|a.jpg|Roma|Leica|Maria|new|dog hund"}},
      {without_doc, {"2|b.jpg|Wien|||exit|"}},
      {no_place, {"3|c.jpg|||||cat"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rows(*cat.pool, "SELECT fts_rowid, filename, place, exif_text, person_names, ocr_text, tag_text "
                              "FROM assets_fts_map WHERE asset_id = '" +
                                  c.id.to_string() + "'"),
              c.expected);
  }
  EXPECT_EQ(testing::query_int(*cat.pool, std::string_view("SELECT COUNT(*) FROM assets_fts_map")), 3);
  EXPECT_TRUE(match(*cat.pool, "ghost").empty());
  EXPECT_TRUE(match(*cat.pool, "old").empty());
  EXPECT_EQ(match(*cat.pool, "hund"), std::vector<std::string>{with_doc.to_string()});
  EXPECT_EQ(match(*cat.pool, "exit"), std::vector<std::string>{without_doc.to_string()});
  EXPECT_EQ(vocabulary(*cat.pool), rebuilt_vocabulary(*cat.pool));
}

INSTANTIATE_TEST_SUITE_P(FtsWriter, OneTextSetters, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Deferred" : "AtOnce"; });

// A caller's transaction that rolls back takes the index with it: the writer opens
// no transaction of its own.
TEST(FtsWriter, RollsBackWithTheCallersTransaction) {
  TestCatalog cat;
  Uuid id = bare_asset(*cat.pool, "a.jpg");
  write(*cat.pool, id, {.filename = "kept.jpg"});
  {
    auto conn = cat.pool->acquire();
    ASSERT_TRUE(conn);
    auto tx = library::db::Transaction::immediate(**conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(fts_writer::write_row(**conn, id, {.filename = "dropped.jpg"}));
    ASSERT_TRUE(fts_writer::write_row(**conn, Uuid::new_v4(), {.filename = "dropped.jpg"}));
    tx->rollback();
  }
  EXPECT_EQ(match(*cat.pool, "kept"), std::vector<std::string>{id.to_string()});
  EXPECT_TRUE(match(*cat.pool, "dropped").empty());
  EXPECT_EQ(vocabulary(*cat.pool), rebuilt_vocabulary(*cat.pool));
}

// Random changes over a few assets; after each, every word of a small alphabet is
// searched and compared with what the current texts hold, and the live index must
// equal one rebuilt from the shadow table (the migrations rebuild it that way).
TEST(FtsWriter, RandomChangesMatchAnOracleAndARebuild) {
  TestCatalog cat;
  const std::vector<std::string> words = {"rot", "grün", "blau", "żółty", "черный", "白", "Ölberg", "oelberg"};
  std::vector<Uuid> ids;
  std::map<std::string, std::string> file_of;  // the asset rows' file names
  for (int i = 0; i < 6; ++i) {
    std::string name = "f" + std::to_string(i) + ".jpg";
    ids.push_back(bare_asset(*cat.pool, name));
    file_of[ids.back().to_string()] = name;
  }
  std::map<std::string, FtsTexts> oracle;
  std::mt19937 rng(26);
  auto some_words = [&] {
    std::string out;
    for (int n = std::uniform_int_distribution<int>(0, 3)(rng); n > 0; --n)
      out += (out.empty() ? "" : " ") + words[rng() % words.size()];
    return out;
  };
  // A setter on an asset without a document starts one from the asset row.
  auto document_of = [&](const std::string& id) -> FtsTexts& {
    auto [it, added] = oracle.try_emplace(id);
    if (added) it->second.filename = file_of[id];
    return it->second;
  };
  for (int step = 0; step < 120; ++step) {
    const std::string id = ids[rng() % ids.size()].to_string();
    const Uuid uuid = *Uuid::parse(id);
    auto conn = cat.pool->acquire();
    ASSERT_TRUE(conn);
    switch (rng() % 5) {
      case 0: {
        FtsTexts t{.filename = some_words(), .exif_text = some_words(), .person_names = some_words()};
        ASSERT_TRUE(fts_writer::write_row(**conn, uuid, t));
        oracle[id] = t;
        break;
      }
      case 1: {
        std::string text = some_words();
        ASSERT_TRUE(fts_writer::set_ocr_text(**conn, uuid, text));
        document_of(id).ocr_text = text;
        break;
      }
      case 2: {
        std::string text = some_words();
        ASSERT_TRUE(fts_writer::set_tag_text(**conn, uuid, text));
        document_of(id).tag_text = text;
        break;
      }
      case 3:
        ASSERT_TRUE(fts_writer::remove_document(**conn, uuid));
        oracle.erase(id);
        break;
      default: {
        // The person-name refresh: only an existing document changes.
        auto row = fts_writer::load_row(**conn, id);
        ASSERT_TRUE(row);
        ASSERT_EQ(row->has_value(), oracle.count(id) > 0);
        if (*row) {
          (*row)->person_names = some_words();
          ASSERT_TRUE(fts_writer::write_row(**conn, uuid, **row));
          oracle[id].person_names = (*row)->person_names;
        }
      }
    }
  }
  EXPECT_EQ(testing::query_int(*cat.pool, std::string_view("SELECT COUNT(*) FROM assets_fts_map")),
            static_cast<std::int64_t>(oracle.size()));
  for (const std::string& word : words) {
    SCOPED_TRACE(word);
    std::vector<std::string> expected;
    for (auto& [id, t] : oracle) {
      const std::string all =
          " " + t.filename + " " + t.exif_text + " " + t.person_names + " " + t.ocr_text + " " + t.tag_text + " ";
      if (all.find(" " + word + " ") != std::string::npos) expected.push_back(id);
    }
    EXPECT_EQ(match(*cat.pool, "\"" + word + "\""), expected);
  }
  EXPECT_EQ(vocabulary(*cat.pool), rebuilt_vocabulary(*cat.pool));
}

}  // namespace
}  // namespace vornelic::search
