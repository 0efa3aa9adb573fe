// read_exif on hand-made EXIF blocks: the date, offset, GPS, type and text
// rules, and inputs that must give an empty summary.
#include <gtest/gtest.h>

#include <cmath>

#include "core/exif/parse.h"
#include "core/media_types/facts.h"
#include "tests/support/exif_writer.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/temp_dir.h"

namespace vornelic::exif::parse {
namespace {

using testing::ExifBlock;
using testing::ExifEntry;

// Most tests here build an EXIF block from ExifEntry values, and read_block wraps it in a tiny
// JPEG and passes it to read_exif. The resulting summary is then checked on two levels: typed
// values such as capture or latitude, and the JSON map of field texts. Other tests hand raw bytes
// straight to read_exif, or call civil_seconds for the calendar arithmetic alone. Capture times
// are milliseconds of the written clock time counted as if it were UTC. The offset is kept beside
// them in minutes and never shifts them, so 18:30 at +02:00 is still kJuly4, with 120.
constexpr std::int64_t kJuly4 = 1625423400000;  // 2021-07-04 18:30:00 UTC

// The static local runs the conversion once, on first use, and each later block reuses the same
// bytes. They are held in memory, so the temporary directory can go as soon as the lambda returns.
const std::string& base_jpeg() {
  static const std::string bytes = [] {
    testing::TempDir dir;
    return testing::convert_to(dir, "base.jpg", {"-size", "8x8", "xc:gray"});
  }();
  return bytes;
}

ExifSummary read_block(const ExifBlock& block) { return read_exif(testing::jpeg_with_exif(base_jpeg(), block)); }

// The length is passed because the literal holds NULs: built from the pointer alone, the string
// would stop after "ASCII" and have 5 bytes instead of the 8 that a user comment's character code
// takes.
const std::string kAsciiCode("ASCII\0\0\0", 8);
const std::string kUnicodeCode("UNICODE\0", 8);

// A row names only the expectations it needs. Whatever it leaves out stays nullopt, and the loop
// then demands that the value be absent, so each row also checks that nothing unexpected was read.
// The rows fill the members by position, so a new member belongs at the end.
struct Case {
  const char* name;
  ExifBlock block{};
  std::optional<CaptureTime> capture{};
  std::optional<double> latitude = std::nullopt;
  std::optional<double> longitude = std::nullopt;
  std::optional<std::uint32_t> orientation = std::nullopt;
  std::optional<std::string> user_comment = std::nullopt;
  std::optional<std::string> make = std::nullopt;
};

TEST(ReadExif, RulesOnHandMadeBlocks) {
  // Degrees, minutes and seconds as fractions: 48 + 51/60 + 29.64/3600 = 48.858233.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> kEiffel{{48, 1}, {51, 1}, {2964, 100}};
  // Each time tag goes with one offset tag: 0x9003 with 0x9011, 0x9004 with 0x9012, and 0x0132
  // with 0x9010, although that last pair is split between two directories. An offset's sign covers
  // both hours and minutes, so "-05:30" is -(5 * 60 + 30) = -330. An unusable offset costs only
  // the offset, while an unusable time leaves no capture at all.
  const Case cases[] = {
      {"original time with its offset",
       {.exif = {ExifEntry::ascii(0x9003, "2021:07:04 18:30:00"), ExifEntry::ascii(0x9011, "+02:00")}},
       CaptureTime{kJuly4, 120}},
      {"blank original time falls to the digitized pair, never the original offset",
       {.exif = {ExifEntry::ascii(0x9003, "    :  :     :  :  "), ExifEntry::ascii(0x9011, "+02:00"),
                 ExifEntry::ascii(0x9004, "2021:07:04 18:30:00"), ExifEntry::ascii(0x9012, "-05:30")}},
       CaptureTime{kJuly4, -330}},
      {"file time with an offset lacking its colon",
       {.ifd0 = {ExifEntry::ascii(0x0132, "2021:07:04 18:30:00")}, .exif = {ExifEntry::ascii(0x9010, "-0530")}},
       CaptureTime{kJuly4, std::nullopt}},
      {"file time with its offset",
       {.ifd0 = {ExifEntry::ascii(0x0132, "2021:07:04 18:30:00")}, .exif = {ExifEntry::ascii(0x9010, "-05:30")}},
       CaptureTime{kJuly4, -330}},
      {"offset with plus signs before both numbers",
       {.exif = {ExifEntry::ascii(0x9003, "2021:07:04 18:30:00"), ExifEntry::ascii(0x9011, " -+05:+30 ")}},
       CaptureTime{kJuly4, -330}},
      {"offset hours out of range",
       {.exif = {ExifEntry::ascii(0x9003, "2021:07:04 18:30:00"), ExifEntry::ascii(0x9011, "+24:00")}},
       CaptureTime{kJuly4, std::nullopt}},
      {"fractions and zone after the time are ignored",
       {.exif = {ExifEntry::ascii(0x9003, "2021:07:04 18:30:00.25+07:00")}}, CaptureTime{kJuly4, std::nullopt}},
      {"30 February runs on to 2 March",
       {.exif = {ExifEntry::ascii(0x9003, "2021:02:30 10:00:00")}}, CaptureTime{1614679200000, std::nullopt}},
      {"month 13 is refused", {.exif = {ExifEntry::ascii(0x9003, "2021:13:01 10:00:00")}}, std::nullopt},
      {"hour 24 is refused", {.exif = {ExifEntry::ascii(0x9003, "2021:07:04 24:00:00")}}, std::nullopt},
      {"a doubled blank leaves an empty piece",
       {.exif = {ExifEntry::ascii(0x9003, "2021:07:04  18:30:00")}}, std::nullopt},
      {"time before 1970", {.exif = {ExifEntry::ascii(0x9003, "1969:12:31 23:59:59")}}, CaptureTime{-1000, std::nullopt}},
      {"north", {.gps = {ExifEntry::ascii(1, "N"), ExifEntry::rationals(2, kEiffel)}}, std::nullopt, 48.858233},
      {"south written in lower case with blanks",
       {.gps = {ExifEntry::ascii(1, " s "), ExifEntry::rationals(2, kEiffel)}}, std::nullopt, -48.858233},
      {"west", {.gps = {ExifEntry::ascii(3, "W"), ExifEntry::rationals(4, {{2, 1}, {17, 1}, {4020, 100}})}},
       std::nullopt, std::nullopt, -2.2945},
      {"a zero denominator drops the position",
       {.gps = {ExifEntry::ascii(1, "N"), ExifEntry::rationals(2, {{48, 1}, {51, 0}, {2964, 100}})}}, std::nullopt},
      {"fewer than three rationals", {.gps = {ExifEntry::ascii(1, "N"), ExifEntry::rationals(2, {{48, 1}, {51, 1}})}},
       std::nullopt},
      {"an unknown reference", {.gps = {ExifEntry::ascii(1, "X"), ExifEntry::rationals(2, kEiffel)}}, std::nullopt},
      {"no reference", {.gps = {ExifEntry::rationals(2, kEiffel)}}, std::nullopt},
      {"orientation stored as LONG", {.ifd0 = {ExifEntry::long_(0x0112, 6)}}, std::nullopt, {}, {}, 6},
      {"orientation stored as ASCII", {.ifd0 = {ExifEntry::ascii(0x0112, "6")}}, std::nullopt},
      {"ASCII user comment",
       {.exif = {ExifEntry::undefined(0x9286, kAsciiCode + std::string("Hello\0\0", 7))}}, std::nullopt, {}, {}, {},
       "Hello"},
      {"Unicode user comment", {.exif = {ExifEntry::undefined(0x9286, kUnicodeCode + "Hello")}}, std::nullopt},
      {"make that is not UTF-8", {.ifd0 = {ExifEntry::ascii(0x010F, "Caf\xE9")}}, std::nullopt},
      {"make trimmed", {.ifd0 = {ExifEntry::ascii(0x010F, "  ACME  ")}}, std::nullopt, {}, {}, {}, {}, "ACME"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExifSummary s = read_block(c.block);
    // Rows that expect nullopt would also pass if the whole block had failed to parse. A non-empty
    // field map shows that the block was read and only the value was refused.
    EXPECT_FALSE(s.fields.empty());
    EXPECT_EQ(s.capture, c.capture);
    for (const auto& [ours, want] : {std::pair{s.latitude, c.latitude}, {s.longitude, c.longitude}}) {
      // This must be an ASSERT, since the lines below dereference both optionals.
      ASSERT_EQ(ours.has_value(), want.has_value());
      if (want) {
        EXPECT_TRUE(std::isfinite(*ours));
        // The expected degrees are rounded to six decimals, so they can be off by up to 5e-7.
        EXPECT_NEAR(*ours, *want, 5e-7);
      }
    }
    EXPECT_EQ(s.orientation, c.orientation);
    EXPECT_EQ(s.user_comment, c.user_comment);
    EXPECT_EQ(s.make, c.make);
  }
}

TEST(ReadExif, FieldTextsAreWhatTheCatalogReadersExpect) {
  const ExifSummary s = read_block(
      {.ifd0 = {ExifEntry::ascii(0x010F, "ACME"), ExifEntry::ascii(0x0110, "X100"),
                ExifEntry::rationals(0x011A, {{72, 1}}), ExifEntry::ascii(0x0132, "2021:07:04 18:30:00")},
       .exif = {ExifEntry::short_(0xA401, 1), ExifEntry::ascii(0xA434, "Zoom 24-70"),
                ExifEntry::undefined(0x9286, kAsciiCode + "Hi"), ExifEntry::rationals(0x829A, {{1, 60}}),
                ExifEntry::rationals(0x829D, {{28, 10}}), ExifEntry::short_(0xBEEF, 3)},
       .gps = {ExifEntry::rationals(26, {{5, 1}})}});
  // Fractions stay as stored, so 28/10 is not reduced, but a denominator of 1 is dropped. The user
  // comment appears as hex of all its bytes, the 8-byte code included: 4153434949 000000, then
  // 4869 for "Hi". Entries from all three directories share the "Primary." prefix.
  const nlohmann::json expected = {
      {"Primary.Make", "\"ACME\""},
      {"Primary.Model", "\"X100\""},
      {"Primary.XResolution", "72 pixels per inch"},
      {"Primary.DateTime", "\"2021:07:04 18:30:00\""},
      {"Primary.CustomRendered", "custom process"},
      {"Primary.LensModel", "\"Zoom 24-70\""},
      {"Primary.UserComment", "0x41534349490000004869"},
      {"Primary.ExposureTime", "1/60 s"},
      {"Primary.FNumber", "f/28/10"},
      {"Primary.0xbeef", "3"},
      {"Primary.GPSDestDistance", "5 [GPSDestDistanceRef missing]"},
  };
  for (const auto& [key, value] : expected.items()) {
    // The summary is const, and indexing a const JSON object with a missing key is undefined, so
    // presence is asserted first.
    ASSERT_TRUE(s.fields.contains(key)) << key << " in " << s.fields.dump();
    EXPECT_EQ(s.fields[key], value) << key;
  }
  // The keys come in byte order, so "Primary.0xbeef" before "Primary.CustomRendered".
  std::vector<std::string> keys;
  for (const auto& [key, value] : s.fields.items()) keys.push_back(key);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  // The media-type back-fill reads these texts back.
  const auto facts = media_types::exif_facts_from_json(s.fields.dump());
  // These checks tie the two sides together: "custom process" must turn back into 1, and the hex
  // into "Hi" without its character code. Changing a field's wording means changing its reader
  // too.
  EXPECT_TRUE(facts.camera_make_present);
  EXPECT_EQ(facts.lens_model, "Zoom 24-70");
  EXPECT_EQ(facts.custom_rendered, 1u);
  EXPECT_EQ(facts.user_comment, "Hi");

  EXPECT_EQ(read_block({.exif = {ExifEntry::short_(0xA401, 7)}}).fields["Primary.CustomRendered"],
            "[reserved custom rendered 7]");
}

TEST(ReadExif, InputsWithoutReadableExifGiveTheEmptySummary) {
  testing::TempDir dir;
  const std::string with_exif = testing::jpeg_with_exif(base_jpeg(), {.ifd0 = {ExifEntry::ascii(0x010F, "ACME")}});
  // The TIFF rows need explicit lengths because of their NULs. The first is little-endian and puts
  // its directory at offset 8, exactly where the data ends; the second is big-endian and points to
  // 0x7FFFFFFF.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"no bytes", ""},
      {"PNG without eXIf", testing::convert_to(dir, "plain.png", {"-size", "4x4", "xc:red"})},
      {"JPEG without EXIF", base_jpeg()},
      {"GIF", testing::convert_to(dir, "a.gif", {"-size", "4x4", "xc:red"})},
      {"text", "hello, this is not an image"},
      {"JPEG cut inside its EXIF segment", with_exif.substr(0, 30)},
      {"TIFF header only", std::string("II*\0\x08\0\0\0", 8)},
      {"TIFF whose first IFD lies beyond the end", std::string("MM\0*\x7F\xFF\xFF\xFF", 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ExifSummary s = read_exif(c.bytes);
    EXPECT_TRUE(s.fields.empty()) << s.fields.dump();
    EXPECT_FALSE(s.capture || s.make || s.orientation || s.latitude);
  }
}

TEST(ReadExif, AHeadOfTheFileIsEnoughForTheCaptureTime) {
  std::string big = testing::jpeg_with_exif(base_jpeg(), {.exif = {ExifEntry::ascii(0x9003, "2021:07:04 18:30:00")}});
  big += std::string(3 << 20, '\x5A');  // a large file's pixel data, cut off below
  // Were the file no longer than 1 MiB, the cut below would keep all of it and the test would
  // prove nothing.
  ASSERT_GT(big.size(), 1u << 20);
  EXPECT_EQ(read_exif(std::string_view(big).substr(0, 1 << 20)).capture, (CaptureTime{kJuly4, std::nullopt}));
}

TEST(CivilSeconds, RangesAndRunOn) {
  EXPECT_EQ(civil_seconds(1970, 1, 1, 0, 0, 0), 0);
  EXPECT_EQ(civil_seconds(2000, 2, 29, 0, 0, 0), 951782400);
  // The day is checked against 1 to 31 whatever the month, and surplus days carry over: 31 April
  // is 1 May.
  EXPECT_EQ(civil_seconds(2021, 4, 31, 0, 0, 0), civil_seconds(2021, 5, 1, 0, 0, 0));
  EXPECT_EQ(civil_seconds(1, 1, 1, 0, 0, 0), -62135596800);
  // One value just outside its range in each call: month 0, day 32, day 0, minute 60 and second
  // 60, so leap seconds are refused as well.
  for (auto bad : {civil_seconds(2021, 0, 1, 0, 0, 0), civil_seconds(2021, 1, 32, 0, 0, 0),
                   civil_seconds(2021, 1, 0, 0, 0, 0), civil_seconds(2021, 1, 1, 0, 60, 0),
                   civil_seconds(2021, 1, 1, 0, 0, 60)})
    EXPECT_FALSE(bad.has_value());
}

}  // namespace
}  // namespace vornelic::exif::parse
