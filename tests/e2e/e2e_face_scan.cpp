// The face scan in the real program with the real stand-in models: photos
// with faces imported, the scan started from the People view shows its
// progress and is cancelled, the next scan runs to the end, and the faces
// found appear as two people.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/program.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/temp_dir.h"

namespace vornelic::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

const fs::path kData = "/usr/lib/python3/dist-packages/skimage/data";

// skimage's astronaut and cameraman, mirrored and scaled, several times each
// (other bytes, the same faces): enough photos that a scan is still running
// when it is cancelled.
std::vector<fs::path> photos(const TempDir& dir) {
  struct Variant {
    const char* source;
    std::vector<std::string> args;
  } variants[] = {
      {"astronaut.png", {}},          {"astronaut.png", {"-flop"}},          {"astronaut.png", {"-resize", "768x768"}},
      {"camera.png", {}},             {"camera.png", {"-flop"}},             {"camera.png", {"-resize", "410x410"}},
  };
  std::vector<fs::path> out;
  for (int copy = 0; copy < 6; ++copy) {
    int i = 0;
    for (const auto& v : variants) {
      const std::string name = "face-" + std::to_string(copy) + "-" + std::to_string(i++) + ".jpg";
      std::vector<std::string> args{(kData / v.source).string()};
      args.insert(args.end(), v.args.begin(), v.args.end());
      args.insert(args.end(), {"-quality", std::to_string(90 - copy)});
      (void)convert_to(dir, name, args);
      out.push_back(dir / name);
    }
  }
  return out;
}

int pending(DrivenProgram& app) {
  auto r = app.invoke("people_pending_count");
  EXPECT_TRUE(r["ok"].get<bool>()) << r;
  return r["ok"].get<bool>() ? r["value"].get<int>() : -1;
}

TEST(FaceScan, ProgressCancelAndARunToTheEndFindThePeople) {
  E2EHome home;
  ASSERT_FALSE(create_library(home).empty());
  // The models and the runtime placed in the models folder, as the download would.
  const fs::path onnx = home.data() / "vornelic" / "onnx";
  fs::create_directories(onnx);
  for (const char* name : {"scrfd_10g_bnkps.onnx", "glintr100.onnx"})
    fs::copy_file(fs::path(VORNELIC_REAL_FACE_MODELS) / name, onnx / name);
  fs::copy_file(VORNELIC_TEST_ORT_LIBRARY, onnx / "libonnxruntime.so");
  const auto files = photos(home.work);

  Program app;
  ASSERT_TRUE(main_ready(app));
  auto imported = import_files(app, files);
  ASSERT_TRUE(imported["ok"].get<bool>()) << imported;
  ASSERT_EQ(pending(app), static_cast<int>(files.size()));

  app.click("[data-nav=people]");
  ASSERT_TRUE(app.present("[data-testid=people-scan]:not([disabled])"));
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=people-pending]')?.textContent.includes('" +
                        std::to_string(files.size()) + "')"));
  decoded_shot(app, "face-scan-01-before");

  // Started from the view; its progress is the pass's record; cancelled.
  app.click("[data-testid=people-scan]");
  ASSERT_TRUE(app.until("/\\d+\\D+\\d+/.test(document.querySelector('[data-testid=people-progress]')?.textContent ?? '')",
                        seconds(60)))
      << app.js("return document.querySelector('[data-testid=people-progress]')?.textContent ?? 'no progress';");
  decoded_shot(app, "face-scan-02-progress");
  app.click("[data-testid=people-scan-cancel]");
  ASSERT_TRUE(app.present("[data-testid=people-scan]", seconds(60)));
  const int left = pending(app);
  EXPECT_GT(left, 0) << "the scan ended before the cancel reached it";
  EXPECT_LT(left, static_cast<int>(files.size()));
  EXPECT_EQ(app.invoke("people_processing_status")["value"]["phase"]["phase"], "idle");
  decoded_shot(app, "face-scan-03-cancelled");

  // The next run goes to the end: every photo analysed, the faces in two people.
  app.click("[data-testid=people-scan]");
  ASSERT_TRUE(app.present("[data-testid=people-scan-cancel]", seconds(30)));
  ASSERT_TRUE(app.present("[data-testid=people-scan]", seconds(240)));
  EXPECT_EQ(pending(app), 0);
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=people-grid]')?.dataset.count === '2'", seconds(30)))
      << app.invoke("people_list", {{"includeHidden", true}});
  const auto status = app.invoke("people_processing_status")["value"];
  EXPECT_EQ(status["phase"]["phase"], "idle");
  EXPECT_TRUE(status["last_run_unix_ms"].is_number_integer());
  decoded_shot(app, "face-scan-04-people");
}

}  // namespace
}  // namespace vornelic::testing
