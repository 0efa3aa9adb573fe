/*
 * Checks the text form of page cursors, a sort value, a bar and an id, for three listings that
 * share the syntax but have their own error texts. The first test fixes what the encoders write.
 * The second gives each text of a table to all three decoders and encodes again what the timeline
 * accepted, which shows the normal form. Only the timeline takes a cursor without a sort value.
 */
#include "core/page/cursor.h"

#include <gtest/gtest.h>

namespace vornelic::page {
namespace {

constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const Uuid kUuid = *Uuid::parse(kId);

TEST(PageCursor, EncodesSortValueBarAndLowercaseId) {
  // A missing sort value leaves nothing before the bar, which keeps it apart from a real 0.
  EXPECT_EQ(PageCursor::encode(std::nullopt, kUuid), std::string("|") + kId);
  EXPECT_EQ(PageCursor::encode(-1500, kUuid), std::string("-1500|") + kId);
  EXPECT_EQ(PageCursor::encode(0, kUuid), std::string("0|") + kId);
  EXPECT_EQ(assets_page_deleted::encode_cursor(1700000000000, kUuid), std::string("1700000000000|") + kId);
}

TEST(PageCursor, DecodesEveryCodecWithItsMessages) {
  const std::string id = kId;
  struct Case {
    std::string text;
    std::optional<std::int64_t> timeline;  // the sort value when the timeline accepts it
    bool timeline_ok;
    std::string timeline_error;
    std::string trash_error;  // "" when the trash accepts it
    std::string recents_error;
  };
  // The number is checked before the id, so 1.5|nonsense reports the number. The first bar splits
  // the text: in the case ending in |x the rest after it is no UUID. One leading sign is accepted,
  // a blank or a second sign is not, and 9223372036854775808 is one past the largest signed 64-bit
  // value.
  const Case cases[] = {
      {"", {}, false, "malformed page cursor", "malformed deleted page cursor", "malformed recents page cursor"},
      {"|" + id, {}, true, "", "deleted cursor deleted_at is not an integer", "recents cursor imported_at is not an integer"},
      {"+12|" + id, 12, true, "", "", ""},
      {"-7|" + id, -7, true, "", "", ""},
      {"12|", {}, false, "page cursor id is not a UUID", "deleted cursor id is not a UUID", "recents cursor id is not a UUID"},
      {"9223372036854775808|" + id, {}, false, "page cursor capture_time is not an integer",
       "deleted cursor deleted_at is not an integer", "recents cursor imported_at is not an integer"},
      {"9223372036854775807|" + id, 9223372036854775807, true, "", "", ""},
      {"12|" + id + "|x", {}, false, "page cursor id is not a UUID", "deleted cursor id is not a UUID",
       "recents cursor id is not a UUID"},
      {" 12|" + id, {}, false, "page cursor capture_time is not an integer", "deleted cursor deleted_at is not an integer",
       "recents cursor imported_at is not an integer"},
      {"+-1|" + id, {}, false, "page cursor capture_time is not an integer", "deleted cursor deleted_at is not an integer",
       "recents cursor imported_at is not an integer"},
      {"1.5|nonsense", {}, false, "page cursor capture_time is not an integer",
       "deleted cursor deleted_at is not an integer", "recents cursor imported_at is not an integer"},
      {"5|67E55044-10B1-426F-9247-BB680E5FE0C8", 5, true, "", "", ""},
      {"5|67e5504410b1426f9247bb680e5fe0c8", 5, true, "", "", ""},
      {"5|{67e55044-10b1-426f-9247-bb680e5fe0c8}", 5, true, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = PageCursor::decode(c.text);
    ASSERT_EQ(t.has_value(), c.timeline_ok);
    if (t) {
      EXPECT_EQ(t->sort_value, c.timeline);
      // Encoding drops the plus of +12 and turns upper-case, braced or unhyphenated ids into the
      // lower-case hyphenated form.
      EXPECT_EQ(PageCursor::encode(t->sort_value, t->id), (c.timeline ? std::to_string(*c.timeline) : "") + "|" + id);
    } else {
      // A cursor has no path, so the message shows nothing between "at" and the colon.
      EXPECT_EQ(t.error().display(), "io error at : " + c.timeline_error);
    }
    auto d = assets_page_deleted::decode_cursor(c.text);
    // An empty string stands for success on both sides, so one comparison covers both acceptance
    // and the exact message.
    EXPECT_EQ(d ? "" : d.error().display(), c.trash_error.empty() ? "" : "io error at : " + c.trash_error);
    auto r = assets_page_recents::decode_cursor(c.text);
    EXPECT_EQ(r ? "" : r.error().display(), c.recents_error.empty() ? "" : "io error at : " + c.recents_error);
    if (d) {
      EXPECT_EQ(d->id, kUuid);
    }
  }
}

}  // namespace
}  // namespace vornelic::page
