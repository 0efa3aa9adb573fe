// import_paths, library_adopt and job_cancel through the dispatcher: the
// replies and messages a page sees, the library job flag keeping an adoption
// out, and a cancel from one run's panel stopping that run only.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include "app/commands/library_job.h"
#include "app/dispatcher.h"
#include "core/library/library.h"
#include "tests/app/home_harness.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/library_host.h"
#include "tests/support/temp_dir.h"

namespace vornelic::app {
namespace {

namespace fs = std::filesystem;

// A page that keeps every message and can hold back a channel's file messages
// (as a page that does not keep up would), which fills that run's queue and
// stops it from starting further files once its plan is made.
class GatedView final : public WebViewPort {
 public:
  std::string_view label() const override { return "main"; }
  Result<void, std::string> deliver(std::uint32_t id, const Json& message) override {
    std::unique_lock g(lock_);
    messages_.emplace_back(id, message);
    changed_.notify_all();
    const std::string type = message.value("type", "");
    if (type != "scanning" && type != "started") changed_.wait(g, [&] { return !held_.contains(id); });
    return {};
  }
  void hold(std::uint32_t id) {
    std::lock_guard g(lock_);
    held_.insert(id);
  }
  void release(std::uint32_t id) {
    std::lock_guard g(lock_);
    held_.erase(id);
    changed_.notify_all();
  }
  // Waits (at most 60 s) until a message of `type` reached channel `id`.
  bool saw(std::uint32_t id, std::string_view type) {
    std::unique_lock g(lock_);
    return changed_.wait_for(g, std::chrono::seconds(60), [&] {
      for (const auto& [at, m] : messages_)
        if (at == id && m.value("type", "") == type) return true;
      return false;
    });
  }
  std::vector<Json> of(std::uint32_t id) {
    std::lock_guard g(lock_);
    std::vector<Json> out;
    for (const auto& [at, m] : messages_)
      if (at == id) out.push_back(m);
    return out;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::set<std::uint32_t> held_;
  std::vector<std::pair<std::uint32_t, Json>> messages_;
};

struct Harness : testing::HomeHarnessOf<GatedView> {
  Reply call(std::string name, const Json& args) { return start(std::move(name), args).get(); }
  void open_library() {
    state.set_device(vornelic::testing::make_device(dir / "local").context);
    ASSERT_TRUE(call("library_create", Json::object()).ok);
  }
};

std::string text_of(const Reply& r) { return r.value.is_string() ? r.value.get<std::string>() : r.value.dump(); }

Json import_args(const fs::path& source, std::uint32_t channel, std::optional<std::string> run = std::nullopt) {
  Json args{{"paths", Json::array({source.string()})},
            {"importerOffsetMinutes", 0},
            {"onEvent", "__CHANNEL__:" + std::to_string(channel)}};
  if (run) args["runId"] = *run;
  return args;
}

// Files the planner lists and the import turns away after their first bytes:
// cheap, and each still gives two messages.
void not_media(const fs::path& folder, int count) {
  for (int i = 0; i < count; ++i) vornelic::testing::write_text(folder / ("n" + std::to_string(i) + ".txt"), "words");
}

TEST(ImportCommands, WithoutALibraryTheReplySaysSoAndThePageGetsNothing) {
  Harness h;
  not_media(h.dir / "in", 2);
  auto reply = h.call("import_paths", import_args(h.dir / "in", 3));
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(text_of(reply), "no library is currently open");
  EXPECT_TRUE(h.view->of(3).empty());
}

TEST(ImportCommands, ACancelFromOneRunsPanelStopsThatRunOnly) {
  Harness h;
  h.open_library();
  // More messages than a run's queue holds: with their page held back both
  // runs stop starting files until it reads again.
  constexpr int kFiles = 1200;
  not_media(h.dir / "a", kFiles);
  not_media(h.dir / "b", kFiles);
  h.view->hold(1);
  h.view->hold(2);
  auto a = h.start("import_paths", import_args(h.dir / "a", 1, "run-a"));
  auto b = h.start("import_paths", import_args(h.dir / "b", 2, "run-b"));
  ASSERT_TRUE(h.view->saw(1, "started"));
  ASSERT_TRUE(h.view->saw(2, "started"));

  ASSERT_TRUE(h.call("job_cancel", Json{{"kind", "import"}, {"runId", "run-a"}}).ok);
  h.view->release(1);
  const Reply stopped = a.get();
  ASSERT_TRUE(stopped.ok) << text_of(stopped);
  EXPECT_TRUE(stopped.value["cancelled"].get<bool>());
  EXPECT_EQ(stopped.value["total_files"], kFiles);
  EXPECT_LT(stopped.value["not_media"].get<int>(), kFiles);
  EXPECT_EQ(h.view->of(1).back()["type"], "finished");
  EXPECT_EQ(h.view->of(1).back()["stats"], stopped.value);

  // The other run was under way all along and goes on to its end.
  EXPECT_EQ(b.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  h.view->release(2);
  const Reply went_on = b.get();
  ASSERT_TRUE(went_on.ok) << text_of(went_on);
  EXPECT_FALSE(went_on.value["cancelled"].get<bool>());
  EXPECT_EQ(went_on.value["not_media"], kFiles);
  // Its reply came after its last message: everything had reached the page.
  EXPECT_EQ(h.view->of(2).size(), 2u + 2u * kFiles + 1u);
  EXPECT_EQ(h.view->of(2).back()["stats"], went_on.value);
}

TEST(ImportCommands, ACancelWithoutARunStopsEveryImportRun) {
  Harness h;
  const CancelFlag one = h.state.begin_import_run("one");
  const CancelFlag two = h.state.begin_import_run("two");
  h.state.cancel_import_runs(std::string("two"));
  EXPECT_FALSE(one->load());
  EXPECT_TRUE(two->load());
  h.state.cancel_import_runs(std::nullopt);
  EXPECT_TRUE(one->load());
  // A run that has ended is no longer reached; one that starts begins uncancelled.
  h.state.end_import_run("one", one);
  const CancelFlag again = h.state.begin_import_run("one");
  h.state.end_import_run("two", two);
  EXPECT_FALSE(again->load());
  h.state.end_import_run("one", again);
}

TEST(ImportCommands, AnAdoptionWaitsForNoOtherLibraryJobAndRepliesTheLibrarysStatus) {
  Harness h;
  h.open_library();
  const fs::path folder = h.dir / "Pictures";
  const std::string png = vornelic::testing::reference_png(h.dir);
  vornelic::testing::write_text(folder / "top.png", png + "top");
  vornelic::testing::write_text(folder / "2019-05-04 Party/p.png", png + "party");
  not_media(h.dir / "in", 1);

  {
    // A sync scan (or another adoption) holds the library job flag: refused,
    // with nothing sent; an import is not a library job and still runs.
    commands::LibraryJob other(h.state.passes());
    ASSERT_TRUE(other.held());
    auto refused = h.call("library_adopt", Json{{"path", folder.string()},
                                                {"mode", "index_in_place"},
                                                {"importerOffsetMinutes", 0},
                                                {"onEvent", "__CHANNEL__:4"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(text_of(refused), "another library job is already running");
    EXPECT_TRUE(h.view->of(4).empty());
    EXPECT_FALSE(fs::exists(folder / ".vornelic"));
    auto imported = h.call("import_paths", import_args(h.dir / "in", 5));
    EXPECT_TRUE(imported.ok) << text_of(imported);
  }

  auto adopted = h.call("library_adopt", Json{{"path", folder.string()},
                                              {"mode", "index_in_place"},
                                              {"importerOffsetMinutes", 0},
                                              {"onEvent", "__CHANNEL__:6"}});
  ASSERT_TRUE(adopted.ok) << text_of(adopted);
  EXPECT_EQ(adopted.value["kind"], "ready");
  EXPECT_EQ(adopted.value["root"], folder.string());
  EXPECT_EQ(adopted.value["stats"]["asset_count"], 2);
  auto library = h.state.library();
  ASSERT_TRUE(library);
  EXPECT_EQ(library->root, folder);
  EXPECT_FALSE(h.state.passes().status(jobs::PassKind::library).running);
  const auto messages = h.view->of(6);
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front()["type"], "scanning");
  EXPECT_EQ(messages[1], (Json{{"type", "started"}, {"total_files", 2}}));
  EXPECT_EQ(messages.back()["type"], "finished");
  EXPECT_EQ(messages.back()["stats"]["imported_photos"], 2);
  // Only the dated folder's file went into an album; the folder itself names none.
  EXPECT_EQ(vornelic::testing::query_int(*library->pool, "SELECT COUNT(*) FROM albums WHERE name = 'Party'"), 1);
  EXPECT_EQ(vornelic::testing::query_int(*library->pool, "SELECT COUNT(*) FROM albums"), 1);
}

}  // namespace
}  // namespace vornelic::app
