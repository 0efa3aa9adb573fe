// A computer that cannot catch up, in the real program: another device's first
// operation files are gone from the library folder and the only snapshot there
// was taken at another catalog version, so the program joining it says so in
// the sync banner (which device, which files, which versions); once a device
// that read those files publishes a snapshot of this version the program starts
// from it and the line goes.
#include <gtest/gtest.h>

#include "core/library/paths.h"
#include "core/oplog/reader.h"
#include "core/oplog/segments.h"
#include "core/oplog/snapshot_share.h"
#include "core/oplog/snapshot_writer.h"
#include "core/oplog/store.h"
#include "tests/e2e/program.h"
#include "tests/support/sync_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vornelic::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// A screenshot once the page has painted what it just changed.
void painted_shot(DrivenProgram& app, const std::string& name) {
  app.js("return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))));");
  app.shot(name);
}

TEST(SyncCatchUp, TheBannerNamesThePeerUntilASnapshotFits) {
  E2EHome dir;
  const fs::path root = dir / "Shared";

  // The other device wrote three operation files; the first two were pruned,
  // and the one snapshot there is of the next catalog version.
  SyncDevice peer{dir / "peer", root, "peer"};
  for (int i = 1; i <= 3; ++i) {
    peer.set_setting("catch_up.e2e", i);
    peer.flush();
  }
  const Uuid peer_id = peer.library->op_device;
  // A device of this version that read them all before the pruning.
  SyncDevice follower{dir / "follower", root, "follower"};
  ASSERT_TRUE(oplog::reader::pull(*follower.library));
  const fs::path segments = library::device_sync_dir(root, peer_id);
  ASSERT_TRUE(fs::exists(segments / oplog::writer::segment_name(3)));
  for (int s = 1; s <= 2; ++s) fs::remove(segments / oplog::writer::segment_name(s));
  std::int64_t version = 0;
  {
    auto conn = *peer.library->pool->acquire();
    version = *oplog::store::catalog_version(*conn);
  }
  // Published by a third device, which runs a later version.
  ASSERT_TRUE(oplog::snapshot_share::publish_snapshot(root, oplog::Hlc{1'700'000'100'000, 0, Uuid::new_v4()},
                                                      "not a catalog", {version + 1, {{peer_id, 3}}}));

  {
    Program first;
    ASSERT_TRUE(first.started()) << first.error();
    auto opened = first.invoke("library_open_at", {{"path", root.string()}});
    ASSERT_TRUE(opened["ok"].get<bool>()) << opened;
    first.quit();
  }
  Program app;
  ASSERT_TRUE(main_ready(app));

  // The status names the peer; the banner says it in words.
  const std::string line = "[data-testid=sync-catch-up][data-device='" + peer_id.to_string() + "']";
  ASSERT_TRUE(app.present(line, seconds(40))) << app.invoke("library_sync_status", nlohmann::json::object());
  auto status = app.invoke("library_sync_status", nlohmann::json::object())["value"];
  ASSERT_EQ(status["cannot_catch_up"].size(), 1u) << status;
  EXPECT_EQ(status["cannot_catch_up"][0]["needed_segment"], 1);
  EXPECT_EQ(status["cannot_catch_up"][0]["first_segment"], 3);
  const std::string text = app.js("return document.querySelector(\"" + line + "\").innerText;").get<std::string>();
  EXPECT_NE(text.find("can’t catch up with another computer (" + peer_id.to_string() + ")"), std::string::npos) << text;
  EXPECT_NE(text.find("from file 1 on"), std::string::npos) << text;
  EXPECT_NE(text.find("the oldest left is file 3"), std::string::npos) << text;
  EXPECT_NE(text.find("version " + std::to_string(version) + ": the one there has version " + std::to_string(version + 1)),
            std::string::npos)
      << text;
  // Only one banner line: the folder answers.
  EXPECT_FALSE(app.present("[data-testid=sync-banner]", seconds(0)));
  painted_shot(app, "sync-catch-up-01-banner");

  // In another language too.
  app.js("localStorage.setItem('vornelic:locale', 'de'); location.reload(); return true;");
  ASSERT_TRUE(app.present("[data-testid=main-ready]"));
  EXPECT_TRUE(app.until("document.querySelector(\"" + line + "\")?.innerText.includes('nicht mehr nachholen')", seconds(20)))
      << app.js("return document.body.innerText;");
  painted_shot(app, "sync-catch-up-02-banner-de");

  // A snapshot of this version from the follower: the next read of the share
  // (a sync scan, as the page runs one) starts from it, and the line goes at
  // the next status poll.
  auto written = oplog::snapshot_writer::write_snapshot(*follower.library);
  ASSERT_TRUE(written) << written.error().display();
  ASSERT_EQ(written->kind, oplog::snapshot_writer::SnapshotOutcome::Kind::Written);
  // Retried while the page's own folder pass holds the library job.
  EXPECT_TRUE(wait_until(seconds(30), [&] {
    return app.js("const b = window.__VORNELIC__; const ch = b.channel(() => {});"
                  "return b.invoke('library_sync_scan', {importerOffsetMinutes: 0, onEvent: ch})"
                  ".then(() => { b.unchannel(ch.id); return true; }, e => { b.unchannel(ch.id); return String(e); });") ==
           true;
  }));
  EXPECT_TRUE(app.until("!document.querySelector(\"" + line + "\")", seconds(40)))
      << app.invoke("library_sync_status", nlohmann::json::object());
  EXPECT_EQ(app.invoke("library_settings_get", {{"key", "catch_up.e2e"}})["value"], 3);
  painted_shot(app, "sync-catch-up-03-caught-up");
}

}  // namespace
}  // namespace vornelic::testing
