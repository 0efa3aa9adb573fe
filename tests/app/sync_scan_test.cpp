// library_sync_scan through the dispatcher: files put into the library folder
// from outside reach the catalog, progress reaches the page before the reply,
// and the library job flag keeps a second job out.
#include <gtest/gtest.h>

#include "app/commands/library_job.h"
#include "core/library/library.h"
#include "tests/app/home_harness.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/image_fixtures.h"

namespace vornelic::app {
namespace {

using Harness = testing::HomeHarness;

std::string text_of(const Reply& r) { return r.value.is_string() ? r.value.get<std::string>() : r.value.dump(); }

constexpr std::string_view kScan = R"({"importerOffsetMinutes": 0, "onEvent": "__CHANNEL__:5"})";

TEST(SyncScanCommand, BringsTheCatalogInLineAndReportsEveryStep) {
  Harness h;
  auto none = h.call("library_sync_scan", kScan);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(text_of(none), "no library is currently open");

  h.state.set_device(vornelic::testing::make_device(h.dir / "local").context);
  ASSERT_TRUE(h.call("library_create", R"({"path": null})").ok);
  auto library = h.state.library();
  const std::string jpeg = vornelic::testing::gradient_jpeg(h.dir, "g.jpg", 20, 20);
  vornelic::testing::write_text(library->root / "from outside/a.jpg", jpeg);
  vornelic::testing::write_text(library->root / "from outside/b.jpg", jpeg + "other");

  auto scan = h.call("library_sync_scan", kScan);
  ASSERT_TRUE(scan.ok) << text_of(scan);
  EXPECT_EQ(text_of(scan), R"({"new_indexed":2,"repointed":0,"marked_missing":0,"cleared_missing":0,"restored":0,)"
                           R"("unchanged":0,"failed":0,"removed_rows":0,"cancelled":false})");
  EXPECT_EQ(vornelic::testing::query_int(*library->pool, "SELECT COUNT(*) FROM assets"), 2);
  std::vector<std::string> messages;
  for (const auto& [id, message] : h.view->copy())
    if (id == 5) messages.push_back(message.dump());
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[0], R"({"type":"scanning"})");
  EXPECT_EQ(messages[1], R"({"type":"started","candidates":2})");
  EXPECT_EQ(messages[3], R"({"type":"progress","processed":2})");
  EXPECT_EQ(messages[4], R"({"type":"finished","report":)" + text_of(scan) + "}");

  // Another library job holds the flag: refused, nothing sent.
  {
    commands::LibraryJob other(h.state.folder_scan_running);
    ASSERT_TRUE(other.held());
    auto refused = h.call("library_sync_scan", R"({"importerOffsetMinutes": 0, "onEvent": "__CHANNEL__:6"})");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(text_of(refused), "another library job is already running");
  }
  for (const auto& [id, message] : h.view->copy()) EXPECT_NE(id, 6u);
  // Released: the next scan runs and finds nothing new.
  auto again = h.call("library_sync_scan", kScan);
  ASSERT_TRUE(again.ok) << text_of(again);
  EXPECT_EQ(again.value["unchanged"], 2);
}

}  // namespace
}  // namespace vornelic::app
