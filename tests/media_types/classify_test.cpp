/*
 * Checks how a photo or video gets its media type labels, from raw metadata to the final set. The
 * first tests cover the label names and the ordered set; a table then feeds hand-built MediaFacts
 * to classify and compares the labels as one comma-separated text. The last tests cover the step
 * before that, where EXIF members stored as JSON text become the lens, camera make, custom
 * rendering and user comment that the photo rules read. The helpers build a file with nothing but
 * a name and a MIME type, and each case adds just the facts it needs.
 */
#include "core/media_types/classify.h"

#include <gtest/gtest.h>

#include "core/exif/parse.h"
#include "core/media_types/facts.h"
#include "core/media_types/media_type.h"

namespace vornelic::media_types {
namespace {

// Joins the labels in the order of the set, so one comparison catches a missing label, an extra
// one and a wrong order. An empty set gives an empty text.
std::string labels_of(const MediaTypeSet& set) {
  std::string out;
  for (MediaType t : set.to_vector()) {
    if (!out.empty()) out += ",";
    out += t.label();
  }
  return out;
}

TEST(MediaType, ParseIsExact) {
  EXPECT_EQ(MediaType::parse("slo_mo")->value, MediaType::SloMo);
  EXPECT_EQ(MediaType::parse("screen_recording")->value, MediaType::ScreenRecording);
  for (const char* bad : {"Slo_mo", "video", "", "selfie "}) EXPECT_FALSE(MediaType::parse(bad)) << bad;
  // Relies on the enum values running from 0 to kCount - 1 without gaps; a new type whose label
  // does not parse back fails here.
  for (int i = 0; i < MediaType::kCount; ++i) {
    MediaType t{static_cast<MediaType::Value>(i)};
    EXPECT_EQ(MediaType::parse(t.label()), t);
  }
}

TEST(MediaType, SetIsOrderedWithoutDuplicates) {
  MediaTypeSet set;
  // Screenshot goes in first and twice, yet comes out once and after selfie, so the order is that
  // of the types and not of insertion.
  set.insert(MediaType::Screenshot);
  set.insert(MediaType::Selfie);
  set.insert(MediaType::Screenshot);
  EXPECT_EQ(labels_of(set), "selfie,screenshot");
}

// Without the second argument the video facts are absent, as for a file that could not be read,
// and the name is all that can earn a label.
MediaFacts video(std::string name, std::optional<VideoFacts> v = std::nullopt) {
  MediaFacts f;
  f.is_video = true;
  f.file_name = std::move(name);
  f.mime_type = "video/mp4";
  f.video = std::move(v);
  return f;
}

// Leaves is_video at its default, which the photo cases depend on.
MediaFacts photo(std::string name, std::string mime = "image/jpeg") {
  MediaFacts f;
  f.file_name = std::move(name);
  f.mime_type = std::move(mime);
  return f;
}

TEST(Classify, Rules) {
  auto vf = [](std::optional<double> rate, std::optional<std::string> mode, bool intent) {
    return VideoFacts{rate, std::move(mode), intent};
  };
  // Takes the facts by value and returns the changed copy, so the calls can be nested inside the
  // table.
  auto sized = [](MediaFacts f, std::uint32_t w, std::uint32_t h) {
    f.width = w;
    f.height = h;
    return f;
  };
  auto with = [](MediaFacts f, auto&& change) {
    change(f);
    return f;
  };
  struct Case {
    const char* what;
    MediaFacts facts;
    const char* labels;
  };
  // The slow-motion threshold is 100 frames a second inclusive, and the intent flag or a matching
  // name is enough below it. A capture mode is compared without regard to case but needs its
  // hyphen, so timelapse counts in a file name and not as a mode.
  const Case cases[] = {
      {"capture mode in capitals", video("a.mov", vf(30, "Time-Lapse", false)), "time_lapse"},
      {"capture mode without hyphen", video("a.mov", vf(30, "timelapse", false)), ""},
      {"capture mode without hyphen, name says so", video("My TimeLapse.mov", vf(30, "timelapse", false)),
       "time_lapse"},
      {"name time_lapse", video("x_TIME_LAPSE.mp4"), "time_lapse"},
      {"120 fps", video("a.mov", vf(120, std::nullopt, false)), "slo_mo"},
      {"exactly 100 fps", video("a.mov", vf(100.0, std::nullopt, false)), "slo_mo"},
      {"99.9 fps", video("a.mov", vf(99.9, std::nullopt, false)), ""},
      {"99.9 fps named slomo", video("SloMo clip.mov", vf(99.9, std::nullopt, false)), "slo_mo"},
      {"slow-mo name without facts", video("beach slow-mo.mp4"), "slo_mo"},
      {"intent at any rate", video("a.mov", vf(24, std::nullopt, true)), "slo_mo"},
      {"intent without rate", video("a.mov", vf(std::nullopt, std::nullopt, true)), "slo_mo"},
      {"RPReplay", video("RPReplay_Final1650.mp4"), "screen_recording"},
      {"screen recording with space", video("Screen Recording 2024.mov"), "screen_recording"},
      {"all three", video("timelapse slomo screen-recording.mp4"), "time_lapse,slo_mo,screen_recording"},
      {"video never a photo label", with(sized(video("Screenshot panorama.mp4"), 4000, 1000), [](MediaFacts& f) {
         // These values would make a photo a panorama and a selfie; a video ignores them, as it
         // does its 4:1 shape and the word Screenshot in its name.
         f.custom_rendered = 6;
         f.lens_model = "front";
       }), ""},
      {"png screenshot by name", photo("Screenshot 2024-01-01.png", "image/png"), "screenshot"},
      {"screen shot by name", photo("Screen Shot 2019.png", "image/png"), "screenshot"},
      {"png screenshot with camera make", with(photo("Screenshot 2024-01-01.png", "image/png"),
                                               [](MediaFacts& f) { f.camera_make_present = true; }),
       ""},
      {"make but user comment", with(photo("IMG_1.jpg"), [](MediaFacts& f) {
         // A camera make rules out a screenshot by name, but an exact Screenshot in the user
         // comment still wins over it.
         f.camera_make_present = true;
         f.user_comment = "Screenshot";
       }), "screenshot"},
      {"user comment is case-sensitive", with(photo("IMG_1.jpg"), [](MediaFacts& f) { f.user_comment = "screenshot"; }),
       ""},
      {"jpeg named screenshot", photo("Screenshot.jpg"), ""},
      {"front lens", with(photo("a.jpg"), [](MediaFacts& f) { f.lens_model = "iPhone Front Camera 2.71mm f/2.2"; }),
       "selfie"},
      {"back lens", with(photo("a.jpg"), [](MediaFacts& f) { f.lens_model = "Back Camera"; }), ""},
      {"portrait 7", with(photo("a.jpg"), [](MediaFacts& f) { f.custom_rendered = 7; }), "portrait"},
      {"portrait 8", with(photo("a.jpg"), [](MediaFacts& f) { f.custom_rendered = 8; }), "portrait"},
      {"custom 1", with(photo("a.jpg"), [](MediaFacts& f) { f.custom_rendered = 1; }), ""},
      {"4000x2000", sized(photo("a.jpg"), 4000, 2000), "panorama"},
      {"3999x2000", sized(photo("a.jpg"), 3999, 2000), ""},
      {"2000x4000", sized(photo("a.jpg"), 2000, 4000), ""},
      {"zero height", sized(photo("a.jpg"), 4000, 0), ""},
      {"screenshot 4000x2000", sized(photo("Screenshot 1.png", "image/png"), 4000, 2000), "screenshot"},
      {"custom 6 screenshot", with(sized(photo("Screenshot 1.png", "image/png"), 10, 10),
                                   [](MediaFacts& f) { f.custom_rendered = 6; }),
       "panorama,screenshot"},
      {"photo never a video label", photo("timelapse slomo RPReplay.jpg"), ""},
  };
  // Panorama needs a width of at least twice the height: 4000x2000 qualifies, while 3999x2000 and
  // the upright 2000x4000 do not, and a zero height gives no label. A screenshot is not called a
  // panorama for its shape, yet custom rendering 6 adds that label beside it.
  for (const auto& c : cases) EXPECT_EQ(labels_of(classify(c.facts)), c.labels) << c.what;
}

TEST(ExifFacts, MembersAndTheirForms) {
  // Text members carry their own quotes inside the JSON string, and these must be removed before
  // the lens and make are used.
  auto facts = exif_facts_from_json(R"({
    "Primary.Make": "\"Apple\"",
    "Primary.LensModel": "\"iPhone 13 front camera\"",
    "Primary.CustomRendered": "[reserved custom rendered 7]",
    "Primary.UserComment": "0x4153434949000000203C53637265656E73686F743E00"
  })");
  EXPECT_TRUE(facts.camera_make_present);
  EXPECT_EQ(facts.lens_model, "iPhone 13 front camera");
  EXPECT_EQ(facts.custom_rendered, 7u);
  // The first eight bytes are the character code, ASCII padded with zeros. The rest is a space,
  // <Screenshot> and a zero byte, and the blanks and zeros at both ends are trimmed.
  EXPECT_EQ(facts.user_comment, "<Screenshot>");

  // Text that is not an object, does not parse or holds a number where a string belongs yields
  // empty facts and no error.
  for (const char* bad : {"", "[1,2]", "{", R"({"Primary.Make": 3})"}) {
    auto none = exif_facts_from_json(bad);
    EXPECT_FALSE(none.camera_make_present) << bad;
    EXPECT_FALSE(none.custom_rendered) << bad;
  }
}

TEST(ExifFacts, CustomRenderedTexts) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> value;
  };
  // The number must fit 32 bits, so 4294967295 is the largest taken. A plus sign is allowed; a
  // minus sign, a blank after the digits, a missing bracket or different capitals give no value.
  const Case cases[] = {
      {"normal process", 0u},
      {"custom process", 1u},
      {"[reserved custom rendered 6]", 6u},
      {"[reserved custom rendered +8]", 8u},
      {"[reserved custom rendered 4294967295]", 4294967295u},
      {"[reserved custom rendered 4294967296]", std::nullopt},
      {"[reserved custom rendered 7", std::nullopt},
      {"[reserved custom rendered -7]", std::nullopt},
      {"[reserved custom rendered ]", std::nullopt},
      {"[reserved custom rendered 7 ]", std::nullopt},
      {"Normal process", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_custom_rendered(c.text), c.value) << c.text;
}

TEST(ExifFacts, UserCommentCodes) {
  // Wraps the hex text in an object with this one member, so each case runs through the JSON step
  // as well as the decoder.
  auto uc = [](std::string hex) {
    return exif_facts_from_json(R"({"Primary.UserComment": ")" + hex + R"("})").user_comment;
  };
  // Eight zero bytes stand for an undefined character code, and the text after them is still read.
  EXPECT_EQ(uc("0x0000000000000000416263"), "Abc");
  EXPECT_EQ(uc("0x41534349490000004142"), "AB");
  EXPECT_EQ(uc("0x41534349490000004"), std::nullopt);            // odd digit count
  EXPECT_EQ(uc("0x554E49434F444500004100"), std::nullopt);       // "UNICODE\0"
  EXPECT_EQ(uc("0x4153434949000000200020"), std::nullopt);       // only spaces and zeros
  EXPECT_EQ(uc("0x4153434949"), std::nullopt);                   // shorter than the code
  EXPECT_EQ(uc("0x4153434949000000FF"), std::nullopt);           // not UTF-8
  EXPECT_EQ(uc("4153434949000000414243"), std::nullopt);         // no 0x
  // The length of 13 is 8 bytes of code, 4 of text with its blanks and the final zero; without it
  // the string would end at the first NUL.
  EXPECT_EQ(exif::parse::decode_user_comment(std::string("ASCII\0\0\0 hi \0", 13)), "hi");
}

}  // namespace
}  // namespace vornelic::media_types
