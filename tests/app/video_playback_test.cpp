// The playback proxy commands through the dispatcher, on a real library, with
// ffmpeg wrapped by a script that records each transcode it is asked for.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "core/library/paths.h"
#include "tests/app/home_harness.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/wait.h"

namespace vornelic::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives a string reply without quotes and any other value as JSON text, so failure messages can
// show whatever came back.
std::string text_of(const Reply& r) { return r.value.is_string() ? r.value.get<std::string>() : r.value.dump(); }

class PlaybackCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.state.set_device(vornelic::testing::make_device(h_.dir / "local").context);
    auto created = h_.call("library_create", R"({"path": null})");
    ASSERT_TRUE(created.ok) << text_of(created);
    root_ = h_.state.library()->root;
    log_ = h_.dir / "transcodes.log";
  }
  // Stands in for ffmpeg: a transcode (its last argument is the temporary
  // file) is logged, then does `transcode`; everything else runs real ffmpeg.
  void use_ffmpeg(const std::string& transcode) {
    // The counter gives each script its own file name, so a second call in the same test does not
    // overwrite the first script.
    const fs::path script = h_.dir / ("ffmpeg-" + std::to_string(++scripts_));
    // The empty loop leaves the last argument in `last`. After `transcode` the script falls
    // through to the real ffmpeg, so "true" gives a normal build and "sleep 1" a slow one, while
    // "exit 1" stops before any encoding. The log line is written first, so failed and cancelled
    // runs are counted too.
    vornelic::testing::write_text(script, "#!/bin/sh\nfor last; do :; done\ncase \"$last\" in *.mp4.tmp-*) echo run >> '" +
                                              log_.string() + "'; " + transcode +
                                              " ;; esac\nexec /usr/bin/ffmpeg \"$@\"\n");
    ::chmod(script.c_str(), 0755);
    env_.emplace("VORNELIC_FFMPEG_PATH", script.c_str());
  }
  // Counts the log's lines, one for each transcode started. The log does not exist until the first
  // one, which counts as zero. Scripts from later use_ffmpeg calls append to the same log, so the
  // count runs over the whole test.
  int transcodes() const {
    if (!fs::exists(log_)) return 0;
    std::ifstream in(log_);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  std::string add_video(const std::string& name, std::uint8_t seed, bool trashed = false) {
    vornelic::testing::make_video(root_ / name, {.codec = "mpeg4"});
    vornelic::testing::AssetRow row;
    row.id = Uuid::new_v4().to_string();
    row.kind = "video";
    row.original_path = name;
    // The hash is made from the seed, not from the file's bytes, so proxy_of can work out the
    // proxy path from the seed alone. Two videos in one library need different seeds, or they
    // would share a proxy path.
    row.hash.bytes.fill(seed);
    row.filename = name;
    if (trashed) row.deleted_at = 1;
    vornelic::testing::insert_asset(*h_.state.library()->pool, row);
    return row.id;
  }
  std::string proxy_of(std::uint8_t seed) const {
    hash::ContentHash hash{};
    hash.bytes.fill(seed);
    return library::proxy_path(root_, hash).string();
  }
  // Sends the request without waiting for the reply, so a test can act while the build is running.
  // The callback shares ownership of the promise because it may run after this function has
  // returned.
  std::future<Reply> start(const std::string& id) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    Invocation inv{"library_video_playback_path", Payload(Json{{"id", id}}), h_.view,
                   [promise](Reply r) { promise->set_value(std::move(r)); }};
    EXPECT_TRUE(invoke_handler(h_.services, std::move(inv)));
    return future;
  }
  Reply cancel(const std::string& id) { return h_.call("library_video_playback_cancel", Json{{"id", id}}.dump()); }

  testing::HomeHarness h_;
  fs::path root_;
  fs::path log_;
  int scripts_ = 0;
  // Declared last and so destroyed first, before the harness whose directory holds the script.
  std::optional<vornelic::testing::ScopedEnv> env_;
};

TEST_F(PlaybackCommands, RefusalsBeforeAnyBuild) {
  const std::string id = Uuid::new_v4().to_string();
  auto missing = h_.call("library_video_playback_path", Json{{"id", id}}.dump());
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(text_of(missing), "asset " + id + " not found");
  EXPECT_TRUE(cancel(id).value.is_null());  // nothing running: no effect

  h_.state.release_library();
  auto closed = h_.call("library_video_playback_path", Json{{"id", id}}.dump());
  EXPECT_FALSE(closed.ok);
  EXPECT_EQ(text_of(closed), "no library is currently open");
}

TEST_F(PlaybackCommands, RequestsShareOneBuildAndTheProxyIsKept) {
  use_ffmpeg("sleep 1");  // long enough for the second request to join
  // The asset is in the trash, so this also shows that a trashed video can still be played.
  const std::string id = add_video("clip.avi", 1, /*trashed=*/true);
  auto first = start(id);
  // The log line proves that the first build is under way, so the second request has a running
  // build to join.
  ASSERT_TRUE(vornelic::testing::wait_until(60s, [&] { return transcodes() == 1; }));
  auto second = start(id);
  const Reply a = first.get(), b = second.get();
  ASSERT_TRUE(a.ok) << text_of(a);
  ASSERT_TRUE(b.ok) << text_of(b);
  EXPECT_EQ(text_of(a), proxy_of(1));
  EXPECT_EQ(text_of(b), proxy_of(1));
  EXPECT_TRUE(fs::is_regular_file(proxy_of(1)));
  // Later requests find the file and run no transcode.
  auto again = start(id).get();
  EXPECT_EQ(text_of(again), proxy_of(1));
  EXPECT_EQ(transcodes(), 1);
}

TEST_F(PlaybackCommands, CancellingEndsTheBuildAndLeavesNoFile) {
  // Because of exec, the sleep takes over the script's own process: ending that process ends the
  // sleep too, and the real ffmpeg is not reached.
  use_ffmpeg("exec sleep 60");
  const std::string id = add_video("long.avi", 2);
  auto pending = start(id);
  // The cancel has to arrive while a transcode runs; with nothing running it would have no effect.
  ASSERT_TRUE(vornelic::testing::wait_until(60s, [&] { return transcodes() == 1; }));
  EXPECT_TRUE(cancel(id).value.is_null());
  const Reply reply = pending.get();
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(text_of(reply), "the playback proxy for " + (root_ / "long.avi").string() + " was cancelled");
  EXPECT_FALSE(fs::exists(proxy_of(2)));
  // Looks through the proxy's whole folder, since a partial result would lie under a temporary
  // name that the check above would miss.
  for (const auto& e : fs::directory_iterator(fs::path(proxy_of(2)).parent_path()))
    ADD_FAILURE() << "left behind: " << e.path();
  // A cancelled build is not remembered as failed: the next request builds.
  use_ffmpeg("true");
  auto rebuilt = start(id).get();
  EXPECT_TRUE(rebuilt.ok) << text_of(rebuilt);
  // One cancelled run plus one complete run.
  EXPECT_EQ(transcodes(), 2);
}

TEST_F(PlaybackCommands, AFailedBuildIsNotRetriedUntilTheFileChangesOrTheViewerRetries) {
  // The text on stderr is what the reply must quote at its end, and the exit status makes the
  // build fail before real encoding.
  use_ffmpeg("echo 'encoder exploded' >&2; exit 1");
  const std::string id = add_video("bad.avi", 3);
  const std::string failure =
      "ffmpeg could not build a playback proxy for " + (root_ / "bad.avi").string() + ": encoder exploded";

  auto first = start(id).get();
  EXPECT_FALSE(first.ok);
  EXPECT_EQ(text_of(first), failure);
  auto remembered = start(id).get();
  EXPECT_FALSE(remembered.ok);
  // The remembered failure repeats the first text with a suffix, and the count below stays at 1
  // because no new transcode ran.
  EXPECT_EQ(text_of(remembered), failure + " (this build already failed on this device in this session)");
  EXPECT_EQ(transcodes(), 1);

  // The viewer's retry: a cancel, then a new request.
  EXPECT_TRUE(cancel(id).value.is_null());
  // The text has no suffix, which shows a fresh attempt rather than the remembered failure.
  EXPECT_EQ(text_of(start(id).get()), failure);
  EXPECT_EQ(transcodes(), 2);

  // A new version of the file.
  vornelic::testing::make_video(root_ / "bad.avi", {.duration = "0.3", .codec = "mpeg4"});
  // Only the file on disk was replaced; the catalog row and its hash are unchanged. The change in
  // the file alone must be enough to allow another build.
  EXPECT_EQ(text_of(start(id).get()), failure);
  EXPECT_EQ(transcodes(), 3);
}

}  // namespace
}  // namespace vornelic::app
