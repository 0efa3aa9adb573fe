// Long work never starves the requests the interface waits for: on the
// smallest blocking pool, with the folder watch, the four analysis passes (the
// media-type pass through the sync loop), the crop back-fill, the model
// downloads and two imports all under way, the passes held by a busy interface
// and the downloads by a stalled server, thumbnails, a page and a viewer image
// still answer, and every job ends once let go.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/compute/pools.h"
#include "core/download/model_files.h"
#include "core/jobs/pass_runner.h"
#include "core/runtime/runtime.h"
#include "tests/app/home_harness.h"
#include "tests/support/http_server.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/wait.h"

extern char** environ;

namespace vornelic::app {
namespace {

using Harness = testing::HomeHarness;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: a request that waits for a free thread waits for good.
constexpr auto kAnswer = 30s;

std::string text_of(const Reply& r) { return r.value.is_string() ? r.value.get<std::string>() : r.value.dump(); }

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Photos of distinct content in `folder`.
void add_photos(vornelic::testing::TempDir& scratch, const fs::path& folder, int first, int count) {
  for (int i = first; i < first + count; ++i)
    write_file(folder / ("p" + std::to_string(i) + ".jpg"),
               vornelic::testing::gradient_jpeg(scratch, "g.jpg", 320 + i, 240 + i));
}

std::string channel(int id) { return "__CHANNEL__:" + std::to_string(id); }

// The body of the test, run in a process whose runtime has not started yet.
void requests_answer_while_every_kind_of_long_work_runs() {
  ASSERT_TRUE(runtime::use_blocking_threads(runtime::kMinBlockingThreads));
  // Left behind when the test fails: a job that never ended would hold its end up.
  auto& h = *new Harness;
  auto& scratch = *new vornelic::testing::TempDir;
  // A model server that sends a byte and then stalls: a download holds on
  // until it is cancelled.
  auto& models = *new vornelic::testing::HttpServer([](const vornelic::testing::HttpRequest&) {
    vornelic::testing::HttpAnswer a{200, "", "application/octet-stream"};
    a.stream = [](const vornelic::testing::BodyWriter& write) {
      if (!write("x")) return;
      while (write("")) std::this_thread::sleep_for(20ms);
    };
    return a;
  });
  vornelic::testing::ScopedEnv models_url(model_download::kModelsUrlVariable, models.base_url().c_str());
  // Digests this build does not carry: without one a model is not fetched at all.
  const std::string digest(64, 'a');
  std::vector<std::unique_ptr<vornelic::testing::ScopedEnv>> digests;
  for (const char* model : {"FACE_DETECTOR", "FACE_EMBEDDER", "TEXT_DETECTOR", "TEXT_LATIN", "SUBJECT"})
    digests.push_back(std::make_unique<vornelic::testing::ScopedEnv>(
        (std::string("VORNELIC_MODEL_") + model + "_SHA256").c_str(), digest.c_str()));
  h.state.set_device(vornelic::testing::make_device(h.dir / "local").context);
  ASSERT_TRUE(h.call("library_create", R"({"path": null})").ok);
  auto library = h.state.library();
  add_photos(scratch, library->root / "photos", 0, 3);
  auto scan = h.call("library_sync_scan", R"({"importerOffsetMinutes": 0, "onEvent": "__CHANNEL__:1"})");
  ASSERT_TRUE(scan.ok) << text_of(scan);
  auto page = h.call("library_assets_page", R"({"cursor": null, "limit": null})");
  ASSERT_TRUE(page.ok) << text_of(page);
  ASSERT_FALSE(page.value["rows"].empty()) << text_of(page);
  const std::string id = page.value["rows"][0]["id"].get<std::string>();

  // The light profile, and an interface that stays busy: every pass waits at
  // its start, holding whatever thread it runs on.
  compute::set_performance_mode(compute::PerformanceMode::light);
  ASSERT_TRUE(h.call("background_activity_report", R"({"busy": true})").ok);

  std::vector<std::pair<std::string, std::shared_future<Reply>>> jobs;
  auto start = [&](std::string name, Json args) { jobs.emplace_back(name, h.start(name, args).share()); };
  start("library_watch", {{"importerOffsetMinutes", 0}, {"onEvent", channel(2)}});
  start("people_scan_run", Json::object());
  start("ocr_scan_run", {{"onEvent", channel(3)}, {"importedSinceUnixMs", nullptr}});
  start("tags_scan_run", {{"onEvent", channel(4)}, {"importedSinceUnixMs", nullptr}});
  start("people_face_crops_backfill", {{"onEvent", channel(5)}});
  start("people_models_download", {{"onEvent", channel(8)}});
  start("ocr_models_download", {{"packs", {"latin"}}, {"onEvent", channel(9)}});
  start("subject_models_download", {{"onEvent", channel(10)}});
  start("tags_models_download", {{"onEvent", channel(11)}});
  for (int run = 0; run < 2; ++run) {
    const fs::path source = scratch / ("import" + std::to_string(run));
    add_photos(scratch, source, 10 + run * 10, 6);
    start("import_paths", {{"paths", {source.string()}}, {"importerOffsetMinutes", 0}, {"onEvent", channel(6 + run)},
                           {"runId", nullptr}});
  }
  // The passes are in: each waits for the background turn or a quiet interface
  // (or has ended already, as the tag pass does in a build without tagging).
  const std::pair<jobs::PassKind, std::size_t> passes[] = {
      {jobs::PassKind::faces, 1}, {jobs::PassKind::ocr, 2}, {jobs::PassKind::tags, 3}, {jobs::PassKind::face_crops, 4}};
  for (auto [kind, job] : passes) {
    auto& reply = jobs[job].second;
    EXPECT_TRUE(vornelic::testing::wait_until(kAnswer, [&] {
      const auto s = h.state.passes().status(kind);
      return s.paused || s.waiting > 0 || reply.wait_for(0s) == std::future_status::ready;
    })) << jobs[job].first;
  }

  struct Ask {
    const char* name;
    Json args;
  };
  const Ask asks[] = {
      {"library_asset_thumbs", {{"assetIds", {id}}}},
      {"library_assets_page", {{"cursor", nullptr}, {"limit", nullptr}}},
      {"library_asset_view", {{"id", id}}},
  };
  for (const auto& ask : asks) {
    auto reply = h.start(ask.name, ask.args);
    ASSERT_EQ(reply.wait_for(kAnswer), std::future_status::ready) << ask.name << " did not answer";
    auto got = reply.get();
    EXPECT_TRUE(got.ok) << ask.name << ": " << text_of(got);
  }

  // They were all under way meanwhile (the imports may be done, and a build
  // without tagging refuses its tag pass and download at once).
  for (auto& [name, reply] : jobs)
    if (name != "import_paths" && !name.starts_with("tags_"))
      if (reply.wait_for(0s) == std::future_status::ready) ADD_FAILURE() << name << " had ended: " << text_of(reply.get());

  // Let go: the passes and downloads are cancelled, the watch ends with the library.
  for (const char* kind : {"face_scan", "ocr_scan", "tag_scan", "face_crops", "model_download"})
    EXPECT_TRUE(h.start("job_cancel", {{"kind", kind}, {"runId", nullptr}}).get().ok) << kind;
  ASSERT_TRUE(h.call("background_activity_report", R"({"busy": false})").ok);
  ASSERT_TRUE(h.call("library_create", R"({"path": null})").ok);
  for (auto& [name, reply] : jobs) {
    ASSERT_EQ(reply.wait_for(kAnswer), std::future_status::ready) << name << " never ended";
  }
  delete &models;
  delete &scratch;
  delete &h;
}

TEST(LongJobs, RequestsAnswerWhileEveryKindOfLongWorkRunsOnTheSmallestPool) {
  if (std::getenv("VORNELIC_LONG_JOBS_CHILD")) {
    requests_answer_while_every_kind_of_long_work_runs();
    // A failed child does not wait for the jobs that are stuck.
    if (HasFailure()) std::_Exit(1);
    return;
  }
  // The pool is sized when the runtime starts: run in a fresh process of this
  // test program, whatever ran before in this one.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {self, "--gtest_filter=LongJobs.RequestsAnswerWhileEveryKindOfLongWorkRunsOnTheSmallestPool"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.emplace_back("VORNELIC_LONG_JOBS_CHILD=1");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vornelic::app
