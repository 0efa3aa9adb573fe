// The text recognition pass killed with SIGKILL in the middle of a page's
// transaction and just after a commit: every photo is either pending with
// nothing stored or scanned with its one page, once, and the next call (which
// takes over the lease the dead process left) recognises exactly the rest.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/library/ml_job.h"
#include "core/library/open.h"
#include "core/ocr/ocr_pass.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/crash_child.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/library_world.h"
#include "tests/support/quiet_runner.h"

namespace vornelic::ocr {
namespace {

namespace fs = std::filesystem;
using testing::query_int;

constexpr const char* kCrashRoot = "VORNELIC_OCR_CRASH_ROOT";
constexpr const char* kCrashLocal = "VORNELIC_OCR_CRASH_LOCAL";
constexpr int kPhotos = 6;

// One line per photo, its word the photo's red value: each page its own.
class RedWordEngine final : public OcrEngine {
 public:
  Result<std::vector<OcrLine>, OcrError> recognize(const util::RgbaImage& image) const override {
    return std::vector<OcrLine>{{"word" + std::to_string(image.pixels[0]), {1, 1, 9, 1, 9, 4, 1, 4}, 0.75f}};
  }
};

Result<std::uint32_t, std::string> pass_over(const std::shared_ptr<library::Library>& lib,
                                             std::function<void(std::string_view)> at_stage) {
  testing::QuietRunner quiet;
  PassCall call;
  call.at_stage = std::move(at_stage);
  return run_ocr_pass(
      quiet.runner, lib,
      [] { return Result<std::shared_ptr<const OcrEngine>, std::string>(std::make_shared<const RedWordEngine>()); },
      call);
}

// The child's part: only when the parent names the library.
TEST(OcrCrashChild, RecognisesUntilKilled) {
  const char* root = std::getenv(kCrashRoot);
  if (!root) GTEST_SKIP() << "runs as the crash test's child only";
  auto device = testing::make_device(std::getenv(kCrashLocal));
  auto lib = library::open::open_library(root, device.context, nullptr);
  ASSERT_TRUE(lib) << lib.error().display();
  ASSERT_TRUE(pass_over(*lib, testing::stop_at_named_stage()));
}

TEST(OcrCrashSafety, AKilledPassLosesAndDoublesNoPageAndTheNextTakesUpTheRest) {
  for (const char* stage : {"ocr_written#2", "ocr_stored#3"}) {
    SCOPED_TRACE(stage);
    testing::LibraryWorld w;
    for (int i = 0; i < kPhotos; ++i) {
      testing::AssetRow row;
      row.id = Uuid::new_v4().to_string();
      row.original_path = "photo" + std::to_string(i) + ".png";
      row.filename = row.original_path;
      row.hash.bytes[0] = static_cast<std::uint8_t>(i + 1);
      row.imported_at = 1000 + i;
      testing::insert_asset(*w.lib->pool, row);
      testing::run_capture({"convert", "-size", "40x30", "xc:rgb(" + std::to_string(20 + i) + ",0,0)",
                            (w.lib->root / row.original_path).string()});
    }
    const fs::path root = w.lib->root;
    w.host.current.reset();
    w.lib.reset();
    const auto end = testing::run_crash_child({.test = "OcrCrashChild.RecognisesUntilKilled",
                                               .env = {{kCrashRoot, root.string()},
                                                       {kCrashLocal, (w.dir / "local").string()}},
                                               .stage = stage});
    EXPECT_TRUE(end.killed) << "exit code " << end.exit_code;
    EXPECT_EQ(end.reached, stage);
    // The dead process's lease is still on the share.
    EXPECT_TRUE(fs::exists(library::ml_job::lease_path(root)));

    auto reopened = library::open::open_library(root, w.device.context, nullptr);
    ASSERT_TRUE(reopened) << reopened.error().display();
    auto& pool = *(*reopened)->pool;
    const std::int64_t scanned = query_int(pool, "SELECT COUNT(*) FROM assets WHERE ocr_status = 'scanned'");
    EXPECT_EQ(scanned, std::string(stage) == "ocr_written#2" ? 1 : 3);
    EXPECT_EQ(query_int(pool, "SELECT COUNT(*) FROM asset_ocr"), scanned);
    EXPECT_EQ(query_int(pool, "SELECT COUNT(*) FROM asset_texts"), scanned);
    EXPECT_EQ(query_int(pool, "SELECT COUNT(*) FROM asset_texts t JOIN assets a ON a.id = t.asset_id "
                              "WHERE a.ocr_status <> 'scanned'"),
              0);
    EXPECT_EQ(query_int(pool, "SELECT COUNT(*) FROM assets_fts_map WHERE ocr_text <> ''"), scanned);

    const auto resumed = pass_over(*reopened, {});
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(static_cast<std::int64_t>(*resumed), kPhotos - scanned);
    EXPECT_EQ(query_int(pool, "SELECT COUNT(*) FROM assets WHERE ocr_status = 'scanned'"), kPhotos);
    EXPECT_EQ(query_int(pool, "SELECT COUNT(*) FROM asset_texts"), kPhotos);
    // Each photo's word is found once, in its own photo's document.
    for (int i = 0; i < kPhotos; ++i)
      EXPECT_EQ(query_int(pool, "SELECT COUNT(*) FROM assets_fts WHERE assets_fts MATCH 'word" +
                                    std::to_string(20 + i) + "'"),
                1)
          << i;
    EXPECT_FALSE(fs::exists(library::ml_job::lease_path(root)));
  }
}

}  // namespace
}  // namespace vornelic::ocr
