/*
 * Checks what library_status answers when the app asks about its library: a reply that opens
 * nothing, a fresh open reported step by step, or an answer from the handle already open.
 * RecordingBoot stores each step as a string, so tests compare whole sequences and their order.
 * FakeHost holds the remembered root, the current library and a count of started sync loops, which
 * together tell a new open from a repeated answer. OfflineWorld adds a library last used from a
 * network volume, for the cases where its folder stops answering. The final test covers showing
 * the library folder in a file browser.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "core/library/library_boot.h"
#include "core/library/open.h"
#include "core/library/paths.h"
#include "core/thumb_cache/thumb_store.h"
#include "core/util/json_strict.h"
#include "tests/support/library_host.h"
#include "tests/support/temp_dir.h"

namespace vornelic::library::library_boot {
namespace {

namespace fs = std::filesystem;
using testing::FakeHost;
using testing::RecordingBoot;
using testing::TempDir;

struct World {
  TempDir dir;
  // The default location in the reply is derived from HOME, so it has to point into the temporary
  // folder.
  testing::ScopedEnv home{"HOME", (dir / "home").c_str()};
  testing::TestDevice device = testing::make_device(dir / "local");
  FakeHost host{&device.context};
  RecordingBoot boot;

  Result<LibraryStatus, std::string> status() { return library_status(host, boot); }
};

// The steps recorded when no open is attempted: the sequence is begun and then skipped.
const std::vector<std::string> kSkipped = {"begin", "skip"};

TEST(LibraryStatus, RepliesThatOpenNothing) {
  World w;
  auto fresh = w.status();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->to_json(),
            R"({"kind":"no_library_configured","default_location":")" + (w.dir / "home/Vornelic Library").string() +
                "\"}");
  EXPECT_EQ(w.boot.calls, kSkipped);

  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    // Left empty when the expected reply contains the root, which is known only inside the loop
    // and is filled in there.
    std::string json;
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, ""},
      {"empty folder", [](const fs::path& p) { fs::create_directories(p); }, R"({"kind":"not_initialized"})"},
      {"older schema",
       [](const fs::path& p) {
         testing::write_text(p / ".vornelic/library.json",
                             R"({"schema_version":2,"library_uuid":"67e55044-10b1-426f-9247-bb680e5fe0c8"})");
       },
       R"({"kind":"incompatible","schema_version":2})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path root = w.dir / ("case" + std::to_string(n++));
    c.make(root);
    // Setting the root directly stands for a library remembered from an earlier session, without
    // having to create one.
    w.host.remembered = root;
    // The recorder appends, so steps from the previous case would otherwise be compared too.
    w.boot.calls.clear();
    auto reply = w.status();
    ASSERT_TRUE(reply) << c.what;
    const std::string expected =
        c.json.empty() ? R"({"kind":"library_missing","configured_root":")" + root.string() + "\"}" : c.json;
    EXPECT_EQ(reply->to_json(), expected) << c.what;
    EXPECT_EQ(w.boot.calls, kSkipped) << c.what;
  }
  EXPECT_FALSE(w.host.current);
}

TEST(LibraryStatus, MalformedManifestFailsTheOpenStep) {
  World w;
  // The manifest exists but is cut short, so the folder counts as a library and the failure
  // belongs to the open step. A folder without any manifest gives the not_initialized reply
  // instead.
  testing::write_text(w.dir / "lib/.vornelic/library.json", "{");
  w.host.remembered = w.dir / "lib";
  auto reply = w.status();
  ASSERT_FALSE(reply);
  const std::string prefix = "library manifest at " + (w.dir / "lib/.vornelic/library.json").string() + " is malformed: ";
  EXPECT_TRUE(reply.error().starts_with(prefix)) << reply.error();
  // The failed step carries the same text as the returned error, and no later step is recorded.
  EXPECT_EQ(w.boot.calls, (std::vector<std::string>{"begin", "fail:" + reply.error()}));
}

TEST(LibraryStatus, OpensReportsStepsAndAnswersFromTheOpenLibrary) {
  World w;
  ASSERT_TRUE(create_library(w.dir / "lib", w.host));
  // Creating left a current library and a running count. Clearing both but keeping the remembered
  // root gives the state just after a restart.
  w.host.current.reset();
  w.host.sync_loops_started = 0;

  auto first = w.status();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->kind, LibraryStatus::Kind::Ready);
  EXPECT_EQ(first->text, (w.dir / "lib").string());
  EXPECT_EQ(w.boot.calls, (std::vector<std::string>{"begin", "done:open_library", "done:migrate_database",
                                                   "done:repair_details"}));
  EXPECT_EQ(w.host.scopes.back(), (w.dir / "lib").string());
  EXPECT_EQ(w.host.sync_loops_started, 1);
  // Holding a reference keeps the first library alive, so its address cannot be reused and the
  // pointer comparisons below are reliable.
  auto opened = w.host.current;

  // Asked again (a stats refresh), on a local disk: the same handle answers; no
  // second open, no second sync loop.
  auto second = w.status();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->to_json(), first->to_json());
  EXPECT_EQ(w.host.current, opened);
  EXPECT_EQ(w.host.sync_loops_started, 1);

  // Another remembered root is opened and replaces the current library.
  ASSERT_TRUE(create_library(w.dir / "other", w.host));
  EXPECT_NE(w.host.current, opened);
  EXPECT_EQ(w.host.sync_loops_started, 2);
}

TEST(LibraryStatus, NoDeviceContext) {
  World w;
  ASSERT_TRUE(create_library(w.dir / "lib", w.host));
  FakeHost bare(nullptr);
  // The library exists and is remembered, so the missing device context is the only thing left
  // that can make the call fail.
  bare.remembered = w.dir / "lib";
  RecordingBoot boot;
  auto reply = library_status(bare, boot);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), kNoDeviceContext);
}

// A library last opened from a network volume, whose folder now does not answer.
struct OfflineWorld : World {
  Uuid id;
  // dir belongs to the base class and is already built when this initializer runs.
  fs::path root = dir / "mnt/share/lib";

  OfflineWorld() {
    // Has to be set before creation, since the network root is recorded when the library is
    // opened. Without that record a folder that fails to answer would not be opened offline.
    device.volume->type = 0x6969;
    EXPECT_TRUE(create_library(root, host));
    id = host.current->manifest.library_uuid;
    host.current.reset();
    host.sync_loops_started = 0;
    boot.calls.clear();
  }
};

TEST(LibraryStatus, OfflineOpenWhenTheMountIsEmpty) {
  OfflineWorld w;
  // The share is not mounted: the mount point is there, empty.
  fs::remove_all(w.root);
  // An empty folder alone would give not_initialized, as in the first test. Here the recorded
  // network root makes the difference, and the library opens from its local catalog.
  fs::create_directories(w.root);
  auto reply = w.status();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->kind, LibraryStatus::Kind::Ready);
  ASSERT_TRUE(w.host.current);
  EXPECT_EQ(w.host.current->manifest.library_uuid, w.id);
  EXPECT_EQ(w.host.current->sync.link.lock()->link, library::share_link::Link::Unanswered);
  // Opening offline marks the link as unanswered but sets no time of first failure.
  EXPECT_FALSE(w.host.current->sync.link.lock()->first_failure_ms);
  EXPECT_TRUE(w.host.current->thumbs->on_network_volume());
  EXPECT_EQ(w.host.sync_loops_started, 1);
  EXPECT_EQ(w.boot.calls, (std::vector<std::string>{"begin", "done:open_library", "done:migrate_database",
                                                   "done:repair_details"}));
  // Nothing was made under the unanswering root.
  EXPECT_TRUE(fs::is_empty(w.root));
}

// A manifest another computer replaced by a FIFO no longer hangs the probe:
// the folder does not answer at once and the library opens offline.
TEST(LibraryStatus, OfflineOpenWhenTheManifestIsAFifo) {
  OfflineWorld w;
  fs::remove(w.root / ".vornelic/library.json");
  // Opening a FIFO for reading normally blocks until a writer appears, so a plain read of the
  // manifest would never return. The real file is removed first because mkfifo fails on an
  // existing path.
  ASSERT_EQ(::mkfifo((w.root / ".vornelic/library.json").c_str(), 0600), 0);
  auto reply = w.status();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->kind, LibraryStatus::Kind::Ready);
  EXPECT_EQ(w.host.current->sync.link.lock()->link, library::share_link::Link::Unanswered);
  EXPECT_EQ(w.host.current->manifest.library_uuid, w.id);
  EXPECT_EQ(w.host.current->device.id, w.device.context.identity.id);
}

TEST(LibraryStatus, AnsweringNetworkFolderOpensOnline) {
  OfflineWorld w;
  // The root is untouched since creation, so the same network record leads to a normal open with
  // the link online.
  auto reply = w.status();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(w.host.current->sync.link.lock()->link, library::share_link::Link::Online);
  EXPECT_TRUE(w.host.current->thumbs->on_network_volume());
  // The same library asked for again is answered from the open handle.
  auto opened = w.host.current;
  ASSERT_TRUE(w.status());
  EXPECT_EQ(w.host.current, opened);
  EXPECT_EQ(w.host.sync_loops_started, 1);
}

TEST(LibraryStatus, MissingRootNeverOpenedFromNetwork) {
  World w;
  ASSERT_TRUE(create_library(w.dir / "lib", w.host));
  w.host.current.reset();
  // The counterpart to the offline tests: the folder is gone in the same way, but no network root
  // was recorded, so the reply is that the library is missing.
  fs::remove_all(w.dir / "lib");
  auto reply = w.status();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, LibraryStatus::Kind::LibraryMissing);
}

TEST(LibraryRootOpen, Errors) {
  World w;
  // The opener is passed in, so no file browser starts. It fails on purpose, which makes its
  // message visible in the last check and shows that the earlier two errors come before it is
  // called.
  auto opener = [](const fs::path&) -> Result<void, std::string> { return fail(std::string("no handler")); };
  auto none = library_root_open(w.host, opener);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no library is open");
  w.host.remembered = w.dir / "gone";
  EXPECT_EQ(library_root_open(w.host, opener).error(), "library root is missing: " + (w.dir / "gone").string());
  // An empty folder is enough to reach the opener: this call checks that the root exists, not that
  // it holds a library.
  fs::create_directories(w.dir / "gone");
  EXPECT_EQ(library_root_open(w.host, opener).error(),
            "failed to open " + (w.dir / "gone").string() + " in the file browser: no handler");
}

}  // namespace
}  // namespace vornelic::library::library_boot
