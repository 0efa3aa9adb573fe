/*
 * Holds the JSON form of an edit stack to exact bytes and its readers to exact error messages.
 * Stacks are built in memory, written by to_json and read back, or hand-written JSON goes straight
 * to the readers. from_json takes text and adds the line and column to its errors, while
 * from_content and from_args take an already parsed value and give the bare message. The readers
 * also differ in what they accept, such as a number for an op's type, so a change to one has to be
 * checked against the others. The tests share no state and can run in any order.
 */
#include "core/editor/edit_stack.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

namespace vornelic::editor {
namespace {

// Whole numbers keep a ".0" so that they still read as floating point, and negative zero keeps its
// sign. Very small and very large values switch to exponent form, with a plus sign for positive
// exponents: 1.5e13 gives "1.5e+13" but 1e-7 gives "1e-7". Infinity has no JSON number and becomes
// null.
TEST(EditStack, FloatsUseTheirShortestRoundTripText) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {{0.0f, "0.0"},       {-0.0f, "-0.0"},         {1.0f, "1.0"},         {250.0f, "250.0"},
                        {0.5f, "0.5"},       {0.000001f, "0.000001"}, {1e-7f, "1e-7"},       {2.5e-7f, "2.5e-7"},
                        {1.5e13f, "1.5e+13"}, {1e12f, "1000000000000.0"}, {-1.25f, "-1.25"}, {0.1f, "0.1"},
                        {std::numeric_limits<float>::infinity(), "null"}};
  for (const auto& c : cases) EXPECT_EQ(format_f32(c.value), c.text) << c.value;
}

TEST(EditStack, WritesTheFixedFormAndReadsItBackBitForBit) {
  EditStack s;
  s.ops.push_back(Adjust{.exposure = 1.0f, .sharpness = -0.0f});
  s.ops.push_back(CropRotate{1, 2, 30, 40, -12.5f});
  s.ops.push_back(MaskedAdjust{.invert = false, .adjust = Adjust{.warmth = 3.0e-9f}});
  s.ops.push_back(BackgroundRemoval{});
  std::string text = s.to_json();
  // Sixty characters reach just into the name of the third field, which is enough to fix the
  // order: type first, then exposure, then highlights.
  EXPECT_EQ(text.substr(0, 60), R"({"ops":[{"type":"adjust","exposure":1.0,"highlights":0.0,"sh)");
  EXPECT_NE(text.find(R"({"type":"crop_rotate","rect_x":1,"rect_y":2,"rect_w":30,"rect_h":40,"rotation_deg":-12.5})"),
            std::string::npos);
  EXPECT_NE(text.find(R"({"type":"background_removal","mask":"subject"}]})"), std::string::npos);
  auto back = EditStack::from_json(text);
  // Stops the test here on failure, since the lines below dereference the result.
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
  float sharp = std::get<Adjust>(back->ops[0]).sharpness;
  // In C++ -0.0f == 0.0f holds, so comparing floats by value would not notice a lost sign. The
  // sign bit is looked at separately.
  EXPECT_TRUE(std::signbit(sharp));
  // The version follows from the ops: this stack with mask-based ops gives 2, an empty one gives
  // 1. The empty stack's text carries no version member.
  EXPECT_EQ(s.version(), 2u);
  EXPECT_EQ(EditStack{}.to_json(), R"({"ops":[]})");
  EXPECT_EQ(EditStack{}.version(), 1u);
}

TEST(EditStack, ReadersFollowTheirRules) {
  auto content = [](const char* text) { return EditStack::from_content(json::Value::parse(text)); };
  // type last, missing adjust fields are 0, unknown members skipped, positional forms.
  auto a = content(R"({"version":3,"ops":[{"exposure":1,"blur":2,"type":"adjust"}]})");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(std::get<Adjust>(a->ops[0]), Adjust{.exposure = 1.0f});
  // Read from the outside in: the outer array stands for the stack, its single element is the op
  // list, and the op is a tag followed by its fields in order. 0.5 is therefore the exposure, and
  // the nine fields left out become 0.
  auto p = content(R"([[["adjust",0.5]]])");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(std::get<Adjust>(p->ops[0]), Adjust{.exposure = 0.5f});
  // Variant indexes count from 0 in the order adjust, crop_rotate, masked_adjust,
  // background_removal, so 2 is a masked adjustment. The mask may be a map with one key and a null
  // value, and an empty array for adjust means all fields are 0.
  auto idx = content(R"({"ops":[{"type":2,"mask":{"subject":null},"invert":true,"adjust":[]}]})");
  ASSERT_TRUE(idx) << idx.error();
  EXPECT_TRUE(is_mask_based(idx->ops[0]));
  // The text reader wants a name for the type, so the index that from_content takes above is
  // refused here.
  EXPECT_FALSE(EditStack::from_json(R"({"ops":[{"type":2,"mask":"subject","invert":true,"adjust":{}}]})"));

  struct Case {
    const char* text;
    const char* message;
  };
  // The wording separates a wrong kind from a value out of range: 10.0 for a u32 is an "invalid
  // type", -1 an "invalid value". For positional ops the reported length leaves out the tag, so
  // ["crop_rotate",1,2] has length 2, and an adjust with eleven numbers has length 11 against the
  // 10 allowed.
  const Case cases[] = {
      {R"({"ops":[{"type":"crop_rotate","rect_x":0,"rect_y":0,"rect_w":10.0,"rect_h":1,"rotation_deg":0}]})",
       "invalid type: floating point `10.0`, expected u32"},
      {R"({"ops":[{"type":"crop_rotate","rect_x":-1,"rect_y":0,"rect_w":1,"rect_h":1,"rotation_deg":0}]})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"ops":[{"type":"crop_rotate","rect_x":0,"rect_y":0,"rect_w":1,"rect_h":1}]})",
       "missing field `rotation_deg`"},
      {R"({"ops":[{"type":"masked_adjust","mask":"subject","adjust":{}}]})", "missing field `invert`"},
      {R"({"ops":[{"type":"Adjust"}]})",
       "unknown variant `Adjust`, expected one of `adjust`, `crop_rotate`, `masked_adjust`, `background_removal`"},
      {R"({"ops":[{"type":"background_removal","mask":"Subject"}]})", "unknown variant `Subject`, expected `subject`"},
      {R"({"ops":[{"type":"background_removal","mask":{}}]})", "invalid value: map, expected map with a single key"},
      {R"({"ops":[{"type":4}]})", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"ops":[{"type":-1}]})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"ops":[{"exposure":1}]})", "missing field `type`"},
      {R"({"ops":[[]]})", "missing field `type`"},
      {R"({"ops":[5]})", "invalid type: integer `5`, expected internally tagged enum EditOp"},
      {R"({"ops":{}})", "invalid type: map, expected a sequence"},
      {R"({})", "missing field `ops`"},
      {R"(true)", "invalid type: boolean `true`, expected struct EditStack"},
      {R"([])", "invalid length 0, expected struct EditStack with 1 element"},
      {R"([[],[]])", "invalid length 2, expected 1 element in sequence"},
      {R"({"ops":[["crop_rotate",1,2]]})", "invalid length 2, expected struct CropRotate with 5 elements"},
      {R"({"ops":[{"type":"adjust","tint":null}]})", "invalid type: null, expected f32"},
      {R"({"ops":[{"type":"masked_adjust","mask":"subject","invert":0,"adjust":{}}]})",
       "invalid type: integer `0`, expected a boolean"},
      // Crop numbers past the u32 range, and numbers of the wrong kind.
      {R"({"ops":[{"type":"crop_rotate","rect_x":4294967296,"rect_y":0,"rect_w":1,"rect_h":1,"rotation_deg":0}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"ops":[{"type":"crop_rotate","rect_x":0,"rect_y":18446744073709551615,"rect_w":1,"rect_h":1,"rotation_deg":0}]})",
       "invalid value: integer `18446744073709551615`, expected u32"},
      {R"({"ops":[{"type":"crop_rotate","rect_x":0,"rect_y":0,"rect_w":1e20,"rect_h":1,"rotation_deg":0}]})",
       "invalid type: floating point `1e+20`, expected u32"},
      {R"({"ops":[{"type":"crop_rotate","rect_x":0,"rect_y":0,"rect_w":"5","rect_h":1,"rotation_deg":0}]})",
       "invalid type: string \"5\", expected u32"},
      {R"({"ops":[{"type":"adjust","exposure":"1"}]})", "invalid type: string \"1\", expected f32"},
      {R"({"ops":[{"type":"adjust","exposure":true}]})", "invalid type: boolean `true`, expected f32"},
      {R"({"ops":[{"type":"blur","radius":3}]})",
       "unknown variant `blur`, expected one of `adjust`, `crop_rotate`, `masked_adjust`, `background_removal`"},
      {R"({"ops":[{"type":"adjust"},{"type":null}]})", "invalid type: null, expected variant identifier"},
      {R"({"ops":[["adjust",0,0,0,0,0,0,0,0,0,0,0]]})", "invalid length 11, expected 10 elements in sequence"},
      {R"({"ops":[["masked_adjust","subject",true,{},1]]})", "invalid length 4, expected 3 elements in sequence"},
      {R"({"ops":[{"type":"masked_adjust","mask":"subject","invert":true,"adjust":7}]})",
       "invalid type: integer `7`, expected struct Adjust"},
      {R"({"ops":[{"type":"background_removal","mask":{"subject":3}}]})",
       "invalid type: integer `3`, expected unit"},
      {R"({"ops":[{"type":"background_removal","mask":7}]})", "invalid type: integer `7`, expected string or map"},
  };
  for (const auto& c : cases) {
    // These rows go through from_content, whose errors carry no position, so the whole message can
    // be compared.
    auto r = content(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

// The writer's bytes are what other devices read and what the catalog stores:
// fixed here byte for byte.
TEST(EditStack, WriterBytesAreFixed) {
  struct Case {
    EditStack stack;
    const char* bytes;
  };
  // Fields at their default are written out too, so an untouched Adjust still lists ten zeros.
  // Crop numbers are plain integers up to the u32 maximum 4294967295, while the rotation is a
  // float and reads 7.0. Adjacent literals join without a separator, so the expected bytes contain
  // no line break.
  const Case cases[] = {
      {EditStack{}, R"({"ops":[]})"},
      {EditStack{{Adjust{}}},
       R"({"ops":[{"type":"adjust","exposure":0.0,"highlights":0.0,"shadows":0.0,"contrast":0.0,"brightness":0.0,)"
       R"("saturation":0.0,"vibrance":0.0,"warmth":0.0,"tint":0.0,"sharpness":0.0}]})"},
      {EditStack{{Adjust{.exposure = 1.0f, .contrast = -0.25f, .warmth = 1e-7f, .sharpness = -0.0f}}},
       R"({"ops":[{"type":"adjust","exposure":1.0,"highlights":0.0,"shadows":0.0,"contrast":-0.25,"brightness":0.0,)"
       R"("saturation":0.0,"vibrance":0.0,"warmth":1e-7,"tint":0.0,"sharpness":-0.0}]})"},
      {EditStack{{CropRotate{0, 7, 4294967295u, 1, 7.0f}, BackgroundRemoval{}}},
       R"({"ops":[{"type":"crop_rotate","rect_x":0,"rect_y":7,"rect_w":4294967295,"rect_h":1,"rotation_deg":7.0},)"
       R"({"type":"background_removal","mask":"subject"}]})"},
      {EditStack{{MaskedAdjust{.invert = true, .adjust = Adjust{.shadows = 0.1f, .tint = 1.5e13f}}}},
       R"({"ops":[{"type":"masked_adjust","mask":"subject","invert":true,"adjust":{"exposure":0.0,"highlights":0.0,)"
       R"("shadows":0.1,"contrast":0.0,"brightness":0.0,"saturation":0.0,"vibrance":0.0,"warmth":0.0,"tint":1.5e+13,)"
       R"("sharpness":0.0}}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.stack.to_json(), c.bytes);
}

TEST(EditStack, FloatTextAtTheNotationBorders) {
  struct Case {
    float value;
    const char* text;
  };
  // Plain digits run from 0.000001 up to just under 1e13: 9.999999e12 is written out in full and
  // 1e13 gets an exponent, as does 9.999999e-7 at the lower end. Where fewer digits still identify
  // the float they are used, so 1.17549435e-38 comes out as 1.1754944e-38. NaN becomes null like
  // infinity.
  const Case cases[] = {
      {0.000001f, "0.000001"},           {-0.0000015f, "-0.0000015"},      {9.999999e-7f, "9.999999e-7"},
      {1.25e-7f, "1.25e-7"},             {9.999999e12f, "9999999000000.0"}, {1e13f, "1e+13"},
      {12345678.0f, "12345678.0"},       {0.33333334f, "0.33333334"},      {3.4028235e38f, "3.4028235e+38"},
      {-3.4028235e38f, "-3.4028235e+38"}, {1e-45f, "1e-45"},                {1.17549435e-38f, "1.1754944e-38"},
      {100.0f, "100.0"},                 {-45.0f, "-45.0"},                {std::nanf(""), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f32(c.value), c.text) << c.value;
}

// Every bit pattern written and read back gives the same float; a spread of
// patterns across every exponent, both signs, subnormals included.
TEST(EditStack, EveryFiniteFloatRoundTripsThroughEachReader) {
  // The step of 324,679 gives about 13,200 patterns, some 25 for each exponent, as one exponent
  // spans 2^23 patterns. The counter has 64 bits because a 32-bit one would wrap round and never
  // reach the end value.
  for (std::uint64_t i = 0; i < (1ull << 32); i += 7919 * 41) {
    const auto bits = static_cast<std::uint32_t>(i);
    float f;
    // Copying the bytes is the defined way to see an integer's bits as a float; reading through a
    // cast pointer would break the aliasing rules.
    std::memcpy(&f, &bits, 4);
    // Infinities and NaNs are written as null, which the readers refuse, so they cannot make the
    // round trip.
    if (!std::isfinite(f)) continue;
    const std::string text = EditStack{{Adjust{.brightness = f}}}.to_json();
    // The same text goes through all three readers, and the reader's number is printed on failure:
    // 0 is from_json, 1 from_content, 2 from_args.
    for (int reader = 0; reader < 3; ++reader) {
      auto back = reader == 0   ? EditStack::from_json(text)
                  : reader == 1 ? EditStack::from_content(json::Value::parse(text))
                                : EditStack::from_args(json::Value::parse(text));
      ASSERT_TRUE(back) << text << " " << back.error();
      const float g = std::get<Adjust>(back->ops[0]).brightness;
      std::uint32_t got;
      std::memcpy(&got, &g, 4);
      // Bits are compared instead of values, so that -0.0 read back as 0.0 counts as a failure.
      ASSERT_EQ(got, bits) << text << " reader " << reader;
    }
  }
}

// A decimal just above the midpoint of two floats, whose nearest double is the
// midpoint itself: through a double it would round to the even float below.
TEST(EditStack, TextIsReadStraightToTheNearestFloat) {
  // The neighbouring floats are 1 and 1 + 2^-23, with their midpoint at 1 + 2^-24. The text lies
  // about 8.7e-19 above that midpoint, far less than the spacing of doubles there (about 2.2e-16),
  // so a detour through double loses the excess and the tie goes down to 1.0.
  auto s = EditStack::from_json(
      R"({"ops":[{"type":"adjust","exposure":1.000000059604644776257986737988403547205962240695953369140625}]})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(std::get<Adjust>(s->ops[0]).exposure, 1.0000001192092896f);
}

// The numbers no float holds are refused by every reader, so a stack that could
// only be written with a null in it never reaches the catalog or the op log.
TEST(EditStack, ReadersRefuseNumbersBeyondTheFloatRange) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The largest float is about 3.4028235e38, so 1e39 and -3.5e38 both lie outside. The positional
  // row puts 1e300 in the fourth slot of the nested adjust, which shows that the check also
  // reaches inside a masked op. The null row covers what the writer puts out for infinity.
  const Case cases[] = {
      {R"({"ops":[{"type":"adjust","exposure":1e39}]})",
       "invalid value: floating point `1e+39`, expected a finite f32"},
      {R"({"ops":[{"type":"crop_rotate","rect_x":0,"rect_y":0,"rect_w":1,"rect_h":1,"rotation_deg":-3.5e38}]})",
       "invalid value: floating point `-3.5e+38`, expected a finite f32"},
      {R"({"ops":[["masked_adjust","subject",false,[0,0,0,1e300]]]})",
       "invalid value: floating point `1e+300`, expected a finite f32"},
      {R"({"ops":[{"type":"adjust","tint":null}]})", "invalid type: null, expected f32"},
  };
  for (const auto& c : cases) {
    auto text = EditStack::from_json(c.text);
    ASSERT_FALSE(text) << c.text;
    // from_json ends its message with the position, which is cut off here so that one expected
    // text serves all three readers.
    EXPECT_EQ(text.error().substr(0, text.error().find(" at line")), c.message);
    for (auto r : {EditStack::from_content(json::Value::parse(c.text)), EditStack::from_args(json::Value::parse(c.text))}) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.message);
    }
  }
  // Below the range is zero, not a failure; the largest float is kept.
  auto tiny = EditStack::from_json(R"({"ops":[{"type":"adjust","exposure":-1e-60,"tint":3.4028235e38}]})");
  ASSERT_TRUE(tiny) << tiny.error();
  // -1e-60 is too small even for a subnormal float and rounds to zero, but the minus sign has to
  // survive.
  EXPECT_TRUE(std::signbit(std::get<Adjust>(tiny->ops[0]).exposure));
  EXPECT_EQ(std::get<Adjust>(tiny->ops[0]).tint, std::numeric_limits<float>::max());
}

TEST(EditStack, ReadersDifferWhereTheyMust) {
  // Each row gives the from_json error. A null pointer for one of the other two readers means that
  // reader is not run on the row.
  struct Case {
    const char* text;
    const char* from_json;
    const char* from_content;
    const char* from_args;
  };
  const Case cases[] = {
      {R"([[],[]])", "trailing characters at line 1 column 5", "invalid length 2, expected 1 element in sequence",
       "invalid length 2, expected fewer elements in array"},
      {R"([[], []])", "trailing characters at line 1 column 6", "invalid length 2, expected 1 element in sequence",
       "invalid length 2, expected fewer elements in array"},
      {"{\"ops\":[{\"type\":2,\"mask\":\"subject\",\"invert\":true,\"adjust\":{}}]}",
       "invalid type: integer `2`, expected variant identifier at line 1 column 17", nullptr,
       "invalid type: integer `2`, expected variant identifier"},
      {"{\"ops\":\n  [{\"type\":\"crop_rotate\"}]}", "missing field `rect_x` at line 2 column 25",
       "missing field `rect_x`", "missing field `rect_x`"},
      {R"({"ops":[{"type":"adjust"}]} x)", "trailing characters at line 1 column 29", nullptr, nullptr},
      {R"({"ops":[],"ops":[]})", "duplicate field `ops` at line 1 column 11", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto t = EditStack::from_json(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error(), c.from_json) << c.text;
    // The text is parsed only inside this check: the row with a trailing x is not one complete
    // JSON value, so it is never handed to the parser here.
    if (c.from_content) {
      auto v = json::Value::parse(c.text);
      auto r = EditStack::from_content(v);
      if (std::string(c.from_content).empty()) {
        EXPECT_TRUE(r) << c.text;
      } else {
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.from_content) << c.text;
      }
    }
    if (c.from_args) {
      auto r = EditStack::from_args(json::Value::parse(c.text));
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.from_args) << c.text;
    }
  }
  // The op log's reader takes the variant index 2 for a masked adjustment.
  auto idx = EditStack::from_content(json::Value::parse(R"({"ops":[{"type":2,"mask":"subject","invert":true,"adjust":{}}]})"));
  ASSERT_TRUE(idx) << idx.error();
  EXPECT_TRUE(std::holds_alternative<MaskedAdjust>(idx->ops[0]));
}

// Nesting far deeper than any stack: refused by a limit, never a crash.
TEST(EditStack, DeepNestingIsRefused) {
  // The nested arrays stand where the exposure number belongs. The brackets balance, so depth is
  // the one thing that sets this text apart from an ordinary wrong type.
  std::string deep = R"({"ops":[["adjust",)" + std::string(100000, '[') + std::string(100000, ']') + "]]}";
  auto t = EditStack::from_json(deep);
  ASSERT_FALSE(t);
  // The first 24 characters are the message itself; the position after it is left out.
  EXPECT_EQ(t.error().substr(0, 24), "recursion limit exceeded");
  json::Value v = json::Value::array();
  // Each turn wraps the previous value in one more array. Building the value this way leaves the
  // text parser out, so from_args has to apply its own limit.
  for (int i = 0; i < 100000; ++i) v = json::Value::array({std::move(v)});
  json::Value args = {{"ops", json::Value::array({json::Value::array({"adjust", std::move(v)})})}};
  auto a = EditStack::from_args(args);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "recursion limit exceeded");
  // Just within the limit it is an ordinary wrong type.
  json::Value shallow = {{"ops", json::Value::array({json::Value::array({"adjust", json::Value::array({1})})})}};
  auto s = EditStack::from_args(shallow);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "invalid type: sequence, expected f32");
}

// A peer's stack of thousands of steps held one export for minutes: each
// reader takes up to kMaxStackOps and refuses one more, whatever the ops.
TEST(EditStack, ReadersRefuseMoreOpsThanTheBound) {
  // Builds the text of a stack with n equal ops, either as tagged arrays or as objects, because
  // the bound has to hold for both forms.
  auto stack_of = [](std::size_t n, bool positional) {
    std::string text = R"({"ops":[)";
    for (std::size_t i = 0; i < n; ++i) {
      if (i) text += ',';
      text += positional ? R"(["adjust",0.1])" : R"({"type":"crop_rotate","rect_x":0,"rect_y":0,"rect_w":1,"rect_h":1,"rotation_deg":45})";
    }
    return text + "]}";
  };
  struct Case {
    std::size_t ops;
    bool positional;
    bool accepted;
  };
  // The bound itself must pass and one more must fail, in both forms. The row of 10,000 lies far
  // beyond it.
  const Case cases[] = {{kMaxStackOps, false, true}, {kMaxStackOps, true, true}, {kMaxStackOps + 1, false, false},
                        {kMaxStackOps + 1, true, false}, {10'000, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ops);
    const std::string text = stack_of(c.ops, c.positional);
    // The message names the full number of ops in the input, not the place where the bound was
    // passed, so 10,000 ops must be reported as "invalid length 10000".
    const std::string message = "invalid length " + std::to_string(c.ops) + ", expected at most " +
                                std::to_string(kMaxStackOps) + " edit operations";
    auto from_text = EditStack::from_json(text);
    ASSERT_EQ(from_text.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(from_text.error().substr(0, from_text.error().find(" at line")), message);
    } else {
      // The count is checked as well, so a reader that quietly dropped ops would not pass.
      EXPECT_EQ(from_text->ops.size(), c.ops);
    }
    for (auto r : {EditStack::from_content(json::Value::parse(text)), EditStack::from_args(json::Value::parse(text))}) {
      ASSERT_EQ(r.has_value(), c.accepted);
      if (!c.accepted) {
        EXPECT_EQ(r.error(), message);
      }
    }
  }
}

}  // namespace
}  // namespace vornelic::editor
