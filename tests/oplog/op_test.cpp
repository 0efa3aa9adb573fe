/*
 * Checks how one change-log op becomes a single line of JSON and how such a line is read back. A
 * test puts an Op together from a clock stamp, an entity key and a field value, sends it through
 * to_json and from_json, and compares the result with exact text, the original op or part of an
 * error. Lines the writer would refuse to make are pasted together as text, so the reader is
 * tested on its own. The tests share only the constants below and the line() helper, so they can
 * run in any order. The last tests cover the text forms of entity keys and field names alone.
 */
#include "core/oplog/op.h"

#include <gtest/gtest.h>

#include "core/library/settings.h"
#include "core/oplog/segments.h"

namespace vornelic::oplog {
namespace {

// This id is also spelled out as text in line() and in the exact-line test, and in upper case
// without hyphens further down. Changing it here alone breaks the comparisons with kDev.
const Uuid kDev = *Uuid::parse("0f0e0d0c-0b0a-4908-8706-050403020100");
const Uuid kId = *Uuid::parse("11111111-2222-4333-8444-555555555555");
// Has to stay above kHash: namespace-scope objects in one file are initialised in the order they
// are defined, and kHash reads this string.
const std::string kHex(64, 'a');
const ContentHash kHash = *ContentHash::from_hex(kHex);

// Pastes its arguments in unescaped, so value_member must be finished JSON: a string brings its
// own quotes, as in "\"4\"". An empty value_member leaves the member out, which is a different
// input from "null": line("setting:", "setting", "null") ends in "value":null}, while an empty one
// ends right after the field name.
std::string line(std::string_view entity, std::string_view field, std::string_view value_member) {
  std::string s = R"({"hlc":{"wall_ms":5,"counter":1,"device":"0f0e0d0c-0b0a-4908-8706-050403020100"},"entity":")";
  s += entity;
  s += R"(","field":")";
  s += field;
  s += '"';
  if (!value_member.empty()) {
    s += ",\"value\":";
    s += value_member;
  }
  s += '}';
  return s;
}

// Pins member order and spelling as literal text. A round trip cannot do this, because a member
// renamed in both the writer and the reader would still read back equal.
TEST(Op, WritesTheExactLineOfAFavourite) {
  Op op{Hlc{1700000000000, 3, kDev}, EntityKey::asset(kHash), OpValue::favorite(true)};
  EXPECT_EQ(*op.to_json(),
            R"({"hlc":{"wall_ms":1700000000000,"counter":3,"device":"0f0e0d0c-0b0a-4908-8706-050403020100"},)"
            R"("entity":"asset:)" + kHex + R"(","field":"favorite","value":true})");
}

TEST(Op, EveryFieldKindReadsBackAsWritten) {
  editor::EditStack stack;
  // 0.5 and -1.25 have exact binary forms, so comparing the stacks with == after the round trip
  // does not hinge on rounding.
  stack.ops.push_back(editor::Adjust{.exposure = 0.5f});
  stack.ops.push_back(editor::MaskedAdjust{.invert = true, .adjust = editor::Adjust{.tint = -1.25f}});
  const auto album = EntityKey::album(kId);
  const auto person = EntityKey::person(kId);
  const auto asset = EntityKey::asset(kHash);
  // The integers sit at the ends of their types, where a detour through a double would change
  // them: UINT64_MAX, for one, has no exact double. The nullopt cases check that a cleared value
  // comes back as cleared, and the first album name mixes quotes, a newline, a control byte and a
  // two-byte character.
  std::vector<std::pair<EntityKey, OpValue>> cases = {
      {asset, OpValue::favorite(false)},
      {asset, OpValue::rating(4294967295u)},
      {asset, OpValue::rating(std::nullopt)},
      {asset, OpValue::deleted_at(-5)},
      {asset, OpValue::deleted_at(std::nullopt)},
      {asset, OpValue::edit_stack(stack)},
      {asset, OpValue::edit_stack(std::nullopt)},
      {album, OpValue::album_name("Ferien \"23\"\n\x01 \xc3\xa9")},
      {album, OpValue::album_cover(kHash)},
      {album, OpValue::album_cover(std::nullopt)},
      {album, OpValue::album_deleted(true)},
      {album, OpValue::album_rules(R"({"version":1,"root":{"kind":"group","op":"and","children":[]}})")},
      {album, OpValue::album_rules(std::nullopt)},
      {album, OpValue::album_sort_order(INT64_MIN)},
      {album, OpValue::album_created_at(INT64_MAX)},
      {EntityKey::member(kId, kHash), OpValue::member_present(true)},
      {EntityKey::member(kId, kHash), OpValue::member_position("a0")},
      {person, OpValue::person_name("Ann")},
      {person, OpValue::person_name(std::nullopt)},
      {person, OpValue::person_hidden(true)},
      {person, OpValue::person_cover_face(kId)},
      {person, OpValue::person_merged_into(std::nullopt)},
      {person, OpValue::person_deleted(false)},
      {EntityKey::face(kId), OpValue::face_person({kId, AssignmentSource::user})},
      {EntityKey::face(kId), OpValue::face_person({std::nullopt, AssignmentSource::automatic})},
      {EntityKey::setting("a:b"), OpValue::setting(json::Value::parse(R"({"x":[1,"y",null]})"))},
      {EntityKey::setting(""), OpValue::setting(std::nullopt)},
      {EntityKey::derived(derived::DerivedKind::media_types), OpValue::artifacts_written(UINT64_MAX)},
      {asset, OpValue::file_added("2024/01/a.jpg")},
      {asset, OpValue::file_removed("2024/01/a.jpg")},
  };
  for (const auto& [entity, value] : cases) {
    // The wall time is 4294967302, just past 32 bits; cut to 32 bits it would come back as 6 and
    // fail the comparison.
    Op op{Hlc{UINT32_MAX + 7ull, 9, kDev}, entity, value};
    auto text = op.to_json();
    ASSERT_TRUE(text) << as_str(value.field());
    // A segment holds one op per line, so a raw newline inside a value would split the op in two.
    // The album name above contains one, which must come out escaped.
    EXPECT_EQ(text->find('\n'), std::string::npos);
    auto back = Op::from_json(*text);
    ASSERT_TRUE(back) << *text << ": " << back.error();
    EXPECT_EQ(*back, op) << *text;
  }
}

TEST(Op, StringsEscapeOnlyWhatTheFormatEscapes) {
  Op op{Hlc{1, 0, kDev}, EntityKey::album(kId), OpValue::album_name("a\"\\\b\t\n\f\r\x1f/\xe6\x97\xa5")};
  auto text = *op.to_json();
  EXPECT_NE(text.find(R"("value":"a\"\\\b\t\n\f\r\u001f/)" "\xe6\x97\xa5\"}"), std::string::npos) << text;
}

TEST(Op, WritingTextThatIsNotUtf8FailsAsOpEncode) {
  // The byte 0xff cannot occur anywhere in UTF-8, so the name has no valid JSON form and the
  // failure must come from the writer.
  Op op{Hlc{1, 0, kDev}, EntityKey::album(kId), OpValue::album_name("\xff")};
  auto text = op.to_json();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind(), library::LibraryError::Kind::OpEncode);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // detail after it open.
  EXPECT_EQ(text.error().display().rfind("failed to encode an op of the change log: ", 0), 0u);
}

TEST(Op, ReadsWhatTheRulesAllow) {
  // Extra members are ignored, members come in any order, "value" may precede "field".
  auto a = Op::from_json(
      R"( {"note":{"x":1},"value":3,"field":"rating","entity":"asset:)" + std::string(64, 'A') +
      R"(","hlc":{"device":"0F0E0D0C0B0A49088706050403020100","counter":0,"wall_ms":1,"x":true}} )");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->value, OpValue::rating(3u));
  EXPECT_EQ(a->entity.format(), "asset:" + kHex);  // written back canonical
  // The device came in upper case and without hyphens, yet equals kDev: ids compare by value and
  // not by spelling.
  EXPECT_EQ(a->hlc.device, kDev);

  // For a field that can be cleared, a missing value means the same as null. A field that cannot
  // be cleared, such as favorite, is refused without one in the next test.
  EXPECT_EQ(Op::from_json(line("asset:" + kHex, "rating", ""))->value, OpValue::rating(std::nullopt));
  EXPECT_EQ(Op::from_json(line("asset:" + kHex, "deleted_at", "-5"))->value, OpValue::deleted_at(-5));
  // Only source is required; a missing person_id reads as no person. The next test shows the
  // reverse, a person_id without source, being refused.
  EXPECT_EQ(Op::from_json(line("face:" + kId.to_string(), "face_person", R"({"source":"user"})"))->value,
            OpValue::face_person({std::nullopt, AssignmentSource::user}));
  EXPECT_EQ(Op::from_json(line("setting:", "setting", "null"))->value, OpValue::setting(std::nullopt));
  // Only the first colon separates the kind from the key, so later colons, even a trailing one,
  // belong to the setting's key.
  EXPECT_EQ(Op::from_json(line("setting:a:b:", "setting", "1"))->entity.setting_key, "a:b:");
  EXPECT_EQ(Op::from_json(line("album:" + kId.to_string(), "album_cover", "\"" + std::string(64, 'B') + "\""))->value,
            OpValue::album_cover(*ContentHash::from_hex(std::string(64, 'b'))));
  // Holds the largest wall time, counter and artifact count the reader takes: 2^63 - 1, 2^32 - 1
  // and 2^64 - 1. One more of each is refused in the next test.
  auto max_wall = Op::from_json(
      R"({"hlc":{"wall_ms":9223372036854775807,"counter":4294967295,"device":")" + kDev.to_string() +
      R"("},"entity":"derived:ocr","field":"artifacts_written","value":18446744073709551615})");
  ASSERT_TRUE(max_wall) << max_wall.error();
  EXPECT_EQ(max_wall->hlc.wall_ms, 9223372036854775807ull);
}

TEST(Op, RefusesEveryMalformedLine) {
  const std::string album = "album:" + kId.to_string();
  const std::string asset = "asset:" + kHex;
  const std::string dev = kDev.to_string();
  struct Case {
    std::string text;
    std::string reason;  // a part of the error, empty: any
  };
  // Integers must be written plainly: 4.0 and 1e3 are refused although their values are whole. The
  // cut at 40 characters ends right after the name "device", before its colon, so the object is
  // left open.
  std::vector<Case> cases = {
      {line(asset, "favourite", "true"), "unknown field"},
      {line(album, "favorite", "true"), "favorite is not a field of " + album},
      {line(asset, "favorite", ""), ""},
      {line(asset, "favorite", "1"), ""},
      {line(asset, "favorite", "null"), ""},
      {line(asset, "rating", "4294967296"), ""},
      {line(asset, "rating", "-1"), ""},
      {line(asset, "rating", "4.0"), ""},
      {line(asset, "rating", "\"4\""), ""},
      {line("derived:tags", "artifacts_written", "-1"), ""},
      {line("derived:tags", "artifacts_written", "18446744073709551616"), ""},
      {line(asset, "deleted_at", "9223372036854775808"), ""},
      {line(album, "album_sort_order", "1e3"), ""},
      {line(album, "album_name", "null"), ""},
      {line(album, "album_name", "7"), ""},
      {line(album, "album_cover", "\"xyz\""), "not a content hash: xyz"},
      {line("person:" + kId.to_string(), "person_cover_face", "\"not-a-uuid\""), ""},
      {line("face:" + kId.to_string(), "face_person", "null"), ""},
      {line("face:" + kId.to_string(), "face_person", R"({"person_id":null})"), ""},
      {line("face:" + kId.to_string(), "face_person", R"({"source":"User"})"), ""},
      {line("face:" + kId.to_string(), "face_person", R"({"source":"user","person_id":5})"), ""},
      {line(asset, "edit_stack", R"({"ops":[{"type":"blur"}]})"), "unknown variant `blur`"},
      {line(asset, "edit_stack", R"({"ops":[{"type":"crop_rotate"}]})"), "missing field `rect_x`"},
      {line("asset:" + std::string(63, 'a'), "favorite", "true"), "not an entity key: asset:" + std::string(63, 'a')},
      {line("member:" + kId.to_string(), "member_present", "true"), "not an entity key: member:"},
      {line("derived:Faces", "artifacts_written", "1"), "not an entity key: derived:Faces"},
      {line("tag:x", "setting", "1"), "not an entity key: tag:x"},
      {line("settings:x", "setting", "1"), "not an entity key: settings:x"},
      {line("asset", "favorite", "true"), "not an entity key: asset"},
      {line(album, "album_name", "\"\xff\""), ""},
      {R"({"entity":")" + asset + R"(","field":"favorite","value":true})", "missing field `hlc`"},
      {R"({"hlc":{"wall_ms":1,"counter":0,"device":")" + dev + R"("},"entity":")" + asset + R"(","entity":")" +
           asset + R"(","field":"favorite","value":true})",
       "duplicate field `entity`"},
      {R"({"hlc":{"wall_ms":1,"counter":0,"device":")" + dev + R"("},"entity":")" + asset +
           R"(","field":"favorite","value":true,"value":false})",
       "duplicate field `value`"},
      {R"({"hlc":{"wall_ms":1,"counter":4294967296,"device":")" + dev + R"("},"entity":")" + asset +
           R"(","field":"favorite","value":true})",
       ""},
      {R"({"hlc":{"wall_ms":1,"device":")" + dev + R"("},"entity":")" + asset + R"(","field":"favorite","value":true})",
       "missing field `counter`"},
      // A clock reading past what the stored clock keeps would freeze this device's clock.
      {R"({"hlc":{"wall_ms":9223372036854775808,"counter":0,"device":")" + dev + R"("},"entity":")" + asset +
           R"(","field":"favorite","value":true})",
       "beyond the clock range"},
      {line(asset, "favorite", "true") + "x", "trailing characters"},
      {"[" + line(asset, "favorite", "true") + "]", ""},
      {"", ""},
      {line(asset, "favorite", "true").substr(0, 40), ""},
  };
  for (const auto& c : cases) {
    auto r = Op::from_json(c.text);
    ASSERT_FALSE(r) << c.text;
    // Searching for an empty reason finds it at position 0, so those cases check only that the
    // line is refused.
    EXPECT_NE(r.error().find(c.reason), std::string::npos) << c.text << "\n  error: " << r.error();
  }
}

// Album values past the bounds every device holds them to are neither written
// nor read, so a peer's 10 MiB name or broken rule never reaches a catalog.
TEST(Op, AlbumValuesPastTheirBoundsAreNeitherWrittenNorRead) {
  const auto album = EntityKey::album(kId);
  const auto member = EntityKey::member(kId, kHash);
  std::string e_acute;
  for (std::size_t i = 0; i < kAlbumNameMaxChars; ++i) e_acute += "\xc3\xa9";
  // Builds an "or" rule of n conditions whose camera text has the given length. Each condition
  // takes 62 bytes plus its text, with a comma between two, inside 61 bytes of wrapper. So (200,
  // 8) makes 14,260 bytes, (200, 400) makes 92,660 and (40'000, 8) makes 2,840,060.
  auto predicates = [](std::size_t n, std::size_t text) {
    std::string children;
    for (std::size_t i = 0; i < n; ++i)
      children += std::string(i ? "," : "") + R"({"kind":"predicate","field":"camera","op":"equals","value":")" +
                  std::string(text, 'c') + "\"}";
    return R"({"version":1,"root":{"kind":"group","op":"or","children":[)" + children + "]}}";
  };
  struct Case {
    EntityKey entity;
    OpValue value;
    // One expectation for both directions: whatever the writer refuses, the reader must refuse
    // too.
    bool taken;
  };
  const Case cases[] = {
      {album, OpValue::album_name(std::string(kAlbumNameMaxChars, 'n')), true},
      {album, OpValue::album_name(e_acute), true},  // characters, not bytes
      {album, OpValue::album_name(std::string(kAlbumNameMaxChars + 1, 'n')), false},
      {album, OpValue::album_name(std::string(10 << 20, 'n')), false},
      {member, OpValue::member_position(std::string(kMemberPositionMaxChars, 'a')), true},
      {member, OpValue::member_position(std::string(kMemberPositionMaxChars + 1, 'a')), false},
      {album, OpValue::album_rules(predicates(200, 8)), true},
      {album, OpValue::album_rules("{{{{"), false},
      {album, OpValue::album_rules(R"({"version":1})"), false},
      // Within the reader's count of conditions but past the size of a document.
      {album, OpValue::album_rules(predicates(200, 400)), false},
      {album, OpValue::album_rules(predicates(40'000, 8)), false},
  };
  for (const auto& c : cases) {
    const Op op{Hlc{5, 1, kDev}, c.entity, c.value};
    auto written = op.to_json();
    EXPECT_EQ(written.has_value(), c.taken) << as_str(c.value.field()) << " " << (written ? std::string() : written.error().display());
    // to_json yields no text for a refused value, so the line is made by hand. The placeholder
    // line ends in null}, and dropping those 5 characters leaves "value": ready for the real value
    // and a closing brace.
    std::string text = line(c.entity.format(), as_str(c.value.field()), "null");
    text.resize(text.size() - 5);
    std::string value;
    // album_rules holds an optional string while the name and the position hold a plain one, so
    // the type asked for must follow the field. A case for a field of another type needs its own
    // branch here.
    ASSERT_TRUE(append_json_string(value, c.value.field() == OpField::album_rules
                                              ? *c.value.get<std::optional<std::string>>()
                                              : c.value.get<std::string>()));
    auto read = Op::from_json(text + value + "}");
    EXPECT_EQ(read.has_value(), c.taken) << as_str(c.value.field()) << " " << (read ? std::string() : read.error());
  }
}

// The longest line each bounded field can make stays below the line bound of
// the segment reader: a setting and a rule at their bounds written with the
// most escapes, a name and a position at theirs, an edit stack of a thousand
// masked adjustments (far more steps than the editor keeps) with long numbers.
TEST(Op, TheLongestLinesRealOpsMakeFitTheReadersLineBound) {
  std::string quotes_rule;
  {
    // Camera texts of quotes: every quote is two bytes in the rule and four in the line.
    std::string children;
    // Half the text bound, because each quote is escaped to two bytes in the rule; the escaped
    // text then fills kMaxRuleTextBytes.
    const std::string value(albums::smart::kMaxRuleTextBytes / 2, '"');
    // Adds conditions until the next would push the rule past its bound. quotes_rule keeps the
    // last rule that fitted, and it would stay empty if even the first were too long.
    for (int i = 0;; ++i) {
      std::string child = std::string(i ? "," : "") + R"({"kind":"predicate","field":"camera","op":"equals","value":)" +
                          json::Value(value).dump() + "}";
      const std::string rule = R"({"version":1,"root":{"kind":"group","op":"or","children":[)" + children + child + "]}}";
      if (rule.size() > albums::smart::kMaxRuleBytes) break;
      children += child;
      quotes_rule = rule;
    }
  }
  // With its quotes the printed value takes 6n + 2 bytes for n characters, so the loop below stops
  // at the largest n that still fits the bound.
  std::string controls;  // each written as six bytes
  while (json::Value(controls + "\x01").dump().size() <= library::kSettingValueMaxBytes) controls += "\x01";
  editor::EditStack stack;
  // A tiny negative number whose text needs a sign, many digits and an exponent.
  const float odd = -1.17549435e-38f;
  // As many ops as a stack may hold, each of the longest text.
  for (std::size_t i = 0; i < editor::kMaxStackOps; ++i)
    stack.ops.push_back(editor::MaskedAdjust{
        .invert = true, .adjust = {odd, odd, odd, odd, odd, odd, odd, odd, odd, odd}});
  const auto album = EntityKey::album(kId);
  const std::pair<EntityKey, OpValue> longest[] = {
      {album, OpValue::album_rules(quotes_rule)},
      {EntityKey::setting(std::string(library::kSettingKeyMaxBytes, '\x01')), OpValue::setting(json::Value(controls))},
      {album, OpValue::album_name(std::string(kAlbumNameMaxChars, '\x01'))},
      {EntityKey::member(kId, kHash), OpValue::member_position(std::string(kMemberPositionMaxChars, 'z'))},
      {EntityKey::asset(kHash), OpValue::edit_stack(stack)},
  };
  for (const auto& [entity, value] : longest) {
    // The largest stamp the reader accepts, 9223372036854775807 with counter 4294967295, also
    // gives the clock its longest text.
    auto text = Op{Hlc{UINT64_MAX >> 1, UINT32_MAX, kDev}, entity, value}.to_json();
    ASSERT_TRUE(text) << as_str(value.field()) << ": " << text.error().display();
    // Holds the lines to half the reader's bound, so a field limit raised too far fails here
    // before real ops grow into lines the reader drops.
    EXPECT_LT(text->size(), writer::kOpLineMaxBytes / 2) << as_str(value.field());
    EXPECT_TRUE(Op::from_json(*text)) << as_str(value.field());
  }
  // Guards the setup: if the conditions no longer filled the rule to within 1,000 bytes of its
  // bound, the length check above would prove little.
  ASSERT_GT(quotes_rule.size(), albums::smart::kMaxRuleBytes - 1'000);
}

TEST(EntityKey, ParsesEveryKindAndWritesCanonicalForms) {
  struct Case {
    std::string text;
    std::string canonical;
  };
  // Hashes in upper case and ids without hyphens or in braces all end in one spelling, so two ways
  // of writing an entity give the same key text. An empty setting key is valid, unlike an empty
  // asset hash below.
  std::vector<Case> cases = {
      {"asset:" + std::string(64, 'F'), "asset:" + std::string(64, 'f')},
      {"album:11111111222243338444555555555555", "album:" + kId.to_string()},
      {"person:{11111111-2222-4333-8444-555555555555}", "person:" + kId.to_string()},
      {"face:" + kId.to_string(), "face:" + kId.to_string()},
      {"member:" + kId.to_string() + ":" + kHex, "member:" + kId.to_string() + ":" + kHex},
      {"setting:", "setting:"},
      {"setting:x:y", "setting:x:y"},
      {"derived:faces", "derived:faces"},
      {"derived:media_types", "derived:media_types"},
  };
  for (const auto& c : cases) {
    auto k = EntityKey::parse(c.text);
    ASSERT_TRUE(k) << c.text;
    EXPECT_EQ(k->format(), c.canonical);
  }
  // The kind is matched exactly, so ASSET is refused although the hash after it may be in either
  // case. One hex digit too many or a trailing space also spoils the key.
  for (std::string bad : std::vector<std::string>{"", ":", "abc:x", "asset:", "album:xyz", "member:" + kId.to_string() + ":" + kHex + "0",
                          "derived:", "derived:ocr ", "ASSET:" + kHex, "faces:" + kId.to_string()}) {
    auto k = EntityKey::parse(bad);
    ASSERT_FALSE(k) << bad;
    EXPECT_EQ(k.error(), "not an entity key: " + bad);
  }
}

TEST(OpField, NamesAreExactAndInTheirFixedOrder) {
  EXPECT_EQ(as_str(OpField::favorite), "favorite");
  EXPECT_EQ(as_str(OpField::face_person), "face_person");
  EXPECT_EQ(as_str(OpField::file_removed), "file_removed");
  // Pins the number as well as the name: a field inserted before face_person would shift it and
  // fail here.
  EXPECT_EQ(static_cast<int>(OpField::face_person), 17);
  // Relies on the fields being numbered from 0 without holes up to kOpFieldCount. A field whose
  // name the lookup does not know, or that shares its name with another, fails here.
  for (std::size_t i = 0; i < kOpFieldCount; ++i)
    EXPECT_EQ(op_field_from_str(as_str(static_cast<OpField>(i))), static_cast<OpField>(i));
  EXPECT_FALSE(op_field_from_str("Favorite"));
}

}  // namespace
}  // namespace vornelic::oplog
