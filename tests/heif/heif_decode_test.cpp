#include "heif/decode.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/image_fixtures.h"

namespace vornelic::heif {
namespace {

using testing::convert_to;
using testing::make_with_tool;
using testing::TempDir;

TEST(HeifDecode, EightAndTenBitFilesGiveEightBitRgba) {
  TempDir dir;
  convert_to(dir, "PNG24:red.png", {"-size", "40x20", "xc:red"});
  convert_to(dir, "PNG48:red16.png", {"-size", "40x20", "xc:red", "-depth", "16"});
  const auto p = [&](const char* n) { return (dir / n).string(); };
  const std::pair<const char*, std::string> files[] = {
      {"8-bit HEIC", make_with_tool(dir, "a.heic", {"heif-enc", "-q", "95", p("red.png"), "-o", p("a.heic")})},
      {"10-bit HEIC", make_with_tool(dir, "b.heic", {"heif-enc", "-q", "95", "-b", "10", p("red16.png"), "-o", p("b.heic")})},
      {"10-bit AVIF", make_with_tool(dir, "c.avif", {"avifenc", "-d", "10", "-y", "420", p("red16.png"), p("c.avif")})},
  };
  for (const auto& [what, bytes] : files) {
    SCOPED_TRACE(what);
    auto image = decode(bytes);
    ASSERT_TRUE(image.has_value()) << image.error().display();
    EXPECT_EQ(image->width, 40u);
    EXPECT_EQ(image->height, 20u);
    ASSERT_EQ(image->pixels.size(), 40u * 20u * 4u);
    const std::uint8_t* px = image->pixel(20, 10);
    EXPECT_GE(px[0], 230);
    EXPECT_LE(px[1], 25);
    EXPECT_LE(px[2], 25);
    EXPECT_EQ(px[3], 255);
  }
}

TEST(HeifDecode, IgnoresTheContainersRotation) {
  TempDir dir;
  convert_to(dir, "PNG48:wide.png", {"-size", "40x20", "xc:red", "-depth", "16"});
  // irot 1: a quarter turn, which a viewer would show as 20 x 40.
  const auto bytes = make_with_tool(dir, "r.avif", {"avifenc", "--irot", "1", "-d", "8", "-y", "420",
                                                    (dir / "wide.png").string(), (dir / "r.avif").string()});
  auto image = decode(bytes);
  ASSERT_TRUE(image.has_value()) << image.error().display();
  EXPECT_EQ(image->width, 40u);
  EXPECT_EQ(image->height, 20u);
}

// The decoded plane must be the size the container declares, and that size must
// fit the decode limit: a small file may declare one size and code another.
TEST(HeifDecode, RefusesImagesTheContainerDoesNotDeclare) {
  TempDir dir;
  convert_to(dir, "PNG24:small.png", {"-size", "64x64", "xc:red"});
  convert_to(dir, "PNG24:large.png", {"-size", "512x384", "xc:red"});
  const auto p = [&](const char* n) { return (dir / n).string(); };
  const auto small = make_with_tool(dir, "s.heic", {"heif-enc", p("small.png"), "-o", p("s.heic")});
  const auto large = make_with_tool(dir, "l.heic", {"heif-enc", p("large.png"), "-o", p("l.heic")});
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;  // a part of the display text; "" when the decode must succeed
  };
  const Case cases[] = {
      {"as encoded", testing::heif_declaring(large, 512, 384), ""},
      // libheif refuses the coded size before decoding; the plane check stays behind it.
      {"coded larger than declared", testing::heif_declaring(large, 64, 48), "512x384"},
      {"coded smaller than declared", testing::heif_declaring(small, 128, 96),
       "HEIC decode produced an invalid 64x64 buffer"},
      // 1.6 GB as RGBA, though each side is allowed.
      {"declared past the limit", testing::heif_declaring(small, 20000, 20000),
       "HEIC decode produced an invalid 20000x20000 buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto image = decode(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(image.has_value()) << image.error().display();
      EXPECT_EQ(image->width, 512u);
      EXPECT_EQ(image->height, 384u);
      continue;
    }
    ASSERT_FALSE(image.has_value()) << image->width << "x" << image->height;
    EXPECT_NE(image.error().display().find(c.error), std::string::npos) << image.error().display();
  }
}

TEST(HeifDecode, ReportsLibheifErrorsByCodeAndSubCode) {
  auto result = decode("definitely not a heif file");
  ASSERT_FALSE(result.has_value());
  const std::string text = result.error().display();
  EXPECT_EQ(text.rfind("HEIC decode failed: ", 0), 0u) << text;
  // "<code name> (<sub-code name>) <libheif's message>"
  EXPECT_NE(text.find(" ("), std::string::npos) << text;
  EXPECT_NE(text.find(") "), std::string::npos) << text;
  EXPECT_EQ(HeifError::invalid_buffer(70000, 100).display(), "HEIC decode produced an invalid 70000x100 buffer");
}

TEST(HeifDecode, BundlePluginFolderComesFromATrimmedAppdir) {
  struct Case {
    const char* appdir;
    std::string dir;
  };
  const Case cases[] = {
      {nullptr, ""},
      {"", ""},
      {" \t\n ", ""},
      {"\xE3\x80\x80", ""},  // ideographic space only
      {"\xFF\xFE", ""},      // not UTF-8
      {"  /opt/vornelic.AppDir \n", "/opt/vornelic.AppDir/usr/lib/libheif/plugins"},
  };
  for (const auto& c : cases) EXPECT_EQ(bundle_plugin_dir(c.appdir), c.dir) << (c.appdir ? c.appdir : "(unset)");
}

// libheif initialises once per process, so each case runs in a child.
TEST(HeifDecodeDeathTest, InitLooksAtTheBundleOnlyWhenAppdirIsSet) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see the parent's temp folder
  EXPECT_EXIT(
      {
        ::setenv("APPDIR", "   ", 1);
        init();
        std::fputs("init done", stderr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^init done$");
  // A bundle whose plug-in folder holds a file that is no library: decoding goes
  // on with the decoders libheif already has.
  TempDir bundle;
  testing::write_text(bundle / "usr/lib/libheif/plugins/libheif-broken.so", "not a shared object");
  convert_to(bundle, "PNG24:red.png", {"-size", "16x16", "xc:red"});
  const auto heic = make_with_tool(bundle, "a.heic", {"heif-enc", (bundle / "red.png").string(), "-o",
                                                      (bundle / "a.heic").string()});
  const std::string appdir = bundle.path().string();
  EXPECT_EXIT(
      {
        ::setenv("APPDIR", appdir.c_str(), 1);
        init();
        std::exit(decode(heic).has_value() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vornelic::heif
