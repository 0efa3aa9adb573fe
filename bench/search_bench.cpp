// Search benchmark: a catalog of N assets with their EXIF rows, media types and
// search documents (written through the full-text index writer, as the import
// does), then p50/p95 of full-text queries and of smart-album pages and counts.
// Prints figures; asserts nothing.
//
//   search_bench [--assets N] [--runs R] [--folder DIR] [--only search|smart|<smart album>]   (default 1000000 assets)
//
// --only with the name of one smart album ("camera contains") measures its pages and count alone.
//
// A --folder that already holds a filled catalog is measured as it is (filling a
// million assets takes minutes); a new one is filled and kept.
//
// The library: capture times over 20 years, 2 % undated, 2 % trashed, 2 %
// favourites, 10 % rated, 5 % videos, 2 % screenshots, 3 % selfies; file names
// mostly camera counters (IMG_, DSC), 10 % named with words of several languages;
// three camera makes with two models each.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/albums/smart_query.h"
#include "core/library/catalog_indexes.h"
#include "core/library/db/transaction.h"
#include "core/library/initialize.h"
#include "core/library/migrate.h"
#include "core/page/cursor.h"
#include "core/search/fts_writer.h"
#include "core/search/query.h"
#include "core/util/json_strict.h"

using namespace vornelic;
using namespace vornelic::library;
using Steady = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "search_bench: %s\n", what.c_str());
  std::exit(1);
}

// Fits results whose error has display(); rule_of calls die itself, because the error of read_rule
// is passed on as text.
template <typename R>
void check(const R& r) {
  if (!r) die(r.error().display());
}

struct Figures {
  double p50 = 0;
  double p95 = 0;
};

// Calls body runs + 1 times: the first call is not recorded, and prepare does not run before it.
Figures time_it(int runs, const std::function<void()>& body, const std::function<void()>& prepare = {}) {
  body();  // warm the page cache
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    if (prepare) prepare();  // untimed
    const auto t = Steady::now();
    body();
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t).count());
  }
  std::sort(ms.begin(), ms.end());
  // Nearest rank: adding 0.5 rounds the position, and min keeps it inside the vector. With 40 runs
  // p50 is index 20 (0.5 * 39 + 0.5) and p95 is index 37 (37.55 cut down); with 5 runs p95 is
  // index 4, the slowest one.
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1) + 0.5))]; };
  return {at(0.5), at(0.95)};
}

albums::smart::SmartRule rule_of(const std::string& text) {
  auto v = json::parse_strict(text);
  if (!v) die("bad rule text");
  auto rule = albums::smart::read_rule(*v);
  if (!rule) die(rule.error());
  return *rule;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as it is measured
  long assets = 1'000'000;
  int runs = 40;
  std::filesystem::path folder;
  std::string only;  // "search" or "smart": one half of the figures; a smart album's name: that album
  // Takes flags and values in pairs: a last flag without a value is ignored, an unknown pair is
  // skipped, and the later of two equal flags wins.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--assets") == 0) assets = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--folder") == 0) folder = argv[i + 1];
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  }
  // Noted before folder gets a temporary path, because it decides at the end whether the folder is
  // deleted.
  const bool own_folder = folder.empty();
  if (own_folder) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "search-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl has to be writable and holds the real path
    // afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
    folder = tmpl;
  }
  const auto root = folder / "library";
  auto opened = db::Pool::open(initialize::catalog_pool_options(folder / "catalog.db"));
  check(opened);
  auto pool = *opened;
  // The tables have to exist before indexes over them can. Both steps run on a kept catalog too,
  // ahead of the row count.
  if (auto m = migrate::migrate(*pool); !m) die(m.error().display());
  check(catalog_indexes::ensure(*pool));

  const char* words[] = {"beach",   "sunset", "birthday", "wedding", "Strand",  "Geburtstag", "plage",
                         "mariage", "spiaggia", "tengerpart", "прогулка", "Москва", "海辺", "生日"};
  struct Camera {
    const char* make;
    const char* model;
    const char* lens;
  };
  const Camera cameras[] = {{"Canon", "Canon EOS R5", "RF24-105mm F4 L IS USM"},
                            {"Canon", "Canon EOS 5D Mark IV", "EF50mm f/1.8 STM"},
                            {"NIKON CORPORATION", "NIKON Z 6", "NIKKOR Z 24-70mm f/4 S"},
                            {"NIKON CORPORATION", "NIKON D750", "AF-S 50mm f/1.8G"},
                            {"Apple", "iPhone 13", "iPhone 13 back dual wide camera"},
                            {"Apple", "iPhone 15 Pro", "iPhone 15 Pro back triple camera"}};

  // The fixed seed repeats the same times, names, ratings and cameras on each fill; only the ids
  // differ, as they come from Uuid::new_v4. Each asset takes 33 draws (one for its traits, 32 for
  // its hash), so one more draw in the loop would change all the assets after it.
  std::mt19937_64 rng(26);
  const std::int64_t start_ms = 1'104'537'600'000;  // 2005-01-01
  constexpr std::int64_t kDay = 86'400'000;
  std::int64_t mid_capture = 0;
  auto t = Steady::now();
  std::int64_t present = 0;
  {
    auto conn = pool->acquire();
    check(conn);
    auto n = (*conn)->prepare("SELECT COUNT(*) FROM assets");
    check(n);
    auto counted = n->single_int64();
    check(counted);
    present = *counted;
    if (present > 0) {
      // Picks the row the fill picks with i == assets / 2: offsets count from zero, so 1,000,000
      // rows give offset 500,000.
      auto mid = (*conn)->prepare("SELECT capture_time FROM assets ORDER BY rowid LIMIT 1 OFFSET ?1");
      check(mid);
      mid->bind(1, present / 2);
      auto m = mid->single_int64();
      check(m);
      mid_capture = *m;
      // Replaces the --assets value, so the table heading shows the real size.
      assets = present;
      std::printf("measuring the catalog in %s as it is\n", folder.c_str());
    }
  }
  if (present == 0) {
    auto conn = pool->acquire();
    check(conn);
    // One transaction spans the whole fill, which spares a commit per row. It also makes the fill
    // all or nothing: if the program stops midway, no rows stay, and the next run on that folder
    // counts 0 and fills it again.
    auto tx = db::Transaction::immediate(**conn);
    check(tx);
    for (long i = 0; i < assets; ++i) {
      const Uuid id = Uuid::new_v4();
      const std::string id_text = id.to_string();
      const std::uint64_t r = rng();
      // pct deals out traits in separate ranges: 0-1 undated, 2-3 trashed, 4-5 favourite, 10-19
      // rated, 20-49 with a location. An asset therefore has at most one of them.
      const int pct = static_cast<int>(r % 100);
      // pct2 sets the kind of picture: 0-4 video, 5-6 screenshot, 7-9 selfie, 90-99 named with
      // words. It is separate from pct, so a video can also be a favourite.
      const int pct2 = static_cast<int>((r >> 8) % 100);
      // The 48 bits left after the shift reach far beyond the span of 630,720,000,000 ms (7300
      // days), so the remainder can fall anywhere in it.
      const std::int64_t capture = start_ms + static_cast<std::int64_t>((r >> 16) % (7300ull * kDay));
      const bool video = pct2 < 5;
      std::string filename;
      if (pct2 >= 90) {
        // The number is i % 1000 and both words may be the same, so these names can repeat, unlike
        // the counter names below, which carry the whole i.
        filename = std::string(words[(r >> 40) % std::size(words)]) + " " + words[(r >> 44) % std::size(words)] + " " +
                   std::to_string(i % 1000) + ".jpg";
      } else {
        // With i = 1234, pct2 = 12 gives DSC1234.JPG, pct2 = 3 gives DSC1234.MOV and pct2 = 13
        // gives IMG_1234.JPG.
        filename = (pct2 % 3 == 0 ? "DSC" : "IMG_") + std::to_string(i) + (video ? ".MOV" : ".JPG");
      }
      std::vector<std::uint8_t> hash(32);
      for (auto& b : hash) b = static_cast<std::uint8_t>(rng());
      auto st = (*conn)->prepare(
          "INSERT INTO assets (id, kind, original_path, original_hash, filename, width, height, capture_time, "
          "imported_at, deleted_at, favorite, rating, orientation, mime_type, size_bytes, latitude, longitude) "
          "VALUES (?1, ?2, ?3, ?4, ?5, 4032, 3024, ?6, ?7, ?8, ?9, ?10, 1, 'image/jpeg', 3000000, ?11, ?12)");
      check(st);
      st->bind(1, id_text).bind(2, video ? "video" : "photo").bind(3, "2020/" + filename).bind_blob(4, hash);
      st->bind(5, filename);
      // An undated asset still gets its drawn time as imported_at below.
      if (pct < 2) st->bind_null(6); else st->bind(6, capture);
      st->bind(7, capture);
      if (pct >= 2 && pct < 4) st->bind(8, capture + kDay); else st->bind_null(8);
      st->bind(9, std::int64_t{pct >= 4 && pct < 6 ? 1 : 0});
      // The remainder is taken before 1 is added, so ratings run from 1 to 5: 13 % 5 is 3, which
      // gives 4.
      if (pct >= 10 && pct < 20) st->bind(10, static_cast<std::int64_t>(1 + (r >> 52) % 5)); else st->bind_null(10);
      if (pct >= 20 && pct < 50) st->bind(11, 47.5).bind(12, 19.0); else st->bind_null(11).bind_null(12);
      check(st->run());
      // The top 8 bits give 0 to 255; over six cameras the first four get 43 of those values each
      // and the last two 42.
      const Camera& cam = cameras[(r >> 56) % std::size(cameras)];
      json::Value exif = json::Value::object();
      exif["Primary.Make"] = cam.make;
      exif["Primary.Model"] = cam.model;
      exif["Primary.LensModel"] = cam.lens;
      exif["Primary.FNumber"] = "F2.8";
      auto ex = (*conn)->prepare("INSERT INTO exif (asset_id, json) VALUES (?1, ?2)");
      check(ex);
      check(ex->bind(1, id_text).bind(2, exif.dump()).run());
      // Videos get no label here: the fill marks them only in the kind column.
      const char* label = pct2 >= 5 && pct2 < 7 ? "screenshot" : pct2 >= 7 && pct2 < 10 ? "selfie" : nullptr;
      if (label) {
        auto mt = (*conn)->prepare("INSERT INTO asset_media_types (asset_id, media_type) VALUES (?1, ?2)");
        check(mt);
        check(mt->bind(1, id_text).bind(2, label).run());
      }
      const std::string exif_text = std::string(cam.make) + " " + cam.model + " " + cam.lens;
      // Uses the connection of the open transaction, so rows and search documents are committed
      // together.
      check(search::fts_writer::write_row(**conn, id, {.filename = filename, .exif_text = exif_text}));
      // Takes the drawn time even when this asset was stored undated, so the deep cursor has a
      // time to start from.
      if (i == assets / 2) mid_capture = capture;
    }
    check(tx->commit());
    std::printf("filled %ld assets (rows, EXIF, media types, search documents) in %.1f s\n", assets,
              std::chrono::duration<double>(Steady::now() - t).count());
  }

  struct Row {
    std::string name;
    Figures f;
  };
  std::vector<Row> search_rows, page_rows, count_rows;
  std::printf("\n%-32s %10s %10s   (assets: %ld)\n", "query", "p50 ms", "p95 ms", assets);
  // Prints from the stored row, because name has been moved into it.
  auto measure = [](std::vector<Row>& rows, std::string name, int n, const std::function<void()>& body,
                    const std::function<void()>& prepare = {}) {
    rows.push_back({std::move(name), time_it(n, body, prepare)});
    std::printf("%-32s %10.3f %10.3f\n", rows.back().name.c_str(), rows.back().f.p50, rows.back().f.p95);
  };

  const char* queries[] = {"beach", "Москва", "geburtstag", "eos r5", "nikkor 50mm", "sunset beach", "iphone", "DSC1234",
                           "海辺", "canon"};
  for (const char* q : queries) {
    if (!only.empty() && only != "search") break;
    measure(search_rows, std::string("search \"") + q + "\"", runs,
            [&, q] { check(search::query::search_text(*pool, root, q)); });
  }

  // The first search after the index changed: one document rewritten (as a
  // rename does) before each run.
  if (only.empty() || only == "search") {
    auto writer = pool->acquire();
    check(writer);
    std::string renamed;
    {
      // The inner block ends this statement before the writes below. It is stepped once and not to
      // its end, so it would otherwise keep its read open on the writer connection.
      auto st = (*writer)->prepare("SELECT asset_id FROM assets_fts_map ORDER BY fts_rowid LIMIT 1");
      check(st);
      auto row = st->step();
      check(row);
      renamed = st->column_text(0);
    }
    const Uuid renamed_id = *Uuid::parse(renamed);
    // Kept so that the document can be put back after the runs.
    auto original = search::fts_writer::load_row(**writer, renamed);
    check(original);
    int round = 0;
    measure(search_rows, "search \"canon\" after a change", runs,
            [&] { check(search::query::search_text(*pool, root, "canon")); },
            [&] {
              // Read afresh and copied field by field, so that only the file name changes. The
              // round number makes each text new: 40 runs write "renamed 1.jpg" to "renamed
              // 40.jpg".
              auto row = search::fts_writer::load_row(**writer, renamed);
              check(row);
              if (!*row) die("the renamed asset has no document");
              search::fts_writer::FtsTexts texts{.filename = "renamed " + std::to_string(++round) + ".jpg",
                                                 .place = (*row)->place, .exif_text = (*row)->exif_text,
                                                 .person_names = (*row)->person_names, .ocr_text = (*row)->ocr_text,
                                                 .tag_text = (*row)->tag_text};
              check(search::fts_writer::write_row(**writer, renamed_id, texts));
            });
    // Restores the first texts, so a kept folder is measured with the same document next time.
    check(search::fts_writer::write_row(**writer, renamed_id, static_cast<search::fts_writer::FtsTexts>(**original)));
  }

  // Capture times are random in insertion order, so the middle row is not the median time; how
  // deep the page lies depends on the draw. The id is new and belongs to no asset.
  const std::string deep_cursor = page::PageCursor::encode(mid_capture, Uuid::new_v4());
  struct Smart {
    const char* name;
    std::string rule;
  };
  // The names are also the values --only accepts, compared in full, so "panoramas (none)" needs
  // its brackets. The fill writes no panorama label, which makes that album the empty case.
  const Smart smart[] = {
      {"favourites", R"({"version":1,"root":{"kind":"predicate","field":"favorite","op":"is"}})"},
      {"videos", R"({"version":1,"root":{"kind":"predicate","field":"media_type","value":"video"}})"},
      {"screenshots", R"({"version":1,"root":{"kind":"predicate","field":"media_type","value":"screenshot"}})"},
      {"selfies", R"({"version":1,"root":{"kind":"predicate","field":"media_type","value":"selfie"}})"},
      {"panoramas (none)", R"({"version":1,"root":{"kind":"predicate","field":"media_type","value":"panorama"}})"},
      {"3 predicates", R"({"version":1,"root":{"kind":"group","op":"and","children":[)"
                       R"({"kind":"predicate","field":"rating","op":"at_least","value":3},)"
                       R"({"kind":"predicate","field":"has_location","op":"is"},)"
                       R"({"kind":"predicate","field":"capture_date","op":"after","value_unix_ms":1262304000000}]}})"},
      {"camera contains", R"({"version":1,"root":{"kind":"predicate","field":"camera","op":"contains","value":"EOS R5"}})"},
  };
  for (const Smart& s : smart) {
    if (only == "search") break;
    // A name that matches no album measures nothing, and both closing figures then print as 0.000.
    if (!only.empty() && only != "smart" && only != s.name) continue;
    const auto rule = rule_of(s.rule);
    measure(page_rows, std::string(s.name) + " first page", runs,
            [&] { check(albums::smart::page(*pool, root, rule, std::nullopt, std::nullopt)); });
    measure(page_rows, std::string(s.name) + " deep page", runs,
            [&] { check(albums::smart::page(*pool, root, rule, deep_cursor, std::nullopt)); });
    // Counts run an eighth as often, but at least 3 times: 40 runs give 5, and 16 give 3 instead
    // of 2.
    measure(count_rows, std::string(s.name) + " count", std::max(3, runs / 8),
            [&] { check(albums::smart::count(*pool, rule)); });
  }

  // The summary takes the slowest p95 among the rows, not a percentile over all samples; counts
  // are left out. A half that was not run stays at 0.
  double worst_search = 0, worst_page = 0;
  for (const auto& r : search_rows) worst_search = std::max(worst_search, r.f.p95);
  for (const auto& r : page_rows) worst_page = std::max(worst_page, r.f.p95);
  std::printf("search p95 ms: %.3f\n", worst_search);
  std::printf("smart page p95 ms: %.3f\n", worst_page);
  // Closed before the folder is removed, so the catalog file is no longer in use by the pool.
  pool->close();
  if (own_folder) std::filesystem::remove_all(folder);
  return 0;
}
