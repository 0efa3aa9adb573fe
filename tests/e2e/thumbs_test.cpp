// Thumbnails in the real program: a video imported without a thumbnail gets
// one drawn by the page (a broken one is reported and kept on screen until
// dismissed), and the settings show the thumbnail storage and change its
// capacity.
#include <gtest/gtest.h>

#include "core/library/paths.h"
#include "tests/e2e/program.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/temp_dir.h"
#include "tests/support/webdriver.h"

namespace vornelic::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The test body puts these two ids into tile selectors and bridge calls, and the hash of each
// video is taken from its id, so the id alone is enough to work out where a thumbnail belongs.
constexpr const char* kClip = "00000000-0000-4000-8000-0000000000c1";
constexpr const char* kBroken = "00000000-0000-4000-8000-0000000000c2";

// Two photos with thumbnails, a clip made by ffmpeg and a damaged "video",
// neither of the last two with a thumbnail row.
void fill_library(const fs::path& root, const fs::path& catalog_file, TempDir& work) {
  // The 640x360 source fixes the thumbnail size expected later: scaled to 512 wide, the height is
  // 360 * 512 / 640 = 288.
  run_capture({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-t", "2", "-pix_fmt",
               "yuv420p", (work / "clip.mp4").string()});
  auto pool = open_catalog_file(catalog_file);
  std::vector<AssetRow> rows;
  const char* colours[] = {"#2980b9", "#c0392b"};
  for (int i = 0; i < 2; ++i) {
    AssetRow r;
    r.id = "00000000-0000-4000-8000-00000000000" + std::to_string(i + 1);
    // The hash is taken from the id text, not from the picture's bytes. Thumbnail paths follow
    // from this hash, so the row and the path built from it below must use the same value.
    r.hash = hash::ContentHash::of_bytes(r.id);
    r.filename = "IMG_" + std::to_string(i) + ".jpg";
    r.original_path = "2024/" + r.filename;
    r.mime_type = "image/jpeg";
    r.capture_time = 1'700'000'000'000 + i * 1000;
    r.imported_at = 10 + i;
    fs::create_directories(root / "2024");
    run_capture({"convert", "-size", "900x600", std::string("gradient:") + colours[i] + "-white", (root / r.original_path).string()});
    const fs::path thumb = library::thumbnail_path(root, r.hash, 512);
    fs::create_directories(thumb.parent_path());
    // The resize fits the picture inside the box and keeps its proportions, so 900x600 becomes
    // 512x341, not a square.
    run_capture({"convert", (root / r.original_path).string(), "-resize", "512x512", thumb.string()});
    rows.push_back(r);
  }
  // Both values in this loop are the constants' own pointers, which is why the id == kClip tests
  // below can compare pointers instead of text.
  for (const char* id : {kClip, kBroken}) {
    AssetRow r;
    r.id = id;
    r.kind = "video";
    r.hash = hash::ContentHash::of_bytes(r.id);
    r.filename = id == kClip ? "clip.mp4" : "broken.mp4";
    r.original_path = "2024/" + r.filename;
    r.mime_type = "video/mp4";
    r.capture_time = 1'700'000'100'000 + (id == kClip ? 0 : 1000);
    r.imported_at = id == kClip ? 30 : 20;
    rows.push_back(r);
  }
  // The copy needs the 2024 folder, which the photo loop above has already created.
  fs::copy_file(work / "clip.mp4", root / "2024/clip.mp4");
  write_text(root / "2024/broken.mp4", "this is not a video");
  insert_assets(*pool, rows);
  // Taking the first two rows relies on the photos having been pushed before the videos. A row
  // added ahead of them would shift which assets get a thumbnail.
  insert_thumb_rows(*pool, root, std::span(rows).first(2));  // the videos' are the view's to make
  pool->close();
}

TEST(Thumbnails, TheViewDrawsMissingVideoThumbnailsAndTheSettingsShowTheStorage) {
  E2EHome f;
  const fs::path catalog = create_library(f);
  ASSERT_FALSE(catalog.empty());
  fill_library(f.library(), catalog, f.work);
  // A fatal assertion inside a helper only returns from that helper, so failures recorded while
  // filling the library have to be checked here to end the test.
  ASSERT_FALSE(HasFailure());

  Program app;
  ASSERT_TRUE(main_ready(app));
  app.click("[data-nav=library]");
  ASSERT_TRUE(app.present("[data-mode=all]"));
  app.click("[data-mode=all]");

  // The capture runs on its own once the library is ready: the clip gets its
  // thumbnail, the damaged file is counted as failed and the panel stays.
  ASSERT_TRUE(app.until("(() => { const p = document.querySelector('[data-testid=video-thumb-progress]');"
                        " return p && p.dataset.running === 'false'; })()",
                        seconds(60)))
      << app.js("return document.body.innerText;");
  // Dataset values are strings, hence "1" and not the number. The counts can be read once, without
  // polling, because the wait above ended only when the run was over.
  EXPECT_EQ(app.js("return document.querySelector('[data-testid=video-thumb-progress]').dataset.done;"), "1");
  EXPECT_EQ(app.js("return document.querySelector('[data-testid=video-thumb-progress]').dataset.failed;"), "1");
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=video-thumb-progress]').innerText.includes('video load failed')"))
      << app.js("return document.querySelector('[data-testid=video-thumb-progress]').innerText;");
  const std::string clip_tile = std::string("[data-testid=library-grid] .tile[data-asset='") + kClip + "']";
  // An image that failed to load also reports complete, so the natural size is what proves that
  // the thumbnail was decoded.
  EXPECT_TRUE(app.until("(() => { const i = document.querySelector(\"" + clip_tile +
                        " img\"); return !!i && i.complete && i.naturalWidth === 512 && i.naturalHeight === 288; })()"))
      << app.js("return document.querySelector(\"" + clip_tile + "\")?.outerHTML ?? 'no tile';");
  // Nothing can be waited for when an image must be absent. The check means something only because
  // the capture run has already finished.
  EXPECT_FALSE(app.js("return !!document.querySelector(\"[data-testid=library-grid] .tile[data-asset='" + std::string(kBroken) +
                      "'] img\");")
                   .get<bool>());
  decoded_shot(app, "thumbs-01-video-thumbnail-captured");

  // On disk: a WebP file at the clip's thumbnail path, recorded with its size.
  const fs::path file = library::thumbnail_path(f.library(), hash::ContentHash::of_bytes(kClip), 512);
  ASSERT_TRUE(fs::exists(file));
  const std::string bytes = read_text(file);
  // A WebP file is a RIFF container: bytes 0 to 3 hold the tag, 4 to 7 a length that varies with
  // the content and is skipped, and 8 to 11 the format name.
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(bytes.substr(8, 4), "WEBP");
  auto rows = app.invoke("library_asset_thumbs", {{"assetIds", {kClip, kBroken}}});
  ASSERT_TRUE(rows["ok"].get<bool>()) << rows;
  // Both ids were asked for, but only the clip has a key in the expected answer: an asset without
  // thumbnails is left out, not given an empty list. Dumping the path as JSON adds the quotes and
  // any escapes it needs.
  EXPECT_EQ(rows["value"], nlohmann::json::parse(std::string(R"({")") + kClip + R"(":[{"size":512,"path":)" +
                                                 nlohmann::json(file.string()).dump() + R"(,"width":512,"height":288}]})"));
  // A failed capture does not take the video off this list, so the broken one is still there while
  // the clip has gone.
  auto missing = app.invoke("library_assets_missing_video_thumbs", nlohmann::json::object());
  ASSERT_TRUE(missing["ok"].get<bool>()) << missing;
  ASSERT_EQ(missing["value"].size(), 1u);
  EXPECT_EQ(missing["value"][0]["id"], kBroken);

  app.click("[data-testid=video-thumb-dismiss]");
  EXPECT_TRUE(app.until("!document.querySelector('[data-testid=video-thumb-progress]')"));

  // Settings: the storage of a local library and the capacity choices.
  app.click("[data-nav=settings]");
  // The optional chaining yields undefined until the settings page has drawn the element, so the
  // poll goes on instead of throwing.
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=thumb-storage-status]')?.dataset.volume === 'local'"));
  // This has to be read before the click below, since it pins the choice a new library starts
  // with.
  EXPECT_EQ(app.js("return [...document.querySelectorAll('[data-testid=thumb-capacity] [data-capacity]')]"
                   ".map(b => [b.dataset.capacity, b.getAttribute('aria-checked')]);"),
            nlohmann::json::parse(R"([["1000000000","false"],["2000000000","true"],["5000000000","false"],["10000000000","false"]])"));
  app.js("document.querySelector('[data-testid=thumb-storage]').scrollIntoView({block: 'center'}); return true;");
  app.shot("thumbs-02-settings-storage");
  app.click("[data-testid=thumb-capacity] [data-capacity='5000000000']");
  EXPECT_TRUE(app.until(
      "document.querySelector(\"[data-testid=thumb-capacity] [data-capacity='5000000000']\").getAttribute('aria-checked') === 'true'"));
  // Asking the program itself shows that the new capacity went beyond the page's own checked mark.
  auto status = app.invoke("thumb_storage_status", nlohmann::json::object());
  ASSERT_TRUE(status["ok"].get<bool>()) << status;
  EXPECT_EQ(status["value"]["capacity_bytes"], 5'000'000'000ull);
  EXPECT_EQ(status["value"]["volume_kind"], "local");
  app.shot("thumbs-03-settings-capacity-changed");
}

}  // namespace
}  // namespace vornelic::testing
