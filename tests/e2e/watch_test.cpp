// The catalog following the library folder in the real program: pictures
// copied into the folder from outside show in the grid within seconds, and
// one deleted outside is marked missing there. A library on a FUSE mount (a
// network volume to the program) shows the folder pass's progress, the
// offline banner while its folder is gone, and catches up once it is back.
#include <gtest/gtest.h>

#include "tests/e2e/program.h"
#include "tests/support/temp_dir.h"

namespace vornelic::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

TEST(WatchE2E, FilesCopiedInAndDeletedOutsideReachTheGrid) {
  E2EHome f;
  const fs::path lib = f.library();
  ASSERT_FALSE(create_library(f).empty());
  const fs::path staged = f.dir / "staged/2024-06-01 Beach";
  const char* colours[] = {"gradient:orange-purple", "gradient:blue-white", "gradient:green-yellow"};
  for (int i = 0; i < 3; ++i) {
    fs::create_directories(staged);
    run_program({"convert", "-size", "320x240", colours[i], (staged / ("p" + std::to_string(i) + ".jpg")).string()});
  }

  Program app;
  ASSERT_TRUE(main_ready(app, seconds(60)));
  app.click("[data-nav=library]");
  ASSERT_TRUE(app.present("[data-mode=all]"));
  app.click("[data-mode=all]");
  decoded_shot(app, "watch-01-empty");

  // Copied in by another program while this one runs.
  fs::copy(staged.parent_path(), lib, fs::copy_options::recursive);
  const std::string tiles = "document.querySelectorAll('[data-testid=library-grid] .tile').length";
  ASSERT_TRUE(app.until(tiles + " === 3", seconds(30))) << app.js("return document.body.innerText;");
  EXPECT_TRUE(app.until("[...document.querySelectorAll('[data-testid=library-grid] .tile img')]"
                        ".every(i => i.complete && i.naturalWidth > 0)", seconds(20)));
  decoded_shot(app, "watch-02-copied-in");

  fs::remove(lib / "2024-06-01 Beach/p1.jpg");
  EXPECT_TRUE(app.until("document.querySelectorAll('[data-testid=library-grid] .badge.missing').length === 1",
                        seconds(30)))
      << app.js("return document.body.innerText;");
  decoded_shot(app, "watch-03-deleted-outside");
}

// A FUSE view of a folder: the program takes it for a network volume.
class BindMount {
 public:
  BindMount(const fs::path& source, const fs::path& target) : target_(target) {
    fs::create_directories(source);
    fs::create_directories(target);
    mounted_ = run_program({"bindfs", "--no-allow-other", source.string(), target.string()}).status == 0;
  }
  ~BindMount() {
    if (mounted_) (void)run_program({"fusermount", "-u", target_.string()});
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path target_;
  bool mounted_ = false;
};

TEST(WatchE2E, ANetworkLibraryShowsItsPassesAndTheOfflineBanner) {
  E2EHome f;
  const fs::path source = f.dir / "share";
  BindMount mount(source, f.dir / "mnt");
  if (!mount.mounted()) GTEST_SKIP() << "bindfs cannot mount here";
  const fs::path lib = f.dir / "mnt/Lib";
  ASSERT_FALSE(create_library(lib, f.data()).empty());
  // Put there while the program was not running: its first pass finds them.
  const fs::path shared = source / "Lib/2024-06-01 Beach";
  fs::create_directories(shared);
  run_program({"convert", "-size", "160x120", "gradient:orange-purple", (f.dir / "base.jpg").string()});
  for (int i = 0; i < 40; ++i) {
    fs::copy_file(f.dir / "base.jpg", shared / ("p" + std::to_string(i) + ".jpg"));
    std::FILE* out = std::fopen((shared / ("p" + std::to_string(i) + ".jpg")).c_str(), "ab");
    std::fprintf(out, "%d", i);  // each its own content
    std::fclose(out);
  }

  Program app;
  ASSERT_TRUE(main_ready(app, seconds(60)));
  // The first pass of the library: its progress, then what it found.
  if (app.present("[data-testid=sync-progress][data-kind=running]", seconds(20))) app.shot("folder-sync-01-pass-running");
  ASSERT_TRUE(app.present("[data-testid=sync-report]", seconds(60))) << app.js("return document.body.innerText;");
  EXPECT_NE(app.js("return document.querySelector('[data-testid=sync-report]').innerText;").get<std::string>().find(
                "40 files added"),
            std::string::npos);
  app.shot("folder-sync-02-pass-report");
  app.click("[data-nav=library]");
  app.click("[data-mode=all]");
  const std::string tiles = "document.querySelectorAll('[data-testid=library-grid] .tile').length";
  ASSERT_TRUE(app.until(tiles + " === 40", seconds(30)));

  // The share goes away: after 30 s of unanswered probes the banner shows.
  // A favourite made meanwhile waits on this computer.
  fs::rename(source / "Lib/.vornelic", source / "Lib/.vornelic-away");
  auto page = app.invoke("library_assets_page", {{"cursor", nullptr}, {"limit", 1}});
  ASSERT_TRUE(page["ok"].get<bool>()) << page;
  const std::string id = page["value"]["rows"][0]["id"].get<std::string>();
  auto fav = app.invoke("library_asset_set_favorite", {{"id", id}, {"favorite", true}});
  EXPECT_TRUE(fav["ok"].get<bool>()) << fav;
  ASSERT_TRUE(app.present("[data-testid=sync-banner][data-link=offline]", seconds(90)))
      << app.js("return document.body.innerText;");
  decoded_shot(app, "folder-sync-03-offline-banner");
  // Meanwhile another computer adds a picture: no event will ever tell.
  fs::copy_file(f.dir / "base.jpg", shared / "late.jpg");

  // Back: the banner goes, the waiting change is written out, and the pass
  // after the outage takes in the new picture.
  fs::rename(source / "Lib/.vornelic-away", source / "Lib/.vornelic");
  EXPECT_TRUE(app.until("!document.querySelector('[data-testid=sync-banner]')", seconds(60)))
      << app.js("return document.body.innerText;");
  EXPECT_TRUE(app.until(tiles + " === 41", seconds(60))) << app.js("return document.body.innerText;");
  decoded_shot(app, "folder-sync-04-back-online");
  auto status = app.invoke("library_sync_status", nlohmann::json::object());
  ASSERT_TRUE(status["ok"].get<bool>()) << status;
  EXPECT_EQ(status["value"]["volume_kind"], "network");
  EXPECT_EQ(status["value"]["link"], "online");
  EXPECT_EQ(status["value"]["waiting_changes"], 0);
}

}  // namespace
}  // namespace vornelic::testing
