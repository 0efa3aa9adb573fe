// Three program instances with homes of their own run side by side on one
// library folder. Each decides something through the page's bridge (a
// favourite, the trash, an album, a setting both others change too); once
// each one's changes are on the share and each has read the others', all three
// show the same library.
#include <gtest/gtest.h>

#include <memory>

#include "tests/e2e/program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vornelic::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

// What an instance shows of the library, by file name: the live assets with
// their favourite mark, the trash, the albums with their counts, the setting.
const std::string kState = R"(
const b = window.__VORNELIC__;
const named = async rows => Promise.all(rows.map(async r => {
  const v = await b.invoke('library_asset_view', {id: r.id});
  return [v.filename, r.favorite];
}));
const live = await named((await b.invoke('library_assets_page', {cursor: null, limit: 1000})).rows);
const trash = await named((await b.invoke('library_assets_page_deleted', {cursor: null, limit: 1000})).rows);
const albums = (await b.invoke('albums_list', {})).map(a => [a.name, a.asset_count]);
const setting = await b.invoke('library_settings_get', {key: 'convergence.e2e'});
const sorted = xs => xs.sort((x, y) => JSON.stringify(x) < JSON.stringify(y) ? -1 : 1);
return {live: sorted(live), trash: sorted(trash.map(t => t[0])), albums: sorted(albums), setting};
)";

json state_of(Program& p) { return p.js("return (async () => {" + kState + "})();"); }

// One pull of the others' operation files, as the page's sync scan makes it;
// retried while the page's own scan holds the library job.
bool pull(Program& p) {
  return wait_until(seconds(30), [&] {
    auto r = p.js(
        "const b = window.__VORNELIC__; const ch = b.channel(() => {});"
        "return b.invoke('library_sync_scan', {importerOffsetMinutes: 0, onEvent: ch})"
        ".then(() => { b.unchannel(ch.id); return true; }, e => { b.unchannel(ch.id); return String(e); });");
    return r == true;
  });
}

std::string id_of(Program& p, const std::string& filename) {
  auto r = p.js("return (async () => { const b = window.__VORNELIC__; const name = " + json(filename).dump() + ";"
                "for (const r of (await b.invoke('library_assets_page', {cursor: null, limit: 1000})).rows)"
                "  if ((await b.invoke('library_asset_view', {id: r.id})).filename === name) return r.id;"
                "return ''; })();");
  return r.is_string() ? r.get<std::string>() : "";
}

json ok(Program& p, const std::string& cmd, const json& args) {
  auto r = p.invoke(cmd, args);
  EXPECT_TRUE(r["ok"].get<bool>()) << cmd << " " << r;
  return r["value"];
}

struct Instance {
  std::unique_ptr<E2EHome> home;
  std::unique_ptr<Program> program;
};

TEST(ThreeInstances, DecisionsOnEachReachTheOthers) {
  Instance a{std::make_unique<E2EHome>(), nullptr};
  const fs::path lib = *a.home / "Shared Library";
  ASSERT_FALSE(create_library(lib, a.home->data()).empty());
  const char* colours[] = {"gradient:orange-purple", "gradient:blue-white", "gradient:green-yellow"};
  fs::create_directories(lib / "2024-06-01 Beach");
  for (int i = 0; i < 3; ++i)
    run_program({"convert", "-size", "320x240", colours[i], (lib / "2024-06-01 Beach" / ("p" + std::to_string(i) + ".jpg")).string()});

  a.program = std::make_unique<Program>();
  ASSERT_TRUE(a.program->started()) << a.program->error();
  ASSERT_TRUE(a.program->present("[data-testid=main-ready]", seconds(60)));
  std::vector<Instance> others;
  for (int k = 0; k < 2; ++k) {
    // Another computer: its own home, local data and device, the same folder.
    Instance o{std::make_unique<E2EHome>(), std::make_unique<Program>()};
    Program& p = *o.program;
    ASSERT_TRUE(p.started()) << p.error();
    ASSERT_TRUE(p.present("[data-testid=welcome]"));
    p.click("[data-testid=open-expand]");
    ASSERT_TRUE(p.present("#open-path"));
    p.type("#open-path", lib.string());
    p.click("[data-testid=open-library]");
    ASSERT_TRUE(p.present("[data-testid=main-ready]", seconds(60))) << p.js("return document.body.innerText;");
    others.push_back(std::move(o));
  }
  Program& pa = *a.program;
  Program& pb = *others[0].program;
  Program& pc = *others[1].program;
  std::vector<Program*> all{&pa, &pb, &pc};
  // Each has indexed the three pictures in the folder.
  for (Program* p : all)
    ASSERT_TRUE(wait_until(seconds(60), [&] { return state_of(*p)["live"].size() == 3; })) << state_of(*p);

  ok(pa, "library_asset_set_favorite", {{"id", id_of(pa, "p0.jpg")}, {"favorite", true}});
  ok(pa, "library_settings_set", {{"key", "convergence.e2e"}, {"value", "from a"}});
  ok(pb, "library_asset_soft_delete", {{"ids", json::array({id_of(pb, "p1.jpg")})}});
  const json album = ok(pb, "albums_create_manual", {{"name", "Trip"}});
  ok(pb, "albums_add_assets", {{"albumId", album["id"]}, {"assetIds", json::array({id_of(pb, "p0.jpg"), id_of(pb, "p2.jpg")})}});
  ok(pb, "library_settings_set", {{"key", "convergence.e2e"}, {"value", "from b"}});
  ok(pc, "library_asset_set_favorite", {{"id", id_of(pc, "p2.jpg")}, {"favorite", true}});
  ok(pc, "library_settings_set", {{"key", "convergence.e2e"}, {"value", "from c"}});

  // Each one's loop writes its changes to the share once they have settled.
  for (Program* p : all)
    ASSERT_TRUE(wait_until(seconds(30), [&] {
      return ok(*p, "library_sync_status", json::object())["waiting_changes"] == 0;
    }));
  for (int round = 0; round < 2; ++round)
    for (Program* p : all) ASSERT_TRUE(pull(*p));

  const json expected = {
      {"live", json::array({json::array({"p0.jpg", true}), json::array({"p2.jpg", true})})},
      {"trash", json::array({"p1.jpg"})},
      {"albums", json::array({json::array({"Trip", 2})})},
      {"setting", "from c"},
  };
  const char* names[] = {"a", "b", "c"};
  auto decoded_shot = [](Program& p, const std::string& name) {
    p.js("return Promise.all([...document.images].map(i => i.decode().catch(() => null))).then(() => "
         "new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true)))));");
    p.shot(name);
  };
  for (std::size_t k = 0; k < all.size(); ++k) {
    EXPECT_EQ(state_of(*all[k]), expected) << names[k];
    Program& p = *all[k];
    if (p.present("[data-testid=crash-prompt]", seconds(2))) p.click("[data-testid=crash-prompt] button[aria-label]");
    p.click("[data-nav=albums]");
    EXPECT_TRUE(p.until("document.body.innerText.includes('Trip')", seconds(20)))
        << p.js("return document.body.innerText;");
    decoded_shot(p, std::string("three-instances-") + names[k] + "-albums");
    p.click("[data-nav=favorites]");
    EXPECT_TRUE(p.until("document.querySelectorAll('.tile').length === 2", seconds(20)))
        << p.js("return document.body.innerText;");
    decoded_shot(p, std::string("three-instances-") + names[k] + "-favorites");
  }
}

}  // namespace
}  // namespace vornelic::testing
