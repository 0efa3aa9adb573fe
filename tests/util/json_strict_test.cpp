/*
 * Checks the strict JSON reader, the compact and pretty writers, and TextWriter, which builds JSON
 * text without a tree. The reader tests run tables through parse_strict and compare either the
 * text written back or the exact error with its position. The last test feeds the same elements to
 * a TextWriter and to a Value tree, expects identical text, and then wraps that text with
 * text_value and gets it back through text_of.
 */
#include "core/util/json_strict.h"

#include <limits>

#include <gtest/gtest.h>

namespace vornelic::json {
namespace {

TEST(JsonStrict, AcceptsValidDocuments) {
  struct Case {
    const char* text;
    const char* compact;
  };
  // Integers and floats stay apart on the way through: -0 comes back as the integer 0, while 1.5e3
  // comes back as 1500.0. The integer extremes, 2^64-1 and -2^63, must survive without turning
  // into floats.
  const Case cases[] = {
      {"{}", "{}"},
      {" \n{\"a\": 1, \"b\": [true, false, null]}\n", R"({"a":1,"b":[true,false,null]})"},
      {R"({"s":"\u00e9\ud83d\ude00\n"})", "{\"s\":\"\xC3\xA9\xF0\x9F\x98\x80\\n\"}"},
      {"[-0, 18446744073709551615, -9223372036854775808, 1.5e3]",
       "[0,18446744073709551615,-9223372036854775808,1500.0]"},
      {R"({"b":1,"a":2})", R"({"b":1,"a":2})"},  // member order kept
  };
  for (const auto& c : cases) {
    auto v = parse_strict(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().display();
    EXPECT_EQ(to_compact(*v), c.compact) << c.text;
  }
}

TEST(JsonStrict, RefusesMalformedDocumentsWithPosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Columns count from 1, and which character they name depends on the error. The raw tab is
  // reported at its own column 3, 1e999 at the start of the number, and the bad byte \xff, itself
  // in column 2, at column 4, just past the closing quote. Of 200 open brackets, the 129th is the
  // one refused.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 2"},
      {"{\"id\": 1,\n \"id\": 2}", "duplicate field `id` at line 2 column 2"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"\"\xff\"", "invalid unicode in string at line 1 column 4"},
      {"\"a\tb\"", "control character in string at line 1 column 3"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"01", "trailing characters at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 1"},
      {"tru", "expected value at line 1 column 1"},
      {std::string(200, '['), "recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& c : cases) {
    auto v = parse_strict(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().display(), c.message) << c.text;
  }
}

// Measured as the reader counts: the deepest document it accepts measures
// exactly its limit.
TEST(JsonStrict, NestingDepthCountsAsTheReaderDoes) {
  const std::size_t limit = ParseOptions{}.max_depth;
  struct Case {
    std::string text;
    std::size_t depth;
  };
  // A scalar adds no level, and the deepest branch decides: in the fourth case the outer object is
  // 1, the array under a is 2 and the object inside it is 3, while c reaches only 2.
  const Case cases[] = {
      {"7", 0},
      {"[]", 1},
      {"{}", 1},
      {R"({"a":[1,{"b":null}],"c":[]})", 3},
      {R"([[[1]],[2]])", 3},
      {std::string(limit, '[') + std::string(limit, ']'), limit},
  };
  for (const auto& c : cases) {
    auto v = parse_strict(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(nesting_depth(*v), c.depth) << c.text;
  }
}

TEST(JsonStrict, PrettyFormHasNoTrailingNewline) {
  Value v = Value::object();
  v["schema_version"] = 3;
  v["name"] = "x";
  EXPECT_EQ(to_pretty(v), "{\n  \"schema_version\": 3,\n  \"name\": \"x\"\n}");
}

}  // namespace
}  // namespace vornelic::json

namespace vornelic::json {
namespace {

// A written-out value is what the bridge's dump of the tree would give, and
// travels as a value of its own that no other binary value is taken for.
TEST(JsonText, WritesWhatTheTreeDumpsAndTravelsApart) {
  const std::string strings[] = {"",
                                 "plain /path/to a.webp",
                                 "quote \" and backslash \\",
                                 "tab\tnew line\ncontrol \x01 and \x1f, delete \x7f",
                                 "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
                                 "invalid \xFF and truncated \xE2\x82"};
  // JSON has no infinity or NaN, so for the last three the writer must agree with whatever the
  // dump puts in their place.
  const double numbers[] = {0.1,     0.2,   1.0,   -0.0, 1e300, 123456789.125, 5e-324, 1e-7, 1e21, 0.30000000000000004,
                            std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN()};
  const std::int64_t integers[] = {0, -1, 4294967295, INT64_MIN, INT64_MAX};
  TextWriter out;
  Value tree = Value::array();
  out.raw("[");
  bool first = true;
  // The separator is written before each element except the first. Every loop below hands one
  // element to the writer and the tree in the same step, which keeps both in the same order.
  auto comma = [&] { out.raw(first ? "" : ","), first = false; };
  for (const auto& s : strings) comma(), out.string(s), tree.push_back(s);
  for (double d : numbers) comma(), out.number(d), tree.push_back(d);
  for (auto i : integers) comma(), out.integer(i), tree.push_back(i);
  // Commas between members are the caller's job, whereas key() supplies the colon, as no raw call
  // writes one here.
  comma(), out.raw("{"), out.key("k"), out.boolean(true), out.raw(","), out.key("n"), out.null(), out.raw("}");
  tree.push_back(Value::object({{"k", true}, {"n", nullptr}}));
  out.raw("]");
  const Text text = out.take();
  // The replace handler is needed because the last string is not valid UTF-8, and a dump with the
  // default handler would throw on it.
  EXPECT_EQ(text.json, tree.dump(-1, ' ', false, Value::error_handler_t::replace));

  const Value carried = text_value(text);
  ASSERT_NE(text_of(carried), nullptr);
  EXPECT_EQ(std::string(text_of(carried)->begin(), text_of(carried)->end()), text.json);
  EXPECT_EQ(text_of(Value::binary({1, 2, 3})), nullptr);
  EXPECT_EQ(text_of(Value::binary({1, 2, 3}, 7)), nullptr);
  EXPECT_EQ(text_of(Value(text.json)), nullptr);
}

}  // namespace
}  // namespace vornelic::json
