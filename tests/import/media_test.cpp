// Sniffing heads, MIME types, modification times, the two pool jobs, thumbnail
// files and the EXIF search text of the per-file import.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "core/compute/job.h"
#include "core/compute/thread_pool.h"
#include "core/import/media.h"
#include "core/import/pipeline.h"
#include "core/import/pool_jobs.h"
#include "core/library/paths.h"
#include "core/thumb_cache/webp_codec.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/read_only.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/temp_dir.h"

namespace vornelic::import {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using thumb_cache::SourceKind;

// The sizes sit on both sides of the 64-byte limit: 10 bytes come back whole, 64 exactly, and 1000
// are cut to 64. An empty file is a success with an empty head, so callers must tell it apart from
// the error of a missing file.
TEST(ReadHead, AtMostSixtyFourBytesInOneRead) {
  TempDir dir;
  const struct {
    const char* name;
    std::size_t size;
    std::size_t head;
  } cases[] = {{"empty", 0, 0}, {"ten", 10, 10}, {"exact", 64, 64}, {"long", 1000, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_text(dir / c.name, std::string(c.size, 'x'));
    auto head = pipeline::read_head(dir / c.name);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->size(), c.head);
  }
  EXPECT_TRUE(pipeline::read_head(dir / "missing").error().is_not_found());
  EXPECT_FALSE(pipeline::read_head(dir.path()).has_value());  // a folder cannot be read
}

// A head is raw content, so a wrong extension or a name that is not UTF-8 changes nothing in it.
// Classifying then succeeds for the non-empty heads here, even for 20 bytes of a PNG, because its
// signature takes only the first eight.
TEST(ReadHead, BadInputsGiveTheirHeadOrAClearError) {
  TempDir dir;
  const std::string png = testing::reference_png(dir);
  testing::write_text(dir / "truncated.png", png.substr(0, 20));
  testing::write_text(dir / "misnamed.jpg", png);
  testing::write_text(dir / "\xFF\xFE.png", png);
  testing::write_text(dir / "locked.png", png);
  fs::permissions(dir / "locked.png", fs::perms::none);
  fs::create_symlink(dir / "misnamed.jpg", dir / "link.jpg");
  // The two links point at each other, so resolving either one ends in the system's link limit
  // rather than in a missing file.
  fs::create_symlink(dir / "loop-b", dir / "loop-a");
  fs::create_symlink(dir / "loop-a", dir / "loop-b");
  // No process writes to this pipe, and a plain blocking open for reading would wait for a writer.
  // The case therefore also checks that read_head returns at all, with an empty head.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  testing::ScopedNoPermissionBypass no_bypass;
  const struct {
    const char* name;
    std::optional<std::string> head;
    std::errc error;
  } cases[] = {
      {"truncated.png", png.substr(0, 20), {}},
      {"misnamed.jpg", png.substr(0, 64), {}},
      {"\xFF\xFE.png", png.substr(0, 64), {}},
      {"link.jpg", png.substr(0, 64), {}},
      {"fifo", std::string(), {}},
      {"loop-a", std::nullopt, std::errc::too_many_symbolic_link_levels},
      {"locked.png", std::nullopt, std::errc::permission_denied},
  };
  for (const auto& c : cases) {
    // A process that bypasses permission bits can read a file of mode 000, so the denial is
    // expected only while the bypass is switched off.
    if (!no_bypass.active() && std::string_view(c.name) == "locked.png") continue;
    SCOPED_TRACE(c.name);
    auto head = pipeline::read_head(dir / c.name);
    if (c.head) {
      ASSERT_TRUE(head.has_value()) << head.error().display();
      EXPECT_EQ(*head, *c.head);
      // What the registry makes of it: the misnamed PNG is still recognised by content.
      EXPECT_EQ(thumb_cache::decoder_registry()->classify(*head, dir / c.name).has_value(), !head->empty());
    } else {
      ASSERT_FALSE(head.has_value());
      EXPECT_EQ(head.error().code, c.error);
    }
  }
  fs::permissions(dir / "locked.png", fs::perms::owner_all);
}

// One kind covers both JPEG and PNG, so the head decides there and the path is ignored: a PNG head
// named a.jpg gives image/png. For video the extension decides, in either case, and whatever is
// not recognised falls back to video/quicktime. The name .webm falls back too, since a leading dot
// starts a file name and not an extension.
TEST(MediaMime, FormatsPngSignatureAndVideoExtensions) {
  // The explicit length counts eight signature bytes plus the four of "rest". Cutting it to seven
  // below leaves the signature incomplete, and the type becomes image/jpeg.
  const std::string png("\x89PNG\r\n\x1A\nrest", 12);
  const struct {
    SourceKind kind;
    std::string head;
    const char* path;
    const char* mime;
  } cases[] = {
      {SourceKind::JpegPng, png, "a.jpg", "image/png"},
      {SourceKind::JpegPng, png.substr(0, 7), "a.png", "image/jpeg"},
      {SourceKind::JpegPng, "\xFF\xD8\xFF", "a.png", "image/jpeg"},
      {SourceKind::WebP, "", "a", "image/webp"},
      {SourceKind::Avif, "", "a", "image/avif"},
      {SourceKind::JpegXl, "", "a", "image/jxl"},
      {SourceKind::Gif, "", "a", "image/gif"},
      {SourceKind::Ico, "", "a", "image/x-icon"},
      {SourceKind::Svg, "", "a", "image/svg+xml"},
      {SourceKind::Tiff, "", "a", "image/tiff"},
      {SourceKind::Bmp, "", "a", "image/bmp"},
      {SourceKind::Raw, "", "a.cr2", "image/x-raw"},
      {SourceKind::Heif, "", "a.heic", "image/heic"},
      {SourceKind::Video, "", "dir/clip.MP4", "video/mp4"},
      {SourceKind::Video, "", "clip.m2ts", "video/mp2t"},
      {SourceKind::Video, "", "clip.3g2", "video/3gpp2"},
      {SourceKind::Video, "", "clip.wmv", "video/x-ms-wmv"},
      {SourceKind::Video, "", "clip.ts", "video/quicktime"},
      {SourceKind::Video, "", "clip", "video/quicktime"},
      {SourceKind::Video, "", ".webm", "video/quicktime"},
      {SourceKind::Video, "", "\xFF\xFE.mp4", "video/quicktime"},
  };
  for (const auto& c : cases) EXPECT_EQ(media_mime(c.kind, c.head, c.path), c.mime) << c.path;
}

// The heads are empty, so only the path can decide. The bare name .mov has no extension and gives
// no kind, and neither does clip.ts, although media_mime has an answer for that path once the kind
// is known.
TEST(VideoGate, RecognisedByExtensionOnlyAndNeverDecoded) {
  const auto registry = thumb_cache::decoder_registry();
  EXPECT_EQ(registry->classify("", "clip.MOV"), SourceKind::Video);
  EXPECT_EQ(registry->classify("", "clip.mpeg"), SourceKind::Video);
  EXPECT_EQ(registry->classify("", ".mov"), std::nullopt);
  EXPECT_EQ(registry->classify("", "clip.ts"), std::nullopt);
  auto decoded = thumb_cache::decode_still("not pixels", "clip.mov");
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().display(), "decoder unavailable: video decoding is gated behind the import-video feature");
}

// Nanoseconds are cut and not rounded: 1 s and 999,999,999 ns give 1999, not 2000. The epoch
// itself is a valid 0, so callers must not take zero for "no time"; one second earlier already
// gives none.
TEST(FileMtime, MillisecondsTruncatedAndNoneBefore1970) {
  TempDir dir;
  const auto file = dir / "f";
  testing::write_text(file, "x");
  const struct {
    timespec time;
    std::optional<std::int64_t> ms;
  } cases[] = {{{1, 999'999'999}, 1999}, {{1'700'000'000, 5'000'000}, 1'700'000'000'005}, {{0, 0}, 0},
               {{-1, 0}, std::nullopt}, {{-86400 * 365, 500}, std::nullopt}};
  for (const auto& c : cases) {
    // The first entry is the access time, left alone by UTIME_OMIT; the second is the modification
    // time under test.
    const timespec times[2] = {{0, UTIME_OMIT}, c.time};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_EQ(file_mtime_ms(file), c.ms) << c.time.tv_sec;
  }
  fs::create_symlink(file, dir / "link");
  // The time comes from the file a link points to, not from the link itself.
  EXPECT_EQ(file_mtime_ms(dir / "link"), file_mtime_ms(file));
  EXPECT_EQ(file_mtime_ms(dir / "missing"), std::nullopt);
}

std::string bg_name(std::size_t i) { return "test-bg-" + std::to_string(i); }

DecodeOutcome run_decode(std::string bytes, fs::path path, SourceKind expected) {
  return decode_preview(bytes, path, *thumb_cache::decoder_registry(), expected);
}

// The expected kind picks the decoder, not the bytes: a sound PNG announced as Heif fails although
// it could be decoded as a PNG. The 64x48 source comes back at its own size, so a small picture is
// not enlarged for the preview.
TEST(PoolJobs, DecodeByTheDecoderOfTheExpectedFormat) {
  TempDir dir;
  const std::string png = testing::reference_png(dir);
  auto image = run_decode(png, "photo.png", SourceKind::JpegPng);
  ASSERT_TRUE(image.has_value()) << image.error().display();
  EXPECT_EQ(image->image.width, 64u);
  EXPECT_EQ(image->image.height, 48u);
  EXPECT_EQ(image->source_width, 64u);
  EXPECT_EQ(image->source_height, 48u);

  // A null error means that only the failure counts, since the message then comes from the
  // decoder. The PNG cut to 40 bytes still has its signature and header, so it fails later than
  // the plain text does.
  const struct {
    const char* name;
    std::string bytes;
    const char* path;
    SourceKind expected;
    const char* error;
  } failures[] = {
      {"no decoder names that format", png, "photo.png", SourceKind::Heif,
       "decoder unavailable: no registered decoder matched after probe"},
      {"a video", "....ftypisom", "clip.mp4", SourceKind::Video,
       "decoder unavailable: video decoding is gated behind the import-video feature"},
      {"truncated PNG", png.substr(0, 40), "photo.png", SourceKind::JpegPng, nullptr},
      {"misnamed text", "plain text, not a picture", "photo.jpg", SourceKind::JpegPng, nullptr},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    auto outcome = run_decode(f.bytes, f.path, f.expected);
    ASSERT_FALSE(outcome.has_value());
    if (f.error) {
      EXPECT_EQ(outcome.error().display(), f.error);
    }
  }
}

// On a pool of its own, as the import runs it: the upright image comes back
// (an unknown orientation leaves it as it is).
TEST(PoolJobs, OrientationOnAPoolGivesTheUprightImage) {
  auto pool = compute::ThreadPool::create(1, bg_name, nullptr, "start");
  util::RgbaImage image{400, 300, std::vector<std::uint8_t>(400 * 300 * 4, 7)};
  // Orientation 6 is a quarter turn, so 400x300 becomes 300x400. Orientation 1 is upright already,
  // and 9 lies outside the EXIF range of 1 to 8; both keep the size.
  for (const auto& [orientation, w, h] : {std::tuple{6u, 300u, 400u}, {1u, 400u, 300u}, {9u, 400u, 300u}}) {
    // The job holds the image by reference, which works because the result is awaited before the
    // image goes out of scope. The orientation is copied into a capture of its own, as a
    // structured binding cannot be captured portably by reference.
    auto upright = testing::run_awaitable(compute::run_on_pool(pool, [&, o = orientation] { return orient_preview(image, o); }));
    ASSERT_TRUE(upright.has_value()) << upright.error().display();
    EXPECT_EQ(upright->width, w);
    EXPECT_EQ(upright->height, h);
  }
}

// The path comes from the content hash: a folder named by its first two hex digits, then the full
// hash and the size. Equal content therefore maps to the same file, and a second write finds the
// first one there.
TEST(WriteThumbFile, WritesOnceAndReportsAnExistingFilesOwnSize) {
  TempDir dir;
  const fs::path root = dir / "lib";
  fs::create_directories(root / ".vornelic");
  const auto hash = hash::ContentHash::of_bytes("content");
  const std::string webp = testing::convert_to(dir, "t.webp", {"-size", "40x30", "xc:blue"});

  auto first = pipeline::write_thumb_file(root, hash, {webp, 512, 40, 30}, 1000);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  const std::string hex = hash.to_hex();
  EXPECT_EQ(*first, (pipeline::ThumbFile{".vornelic/thumbnails/" + hex.substr(0, 2) + "/" + hex + ".512.webp", 1000,
                                         512, 40, 30}));
  // Another device's file for the same content stays; its header gives the size.
  auto second = pipeline::write_thumb_file(root, hash, {"other bytes", 512, 99, 77}, 2000);
  // The call passed 99x77, but the result says 40x30, read from the file that was kept. Only the
  // generation time is the caller's own, 2000 instead of 1000.
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->width, 40u);
  EXPECT_EQ(second->height, 30u);
  EXPECT_EQ(second->generated_at, 2000);
  EXPECT_EQ(testing::read_text(root / first->path), webp);

  // Without the library's hidden folder (share not mounted) nothing is written.
  EXPECT_FALSE(pipeline::write_thumb_file(dir / "unmounted", hash, {webp, 512, 40, 30}, 1).has_value());
  EXPECT_FALSE(fs::exists(dir / "unmounted"));
}

// Nested arrays and objects are walked too, and numbers are kept as text. Trimming acts on the
// joined text, not on each value: the last array case keeps the separator and the leading blanks
// of "padded", but loses the no-break space and blank at its end.
TEST(CollectNames, ValuesInKeyOrderSkippingEmptyNullAndBooleans) {
  const struct {
    nlohmann::json fields;
    const char* text;
  } cases[] = {
      {{{"Primary.GPSVersionID", ""}, {"Primary.Make", "ACME"}, {"Primary.Model", "X100"}}, "ACME X100"},
      {{{"a", 72}, {"b", true}, {"c", nullptr}, {"d", 1.5}}, "72 1.5"},
      {{{"a", {"x", "", {{"k", "deep"}}}}, {"b", " \u3000padded\u00a0 "}}, "x deep  \u3000padded"},
      {nlohmann::json::object(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pipeline::collect_names(c.fields), c.text) << c.fields.dump();
}

}  // namespace
}  // namespace vornelic::import
