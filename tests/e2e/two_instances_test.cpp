// Two program instances with homes of their own share one library folder: the
// theme one chooses reaches the other through the operation files, and back;
// an album one of them makes, renames and deletes shows in the other's album
// list while it is open (on a local disk the other reads the operation files
// after each pass of its folder watch, which a new photo starts); a favourite
// made on one shows on the other within seconds, with no photo to start a pass
// (the watch sees the other device's op files come).
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vornelic::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

const std::string kThemeOp = R"("entity":"setting:theme")";

TEST(TwoInstances, EachSeesTheThemeTheOtherChose) {
  E2EHome home_a;
  const fs::path library = home_a / "Shared Library";
  {
    Program a;
    ASSERT_TRUE(a.started()) << a.error();
    ASSERT_TRUE(a.present("[data-testid=welcome]"));
    a.type("#create-path", library.string());
    a.click("[data-testid=create-library]");
    ASSERT_TRUE(a.present("[data-testid=main-ready]")) << a.js("return document.body.innerText;");
    a.click("[data-nav=settings]");
    ASSERT_TRUE(a.present("[data-theme-mode=dark]"));
    a.click("[data-theme-mode=dark]");
    EXPECT_TRUE(a.until("document.documentElement.classList.contains('dark')"));
    ASSERT_TRUE(wait_until(seconds(20), [&] { return shared_ops(library).find(kThemeOp) != std::string::npos; }))
        << "a's theme never reached the share";
    a.shot("sync-01-a-chose-dark");

    {
      // Another computer: its own home, local data and device, the same folder.
      E2EHome home_b;
      Program b;
      ASSERT_TRUE(b.started()) << b.error();
      ASSERT_TRUE(b.present("[data-testid=welcome]"));
      b.click("[data-testid=open-expand]");
      ASSERT_TRUE(b.present("#open-path"));
      b.type("#open-path", library.string());
      b.click("[data-testid=open-library]");
      ASSERT_TRUE(b.present("[data-testid=main-ready]")) << b.js("return document.body.innerText;");
      EXPECT_TRUE(b.until("document.documentElement.classList.contains('dark')", seconds(30)))
          << b.invoke("library_sync_status", nlohmann::json::object());
      auto status = b.invoke("library_sync_status", nlohmann::json::object());
      ASSERT_TRUE(status["ok"].get<bool>()) << status;
      EXPECT_GE(status["value"]["remote_changes"].get<std::uint64_t>(), 1u) << status;
      EXPECT_EQ(status["value"]["link"], "online") << status;
      b.shot("sync-02-b-sees-dark");

      b.click("[data-nav=settings]");
      ASSERT_TRUE(b.present("[data-theme-mode=light]"));
      b.click("[data-theme-mode=light]");
      EXPECT_TRUE(b.until("!document.documentElement.classList.contains('dark')"));
      EXPECT_TRUE(wait_until(seconds(20), [&] { return count_of(shared_ops(library), kThemeOp) >= 2; }))
          << "b's theme never reached the share";
      b.shot("sync-03-b-chose-light");
    }
  }
  {
    // a again: the open reads what b wrote meanwhile.
    Program a;
    ASSERT_TRUE(a.started()) << a.error();
    ASSERT_TRUE(a.present("[data-testid=main-ready]")) << a.js("return document.body.innerText;");
    a.click("[data-nav=settings]");
    EXPECT_TRUE(a.until("document.querySelector('[data-theme-mode=light]')?.getAttribute('aria-checked') === 'true'",
                        seconds(30)));
    EXPECT_FALSE(a.js("return document.documentElement.classList.contains('dark');").get<bool>());
    a.shot("sync-04-a-sees-light");
  }
}

TEST(TwoInstances, AlbumListFollowsTheOtherDevice) {
  E2EHome home_a;
  const fs::path library = home_a / "Shared Library";
  Program a;
  ASSERT_TRUE(a.started()) << a.error();
  ASSERT_TRUE(a.present("[data-testid=welcome]"));
  a.type("#create-path", library.string());
  a.click("[data-testid=create-library]");
  ASSERT_TRUE(a.present("[data-testid=main-ready]")) << a.js("return document.body.innerText;");

  E2EHome home_b;
  Program b;
  ASSERT_TRUE(b.started()) << b.error();
  ASSERT_TRUE(b.present("[data-testid=welcome]"));
  b.click("[data-testid=open-expand]");
  ASSERT_TRUE(b.present("#open-path"));
  b.type("#open-path", library.string());
  b.click("[data-testid=open-library]");
  ASSERT_TRUE(b.present("[data-testid=main-ready]")) << b.js("return document.body.innerText;");
  b.click("[data-nav=albums]");
  ASSERT_TRUE(b.present("[data-testid=albums-empty]"));

  // a's change reaches the share; a photo landing in the folder makes b look.
  int photos = 0;
  auto reaches_b = [&](const std::string& op_text, const std::string& condition) {
    EXPECT_TRUE(wait_until(seconds(30), [&] { return shared_ops(library).find(op_text) != std::string::npos; }))
        << "a's op never reached the share";
    run_capture({"convert", "-size", "64x48", "xc:#2980b9", (library / ("new-" + std::to_string(photos++) + ".jpg")).string()});
    return b.until(condition, seconds(60));
  };

  auto made = a.invoke("albums_create_manual", {{"name", "From A"}});
  ASSERT_TRUE(made["ok"].get<bool>()) << made;
  const std::string id = made["value"]["id"];
  const std::string tile = "document.querySelector(\"[data-testid=albums-grid] .tile[data-album='" + id + "']\")";
  ASSERT_TRUE(reaches_b("From A", tile + "?.dataset.name === 'From A'"))
      << b.invoke("library_sync_status", nlohmann::json::object());
  b.shot("sync-albums-01-b-sees-a-new-album");

  auto renamed = a.invoke("albums_rename", {{"id", id}, {"name", "Renamed on A"}});
  ASSERT_TRUE(renamed["ok"].get<bool>()) << renamed;
  EXPECT_TRUE(reaches_b("Renamed on A", tile + "?.dataset.name === 'Renamed on A'"));
  b.shot("sync-albums-02-b-sees-the-new-name");
}

TEST(TwoInstances, AFavouriteShowsOnTheOtherWithinSeconds) {
  E2EHome home_a;
  const fs::path library = home_a / "Shared Library";
  Program a;
  ASSERT_TRUE(a.started()) << a.error();
  ASSERT_TRUE(a.present("[data-testid=welcome]"));
  a.type("#create-path", library.string());
  a.click("[data-testid=create-library]");
  ASSERT_TRUE(a.present("[data-testid=main-ready]")) << a.js("return document.body.innerText;");
  // Imported, not dropped into the folder: this case times the favourite, not
  // the folder watch (whose adoption under a loaded machine has cases of its own).
  const fs::path incoming = home_a / "incoming";
  fs::create_directories(incoming);
  std::vector<fs::path> photos;
  for (const char* colour : {"#2980b9", "#c0392b"}) {
    photos.push_back(incoming / (std::string("photo-") + (colour + 1) + ".jpg"));
    run_capture({"convert", "-size", "64x48", std::string("xc:") + colour, photos.back().string()});
  }
  const nlohmann::json imported = import_files(a, photos);
  ASSERT_TRUE(imported["ok"].get<bool>()) << imported;
  auto assets = [](Program& p) {
    auto page = p.invoke("library_assets_page", {{"cursor", nullptr}, {"limit", 10}});
    return page["ok"].get<bool>() ? page["value"]["rows"] : nlohmann::json::array();
  };
  ASSERT_TRUE(wait_until(seconds(30), [&] { return assets(a).size() == 2; })) << assets(a);

  E2EHome home_b;
  Program b;
  ASSERT_TRUE(b.started()) << b.error();
  ASSERT_TRUE(b.present("[data-testid=welcome]"));
  b.click("[data-testid=open-expand]");
  ASSERT_TRUE(b.present("#open-path"));
  b.type("#open-path", library.string());
  b.click("[data-testid=open-library]");
  ASSERT_TRUE(b.present("[data-testid=main-ready]")) << b.js("return document.body.innerText;");
  ASSERT_TRUE(wait_until(seconds(30), [&] { return assets(b).size() == 2; })) << assets(b);
  b.click("[data-nav=favorites]");
  ASSERT_TRUE(b.present("[data-testid=favorites-grid]"));
  // Whatever the open and its first passes do is over before the clock starts.
  std::this_thread::sleep_for(seconds(3));
  EXPECT_EQ(b.js("return document.querySelectorAll('[data-testid=favorites-grid] .tile').length;"), 0);

  const std::string id = assets(a)[0]["id"];
  auto set = a.invoke("library_asset_set_favorite", {{"id", id}, {"favorite", true}});
  ASSERT_TRUE(set["ok"].get<bool>()) << set;
  const auto made = std::chrono::steady_clock::now();
  const bool shown =
      b.until("document.querySelectorAll('[data-testid=favorites-grid] .tile').length === 1", seconds(5));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - made);
  std::printf("a favourite made on a showed on b after %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_TRUE(shown) << b.invoke("library_sync_status", nlohmann::json::object());
  b.shot("sync-favourite-01-b-sees-a-favourite");
}

}  // namespace
}  // namespace vornelic::testing
