// library_sync_scan through the dispatcher: files put into the library folder
// from outside reach the catalog, progress reaches the page before the reply,
// and the library job flag keeps a second job out.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "app/commands/library_job.h"
#include "core/library/library.h"
#include "tests/app/home_harness.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/image_fixtures.h"

namespace vornelic::app {
namespace {

namespace fs = std::filesystem;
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
    commands::LibraryJob other(h.state.passes());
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

// A page that holds the pass at its first progress message until told to go on.
class HoldingView final : public WebViewPort {
 public:
  std::string_view label() const override { return "main"; }
  Result<void, std::string> deliver(std::uint32_t, const Json& message) override {
    std::unique_lock g(lock_);
    messages_.push_back(message);
    changed_.notify_all();
    if (message["type"] == "progress") changed_.wait(g, [&] { return released_; });
    return {};
  }
  bool wait_for_progress() {
    std::unique_lock g(lock_);
    return changed_.wait_for(g, std::chrono::seconds(30), [&] {
      return !messages_.empty() && messages_.back()["type"] == "progress";
    });
  }
  void release() {
    std::lock_guard g(lock_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<Json> messages() {
    std::lock_guard g(lock_);
    return messages_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool released_ = false;
  std::vector<Json> messages_;
};

// job_cancel "sync" during a scan: the pass stops before its next file, and
// its last message and the reply both carry the report with cancelled set.
TEST(SyncScanCommand, ACancelledScanRepliesItsReportAndNothingIsMarkedMissing) {
  Harness h;
  h.state.set_device(vornelic::testing::make_device(h.dir / "local").context);
  ASSERT_TRUE(h.call("library_create", R"({"path": null})").ok);
  auto library = h.state.library();
  const std::string jpeg = vornelic::testing::gradient_jpeg(h.dir, "g.jpg", 20, 20);
  for (int i = 0; i < 3; ++i) vornelic::testing::write_text(library->root / ("in/" + std::to_string(i) + ".jpg"), jpeg + std::to_string(i));
  ASSERT_TRUE(h.call("library_sync_scan", kScan).ok);
  // One file gone, three new ones: the pass is held after its first new file.
  fs::remove(library->root / "in/0.jpg");
  for (int i = 3; i < 6; ++i) vornelic::testing::write_text(library->root / ("in/" + std::to_string(i) + ".jpg"), jpeg + std::to_string(i));

  auto view = std::make_shared<HoldingView>();
  auto promise = std::make_shared<std::promise<Reply>>();
  auto reply = promise->get_future();
  ASSERT_TRUE(invoke_handler(h.services, Invocation{"library_sync_scan", Payload(Json::parse(kScan)), view,
                                                    [promise](Reply r) { promise->set_value(std::move(r)); }}));
  ASSERT_TRUE(view->wait_for_progress());
  ASSERT_TRUE(h.call("job_cancel", R"({"kind": "sync"})").ok);
  view->release();
  const Reply got = reply.get();
  ASSERT_TRUE(got.ok) << text_of(got);
  EXPECT_TRUE(got.value["cancelled"].get<bool>());
  EXPECT_EQ(got.value["new_indexed"], 1);
  EXPECT_EQ(got.value["marked_missing"], 0);
  const auto messages = view->messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), (Json{{"type", "finished"}, {"report", got.value}}));
  EXPECT_EQ(vornelic::testing::query_int(*library->pool, "SELECT COUNT(*) FROM assets WHERE missing_since IS NOT NULL"), 0);
  // The next scan is not held back by the cancel and finishes the work.
  auto again = h.call("library_sync_scan", kScan);
  ASSERT_TRUE(again.ok) << text_of(again);
  EXPECT_FALSE(again.value["cancelled"].get<bool>());
  EXPECT_EQ(again.value["new_indexed"], 2);
  EXPECT_EQ(again.value["marked_missing"], 1);
}

}  // namespace
}  // namespace vornelic::app
