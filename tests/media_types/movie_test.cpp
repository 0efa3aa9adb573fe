/*
 * Tests the reading of facts from MP4 and QuickTime files and their use for labels. find_moov
 * walks the top-level boxes of a byte source and returns the moov payload, parse_moov turns that
 * into size, frame rate, duration and metadata items, and video_facts reduces these to what the
 * label rules need. Real encoded files check the values, hand-built boxes check single fields and
 * limits, and random damage checks the bounds. WatchedSource stands between the walk and the bytes
 * and counts each read that would pass the end.
 */
#include "core/media_types/movie.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "core/media_types/facts.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/temp_dir.h"

namespace vornelic::media_types {
namespace {

using testing::TempDir;
using testing::VideoParams;

// The size field is big-endian and counts its own 8-byte header, so an empty free box is 00 00 00
// 08 followed by the type. The type must be four characters long for the header to be valid.
std::string box(std::string_view type, std::string_view payload) {
  const std::uint32_t size = static_cast<std::uint32_t>(payload.size() + 8);
  std::string out = {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                     static_cast<char>(size)};
  out += type;
  out += payload;
  return out;
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string be64(std::uint64_t v) { return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v)); }

// An unreadable file and one without a moov box both give nullopt. The descriptor can be closed
// before parsing because parse_moov needs just the bytes already read.
std::optional<MovieInfo> info_of_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  util::FileSource source(fd);
  auto moov = find_moov(source);
  ::close(fd);
  if (!moov) return std::nullopt;
  return parse_moov(*moov);
}

TEST(Movie, FfmpegFiles) {
  struct Case {
    const char* name;
    VideoParams params;
    std::uint32_t width, height;
    double rate;
    std::uint64_t duration_ms;
    std::optional<std::string> capture_mode;
    bool intent;
  };
  // Empty parameters give 64x48 at 30 frames a second for half a second. A turn of 90 or 270
  // degrees swaps width and height, and one of 180 leaves them alone.
  const Case cases[] = {
      {"plain.mp4", {}, 64, 48, 30.0, 500, std::nullopt, false},
      {"fast.mov", {.rate = "120"}, 64, 48, 120.0, 500, std::nullopt, false},
      {"ntsc.mp4", {.rate = "100000/1001"}, 64, 48, 100000.0 / 1001.0, 500, std::nullopt, false},
      {"turned.mov", {.rotate = 90}, 48, 64, 30.0, 500, std::nullopt, false},
      {"upside.mp4", {.rotate = 180}, 64, 48, 30.0, 500, std::nullopt, false},
      {"left.mp4", {.rotate = 270}, 48, 64, 30.0, 500, std::nullopt, false},
      {"tl.mov",
       {.duration = "1", .metadata = {{"com.apple.quicktime.capture-mode", "Time-Lapse"}, {"title", "x"}}},
       64, 48, 30.0, 1000, "Time-Lapse", false},
      {"intent.mp4",
       {.rate = "24", .metadata = {{"com.apple.quicktime.full-frame-rate-playback-intent", "1"}}},
       64, 48, 24.0, 500, std::nullopt, true},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const auto path = dir / c.name;
    testing::make_video(path, c.params);
    auto info = info_of_file(path);
    ASSERT_TRUE(info) << c.name;
    EXPECT_EQ(info->width, c.width) << c.name;
    EXPECT_EQ(info->height, c.height) << c.name;
    ASSERT_TRUE(info->frame_rate) << c.name;
    // The tolerance is tight enough to tell 100000/1001, about 99.90, from the slow-motion
    // threshold of 100.
    EXPECT_NEAR(*info->frame_rate, c.rate, 0.01) << c.name;
    ASSERT_TRUE(info->duration_ms) << c.name;
    // Durations come in whole frames and so miss the requested time a little: 50 frames at
    // 100000/1001 last 500.5 ms.
    EXPECT_NEAR(static_cast<double>(*info->duration_ms), static_cast<double>(c.duration_ms), 50.0) << c.name;
    VideoFacts facts = video_facts(*info);
    EXPECT_EQ(facts.capture_mode, c.capture_mode) << c.name;
    EXPECT_EQ(facts.full_frame_rate_intent, c.intent) << c.name;
    // The title written into tl.mov must not turn up here, as only items with this prefix are
    // kept.
    for (const auto& [key, value] : info->quicktime_items) EXPECT_TRUE(key.starts_with("com.apple.quicktime."));

    // The in-memory walk of an import sees the same.
    auto bytes = testing::read_text(path);
    auto moov = find_moov(util::MemorySource(bytes));
    ASSERT_TRUE(moov) << c.name;
    EXPECT_EQ(parse_moov(*moov), *info) << c.name;
  }
}

TEST(Movie, ClassifyFileAndRows) {
  TempDir dir;
  // The file carries a time-lapse mode and a rate of 120, two independent rules, so it gets both
  // labels.
  testing::make_video(dir / "lib/v/clip.mov",
                      {.rate = "120", .metadata = {{"com.apple.quicktime.capture-mode", "time-lapse"}}});
  testing::make_video(dir / "outside.mov", {.rate = "120"});
  std::filesystem::create_symlink(dir / "outside.mov", dir / "lib/v/link.mov");

  ImportMetadata meta{.is_video = true, .file_name = "clip.mov", .mime_type = "video/quicktime"};
  auto file = classify_file(testing::read_text(dir / "lib/v/clip.mov"), meta);
  EXPECT_TRUE(file.labels.contains(MediaType::TimeLapse));
  EXPECT_TRUE(file.labels.contains(MediaType::SloMo));
  EXPECT_EQ(file.width, 64u);
  // A size measured by the caller takes precedence over the 64x48 in the file.
  meta.measured = PixelSize{10, 20};
  EXPECT_EQ(classify_file(testing::read_text(dir / "lib/v/clip.mov"), meta).height, 20u);

  ImportMetadata still{.file_name = "p.jpg", .mime_type = "image/jpeg"};
  // Orientation 6 is a quarter turn, so 1000x3000 is shown as 3000x1000. The panorama label
  // depends on that swap, since the stored shape is upright.
  still.exif = {.make = "X", .orientation = 6, .pixel_width = 1000, .pixel_height = 3000};
  auto turned = classify_file("", still);
  EXPECT_EQ(turned.width, 3000u);
  EXPECT_TRUE(turned.labels.contains(MediaType::Panorama));

  // Paths are relative to the library root passed below. Rows 2 to 4 have no readable video behind
  // them and so get no probe, but row 4 still earns its label from its name.
  std::vector<PendingRow> rows = {
      {"1", "video", "clip.mov", "video/quicktime", {}, {}, "v/clip.mov", {}},
      {"2", "video", "link.mov", "video/quicktime", {}, {}, "v/link.mov", {}},      // symlink: not followed
      {"3", "video", "esc.mov", "video/quicktime", {}, {}, "../outside.mov", {}},  // leaves the root
      {"4", "video", "gone slomo.mov", "video/quicktime", {}, {}, "v/gone.mov", {}},
      {"5", "photo", "Screenshot 1.png", "image/png", 4000, 2000, "p.png", std::nullopt},
      {"6", "photo", "wide.jpg", "image/jpeg", 4000, 2000, "w.jpg", R"({"Primary.Make":"\"Y\""})"},
  };
  auto out = classify_rows(dir / "lib", rows);
  // The results are matched to the rows by position, so a row that cannot be read must still have
  // its entry.
  ASSERT_EQ(out.size(), rows.size());
  ASSERT_TRUE(out[0].probe);
  EXPECT_EQ(out[0].probe->width, 64u);
  EXPECT_TRUE(out[0].labels.contains(MediaType::SloMo));
  EXPECT_FALSE(out[1].probe);
  EXPECT_FALSE(out[2].probe);
  EXPECT_FALSE(out[3].probe);
  EXPECT_TRUE(out[3].labels.contains(MediaType::SloMo));
  EXPECT_TRUE(out[4].labels.contains(MediaType::Screenshot));
  EXPECT_FALSE(out[4].labels.contains(MediaType::Panorama));
  EXPECT_TRUE(out[5].labels.contains(MediaType::Panorama));
}

// Records every read so a test can check that nothing past the end or past the
// limits is asked for.
class WatchedSource final : public util::ByteSource {
 public:
  explicit WatchedSource(std::string_view bytes) : inner_(bytes), size_(bytes.size()) {}
  std::uint64_t size() const override { return size_; }
  // Counts a request that passes the end and still forwards it, so the test reports the fault and
  // not the source.
  bool read_at(std::uint64_t offset, std::size_t length, std::string& out) const override {
    ++reads;
    if (offset + length > size_) ++out_of_range;
    bytes_read += length;
    return inner_.read_at(offset, length, out);
  }
  // The counters are mutable because read_at is const in the interface.
  mutable int reads = 0;
  mutable int out_of_range = 0;
  mutable std::uint64_t bytes_read = 0;

 private:
  util::MemorySource inner_;
  std::uint64_t size_;
};

TEST(Movie, HostileContainers) {
  // In version 0 of mvhd 12 bytes come before the timescale: version and flags, then two 32-bit
  // times. A duration of 2000 units at 1000 a second is 2000 ms.
  const std::string moov = box("moov", box("mvhd", std::string(12, '\0') + be32(1000) + be32(2000)));
  std::string many_free;
  for (int i = 0; i < kMaxTopLevelBoxes; ++i) many_free += box("free", "");
  std::string deep = box("mvhd", std::string(12, '\0') + be32(1000) + be32(2000));
  // Wraps the box 5000 times, alternating trak and mdia; a parser that made one call for each
  // level would go just as deep on the stack.
  for (int i = 0; i < 5000; ++i) deep = box(i % 2 ? "trak" : "mdia", deep);
  struct Case {
    const char* what;
    std::string bytes;
    bool found;
  };
  // A 64-bit size includes its 16-byte header, so kMaxMoovBytes + 16 is a payload exactly at the
  // limit, refused because the bytes are not there, and + 17 is over the limit. Empty boxes are 8
  // bytes long, so substr(8) removes one and leaves room for moov within the box limit.
  const Case cases[] = {
      {"plain", box("ftyp", "isom") + moov, true},
      {"first box not a movie box", box("abcd", "") + moov, false},
      {"size past the end", be32(0xFFFFFFF0) + "ftyp" + moov, false},
      {"64-bit size 2^64-1", be32(1) + "free" + be64(UINT64_MAX) + moov, false},
      {"64-bit size below 16", be32(1) + "free" + be64(15) + moov, false},
      {"size below 8", be32(7) + "free" + moov, false},
      {"size 0 outside moov", be32(0) + "free" + moov, false},
      {"size 0 moov runs to the end", be32(0) + moov.substr(4), true},
      {"moov larger than the limit", be32(1) + "moov" + be64(kMaxMoovBytes + 17) + "x", false},
      {"moov payload at the limit but truncated", be32(1) + "moov" + be64(kMaxMoovBytes + 16) + "x", false},
      {"1024 boxes before moov", many_free + moov, false},
      {"1023 boxes before moov", many_free.substr(8) + moov, true},
      {"truncated header", box("ftyp", "") + "\0\0\0", false},
      {"deeply nested", box("ftyp", "") + box("moov", deep), true},
  };
  for (const auto& c : cases) {
    WatchedSource source(c.bytes);
    auto found = find_moov(source);
    EXPECT_EQ(found.has_value(), c.found) << c.what;
    EXPECT_EQ(source.out_of_range, 0) << c.what;
    // Leaves room for two reads for each box, the plain header and the 64-bit size, and one more
    // for the moov payload.
    EXPECT_LE(source.reads, 2 * kMaxTopLevelBoxes + 1) << c.what;
    // The result is dropped: the point is that parsing returns at all, above all for the nested
    // case.
    if (found) (void)parse_moov(*found);
  }
  EXPECT_EQ(parse_moov(*find_moov(util::MemorySource(box("ftyp", "") + moov))).duration_ms, 2000u);
}

TEST(Movie, MoovFieldEdges) {
  // Version 1 widens the two times to 64 bits, so 20 bytes come before the timescale, and the
  // duration is 64 bits long too.
  auto mvhd_v1 = [](std::uint32_t timescale, std::uint64_t duration) {
    return box("mvhd", std::string("\x01", 1) + std::string(19, '\0') + be32(timescale) + be64(duration));
  };
  // 1200 units at 600 a second are 2 seconds. A timescale of 0 has to be caught before the
  // division, so the next case gives no duration.
  EXPECT_EQ(parse_moov(mvhd_v1(600, 1200)).duration_ms, 2000u);
  EXPECT_FALSE(parse_moov(mvhd_v1(0, 1200)).duration_ms);
  // Converting to milliseconds multiplies by 1000 first, and UINT64_MAX / 999 is just large enough
  // to overflow that.
  EXPECT_FALSE(parse_moov(mvhd_v1(1, UINT64_MAX / 999)).duration_ms);  // product overflows
  // Version 0 needs 12 + 4 + 4 = 20 bytes, and this payload is one short.
  EXPECT_FALSE(parse_moov(box("mvhd", std::string(19, '\0'))).duration_ms);  // v0 too short

  auto hdlr = box("hdlr", std::string(8, '\0') + "vide" + std::string(12, '\0'));
  // Two runs: 10 samples of 100 units and 10 of 300, so 20 samples in 4000 units. With the 6000
  // units a second of mdhd the average rate is 6000 * 20 / 4000 = 30.
  auto stts = box("stts", be32(0) + be32(2) + be32(10) + be32(100) + be32(10) + be32(300));
  auto mdhd = box("mdhd", std::string(12, '\0') + be32(6000) + std::string(8, '\0'));
  auto tkhd = [](std::uint32_t w, std::uint32_t h) {
    // The identity matrix, meaning no rotation. Its last entry is in 2.30 fixed point, so
    // 0x40000000 is 1.0, while the others and the width and height use 16 fraction bits.
    std::string matrix = be32(0x10000) + be32(0) + be32(0) + be32(0) + be32(0x10000) + be32(0) + be32(0) + be32(0) +
                         be32(0x40000000);
    return box("tkhd", std::string(40, '\0') + matrix + be32(w) + be32(h));
  };
  auto trak = [&](std::string tk) {
    return box("trak", tk + box("mdia", mdhd + hdlr + box("minf", box("stbl", stts))));
  };
  auto info = parse_moov(trak(tkhd(0x00A08000, 0x00780000)));  // 160.5 x 120
  EXPECT_EQ(info.width, 160u);
  EXPECT_EQ(info.height, 120u);
  EXPECT_NEAR(*info.frame_rate, 6000.0 * 20 / 4000, 1e-9);
  // 0x8000 is 0.5, which would round down to a width of 0, so no width is reported.
  EXPECT_FALSE(parse_moov(trak(tkhd(0x8000, 0x00780000))).width);  // width below 1.0

  // An audio track first, then the video track.
  auto sound = box("trak", box("mdia", box("hdlr", std::string(8, '\0') + "soun" + std::string(12, '\0'))));
  EXPECT_EQ(parse_moov(sound + trak(tkhd(0x00400000, 0x00300000))).width, 64u);
}

// Random mutations of a real file: flipped bytes, overwritten size fields and
// truncations. The walk must stay in range and never crash.
TEST(Movie, MutatedFilesStayInBounds) {
  TempDir dir;
  testing::make_video(dir / "seed.mov", {.rotate = 90, .metadata = {{"com.apple.quicktime.capture-mode", "slomo"}}});
  const std::string seed = testing::read_text(dir / "seed.mov");
  ASSERT_TRUE(find_moov(util::MemorySource(seed)));
  // The fixed seed makes each run produce the same mutations, so the round number in a failure is
  // enough to repeat it.
  std::mt19937 rng(20261221);
  // Sizes with a special meaning or at an edge: 0 runs to the end, 1 announces a 64-bit size, 7 is
  // shorter than a header, and 8 and 16 are the bare plain and 64-bit headers.
  const std::uint32_t nasty[] = {0, 1, 7, 8, 0xFFFFFFFF, 0x7FFFFFFF, 16};
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = seed;
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      // The string never becomes empty, since truncation keeps at least one byte, so this modulo
      // does not divide by zero.
      const std::size_t at = rng() % bytes.size();
      switch (rng() % 4) {
        case 0:
          bytes[at] = static_cast<char>(rng());
          break;
        case 1: {
          const std::string v = be32(nasty[rng() % std::size(nasty)]);
          // Both lengths are cut to what is left, so the file keeps its size: two bytes before the
          // end, two bytes are replaced by two.
          bytes.replace(at, std::min<std::size_t>(4, bytes.size() - at), v.substr(0, bytes.size() - at));
          break;
        }
        case 2:
          bytes.resize(std::max<std::size_t>(1, at));
          break;
        default:
          // Pushes a 64-bit moov header into the middle, which shifts all later boxes away from
          // where the sizes before them say they start.
          bytes.insert(at, be32(1) + "moov" + be64(rng()));
          break;
      }
    }
    WatchedSource source(bytes);
    auto moov = find_moov(source);
    ASSERT_EQ(source.out_of_range, 0) << round;
    if (moov) {
      // A claimed size must not lead to a payload longer than the file itself.
      EXPECT_LE(moov->size(), bytes.size());
      MovieInfo info = parse_moov(*moov);
      (void)video_facts(info);
    }
  }
}

}  // namespace
}  // namespace vornelic::media_types
