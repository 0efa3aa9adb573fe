// The People view in the real program on a library whose faces and people are
// written straight into the catalog: the grid (named first, hidden left out
// until asked for), the person page, an inline rename, moving a face to
// another person and to a new one, a merge, hiding, the ties graph, search by
// a person's name; screenshots light and dark and in every language.
#include <gtest/gtest.h>

#include <thread>

#include "core/faces/person_log.h"
#include "core/hash/content_hash.h"
#include "core/library/paths.h"
#include "core/search/fts_writer.h"
#include "tests/e2e/program.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/temp_dir.h"

namespace vornelic::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kHalsCrowd = 450;

struct Seeded {
  std::string ada, bob, unnamed, hidden;
  std::vector<std::string> unnamed_faces;
};

// Six photos with two round "faces" each; Ada is on four, Bob on three, an
// unnamed person on two, a hidden one on one, and on a seventh photo with
// kHalsCrowd faces more: more than one page of the person page.
Seeded fill_library(const fs::path& root, const fs::path& catalog_file) {
  auto pool = open_catalog_file(catalog_file);
  const char* colours[] = {"#c0392b", "#27ae60", "#2980b9", "#f39c12", "#8e44ad", "#16a085", "#7f8c8d"};
  std::vector<AssetRow> rows;
  for (int i = 0; i < 7; ++i) {
    AssetRow r;
    r.id = Uuid::new_v4().to_string();
    r.hash = hash::ContentHash::of_bytes(r.id);
    r.filename = "IMG_" + std::to_string(200 + i) + ".jpg";
    r.original_path = "2022/" + r.filename;
    r.width = 900;
    r.height = 600;
    r.mime_type = "image/jpeg";
    r.size_bytes = 1000;
    r.capture_time = 1'650'000'000'000 - static_cast<std::int64_t>(i) * 86'400'000;
    const fs::path original = root / r.original_path;
    fs::create_directories(original.parent_path());
    run_capture({"convert", "-size", "900x600", std::string("xc:") + colours[i], "-fill", "#f5d0b0", "-draw",
                 "circle 225,240 225,150", "-draw", "circle 630,240 630,150", original.string()});
    const fs::path thumb = library::thumbnail_path(root, r.hash, 512);
    fs::create_directories(thumb.parent_path());
    run_capture({"convert", original.string(), "-resize", "512x512", thumb.string()});
    rows.push_back(r);
  }
  insert_assets(*pool, rows);
  insert_thumb_rows(*pool, root, rows);
  Seeded s{Uuid::new_v4().to_string(), Uuid::new_v4().to_string(), Uuid::new_v4().to_string(),
           Uuid::new_v4().to_string(), {}};
  exec_sql(*pool,
           "INSERT INTO people (id, name, hidden, created_at, updated_at) VALUES "
           "(?1, 'Ada Lovelace', 0, 1, 1), (?2, 'Bob', 0, 1, 1), (?3, NULL, 0, 1, 1), (?4, 'Hidden Hal', 1, 1, 1)",
           {s.ada, s.bob, s.unnamed, s.hidden});
  // (photo, left person, right person)
  const std::vector<std::tuple<int, std::string, std::string>> faces = {
      {0, s.ada, s.bob}, {1, s.ada, s.bob}, {2, s.ada, s.unnamed}, {3, s.ada, s.hidden}, {4, s.bob, s.unnamed}};
  for (const auto& [photo, left, right] : faces) {
    for (int side = 0; side < 2; ++side) {
      const std::string face = Uuid::new_v4().to_string();
      const std::string& person = side == 0 ? left : right;
      if (person == s.unnamed) s.unnamed_faces.push_back(face);
      exec_sql(*pool,
               "INSERT INTO faces (id, asset_id, bbox_x, bbox_y, bbox_w, bbox_h, quality, person_id) "
               "VALUES (?1, ?2, ?3, 0.25, 0.2, 0.3, 0.9, ?4)",
               {face, rows[photo].id, side == 0 ? "0.15" : "0.6", person});
    }
  }
  exec_sql(*pool,
           "WITH RECURSIVE n(i, h) AS (SELECT 1, lower(hex(randomblob(16))) UNION ALL\n"
           "  SELECT i + 1, lower(hex(randomblob(16))) FROM n WHERE i < CAST(?3 AS INTEGER))\n"
           "INSERT INTO faces (id, asset_id, bbox_x, bbox_y, bbox_w, bbox_h, quality, person_id)\n"
           "SELECT substr(h, 1, 8) || '-' || substr(h, 9, 4) || '-4' || substr(h, 14, 3) || '-8' || substr(h, 18, 3)\n"
           "  || '-' || substr(h, 21, 12), ?1, (i % 20) / 20.0, (i / 20 % 20) / 20.0, 0.05, 0.05, 0.5, ?2 FROM n",
           {rows[6].id, s.hidden, std::to_string(kHalsCrowd)});
  // The search index's documents, then the names of the people on each photo.
  {
    auto conn = pool->acquire();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      search::fts_writer::FtsTexts texts;
      texts.filename = rows[i].filename;
      EXPECT_TRUE(search::fts_writer::write_row(**conn, rows[i].id, texts));
    }
    EXPECT_TRUE(faces::person_log::refresh_all_people(**conn));
  }
  pool->close();
  return s;
}

std::vector<std::string> tile_names(DrivenProgram& app) {
  auto names = app.js("return [...document.querySelectorAll('[data-testid=people-grid] .tile')].map(t => t.dataset.name);");
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(n.get<std::string>());
  return out;
}

nlohmann::json people_list(DrivenProgram& app, bool hidden = false) {
  auto r = app.invoke("people_list", {{"includeHidden", hidden}});
  EXPECT_TRUE(r["ok"].get<bool>()) << r;
  return r["value"];
}

const nlohmann::json* by_id(const nlohmann::json& list, const std::string& id) {
  for (const auto& p : list)
    if (p["id"] == id) return &p;
  return nullptr;
}

void settings_choice(DrivenProgram& app, const std::string& locale, const std::string& mode) {
  app.click("[data-nav=settings]");
  ASSERT_TRUE(app.present("[data-testid=language]"));
  app.choose("[data-testid=language]", locale);
  ASSERT_TRUE(app.until("document.documentElement.lang === '" + locale + "'"));
  app.click("[data-theme-mode=" + mode + "]");
  ASSERT_TRUE(app.until(std::string(mode == "dark" ? "" : "!") + "document.documentElement.classList.contains('dark')"));
}

TEST(People, GridPageRenameMoveMergeHideTiesAndSearch) {
  E2EHome f;
  const fs::path catalog = create_library(f);
  ASSERT_FALSE(catalog.empty());
  const Seeded s = fill_library(f.library(), catalog);
  ASSERT_FALSE(HasFailure());

  Program app;
  ASSERT_TRUE(main_ready(app));
  app.click("[data-nav=people]");
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=people-grid]')?.dataset.count === '3'"));
  // Named people first, the unnamed after them; the hidden one left out.
  EXPECT_EQ(tile_names(app), (std::vector<std::string>{"Ada Lovelace", "Bob", ""}));
  // Every cover shows a picture: its crop, or the framed thumbnail while the
  // crop is still missing.
  EXPECT_TRUE(app.until("(() => { const imgs = [...document.querySelectorAll('[data-testid=people-grid] img')];"
                        " return imgs.length === 3 && imgs.every((i) => i.complete && i.naturalWidth > 0); })()"));
  decoded_shot(app, "people-01-grid");
  app.click("[data-testid=people-show-hidden]");
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=people-grid]').dataset.count === '4'"));
  decoded_shot(app, "people-02-with-hidden");
  // Hal's faces come a page at a time as the end of the list scrolls into view.
  {
    auto first = app.invoke("people_faces", {{"personId", s.hidden}, {"cursor", nullptr}, {"limit", 200}});
    ASSERT_TRUE(first["ok"].get<bool>()) << first;
    ASSERT_EQ(first["value"].size(), 200u);
    auto rest = app.invoke("people_faces", {{"personId", s.hidden}, {"cursor", first["value"][199]["id"]}, {"limit", 1000}});
    ASSERT_EQ(rest["value"].size(), static_cast<std::size_t>(kHalsCrowd + 1 - 200));
    EXPECT_LT(first["value"][199]["id"].get<std::string>(), rest["value"][0]["id"].get<std::string>());
  }
  app.click("[data-testid=people-grid] .tile[data-person='" + s.hidden + "']");
  ASSERT_TRUE(app.until("Number(document.querySelector('[data-testid=person-faces]')?.dataset.count) >= 200"));
  decoded_shot(app, "people-02b-many-faces");
  ASSERT_TRUE(app.until("(() => { document.querySelector('[data-testid=person-faces-more]')?.scrollIntoView();"
                        "const l = document.querySelector('[data-testid=person-faces]');"
                        "return l.dataset.count === '" + std::to_string(kHalsCrowd + 1) +
                        "' && l.dataset.complete === 'true'; })()"));
  EXPECT_EQ(app.js("return new Set([...document.querySelectorAll('[data-testid=person-faces] [data-face]')]"
                   ".map(b => b.dataset.face)).size;"),
            kHalsCrowd + 1);
  app.click("[data-testid=person-back]");
  ASSERT_TRUE(app.present("[data-testid=people-grid]"));
  app.click("[data-testid=people-show-hidden]");
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=people-grid]').dataset.count === '3'"));

  // The ties: Ada-Bob on two photos, Ada-unnamed and Bob-unnamed on one each.
  app.click("[data-testid=people-mode-graph]");
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=ties-graph]')?.dataset.count === '3'"));
  decoded_shot(app, "people-03-ties");
  app.click("[data-testid=people-mode-grid]");

  // The unnamed person's page; named inline.
  app.click("[data-testid=people-grid] .tile[data-person='" + s.unnamed + "']");
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=person-faces]')?.dataset.count === '2'"));
  EXPECT_EQ(app.js("return document.querySelector('[data-testid=person-photos]').dataset.count;"), "2");
  decoded_shot(app, "people-04-person");
  app.js("const i = document.querySelector('[data-testid=person-name]'); i.focus(); i.value = '  Cy Young  ';"
         "i.dispatchEvent(new Event('input', {bubbles: true})); i.blur(); return true;");
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=people-grid]') === null && "
                        "document.querySelector('[data-testid=person-name]').value === 'Cy Young'"));
  ASSERT_TRUE(by_id(people_list(app), s.unnamed));
  EXPECT_EQ((*by_id(people_list(app), s.unnamed))["name"], "Cy Young");

  // One face to Ada; the other to a new person.
  app.click("[data-face='" + s.unnamed_faces[0] + "']");
  ASSERT_TRUE(app.present("[data-testid=face-selection]"));
  decoded_shot(app, "people-05-face-selected");
  app.choose("[data-testid=faces-move]", s.ada);
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=person-faces]').dataset.count === '1'"));
  EXPECT_EQ((*by_id(people_list(app), s.ada))["face_count"], 5);
  app.click("[data-face='" + s.unnamed_faces[1] + "']");
  app.js("const i = document.querySelector('[data-testid=faces-new-name]'); i.value = 'Dee';"
         "i.dispatchEvent(new Event('input', {bubbles: true})); return true;");
  app.click("[data-testid=faces-new-person]");
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=person-name]')?.value === 'Dee'"));
  // Cy has no face left: listed with none.
  EXPECT_EQ((*by_id(people_list(app), s.unnamed))["face_count"], 0);

  // Bob merged into Ada, from Bob's page.
  app.click("[data-testid=person-back]");
  app.click("[data-testid=people-grid] .tile[data-person='" + s.bob + "']");
  ASSERT_TRUE(app.present("[data-testid=person-merge]"));
  app.choose("[data-testid=person-merge]", s.ada);
  ASSERT_TRUE(app.present("[data-testid=confirm-dialog]"));
  decoded_shot(app, "people-06-merge-question");
  app.click("[data-testid=confirm-ok]");
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=person-page]')?.dataset.person === '" + s.ada + "'"));
  auto after = people_list(app);
  EXPECT_EQ(by_id(after, s.bob), nullptr);
  EXPECT_EQ((*by_id(after, s.ada))["face_count"], 8);
  decoded_shot(app, "people-07-merged");

  // Hidden from the grid, found again with the filter.
  app.click("[data-testid=person-hide]");
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=person-hide]').textContent.trim() === 'Show again'"));
  EXPECT_EQ(by_id(people_list(app), s.ada), nullptr);
  app.click("[data-testid=person-hide]");
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=person-hide]').textContent.trim() === 'Hide'"));

  // Search by a name finds the photos of the people it names.
  auto found = app.invoke("albums_search_query", {{"query", "Lovelace"}});
  ASSERT_TRUE(found["ok"].get<bool>()) << found;
  EXPECT_EQ(found["value"]["photos"]["rows"].size(), 5u) << found;
  auto dee = app.invoke("albums_search_query", {{"query", "Dee"}});
  EXPECT_EQ(dee["value"]["photos"]["rows"].size(), 1u) << dee;

  // Every language, light; English and Japanese dark too.
  app.click("[data-testid=person-back]");
  for (const char* mode : {"light", "dark"}) {
    for (const char* locale : {"en", "de", "fr", "it", "hu", "ru", "ja", "zh"}) {
      if (std::string(mode) == "dark" && std::string(locale) != "en" && std::string(locale) != "ja") continue;
      SCOPED_TRACE(std::string(mode) + " " + locale);
      settings_choice(app, locale, mode);
      app.click("[data-nav=people]");
      ASSERT_TRUE(app.present("[data-testid=people-grid] .tile"));
      decoded_shot(app, std::string("people-grid-") + mode + "-" + locale);
      app.click("[data-testid=people-grid] .tile[data-person='" + s.ada + "']");
      ASSERT_TRUE(app.present("[data-testid=person-faces] .face"));
      app.click("[data-testid=person-faces] .face");
      decoded_shot(app, std::string("people-person-") + mode + "-" + locale);
      app.click("[data-testid=person-back]");
    }
  }
}

}  // namespace
}  // namespace vornelic::testing
