// The photos of a text search against the one statement that defines them:
// random catalogs whose documents share few shapes (so that rank ties are large
// and many, and large tie groups are walked in id order), with trashed assets and
// documents whose asset row is gone.
#include "core/search/best_photos.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/library/catalog_indexes.h"
#include "core/library/db/fts5_postings.h"
#include "core/library/db/transaction.h"
#include "core/search/fts_writer.h"
#include "core/search/query.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/oplog_fixture.h"

namespace vornelic::search {
namespace {

constexpr std::string_view kReference =
    "SELECT a.id FROM assets_fts JOIN assets_fts_map m ON m.fts_rowid = assets_fts.rowid "
    "JOIN assets a ON a.id = m.asset_id WHERE assets_fts MATCH ?1 AND a.deleted_at IS NULL "
    "ORDER BY bm25(assets_fts) ASC, a.id ASC LIMIT ?2";

std::vector<std::string> reference(library::db::Pool& pool, const std::string& expression, std::int64_t limit) {
  auto conn = pool.acquire();
  EXPECT_TRUE(conn);
  auto st = (*conn)->prepare(kReference);
  EXPECT_TRUE(st);
  st->bind(1, expression).bind(2, limit);
  std::vector<std::string> out;
  while (true) {
    auto more = st->step();
    EXPECT_TRUE(more);
    if (!more || !*more) break;
    out.push_back(st->column_text(0));
  }
  return out;
}

std::vector<std::string> fast(library::db::Pool& pool, const std::string& expression, std::size_t limit) {
  auto conn = pool.acquire();
  EXPECT_TRUE(conn);
  auto rows = best_photos::best_photos(pool, **conn, expression, limit);
  EXPECT_TRUE(rows) << rows.error().display();
  std::vector<std::string> out;
  if (rows)
    for (const auto& r : *rows) out.push_back(r.id.to_string());
  return out;
}

TEST(BestPhotos, SameRowsAsTheRankedJoin) {
  const char* words[] = {"alpha", "beta", "gamma", "delta", "alphabet", "Ölberg"};
  const char* exif[] = {"", "Canon Canon EOS R5", "NIKON Z 6", "alpha beta"};
  const std::string queries[] = {"jpg", "alpha", "alph", "beta", "canon", "canon r5", "gamma jpg", "ölb", "zzz",
                                 "delta alpha", "e", "nikon 6", "alpha-beta", "beta_"};
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    testing::TestCatalog cat;
    ASSERT_TRUE(library::catalog_indexes::ensure(*cat.pool));
    std::mt19937 rng(seed);
    std::vector<testing::AssetRow> rows;
    std::vector<std::pair<Uuid, fts_writer::FtsTexts>> docs;
    for (int i = 0; i < 2500; ++i) {
      const Uuid id = Uuid::new_v4();
      std::string name;
      for (int w = 0, n = 1 + static_cast<int>(rng() % 3); w < n; ++w) name += std::string(words[rng() % 6]) + "_";
      name += std::to_string(rng() % 50) + ".jpg";
      docs.push_back({id, {.filename = name, .exif_text = exif[rng() % 4]}});
      if (rng() % 100 == 0) continue;  // a document whose asset row is gone
      testing::AssetRow row;
      row.id = id.to_string();
      row.original_path = name;
      row.filename = name;
      for (auto& b : row.hash.bytes) b = static_cast<std::uint8_t>(rng());
      if (rng() % 20 == 0) row.deleted_at = 5;
      rows.push_back(row);
    }
    testing::insert_assets(*cat.pool, rows);
    {
      auto conn = cat.pool->acquire();
      ASSERT_TRUE(conn);
      for (const auto& [id, texts] : docs) ASSERT_TRUE(fts_writer::write_row(**conn, id, texts));
    }
    for (const std::string& q : queries) {
      SCOPED_TRACE(q);
      const std::string expression = query::fts_match_expression(q);
      for (std::size_t limit : {std::size_t{12}, std::size_t{1}, std::size_t{200}})
        EXPECT_EQ(fast(*cat.pool, expression, limit), reference(*cat.pool, expression, static_cast<std::int64_t>(limit)));
    }
  }
}

// Shorter documents rank better: thirty-five trashed ones, each a rank group of
// its own, stand before the live ones.
TEST(BestPhotos, LiveAssetsBehindManyTrashedRankGroups) {
  testing::TestCatalog cat;
  auto conn = cat.pool->acquire();
  ASSERT_TRUE(conn);
  std::vector<testing::AssetRow> rows;
  for (int i = 1; i <= 40; ++i) {
    testing::AssetRow row;
    row.id = Uuid::new_v4().to_string();
    row.filename = "deep";
    for (int k = 0; k < i; ++k) row.filename += " x";
    row.original_path = row.filename;
    row.hash.bytes[0] = static_cast<std::uint8_t>(i);
    if (i <= 35) row.deleted_at = 5;
    rows.push_back(row);
  }
  testing::insert_assets(*cat.pool, rows);
  for (const auto& row : rows) ASSERT_TRUE(fts_writer::write_row(**conn, *Uuid::parse(row.id), {.filename = row.filename}));
  const std::string expression = query::fts_match_expression("deep");
  for (std::size_t limit : {std::size_t{3}, std::size_t{12}}) {
    const auto got = fast(*cat.pool, expression, limit);
    EXPECT_EQ(got, reference(*cat.pool, expression, static_cast<std::int64_t>(limit)));
    EXPECT_EQ(got.size(), std::min<std::size_t>(limit, 5));
  }
}

// ranks() against bm25() for every query, in `reader`'s open read transaction.
void expect_bm25s(library::db::Pool& pool, library::db::Connection& reader, std::span<const std::string> queries) {
  for (const std::string& q : queries) {
    SCOPED_TRACE(q);
    const std::string expression = query::fts_match_expression(q);
    auto got = best_photos::ranks(pool, reader, expression);
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_TRUE(*got) << "ranked by FTS5 instead";
    auto st = reader.prepare("SELECT rowid, bm25(assets_fts) FROM assets_fts WHERE assets_fts MATCH ?1 ORDER BY rowid");
    ASSERT_TRUE(st);
    st->bind(1, expression);
    std::vector<std::pair<std::int64_t, std::uint64_t>> want, have;
    while (true) {
      auto more = st->step();
      ASSERT_TRUE(more);
      if (!*more) break;
      want.emplace_back(st->column_int64(0), std::bit_cast<std::uint64_t>(st->column_double(1)));
    }
    for (const auto& r : **got) have.emplace_back(r.rowid, std::bit_cast<std::uint64_t>(r.rank));
    EXPECT_EQ(have, want);
  }
}

// The ranks computed from the postings and the kept document sizes are bm25()'s
// own, bit for bit, while documents come, change, go and a write is rolled back
// (each of which the kept sizes must notice, reading them all again or, with the
// documents' change clock, only the changed ones). Words repeat within a
// document and across its six columns, so the phrase frequencies vary too.
class RanksAreBm25s : public ::testing::TestWithParam<bool> {};

TEST_P(RanksAreBm25s, BitForBit) {
  const char* words[] = {"alpha", "beta", "gamma", "alphabet", "Ölberg", "canon", "r5", "x"};
  const std::string queries[] = {"alpha", "alph", "beta gamma", "alpha alpha", "alpha-beta", "canon r5", "ölb",
                                 "x", "gamma x beta", "zzz", "r"};
  testing::TestCatalog cat;
  if (GetParam()) {
    auto ensured = library::catalog_indexes::ensure(*cat.pool);
    ASSERT_TRUE(ensured) << ensured.error().display();
  }
  std::mt19937 rng(26);
  auto text = [&] {
    std::string t;
    for (int w = 0, n = static_cast<int>(rng() % 7); w < n; ++w) t += std::string(words[rng() % 8]) + " ";
    return t;
  };
  auto texts = [&] {
    return fts_writer::FtsTexts{.filename = text() + std::to_string(rng() % 9) + ".jpg", .place = text(),
                                .exif_text = text(), .person_names = text(), .ocr_text = text(), .tag_text = text()};
  };
  std::vector<Uuid> ids;
  auto conn = cat.pool->acquire();
  ASSERT_TRUE(conn);
  auto check_all = [&](const char* step) {
    SCOPED_TRACE(step);
    auto reader = cat.pool->acquire();  // another connection, as searches run
    ASSERT_TRUE(reader);
    auto tx = library::db::Transaction::deferred(**reader);
    ASSERT_TRUE(tx);
    expect_bm25s(*cat.pool, **reader, queries);
  };
  for (int i = 0; i < 300; ++i) {
    ids.push_back(Uuid::new_v4());
    ASSERT_TRUE(fts_writer::write_row(**conn, ids.back(), texts()));
  }
  check_all("written");
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(fts_writer::write_row(**conn, ids[rng() % ids.size()], texts()));
  check_all("replaced");
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(fts_writer::remove_document(**conn, ids[rng() % ids.size()]));
  check_all("removed");
  for (int i = 0; i < 20; ++i) {
    ids.push_back(Uuid::new_v4());
    ASSERT_TRUE(fts_writer::write_row(**conn, ids.back(), texts()));
  }
  check_all("added after removals");
  {
    auto tx = library::db::Transaction::immediate(**conn);
    ASSERT_TRUE(tx);
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(fts_writer::write_row(**conn, ids[rng() % ids.size()], texts()));
    check_all("while a write is open");
    tx->rollback();
  }
  check_all("rolled back");
  // One document changed to another of the same length: the kept sizes still hold.
  ASSERT_TRUE(fts_writer::write_row(**conn, ids[0], {.filename = "alpha beta"}));
  check_all("one more");
  ASSERT_TRUE(fts_writer::write_row(**conn, ids[0], {.filename = "gamma x"}));
  check_all("same length");
  ASSERT_TRUE(fts_writer::write_row(**conn, ids[0], {.filename = "alpha alpha alpha beta beta x x x x"}));
  check_all("longer");
}

INSTANTIATE_TEST_SUITE_P(BestPhotos, RanksAreBm25s, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithChangeClock" : "WithoutChangeClock"; });


// The postings kept for words many documents hold: read once (also when the
// words are never found together), then brought up to date after one write,
// a few, one that adds a longer term to a prefix read as a plain term, and
// more than are worth reading one by one; a reader still in an older snapshot
// than the kept lists gets its own snapshot's ranks.
TEST(BestPhotos, KeptPostingsFollowWritesAndSnapshots) {
  testing::TestCatalog cat;
  ASSERT_TRUE(library::catalog_indexes::ensure(*cat.pool));
  std::mt19937 rng(51);
  // "canon" and "nikkor" share no document until a write below.
  auto texts = [&] {
    const bool canon = rng() % 2;
    std::string exif = canon ? "Canon EOS" : "NIKKOR Z";
    if (rng() % 3 == 0) exif += canon ? " R5 canon" : " z 6";
    return fts_writer::FtsTexts{.filename = "IMG_" + std::to_string(rng() % 40) + ".JPG", .exif_text = exif};
  };
  const std::string queries[] = {"canon nikkor", "canon", "eos r5", "nikkor z", "img", "z"};
  std::vector<Uuid> ids;
  auto writer = cat.pool->acquire();
  auto reader = cat.pool->acquire();
  auto older = cat.pool->acquire();
  ASSERT_TRUE(writer && reader && older);
  for (int i = 0; i < 1500; ++i) {
    ids.push_back(Uuid::new_v4());
    ASSERT_TRUE(fts_writer::write_row(**writer, ids.back(), texts()));
  }
  const auto check = [&](library::db::Connection& conn, const char* step) {
    SCOPED_TRACE(step);
    auto tx = library::db::Transaction::deferred(conn);
    ASSERT_TRUE(tx);
    expect_bm25s(*cat.pool, conn, queries);
  };
  check(**reader, "first read");
  check(**reader, "kept");

  // The older reader's snapshot starts before the next writes.
  auto old_tx = library::db::Transaction::deferred(**older);
  ASSERT_TRUE(old_tx);
  expect_bm25s(*cat.pool, **older, queries);
  ASSERT_TRUE(fts_writer::write_row(**writer, ids[0], {.filename = "canon nikkor canon", .exif_text = "z"}));
  check(**reader, "one write");
  {
    SCOPED_TRACE("older snapshot");
    expect_bm25s(*cat.pool, **older, queries);
  }
  ASSERT_TRUE(old_tx->commit());

  for (int i = 0; i < 5; ++i) ASSERT_TRUE(fts_writer::write_row(**writer, ids[rng() % ids.size()], texts()));
  ASSERT_TRUE(fts_writer::remove_document(**writer, ids[1]));
  check(**reader, "a few writes");
  // "canon" is no longer the only term "canon" begins.
  ASSERT_TRUE(fts_writer::write_row(**writer, ids[2], {.filename = "canonical.jpg"}));
  check(**reader, "a longer term");
  {
    auto tx = library::db::Transaction::immediate(**writer);
    ASSERT_TRUE(tx);
    for (const Uuid& id : ids) ASSERT_TRUE(fts_writer::write_row(**writer, id, texts()));
    ASSERT_TRUE(tx->commit());
  }
  check(**reader, "every document rewritten");
  check(**reader, "kept again");
}

// A prefix phrase is read as a plain term only when no other term of the index
// begins with its last token (folded as the index folds it).
TEST(BestPhotos, PrefixPhrasesNarrowOnlyWhenNoOtherTermBeginsThem) {
  testing::TestCatalog cat;
  auto conn = cat.pool->acquire();
  ASSERT_TRUE(conn);
  for (const char* text : {"canon canonical", "eos r5", "Ölberg", "x-ray", "nikkor-z", "DSC1234 DSC12345"})
    ASSERT_TRUE(fts_writer::write_row(**conn, Uuid::new_v4(), {.filename = text}));
  const std::pair<const char*, const char*> cases[] = {
      {"canon", R"("canon"*)"},
      {"canonical", R"("canonical")"},
      {"eos r5", R"("eos" "r5")"},
      {"EOS", R"("EOS")"},
      {"ölb", R"("ölb"*)"},
      {"olberg", R"("olberg")"},
      {"x-r", R"("x-r"*)"},
      {"nikkor-z", R"("nikkor-z")"},
      {"zzz", R"("zzz")"},
      {"-", R"("-"*)"},
      {"dsc1234", R"("dsc1234"*)"},
      {"dsc12345 canon", R"("dsc12345" "canon"*)"},
  };
  for (const auto& [typed, want] : cases) {
    SCOPED_TRACE(typed);
    auto phrases = library::db::fts5_postings::phrases_of(query::fts_match_expression(typed));
    ASSERT_TRUE(phrases);
    auto narrowed = library::db::fts5_postings::narrow_prefixes(**conn, "assets_fts", *phrases);
    ASSERT_TRUE(narrowed) << narrowed.error().display();
    EXPECT_EQ(library::db::fts5_postings::expression_of(*narrowed), want);
  }
  EXPECT_FALSE(library::db::fts5_postings::phrases_of(R"("a" OR "b")"));
  EXPECT_FALSE(library::db::fts5_postings::phrases_of(R"("a"  "b")"));
}

// A phrase that holds no token after tokenizing is left to FTS5's own reading,
// with the same rows as the ranked join.
TEST(BestPhotos, PhraseWithoutTokens) {
  testing::TestCatalog cat;
  auto conn = cat.pool->acquire();
  ASSERT_TRUE(conn);
  std::vector<testing::AssetRow> rows;
  for (int i = 0; i < 20; ++i) {
    testing::AssetRow row;
    row.id = Uuid::new_v4().to_string();
    row.filename = i % 2 ? "word - x.jpg" : "word.jpg";
    row.original_path = row.filename;
    row.hash.bytes[0] = static_cast<std::uint8_t>(i);
    rows.push_back(row);
  }
  testing::insert_assets(*cat.pool, rows);
  for (const auto& row : rows) ASSERT_TRUE(fts_writer::write_row(**conn, *Uuid::parse(row.id), {.filename = row.filename}));
  for (const char* q : {"-", "word -", "- word", "word"}) {
    SCOPED_TRACE(q);
    const std::string expression = query::fts_match_expression(q);
    EXPECT_EQ(fast(*cat.pool, expression, 12), reference(*cat.pool, expression, 12));
  }
}

// The search command runs the same ranking (cursor and sections aside).
TEST(BestPhotos, TheSearchCommandUsesIt) {
  testing::TestCatalog cat;
  std::vector<std::string> expected;
  {
    auto conn = cat.pool->acquire();
    ASSERT_TRUE(conn);
    for (int i = 0; i < 30; ++i) {
      testing::AssetRow row;
      row.id = Uuid::new_v4().to_string();
      row.filename = "tie " + std::string(i % 2 ? "word" : "word word") + ".jpg";
      row.original_path = row.filename;
      row.hash.bytes[0] = static_cast<std::uint8_t>(i);
      testing::insert_asset(*cat.pool, row);
      ASSERT_TRUE(fts_writer::write_row(**conn, *Uuid::parse(row.id), {.filename = row.filename}));
    }
  }
  auto r = query::search_text(*cat.pool, cat.root(), "word");
  ASSERT_TRUE(r) << r.error().display();
  std::vector<std::string> got;
  for (const auto& row : r->photos.rows) got.push_back(row.id.to_string());
  EXPECT_EQ(got, reference(*cat.pool, query::fts_match_expression("word"), 12));
  EXPECT_EQ(got.size(), 12u);
}

}  // namespace
}  // namespace vornelic::search
