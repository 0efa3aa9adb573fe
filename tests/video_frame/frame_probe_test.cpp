/*
 * Checks how a video's first frame, duration, size and codecs are obtained through ffmpeg. The
 * first tests need no program: they feed sample log text to the parsers parse_duration,
 * stream_codec, mapped_video_size and stderr_tail. The VideoFiles tests make real clips in a
 * temporary folder and pass them to first_frame and probe, either as a root with a relative name
 * or as an original opened beforehand with open_input. They also pin the error texts, which show
 * whether a failure came from opening the input, starting the program or decoding.
 */
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/subprocess/ffmpeg.h"
#include "core/video_frame/video_frame.h"
#include "tests/support/hostile_paths.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/temp_dir.h"

namespace vornelic::video_frame {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// The files of these tests lie in the folder the runs take as their root.
std::string name_of(const fs::path& path) { return path.filename().string(); }

TEST(ParseDuration, ReadsTheFirstDurationLine) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> expected;
  };
  // Results are in milliseconds: 01:02:03.5 is 3600 + 120 + 3.5 seconds, so 3723500. Digits beyond
  // the third decimal are cut, so 1.123456 gives 1123. Once a Duration line is found it settles
  // the result, even when it can't be read, so N/A is not made up for by a later line.
  const Case cases[] = {
      {"  Duration: 00:00:05.00, start: 0.000000, bitrate: 5 kb/s\n", 5000},
      {"Duration: 01:02:03.5, start", 3723500},
      {"Duration: 00:00:01.123456, x", 1123},
      {"Duration: 00:00:01.45\r\n", 1450},
      {"Duration: +00:+01:+02.1,", 62100},
      {"Duration: 00:00:07, start", std::nullopt},   // no fraction
      {"Duration: N/A, start: 0", std::nullopt},
      {"Duration: 00:07.5, x", std::nullopt},        // two parts only
      {"Duration: 00:00:07., x", std::nullopt},      // empty fraction
      {"Duration: 00:0a:07.5, x", std::nullopt},
      {"Duration: 99999999999999999999:00:00.0", std::nullopt},  // beyond 64 bits
      {"Input #0\nDuration: 00:00:02.00\n  Duration: 00:00:09.00\n", 2000},  // the first decides
      {"Duration: N/A\nDuration: 00:00:09.00\n", std::nullopt},
      {"no duration here\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_duration(c.text), c.expected);
  }
}

TEST(StreamCodec, ReadsTheFirstStreamLineWithTheMarker) {
  // The Metadata line holds the marker too, but it is not a Stream line and must be passed over.
  // Codec names come back in lowercase, H264 as h264.
  const std::string text =
      "Input #0, mov,mp4, from 'file:/a.mp4':\n"
      "  Metadata: Video: fake\n"
      "    Stream #0:0(und): Audio: AAC (LC), 48000 Hz, stereo\n"
      "    Stream #0:1(und): Video: H264 (High), yuv420p(tv, bt709), 1920x1080\n"
      "    Stream #0:2: Video: mjpeg, yuvj420p\n";
  EXPECT_EQ(stream_codec(text, "Video: "), "h264");
  EXPECT_EQ(stream_codec(text, "Audio: "), "aac");
  // An empty codec name doesn't end the search; the next stream with the marker is used.
  EXPECT_EQ(stream_codec("Stream #0:0: Video: ,x\nStream #0:1: Video: vp9\n", "Video: "), "vp9");
  EXPECT_EQ(stream_codec("Stream #0:0: Video: hevc", "Video: "), "hevc");
  EXPECT_EQ(stream_codec("Stream #0:0: Audio: mp3\n", "Video: "), std::nullopt);
}

TEST(MappedVideoSize, TheSizeOfTheStreamTheFrameCameFrom) {
  // The cover picture comes first, so taking the first video stream would give 320x240 for a frame
  // that came from the 8192x4096 one. The hex codec tags, such as 0x7634706D, also contain digits
  // around an x and must not be read as a size.
  const std::string input =
      "Input #0, mov,mp4, from 'file:/proc/self/fd/0':\n"
      "  Stream #0:0[0x1](und): Video: mjpeg (Baseline) (jpeg / 0x6765706A), yuvj420p, 320x240, (attached pic)\n"
      "  Stream #0:1[0x2](und): Video: mpeg4 (Simple Profile) (mp4v / 0x7634706D), yuv420p, 8192x4096 [SAR 1:1 "
      "DAR 2:1], 21548 kb/s, 30 fps\n";
  const std::string output =
      "Output #0, image2pipe, to 'pipe:':\n"
      "  Stream #0:0(und): Video: png, rgb24(pc, gbr/unknown/unknown, progressive), 1024x512 [SAR 1:1 DAR 2:1]\n";
  // A width of 0 and a width too large for its type both give no size. The lone output section
  // gives none either, although its stream line carries 1024x512.
  const struct Case {
    std::string text;
    std::optional<StreamSize> size;
  } cases[] = {
      {input + "Stream mapping:\n  Stream #0:1 -> #0:0 (mpeg4 (native) -> png (native))\n" + output, StreamSize{8192, 4096}},
      {input + "Stream mapping:\n  Stream #0:0 -> #0:0 (mjpeg (native) -> png (native))\n" + output, StreamSize{320, 240}},
      // Without a mapping: the first input video stream; never the output's.
      {input + output, StreamSize{320, 240}},
      {"Stream #0:0: Video: h264, yuv420p, 0x10\n", std::nullopt},
      {"Stream #0:0: Video: h264 (avc1 / 0x31637661), yuv420p\n", std::nullopt},
      {"Stream #0:0: Video: h264, yuv420p, 99999999999x2\n", std::nullopt},
      {"Stream #0:0: Video: h264, yuv420p, 640x480\n", StreamSize{640, 480}},
      {output, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mapped_video_size(c.text), c.size);
  }
}

TEST(StderrTail, KeepsTheLast401CharactersAfterTrailingSpace) {
  EXPECT_EQ(stderr_tail(""), "");
  EXPECT_EQ(stderr_tail("  short message \n\n"), "  short message");
  // The trailing run ends in U+3000, a space outside ASCII, so trimming has to know Unicode
  // spaces. It comes off before counting; otherwise it would use up some of the 401 places and
  // push out letters b.
  const std::string long_text = std::string(100, 'a') + std::string(401, 'b') + "\n \u3000";
  EXPECT_EQ(stderr_tail(long_text), std::string(401, 'b'));
  // Characters, not bytes: a multi-byte character counts once.
  std::string wide;
  // Each é takes two bytes in UTF-8, so these 402 characters are 804 bytes, and exactly one
  // character must go. Counting bytes would drop about half and could split a character.
  for (int i = 0; i < 402; ++i) wide += "\u00e9";
  std::string expected;
  for (int i = 0; i < 401; ++i) expected += "\u00e9";
  EXPECT_EQ(stderr_tail(wide), expected);
}

// Finds ffmpeg once per test and provides a fresh folder for the clips. A failed assertion in
// SetUp keeps the test body from running, so the tests can use ffmpeg_ without checking it.
class VideoFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = ffmpeg::locate();
    ASSERT_TRUE(found.has_value()) << "ffmpeg is a build dependency";
    ffmpeg_ = *found;
  }
  TempDir dir_;
  fs::path ffmpeg_;
};

TEST_F(VideoFiles, FirstFrameAndProbeOfEachKind) {
  struct Case {
    const char* label;
    testing::VideoParams params;
    const char* file;
    std::uint32_t width, height;  // of the delivered frame
    VideoProbe probe;
    // Zero means the frame was not scaled, and the video's size is then expected to equal the
    // frame's.
    std::uint32_t video_width = 0, video_height = 0;  // the video's own, when the frame is scaled
  };
  // The longer side of a delivered frame is at most 1024 here: 2400x1200 becomes 1024x512. With a
  // rotation, both the frame and the reported video size are the upright ones, so the same clip
  // turned by 90 gives 512x1024 and 1200x2400.
  const Case cases[] = {
      {"h264_aac_mp4", {.width = 64, .height = 48, .codec = "libx264", .audio = "aac"}, "clip.mp4", 64, 48,
       {"h264", "aac"}},
      // A portrait clip stored sideways with a rotation: ffmpeg delivers it upright.
      {"vp9_portrait_rotated", {.width = 64, .height = 48, .rotate = 90, .codec = "libvpx-vp9"}, "portrait.mp4", 48,
       64, {"vp9", std::nullopt}},
      {"mpeg4_avi", {.width = 80, .height = 60, .codec = "mpeg4", .audio = "libmp3lame"}, "old.avi", 80, 60,
       {"mpeg4", "mp3"}},
      // Larger than the frame edge: scaled down in ffmpeg, the video's size kept.
      {"large", {.width = 2400, .height = 1200, .duration = "0.1"}, "large.mp4", 1024, 512, {"mpeg4", std::nullopt},
       2400, 1200},
      {"large_rotated", {.width = 2400, .height = 1200, .duration = "0.1", .rotate = 90}, "large_portrait.mp4", 512,
       1024, {"mpeg4", std::nullopt}, 1200, 2400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path path = dir_ / c.file;
    testing::make_video(path, c.params);
    auto frame = first_frame(ffmpeg_, dir_.path(), name_of(path));
    ASSERT_TRUE(frame.has_value()) << frame.error();
    EXPECT_EQ(frame->frame.width, c.width);
    EXPECT_EQ(frame->frame.height, c.height);
    // Four bytes per pixel with no row padding: 64x48 makes 12288 bytes.
    EXPECT_EQ(frame->frame.pixels.size(), std::size_t{c.width} * c.height * 4);
    EXPECT_EQ(frame->width, c.video_width ? c.video_width : c.width);
    EXPECT_EQ(frame->height, c.video_height ? c.video_height : c.height);
    ASSERT_TRUE(frame->duration_ms.has_value());
    // The window is wide because the reported length need not match the requested half second
    // exactly. The 0.1 second clips only have to report some duration.
    if (c.params.duration == "0.5") {
      EXPECT_GE(*frame->duration_ms, 400u);
      EXPECT_LE(*frame->duration_ms, 700u);
    }
    auto probed = probe(ffmpeg_, dir_.path(), name_of(path));
    ASSERT_TRUE(probed.has_value()) << probed.error();
    EXPECT_EQ(*probed, c.probe);
  }
}

TEST_F(VideoFiles, FilesWithoutAFrameFailWithFfmpegsLastWords) {
  const fs::path audio = dir_ / "tone.m4a";
  testing::run_capture({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "sine=frequency=440",
                        "-t", "0.5", "-c:a", "aac", audio.string()});
  const fs::path empty = dir_ / "empty.mp4";
  testing::write_text(empty, "");
  const fs::path whole = dir_ / "whole.mp4";
  testing::make_video(whole, {.duration = "1", .codec = "libx264"});
  const fs::path truncated = dir_ / "truncated.mp4";
  const std::string bytes = testing::read_text(whole);
  testing::write_text(truncated, bytes.substr(0, bytes.size() / 2));

  struct Case {
    const char* label;
    fs::path path;
    VideoProbe probe;
  };
  // An empty probe is a result, not an error: for the zero-length and truncated files first_frame
  // fails, while probe succeeds with neither codec set.
  const Case cases[] = {
      {"audio_only", audio, {std::nullopt, "aac"}},
      {"zero_length", empty, {}},
      {"truncated", truncated, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto frame = first_frame(ffmpeg_, dir_.path(), name_of(c.path));
    ASSERT_FALSE(frame.has_value());
    const std::string prefix = "ffmpeg could not decode a first frame from " + c.path.string() + ": ";
    ASSERT_TRUE(frame.error().starts_with(prefix)) << frame.error();
    const std::string tail = frame.error().substr(prefix.size());
    EXPECT_FALSE(tail.empty());
    // size() counts bytes, so this is at least as tight as a limit on characters.
    EXPECT_LE(tail.size(), kTailChars);
    auto probed = probe(ffmpeg_, dir_.path(), name_of(c.path));
    ASSERT_TRUE(probed.has_value()) << probed.error();
    EXPECT_EQ(*probed, c.probe);
  }
}

// A playlist named like a video must not make ffmpeg read another file.
TEST_F(VideoFiles, InputIsConfinedToTheNamedFile) {
  const fs::path secret = dir_ / "secret.mp4";
  testing::make_video(secret, {.codec = "libx264"});
  const fs::path playlist = dir_ / "playlist.mp4";
  // The playlist names the real clip first, so following it would produce a frame and make the
  // test fail.
  testing::write_text(playlist, "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + secret.string() +
                                    "\n#EXTINF:1,\nhttp://127.0.0.1:9/x.ts\n#EXT-X-ENDLIST\n");
  const fs::path concat = dir_ / "concat.mp4";
  testing::write_text(concat, "ffconcat version 1.0\nfile '" + secret.string() + "'\n");
  for (const auto& path : {playlist, concat}) {
    SCOPED_TRACE(path.string());
    EXPECT_FALSE(first_frame(ffmpeg_, dir_.path(), name_of(path)).has_value());
    auto probed = probe(ffmpeg_, dir_.path(), name_of(path));
    ASSERT_TRUE(probed.has_value());
    // The clip both lists point to is H.264, so any codec reported here would mean that its
    // streams had been read through the list.
    EXPECT_EQ(probed->video_codec, std::nullopt);
  }
  // A name that would read as an option or a protocol stays a file name.
  const fs::path odd = dir_ / "-i http:x.mp4";
  fs::copy_file(secret, odd);
  auto frame = first_frame(ffmpeg_, dir_.path(), name_of(odd));
  ASSERT_TRUE(frame.has_value()) << frame.error();
}

// ffmpeg reads the original that was opened, never a path a peer can change:
// what it planted is refused before ffmpeg runs (a FIFO or /dev/zero would keep
// it reading until its deadline), and a link swapped in after the open is not
// what ffmpeg reads.
TEST_F(VideoFiles, PlantedPathsNeverReachFfmpeg) {
  const fs::path root = dir_ / "lib";
  const fs::path outside_clip = dir_ / "outside-source.mp4";
  testing::make_video(outside_clip, {.width = 64, .height = 48, .codec = "libx264"});
  // The planting helper is given the bytes of a real clip, so content that got through could
  // decode instead of failing just for being unreadable.
  const auto hostile =
      testing::plant_hostile_paths(root, dir_ / "outside", "2023/evil", ".mp4", testing::read_text(outside_clip));
  for (const auto& h : hostile) {
    SCOPED_TRACE(h.what);
    // Comparing the whole message matters: it begins with "reading", whereas a decoding failure
    // begins with "ffmpeg could not decode", so equality shows that the refusal came at the
    // opening stage.
    const std::string refusal = "reading " + (root / h.relative).string() + ": " +
                                h.refusal().display();
    auto frame = first_frame(ffmpeg_, root, h.relative);
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error(), refusal);
    auto probed = probe(ffmpeg_, root, h.relative);
    ASSERT_FALSE(probed.has_value());
    EXPECT_EQ(probed.error(), refusal);
  }

  testing::make_video(root / "2023/clip.mp4", {.width = 80, .height = 60, .codec = "libx264"});
  // The open has to come before the swap below. On POSIX systems an opened file stays readable
  // after its name is removed, so the original can still be decoded once the path leads elsewhere.
  auto original = open_input(root, "2023/clip.mp4");
  ASSERT_TRUE(original.has_value()) << original.error();
  fs::remove(root / "2023/clip.mp4");
  fs::create_symlink(dir_ / "outside/outside.mp4", root / "2023/clip.mp4");
  auto frame = first_frame(ffmpeg_, *original);
  ASSERT_TRUE(frame.has_value()) << frame.error();
  // The width tells the files apart: the original is 80 wide and the clip made for the outside is
  // 64. The probe then uses the same opened original again, so the first run must not leave it
  // used up.
  EXPECT_EQ(frame->frame.width, 80u);
  EXPECT_EQ(probe(ffmpeg_, *original)->video_codec, "h264");
}

TEST_F(VideoFiles, MissingProgramIsAStartFailure) {
  // The input has to exist, because a path that can't be opened is refused before any program
  // starts. Its content doesn't matter, as nothing gets to decode it.
  testing::write_text(dir_ / "clip.mp4", "x");
  auto frame = first_frame(dir_ / "no-ffmpeg", dir_.path(), "clip.mp4");
  ASSERT_FALSE(frame.has_value());
  EXPECT_TRUE(frame.error().starts_with("spawning ffmpeg for " + (dir_ / "clip.mp4").string() + " failed: "));
}

}  // namespace
}  // namespace vornelic::video_frame
