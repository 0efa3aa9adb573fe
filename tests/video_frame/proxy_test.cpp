/*
 * Tests how playback proxies are built, first as plain argument lists and then by running
 * ensure_proxy on a library in a temporary folder. The fixture supplies the real ffmpeg or a shell
 * script standing in for it, so a test can choose how the program behaves. A request's seed fills
 * its content hash, and that hash decides where the proxy is placed, so cases sharing a library
 * need different seeds. The tests then check the returned path, the file at that path and whatever
 * else is left in the proxy folder.
 */
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/library/paths.h"
#include "core/subprocess/ffmpeg.h"
#include "core/video_frame/proxy.h"
#include "tests/support/hostile_paths.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/temp_dir.h"

namespace vornelic::video_frame {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

using Args = std::vector<std::string>;

TEST(ProxyArgs, CopyOrReencodeByCodec) {
  // The bounding box follows the orientation: 1920x1080 when the width is at least the height,
  // otherwise 1080x1920. The min() keeps small pictures from growing, so 64x48 stays 64x48 while
  // 3840x2160 becomes 1920x1080. Even sides are forced because yuv420p halves the colour planes in
  // both directions.
  const std::string scale =
      "scale='min(iw,if(gte(iw,ih),1920,1080))':'min(ih,if(gte(iw,ih),1080,1920))'"
      ":force_original_aspect_ratio=decrease:force_divisible_by=2";
  const Args reencode = {"-vf", scale, "-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-pix_fmt", "yuv420p"};
  struct Case {
    const char* label;
    VideoProbe probe;
    std::uint64_t threads;
    Args video;
    Args audio;
    std::string n;
  };
  // HEVC is copied but needs the hvc1 tag, and audio other than aac is converted. A source without
  // audio still gets the aac arguments, as the audio mapping is optional. Codec names match by
  // exact case, so "H264" is encoded again, and a thread count of 0 is passed on as 1.
  const Case cases[] = {
      {"h264_aac", {"h264", "aac"}, 4, {"-c:v", "copy"}, {"-c:a", "copy"}, "4"},
      {"hevc_mp3", {"hevc", "mp3"}, 8, {"-c:v", "copy", "-tag:v", "hvc1"}, {"-c:a", "aac"}, "8"},
      {"vp9_silent", {"vp9", std::nullopt}, 0, reencode, {"-c:a", "aac"}, "1"},
      {"unknown", {}, 1, reencode, {"-c:a", "aac"}, "1"},
      {"upper_case_is_not_h264", {"H264", "AAC"}, 2, reencode, {"-c:a", "aac"}, "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The question mark lets a source without audio through; without it ffmpeg fails on the
    // missing stream. The whole vector is compared, so the order of arguments counts as well.
    Args expected = {"-map", "0:v:0", "-map", "0:a:0?", "-sn", "-dn"};
    expected.insert(expected.end(), c.video.begin(), c.video.end());
    expected.insert(expected.end(), c.audio.begin(), c.audio.end());
    // The container is named outright because the temporary output ends in .mp4.tmp-*, an
    // extension from which ffmpeg cannot tell the format.
    expected.insert(expected.end(), {"-threads", c.n, "-movflags", "+faststart", "-f", "mp4"});
    EXPECT_EQ(proxy_args(c.probe, c.threads), expected);
  }
}

class Proxies : public ::testing::Test {
 protected:
  // Only the hidden folder is made here. The proxies folder below it is left to ensure_proxy,
  // while a missing hidden folder is an error with a test of its own.
  void SetUp() override {
    auto found = ffmpeg::locate();
    ASSERT_TRUE(found.has_value()) << "ffmpeg is a build dependency";
    ffmpeg_ = *found;
    fs::create_directories(root() / ".vornelic");
  }
  fs::path root() const { return dir_ / "lib"; }
  // An empty program stands for the ffmpeg found in SetUp. Two requests with the same seed share a
  // hash and therefore a proxy path.
  ProxyRequest request(const fs::path& source, std::uint8_t seed, fs::path program = {}) const {
    hash::ContentHash h{};
    h.bytes.fill(seed);
    return ProxyRequest{program.empty() ? ffmpeg_ : program, root(), source, compute::make_cancel_flag(), h, 2};
  }
  // Files left in the proxy folder besides the proxies themselves.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    // The recursive iterator throws on a folder that does not exist, and a build refused early may
    // never have made it.
    if (!fs::exists(root() / ".vornelic/proxies")) return names;
    for (const auto& e : fs::recursive_directory_iterator(root() / ".vornelic/proxies"))
      if (e.is_regular_file() && e.path().extension() != ".mp4") names.push_back(e.path().filename().string());
    return names;
  }
  // Writes a shell script beside the library, not inside it, and makes it executable so that it
  // can be started in place of ffmpeg.
  fs::path fake(const std::string& name, const std::string& body) const {
    fs::path path = dir_ / name;
    testing::write_text(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  TempDir dir_;
  fs::path ffmpeg_;
};

TEST_F(Proxies, BuildsAPlayableProxyPerKind) {
  struct Case {
    const char* label;
    testing::VideoParams params;
    const char* file;
    VideoProbe proxy_codecs;
    std::uint32_t width, height;
    bool hvc1 = false;
  };
  // The expected codecs follow the copy rules: h264 and hevc stay, mp3 turns into aac, and the
  // older codecs become h264. The 4K clip is halved to 1920x1080, while the portrait clip already
  // fills its 1080x1920 box and keeps its size.
  const Case cases[] = {
      {"h264_aac_copied", {.width = 64, .height = 48, .codec = "libx264", .audio = "aac"}, "a.mp4", {"h264", "aac"}, 64,
       48},
      {"hevc_mp3_tagged", {.width = 64, .height = 48, .codec = "libx265", .audio = "libmp3lame"}, "b.mkv",
       {"hevc", "aac"}, 64, 48, true},
      {"mpeg4_avi_silent", {.width = 80, .height = 60, .codec = "mpeg4"}, "c.avi", {"h264", std::nullopt}, 80, 60},
      {"mpeg2_4k_fitted", {.width = 3840, .height = 2160, .duration = "0.1", .codec = "mpeg2video"}, "d.mpg",
       {"h264", std::nullopt}, 1920, 1080},
      {"portrait_kept", {.width = 1080, .height = 1920, .duration = "0.1", .codec = "mpeg4"}, "e.avi",
       {"h264", std::nullopt}, 1080, 1920},
  };
  std::uint8_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path source = root() / "src" / c.file;
    testing::make_video(source, c.params);
    auto built = ensure_proxy(request(source, seed));
    ASSERT_TRUE(built.has_value()) << built.error().text;
    hash::ContentHash h{};
    // The seed moves on only here, after the request has used it, so this hash equals the one in
    // the request.
    h.bytes.fill(seed++);
    EXPECT_EQ(*built, library::proxy_path(root(), h));
    // probe and first_frame are given the root and a path relative to it, so the absolute result
    // is cut down first.
    const std::string placed = built->lexically_relative(root()).generic_string();
    auto codecs = probe(ffmpeg_, root(), placed);
    ASSERT_TRUE(codecs.has_value());
    EXPECT_EQ(*codecs, c.proxy_codecs);
    auto frame = first_frame(ffmpeg_, root(), placed);
    ASSERT_TRUE(frame.has_value()) << frame.error();
    EXPECT_EQ(frame->width, c.width);
    EXPECT_EQ(frame->height, c.height);
    if (c.hvc1) {
      // Without an output file ffmpeg prints the stream description to stderr and then fails, so
      // the test searches that text and does not look at the exit status.
      auto described = ffmpeg::run({ffmpeg_, {"-nostdin", "-i", built->string()}}, *built, {nullptr, std::chrono::seconds(30)});
      ASSERT_TRUE(described.has_value());
      EXPECT_NE(described->stderr_bytes.find("hvc1"), std::string::npos);
    }
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Proxies, AnExistingProxyIsServedWithoutRunningFfmpeg) {
  // The source does not exist and the program can only fail, so a probe or a transcode would turn
  // the result into an error. Success therefore means the file already in place was enough.
  auto req = request(dir_ / "missing.mp4", 7, fake("ffmpeg", "exit 1"));
  const fs::path proxy = library::proxy_path(root(), req.content_hash);
  fs::create_directories(proxy.parent_path());
  testing::write_text(proxy, "finished elsewhere");
  auto built = ensure_proxy(req);
  ASSERT_TRUE(built.has_value()) << built.error().text;
  EXPECT_EQ(*built, proxy);
  EXPECT_EQ(testing::read_text(proxy), "finished elsewhere");
}

// The fake answers a probe with an H.264 stream line; a transcode (its last
// argument is the temporary file) does what the case says.
TEST_F(Proxies, FailuresLeaveNothingBehind) {
  const fs::path source = root() / "clip.mp4";
  testing::write_text(source, "not read by the fake");
  // The loop leaves the last argument in $last. Only a transcode ends in a temporary proxy name;
  // other calls fall through to the stream line and exit 1, as ffmpeg does when it is given an
  // input and no output.
  auto fake_with = [&](const std::string& name, const std::string& transcode) {
    return fake(name,
                "for last; do :; done\n"
                "case \"$last\" in *.mp4.tmp-*) " + transcode + " ;; esac\n"
                "echo '  Stream #0:0: Video: h264 (High), yuv420p' >&2; exit 1");
  };
  struct Case {
    const char* label;
    std::string transcode;
    std::string error;
    bool cancelled = false;
  };
  // The first case also pins how stderr is reported: "first\nboom  \n" loses its trailing blanks
  // and newline but keeps the inner line break. In the second, exec makes sleep take over the
  // shell's process, so ending that process ends the wait.
  const Case cases[] = {
      {"ffmpeg_refuses", "printf partial > \"$last\"; printf 'first\\nboom  \\n' >&2; exit 1",
       "ffmpeg could not build a playback proxy for " + source.string() + ": first\nboom"},
      {"cancelled", "printf partial > \"$last\"; exec sleep 30", "the playback proxy for " + source.string() +
                                                                      " was cancelled", true},
  };
  std::uint8_t seed = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto req = request(source, seed++, fake_with(std::string("ffmpeg-") + c.label, c.transcode));
    // Joined at the end of each round. The thread holds its own copy of the flag handle and sets
    // it after 300 ms, far sooner than the 30 s sleep would end.
    std::jthread canceller;
    if (c.cancelled) {
      canceller = std::jthread([flag = req.cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        flag->store(true);
      });
    }
    auto built = ensure_proxy(req);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().text, c.error);
    EXPECT_EQ(built.error().cancelled, c.cancelled);
    EXPECT_FALSE(fs::exists(library::proxy_path(root(), req.content_hash)));
    EXPECT_TRUE(leftovers().empty());
  }
}

// Another device finishes the same proxy while this build runs: its file stays.
TEST_F(Proxies, APlacedProxyIsNeverReplaced) {
  const fs::path source = root() / "clip.mp4";
  testing::write_text(source, "x");
  auto req = request(source, 30);
  const fs::path proxy = library::proxy_path(root(), req.content_hash);
  // The script needs the proxy path, which comes from the request's hash, so the program is
  // swapped in afterwards. During the transcode it writes "mine" to the temporary file and
  // "theirs" to the final path, so the finished build finds its place taken.
  req.ffmpeg = fake("ffmpeg",
                    "for last; do :; done\n"
                    "case \"$last\" in *.mp4.tmp-*) printf mine > \"$last\"; printf theirs > '" + proxy.string() +
                        "'; exit 0 ;; esac\n"
                        "echo '  Stream #0:0: Video: h264' >&2; exit 1");
  auto built = ensure_proxy(req);
  ASSERT_TRUE(built.has_value()) << built.error().text;
  EXPECT_EQ(*built, proxy);
  EXPECT_EQ(testing::read_text(proxy), "theirs");
  // The losing temporary file has to be removed too, although the build counts as a success.
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Proxies, PlantedPathsAreRefusedBeforeFfmpegRuns) {
  const fs::path ran = dir_ / "ffmpeg ran";
  // Even a probe would leave the marker file, so its absence after the loop shows that the program
  // was not started for any of the planted paths.
  const fs::path program = fake("ffmpeg", "touch '" + ran.string() + "'; exit 1");
  std::uint8_t seed = 50;
  for (const auto& h : testing::plant_hostile_paths(root(), dir_ / "outside", "2023/evil", ".mp4", "not a video")) {
    SCOPED_TRACE(h.what);
    auto req = request(root() / h.relative, seed++, program);
    auto built = ensure_proxy(req);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().text, "reading " + (root() / h.relative).string() + ": " +
                                      h.refusal().display());
    EXPECT_FALSE(fs::exists(library::proxy_path(root(), req.content_hash)));
  }
  EXPECT_FALSE(fs::exists(ran));
}

TEST_F(Proxies, AMissingHiddenFolderIsNotCreated) {
  fs::remove_all(root() / ".vornelic");
  const fs::path source = root() / "src.mp4";
  // A real video keeps the source from being the reason for the failure, leaving only the folder
  // removed above.
  testing::make_video(source, {.codec = "libx264"});
  auto req = request(source, 40);
  auto built = ensure_proxy(req);
  ASSERT_FALSE(built.has_value());
  const fs::path directory = library::proxy_path(root(), req.content_hash).parent_path();
  EXPECT_EQ(built.error().text, "creating proxies dir " + directory.string() + " failed: the library folder of " +
                                    directory.string() + " is not there");
  EXPECT_FALSE(fs::exists(root() / ".vornelic"));
}

}  // namespace
}  // namespace vornelic::video_frame
