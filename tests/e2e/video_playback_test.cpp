// Videos in the viewer of the real program: an MP4 plays as it is; an AVI plays
// through the playback proxy that the program builds, with its progress shown
// while it builds; a build can be cancelled (with the button, or by leaving the
// video) and tried again; a file ffmpeg cannot read ends in the error state; an
// original that the web view cannot play falls back to the proxy.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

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

struct Clip {
  std::string name;
  std::string mime;
  std::vector<std::string> make;  // ffmpeg arguments after the sources; empty: garbage bytes
  int seconds = 2;
  std::string id = Uuid::new_v4().to_string();
  hash::ContentHash hash{};
};

// Proxy builds (the only runs with -y) read their input at its own pace, so a
// build lasts about as long as its clip and can be watched and cancelled.
constexpr const char* kPacedFfmpeg =
    "#!/bin/sh\n"
    "case \" $* \" in *\" -y \"*) exec ffmpeg -re \"$@\" ;; esac\n"
    "exec ffmpeg \"$@\"\n";

void make_clip(const fs::path& out, const Clip& clip) {
  if (clip.make.empty()) {
    write_text(out, std::string(4096, '\x5a'));
    return;
  }
  std::vector<std::string> args{"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                "testsrc2=size=640x360:rate=25", "-f", "lavfi", "-i", "sine=frequency=440",
                                "-t", std::to_string(clip.seconds)};
  args.insert(args.end(), clip.make.begin(), clip.make.end());
  args.push_back(out.string());
  run_capture(args);
  ASSERT_TRUE(fs::exists(out) && fs::file_size(out) > 0) << "ffmpeg made no " << out;
}

// The proxy builds (ffmpeg runs with -y) whose command line names `file`, one
// line each with the process state, for messages.
std::string builds_of(const std::string& file) {
  std::string found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string cmdline = read_text(entry.path() / "cmdline");
    if (cmdline.find(std::string("\0-y\0", 4)) == std::string::npos || cmdline.find("ffmpeg") == std::string::npos)
      continue;
    // ffmpeg reads the opened original on its standard input, so the name is
    // that of its descriptor 0, not in its arguments.
    std::error_code ec;
    const std::string input = fs::read_symlink(entry.path() / "fd" / "0", ec).string();
    if (cmdline.find(file) == std::string::npos && input.find(file) == std::string::npos) continue;
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    const std::string stat = read_text(entry.path() / "stat");
    const auto paren = stat.rfind(')');
    found += entry.path().filename().string() + " " + (paren == std::string::npos ? "?" : stat.substr(paren + 2, 1)) +
             " " + cmdline + "\n";
  }
  return found;
}

std::vector<fs::path> proxy_files(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root / ".vornelic/proxies", ec); !ec && it != decltype(it)();
       it.increment(ec))
    if (it->is_regular_file()) out.push_back(it->path());
  return out;
}

template <class F>
bool eventually(F f, seconds limit = seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

TEST(VideoPlayback, DirectMp4ProxiedAviProgressCancelRetryFailureAndFallback) {
  E2EHome home;
  const fs::path paced = home.work / "ffmpeg";
  write_text(paced, kPacedFfmpeg);
  fs::permissions(paced, fs::perms::owner_all);
  ScopedEnv ffmpeg{"VORNELIC_FFMPEG_PATH", paced.c_str()};
  const fs::path root = home.library();
  ASSERT_FALSE(create_library(home).empty());

  std::vector<Clip> clips{
      {"direct.mp4", "video/mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"}},
      {"proxied.avi", "video/x-msvideo", {"-c:v", "mpeg4", "-q:v", "4", "-c:a", "pcm_s16le"}, 4},
      {"cancelled.avi", "video/x-msvideo", {"-c:v", "mjpeg", "-c:a", "pcm_s16le"}, 6},
      {"broken.avi", "video/x-msvideo", {}},
      // A camera's transport stream under an MP4 name: the web view gives up on
      // the original (its player has no demuxer for it without the extra
      // GStreamer plug-ins), and ffmpeg repackages its H.264.
      {"camera.mp4", "video/mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "mpegts"}},
  };
  {
    auto pool = open_catalog_file(find_catalog(home / "data"));
    std::vector<AssetRow> rows;
    for (std::size_t i = 0; i < clips.size(); ++i) {
      Clip& c = clips[i];
      fs::create_directories(root / "2024");
      make_clip(root / "2024" / c.name, c);
      ASSERT_FALSE(HasFailure());
      c.hash = hash::ContentHash::of_bytes(read_text(root / "2024" / c.name));
      AssetRow r;
      r.id = c.id;
      r.kind = "video";
      r.hash = c.hash;
      r.filename = c.name;
      r.original_path = "2024/" + c.name;
      r.width = 640;
      r.height = 360;
      r.mime_type = c.mime;
      r.size_bytes = static_cast<std::int64_t>(fs::file_size(root / r.original_path));
      r.capture_time = 1'717'200'000'000 - static_cast<std::int64_t>(i) * 86'400'000;
      rows.push_back(r);
    }
    insert_assets(*pool, rows);
    pool->close();
  }
  auto clip = [&](const std::string& name) -> const Clip& {
    for (const Clip& c : clips)
      if (c.name == name) return c;
    std::abort();
  };

  Program app;
  ASSERT_TRUE(main_ready(app));
  app.click("[data-nav=library]");
  ASSERT_TRUE(app.present("[data-mode=all]"));
  app.click("[data-mode=all]");
  ASSERT_TRUE(app.until("Number(document.querySelector('[data-testid=library-grid]')?.dataset.count) === " +
                        std::to_string(clips.size())));
  // Every command the page sends, in order.
  app.js(R"(
    window.__sent = [];
    const handler = window.webkit.messageHandlers.vornelic;
    const post = handler.postMessage.bind(handler);
    handler.postMessage = (text) => {
      const m = JSON.parse(text);
      if (m.cmd.startsWith('library_video_playback')) window.__sent.push([m.cmd, m.args.id]);
      return post(text);
    };
    return true;)");
  auto sent = [&] { return app.js("return window.__sent;"); };
  auto open = [&](const Clip& c) {
    app.js("document.querySelector('[data-testid=library-grid] .tile[data-asset=\"" + c.id +
           "\"]').dispatchEvent(new MouseEvent('dblclick', {bubbles: true})); return true;");
    return app.until("document.querySelector('[data-testid=viewer]')?.dataset.asset === '" + c.id + "'");
  };
  auto close = [&] {
    app.js("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return true;");
    return app.until("!document.querySelector('[data-testid=viewer]')");
  };
  auto state_is = [&](const std::string& state, seconds limit = seconds(30)) {
    return app.until("document.querySelector('[data-testid=viewer-playback]')?.dataset.state === '" + state + "'", limit);
  };
  const std::string playing =
      "(() => { const v = document.querySelector('[data-testid=viewer-video]');"
      " return !!v && v.readyState >= 2 && v.videoWidth === 640 && v.videoHeight === 360; })()";
  // After two frames, so that what the last change laid out is also painted.
  auto painted_shot = [&](const std::string& name) {
    app.js("return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))));");
    app.shot(name);
  };
  auto frame_shot = [&](const std::string& name) {
    app.js("const v = document.querySelector('[data-testid=viewer-video]'); v.currentTime = 0.5;"
           "return new Promise(r => { v.onseeked = () => requestAnimationFrame(() => r(true)); setTimeout(() => r(false), 5000); });");
    app.shot(name);
  };

  // An MP4 plays as it is: no proxy is asked for.
  ASSERT_TRUE(open(clip("direct.mp4")));
  ASSERT_TRUE(state_is("direct"));
  EXPECT_TRUE(app.until(playing)) << app.js("return document.querySelector('[data-testid=viewer-playback]').outerHTML;");
  frame_shot("video-01-direct-mp4");
  ASSERT_TRUE(close());
  EXPECT_EQ(sent(), nlohmann::json::array());

  // An AVI goes to the proxy at once; the bar shows while it builds; the proxy
  // plays from the library's hidden folder.
  const Clip& avi = clip("proxied.avi");
  ASSERT_TRUE(open(avi));
  ASSERT_TRUE(app.present("[data-testid=viewer-proxy-progress] [role=progressbar]", seconds(5)));
  EXPECT_FALSE(app.js("return document.querySelector('[data-testid=viewer-proxy-progress] [role=progressbar]')"
                      ".hasAttribute('aria-valuenow');")
                   .get<bool>())
      << "the bar shows only that work goes on";
  // Midway through the bar's sweep.
  app.js("return new Promise(r => setTimeout(() => r(true), 700));");
  painted_shot("video-02-proxy-building");
  ASSERT_TRUE(state_is("proxy", seconds(60))) << app.js("return document.querySelector('[data-testid=viewer]').innerText;");
  EXPECT_TRUE(app.until(playing));
  const fs::path avi_proxy = library::proxy_path(root, avi.hash);
  EXPECT_TRUE(fs::is_regular_file(avi_proxy));
  EXPECT_EQ(proxy_files(root), std::vector<fs::path>{avi_proxy}) << "no temporary file is left";
  EXPECT_EQ(app.js("return document.querySelector('[data-testid=viewer-video]').dataset.source;"), "proxy");
  frame_shot("video-03-proxy-playing");
  ASSERT_TRUE(close());
  EXPECT_EQ(sent(), nlohmann::json::parse(R"([["library_video_playback_path", ")" + avi.id + R"("]])"));

  // Cancelling: the build's ffmpeg ends and leaves nothing behind; trying again
  // builds the proxy and plays it.
  const Clip& slow = clip("cancelled.avi");
  app.js("window.__sent = []; return true;");
  ASSERT_TRUE(open(slow));
  ASSERT_TRUE(state_is("preparing"));
  ASSERT_TRUE(eventually([&] { return !builds_of(slow.name).empty(); })) << "the build runs";
  app.click("[data-testid=viewer-proxy-cancel]");
  ASSERT_TRUE(state_is("cancelled"));
  EXPECT_TRUE(eventually([&] { return builds_of(slow.name).empty(); })) << builds_of(slow.name);
  EXPECT_TRUE(eventually([&] { return proxy_files(root).size() == 1; }, seconds(5))) << "only the AVI's proxy";
  painted_shot("video-04-proxy-cancelled");
  app.click("[data-testid=viewer-proxy-retry]");
  ASSERT_TRUE(state_is("proxy", seconds(60))) << app.js("return document.querySelector('[data-testid=viewer]').innerText;");
  EXPECT_TRUE(app.until(playing));
  EXPECT_TRUE(fs::is_regular_file(library::proxy_path(root, slow.hash)));
  ASSERT_TRUE(close());
  EXPECT_EQ(sent(), nlohmann::json::parse(R"([["library_video_playback_path", ")" + slow.id +
                                          R"("], ["library_video_playback_cancel", ")" + slow.id +
                                          R"("], ["library_video_playback_cancel", ")" + slow.id +
                                          R"("], ["library_video_playback_path", ")" + slow.id + R"("]])"));

  // Leaving a video while its proxy builds cancels the build.
  fs::remove(library::proxy_path(root, slow.hash));
  app.js("window.__sent = []; return true;");
  ASSERT_TRUE(open(slow));
  ASSERT_TRUE(eventually([&] { return !builds_of(slow.name).empty(); })) << "the build runs again";
  ASSERT_TRUE(close());
  EXPECT_TRUE(eventually([&] { return builds_of(slow.name).empty(); })) << builds_of(slow.name);
  EXPECT_EQ(sent(), nlohmann::json::parse(R"([["library_video_playback_path", ")" + slow.id +
                                          R"("], ["library_video_playback_cancel", ")" + slow.id + R"("]])"));

  // A file ffmpeg cannot read: the error state with ffmpeg's words. Opening it
  // again answers from this session's memory of the failure without running
  // ffmpeg; trying again really tries.
  const std::string error_text = "(document.querySelector('[data-testid=viewer-proxy-error]')?.innerText ?? '')";
  const Clip& broken = clip("broken.avi");
  ASSERT_TRUE(open(broken));
  ASSERT_TRUE(state_is("failed"));
  EXPECT_TRUE(app.until(error_text + ".includes('ffmpeg could not build a playback proxy for') && " + error_text +
                        ".includes('broken.avi')"));
  painted_shot("video-05-proxy-failed");
  ASSERT_TRUE(close());
  ASSERT_TRUE(open(broken));
  ASSERT_TRUE(state_is("failed"));
  EXPECT_TRUE(app.until(error_text + ".includes('already failed')"));
  app.click("[data-testid=viewer-proxy-retry]");
  EXPECT_TRUE(app.until(error_text + ".includes('broken.avi') && !" + error_text + ".includes('already failed')"));
  ASSERT_TRUE(close());

  // An original the web view cannot play falls back to the proxy.
  const Clip& camera = clip("camera.mp4");
  app.js("window.__sent = []; return true;");
  ASSERT_TRUE(open(camera));
  ASSERT_TRUE(app.until("(() => { const p = document.querySelector('[data-testid=viewer-playback]'); const v = p?.querySelector('video');"
                        " return p?.dataset.state === 'proxy' || (p?.dataset.state === 'direct' && v?.readyState >= 1); })()",
                        seconds(60)));
  if (app.js("return document.querySelector('[data-testid=viewer-playback]').dataset.state;") == "direct") {
    std::fprintf(stderr, "e2e: this web view plays transport streams itself; the fallback is not shown\n");
  } else {
    EXPECT_TRUE(app.until(playing));
    EXPECT_EQ(sent(), nlohmann::json::parse(R"([["library_video_playback_path", ")" + camera.id + R"("]])"));
    frame_shot("video-06-fallback-proxy");
  }
  ASSERT_TRUE(close());
}

}  // namespace
}  // namespace vornelic::testing

