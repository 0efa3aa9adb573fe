// The page's media elements play library files through the asset scheme (the
// web process's own GStreamer pipeline, through our extension), seek in them
// and give frames a canvas can read; files outside the open library never load.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/e2e/program.h"
#include "tests/support/temp_dir.h"

namespace vornelic::testing {
namespace {

namespace fs = std::filesystem;

// {width, height, lit} of the frame at 0.1 s, {error} when the element
// reported one, {timeout} when it did neither.
const char* kPlayScript = R"js(
const done = arguments[arguments.length - 1];
let settled = false;
const end = r => { if (!settled) { settled = true; done(r); } };
const v = document.createElement('video');
v.muted = true;
v.preload = 'auto';
v.onerror = () => end({error: v.error ? v.error.code : -1});
v.onloadeddata = () => {
  v.onseeked = () => {
    try {
      const c = document.createElement('canvas');
      c.width = v.videoWidth; c.height = v.videoHeight;
      const g = c.getContext('2d');
      g.drawImage(v, 0, 0);
      const d = g.getImageData(0, 0, c.width, c.height).data;
      let lit = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i] + d[i + 1] + d[i + 2] > 60) lit++;
      end({width: v.videoWidth, height: v.videoHeight, lit, pixels: c.width * c.height});
    } catch (e) { end({error: String(e)}); }
  };
  v.currentTime = 0.1;
};
v.src = window.__VORNELIC__.convertFileSrc(arguments[0], 'asset');
setTimeout(() => end({timeout: true, readyState: v.readyState}), 20000);
)js";

void make_clip(const fs::path& out, const std::vector<std::string>& codec) {
  std::vector<std::string> args{"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "1"};
  args.insert(args.end(), codec.begin(), codec.end());
  args.push_back(out.string());
  run_capture(args);
  ASSERT_TRUE(fs::exists(out) && fs::file_size(out) > 0) << "ffmpeg made no " << out;
}

TEST(MediaPlaybackE2E, VideoElementsPlayLibraryFilesAndNothingElse) {
  E2EHome dir;
  const fs::path outside = dir / "outside.webm";
  make_clip(outside, {"-c:v", "libvpx", "-b:v", "300k"});

  Program app;
  ASSERT_TRUE(app.started()) << app.error();

  // No library open: nothing plays.
  auto before = app.js_async(kPlayScript, {outside.string()});
  EXPECT_TRUE(before.contains("error")) << before;

  const fs::path root = dir / "lib";
  auto created = app.invoke("library_create", {{"path", root.string()}});
  ASSERT_TRUE(created["ok"].get<bool>()) << created;

  struct Clip {
    std::string name;
    std::vector<std::string> codec;
  };
  // VP8 in WebM; H.264 in MP4 with its index at the end, which the player
  // reaches by seeking in the file.
  for (const Clip& clip : {Clip{"clip one.webm", {"-c:v", "libvpx", "-b:v", "300k"}},
                           Clip{"clip two.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p"}}}) {
    SCOPED_TRACE(clip.name);
    make_clip(root / clip.name, clip.codec);
    auto played = app.js_async(kPlayScript, {(root / clip.name).string()});
    EXPECT_EQ(played["width"], 64) << played;
    EXPECT_EQ(played["height"], 48) << played;
    EXPECT_GT(played.value("lit", 0), played.value("pixels", 0) / 2) << played;
  }

  // Outside the library, through "..", or in the hidden folder: an error, never a frame.
  fs::copy_file(outside, root / ".vornelic" / "clip.webm");
  for (const fs::path& path : {outside, root / "lib/../../outside.webm", root / ".vornelic/clip.webm"}) {
    SCOPED_TRACE(path.string());
    auto refused = app.js_async(kPlayScript, {path.string()});
    EXPECT_TRUE(refused.contains("error")) << refused;
  }

  app.quit();
}

}  // namespace
}  // namespace vornelic::testing
