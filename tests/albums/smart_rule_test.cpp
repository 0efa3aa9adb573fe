// The smart rule document: what reads, its canonical form, what is refused and
// with which words; and the compiler's fragments and bound values.
#include "core/albums/smart_compile.h"
#include "core/albums/smart_rule.h"

#include <gtest/gtest.h>

#include <string>

#include "core/util/json_strict.h"

namespace vornelic::albums::smart {
namespace {

Result<SmartRule, std::string> read_text(const std::string& text) {
  auto v = json::parse_strict(text);
  EXPECT_TRUE(v) << text;
  return read_rule(*v);
}

std::string rule_of(const std::string& root, const std::string& version = "1") {
  return R"({"version":)" + version + R"(,"root":)" + root + "}";
}

TEST(SmartRule, ReadsAndWritesTheCanonicalForm) {
  struct Case {
    std::string input;
    std::string canonical;
  };
  const std::string fav_rated =
      R"({"version":1,"root":{"kind":"group","op":"and","children":[{"kind":"predicate","field":"favorite","op":"is"},{"kind":"predicate","field":"rating","op":"at_least","value":4}]}})";
  const Case cases[] = {
      {fav_rated, fav_rated},
      // Key order, extra keys, "kind" after the other keys: all normalised.
      {R"({"label":"x","root":{"children":[{"op":"is","field":"favorite","kind":"predicate","note":1},{"value":4,"op":"at_least","kind":"predicate","field":"rating"}],"op":"and","kind":"group"},"version":1})",
       fav_rated},
      // "op" on a media type node is ignored.
      {rule_of(R"({"kind":"predicate","field":"media_type","op":"is","value":"selfie"})"),
       rule_of(R"({"kind":"predicate","field":"media_type","value":"selfie"})")},
      // A person id in capitals and in braces is written lowercase, hyphenated.
      {rule_of(R"({"kind":"predicate","field":"person","op":"is_not","person_id":"{6F9619FF-8B86-D011-B42D-00C04FC964FF}"})"),
       rule_of(R"({"kind":"predicate","field":"person","op":"is_not","person_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff"})")},
      // Any version reads and is kept; an empty group reads.
      {rule_of(R"({"kind":"group","op":"or","children":[]})", "7"), rule_of(R"({"kind":"group","op":"or","children":[]})", "7")},
      {rule_of(R"({"kind":"predicate","field":"rating","op":"equals","value":0})", "0"),
       rule_of(R"({"kind":"predicate","field":"rating","op":"equals","value":0})", "0")},
      {rule_of(R"({"kind":"predicate","field":"rating","op":"equals","value":9})", "4294967295"),
       rule_of(R"({"kind":"predicate","field":"rating","op":"equals","value":9})", "4294967295")},
      // Texts keep their bytes: non-ASCII as UTF-8, controls escaped, empty allowed.
      {rule_of(R"({"kind":"predicate","field":"camera","op":"contains","value":"Фото \"5\"\t\u0001"})"),
       rule_of("{\"kind\":\"predicate\",\"field\":\"camera\",\"op\":\"contains\",\"value\":\"\xd0\xa4\xd0\xbe\xd1\x82\xd0\xbe \\\"5\\\"\\t\\u0001\"}")},
      {rule_of(R"({"kind":"predicate","field":"lens","op":"equals","value":""})"),
       rule_of(R"({"kind":"predicate","field":"lens","op":"equals","value":""})")},
      {rule_of(R"({"kind":"predicate","field":"capture_date","value_unix_ms":-9223372036854775808,"op":"after"})"),
       rule_of(R"({"kind":"predicate","field":"capture_date","op":"after","value_unix_ms":-9223372036854775808})")},
      {rule_of(R"({"kind":"predicate","field":"has_location","op":"is_not"})"),
       rule_of(R"({"kind":"predicate","field":"has_location","op":"is_not"})")},
      {rule_of(R"({"kind":"predicate","field":"filename","op":"starts_with","value":"IMG_"})"),
       rule_of(R"({"kind":"predicate","field":"filename","op":"starts_with","value":"IMG_"})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto rule = read_text(c.input);
    ASSERT_TRUE(rule) << rule.error();
    EXPECT_EQ(write_rule(*rule), c.canonical);
    // The canonical form reads back to itself.
    auto again = read_text(write_rule(*rule));
    ASSERT_TRUE(again);
    EXPECT_EQ(write_rule(*again), c.canonical);
  }
}

// Each refusal with the reader's own words.
TEST(SmartRule, RefusesBadDocumentsWithTheReadersWords) {
  struct Case {
    std::string input;
    std::string message;
  };
  const std::string fav = R"({"kind":"predicate","field":"favorite","op":"is"})";
  const Case cases[] = {
      {"[1]", "invalid type: sequence, expected struct SmartRule"},
      {"null", "invalid type: null, expected struct SmartRule"},
      {R"({"root":)" + fav + "}", "missing field `version`"},
      {R"({"version":1})", "missing field `root`"},
      {rule_of(fav, "-1"), "invalid value: integer `-1`, expected u32"},
      {rule_of(fav, "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {rule_of(fav, "1.5"), "invalid type: floating point `1.5`, expected u32"},
      {rule_of(fav, "\"1\""), "invalid type: string \"1\", expected u32"},
      {rule_of("5"), "invalid type: integer `5`, expected internally tagged enum RuleNode"},
      {rule_of(R"({"op":"and","children":[]})"), "missing field `kind`"},
      {rule_of(R"({"kind":"Group","op":"and","children":[]})"), "unknown variant `Group`, expected `group` or `predicate`"},
      {rule_of(R"({"kind":3})"), "invalid type: integer `3`, expected variant identifier"},
      {rule_of(R"({"kind":"group","children":[]})"), "missing field `op`"},
      {rule_of(R"({"kind":"group","op":"xor","children":[]})"), "unknown variant `xor`, expected `and` or `or`"},
      {rule_of(R"({"kind":"group","op":"and"})"), "missing field `children`"},
      {rule_of(R"({"kind":"group","op":"and","children":{}})"), "invalid type: map, expected a sequence"},
      {rule_of(R"({"kind":"group","op":"and","children":[)" + fav + R"(,7]})"),
       "invalid type: integer `7`, expected internally tagged enum RuleNode"},
      {rule_of(R"({"kind":"predicate","op":"is"})"), "missing field `field`"},
      {rule_of(R"({"kind":"predicate","field":"Camera","op":"equals","value":"x"})"),
       "unknown variant `Camera`, expected one of `capture_date`, `camera`, `lens`, `person`, `favorite`, `rating`, "
       "`has_location`, `filename`, `media_type`"},
      {rule_of(R"({"kind":"predicate","field":"favorite","op":"IS"})"), "unknown variant `IS`, expected `is` or `is_not`"},
      {rule_of(R"({"kind":"predicate","field":"favorite"})"), "missing field `op`"},
      {rule_of(R"({"kind":"predicate","field":"camera","op":"equals"})"), "missing field `value`"},
      {rule_of(R"({"kind":"predicate","field":"camera","op":"equals","value":5})"),
       "invalid type: integer `5`, expected a string"},
      {rule_of(R"({"kind":"predicate","field":"filename","op":"like","value":"x"})"),
       "unknown variant `like`, expected one of `equals`, `starts_with`, `contains`"},
      {rule_of(R"({"kind":"predicate","field":"rating","op":"at_least","value":-1})"),
       "invalid value: integer `-1`, expected u32"},
      {rule_of(R"({"kind":"predicate","field":"rating","op":"at_least","value":4.5})"),
       "invalid type: floating point `4.5`, expected u32"},
      {rule_of(R"({"kind":"predicate","field":"capture_date","op":"before","value_unix_ms":9223372036854775808})"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {rule_of(R"({"kind":"predicate","field":"capture_date","op":"before","value_unix_ms":"1"})"),
       "invalid type: string \"1\", expected i64"},
      {rule_of(R"({"kind":"predicate","field":"person","op":"is","person_id":"not-a-uuid"})"),
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found `n` at 1"},
      {rule_of(R"({"kind":"predicate","field":"person","op":"is","person_id":7})"),
       "invalid type: integer `7`, expected a formatted UUID string"},
      {rule_of(R"({"kind":"predicate","field":"media_type","value":"Video"})"),
       "unknown variant `Video`, expected one of `video`, `selfie`, `portrait`, `panorama`, `time_lapse`, `slo_mo`, "
       "`screenshot`, `screen_recording`"},
      {rule_of(R"({"kind":"predicate","field":"media_type"})"), "missing field `value`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto rule = read_text(c.input);
    ASSERT_FALSE(rule) << write_rule(*rule);
    EXPECT_EQ(rule.error(), c.message);
  }
}

std::string nested_groups(std::size_t levels) {
  std::string open, close;
  for (std::size_t i = 1; i < levels; ++i) {
    open += R"({"kind":"group","op":"and","children":[)";
    close += "]}";
  }
  return open + R"({"kind":"predicate","field":"favorite","op":"is"})" + close;
}

TEST(SmartRule, DepthIsBoundedByTheReader) {
  auto deepest = read_text(rule_of(nested_groups(kMaxRuleDepth)));
  ASSERT_TRUE(deepest) << deepest.error();
  auto compiled = compile(*deepest);
  ASSERT_TRUE(compiled);
  EXPECT_EQ(compiled->condition, std::string(kMaxRuleDepth - 1, '(') + "a.favorite = 1" + std::string(kMaxRuleDepth - 1, ')'));

  json::ParseOptions deep_json{.max_depth = 1000};
  auto value = json::parse_strict(rule_of(nested_groups(kMaxRuleDepth + 1)), deep_json);
  ASSERT_TRUE(value);
  auto refused = read_rule(*value);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "smart rule nested deeper than 24 levels");
}

std::string params_text(const std::vector<RuleParam>& params) {
  std::string out;
  for (const RuleParam& p : params) {
    if (!out.empty()) out += ",";
    if (const auto* n = std::get_if<std::int64_t>(&p)) out += "int " + std::to_string(*n);
    else out += "text " + std::get<std::string>(p);
  }
  return out;
}

TEST(SmartRuleCompiler, FragmentsAndValuesInDocumentOrder) {
  struct Case {
    std::string root;
    std::string condition;
    std::string params;
  };
  const Case cases[] = {
      {R"({"kind":"group","op":"and","children":[{"kind":"predicate","field":"favorite","op":"is"},{"kind":"predicate","field":"rating","op":"at_least","value":4}]})",
       "(a.favorite = 1 AND (a.rating IS NOT NULL AND a.rating >= ?))", "int 4"},
      {R"({"kind":"group","op":"or","children":[{"kind":"predicate","field":"filename","op":"contains","value":"IMG"},{"kind":"predicate","field":"media_type","value":"selfie"}]})",
       "(a.filename LIKE ? OR EXISTS(SELECT 1 FROM asset_media_types m WHERE m.asset_id = a.id AND m.media_type = ?))",
       "text %IMG%,text selfie"},
      {R"({"kind":"group","op":"and","children":[{"kind":"predicate","field":"rating","op":"at_least","value":3},{"kind":"group","op":"or","children":[{"kind":"predicate","field":"capture_date","op":"after","value_unix_ms":77},{"kind":"predicate","field":"filename","op":"equals","value":"x"}]}]})",
       "((a.rating IS NOT NULL AND a.rating >= ?) AND ((a.capture_time IS NOT NULL AND a.capture_time > ?) OR a.filename = ?))",
       "int 3,int 77,text x"},
      {R"({"kind":"predicate","field":"favorite","op":"is_not"})", "a.favorite = 0", ""},
      {R"({"kind":"group","op":"and","children":[{"kind":"predicate","field":"media_type","value":"video"},{"kind":"predicate","field":"media_type","value":"video"}]})",
       "(a.kind = 'video' AND a.kind = 'video')", ""},
      {R"({"kind":"predicate","field":"camera","op":"starts_with","value":""})", "x.camera LIKE ?", "text %"},
      {R"({"kind":"predicate","field":"lens","op":"contains","value":"50%"})", "x.lens LIKE ?", "text %50%%"},
      {R"({"kind":"predicate","field":"person","op":"is_not","person_id":"6F9619FF8B86D011B42D00C04FC964FF"})",
       "NOT EXISTS(SELECT 1 FROM faces f WHERE f.asset_id = a.id AND f.person_id = ?)",
       "text 6f9619ff-8b86-d011-b42d-00c04fc964ff"},
      {R"({"kind":"predicate","field":"has_location","op":"is"})", "(a.latitude IS NOT NULL AND a.longitude IS NOT NULL)", ""},
      {R"({"kind":"predicate","field":"has_location","op":"is_not"})", "(a.latitude IS NULL OR a.longitude IS NULL)", ""},
      {R"({"kind":"predicate","field":"capture_date","op":"before","value_unix_ms":5})",
       "(a.capture_time IS NOT NULL AND a.capture_time < ?)", "int 5"},
      {R"({"kind":"predicate","field":"rating","op":"equals","value":4294967295})",
       "(a.rating IS NOT NULL AND a.rating = ?)", "int 4294967295"},
      // A value is never SQL text, whatever it holds.
      {R"({"kind":"predicate","field":"filename","op":"equals","value":"x' OR 1=1 --"})", "a.filename = ?",
       "text x' OR 1=1 --"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    for (const char* version : {"0", "1"}) {
      auto rule = read_text(rule_of(c.root, version));
      ASSERT_TRUE(rule) << rule.error();
      auto compiled = compile(*rule);
      ASSERT_TRUE(compiled) << compiled.error().display();
      EXPECT_EQ(compiled->condition, c.condition);
      EXPECT_EQ(params_text(compiled->params), c.params);
    }
  }
}

TEST(SmartRuleCompiler, RefusesEmptyGroupsAndLaterVersions) {
  struct Case {
    std::string rule;
    std::string message;
  };
  const std::string fav = R"({"kind":"predicate","field":"favorite","op":"is"})";
  const Case cases[] = {
      {rule_of(R"({"kind":"group","op":"and","children":[]})"), "empty group not allowed in smart rule"},
      {rule_of(R"({"kind":"group","op":"and","children":[)" + fav + R"(,{"kind":"group","op":"or","children":[)" + fav +
               R"(,{"kind":"group","op":"and","children":[]}]}]})"),
       "empty group not allowed in smart rule"},
      {rule_of(fav, "2"), "unsupported schema version 2"},
      // The version is checked before any node.
      {rule_of(R"({"kind":"group","op":"and","children":[]})", "2"), "unsupported schema version 2"},
      {rule_of(fav, "4294967295"), "unsupported schema version 4294967295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto rule = read_text(c.rule);
    ASSERT_TRUE(rule) << rule.error();
    auto compiled = compile(*rule);
    ASSERT_FALSE(compiled);
    EXPECT_EQ(compiled.error().display(), c.message);
  }
}

}  // namespace
}  // namespace vornelic::albums::smart
