#include "core/editor/edit_stack.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

namespace vornelic::editor {
namespace {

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
  EXPECT_EQ(text.substr(0, 60), R"({"ops":[{"type":"adjust","exposure":1.0,"highlights":0.0,"sh)");
  EXPECT_NE(text.find(R"({"type":"crop_rotate","rect_x":1,"rect_y":2,"rect_w":30,"rect_h":40,"rotation_deg":-12.5})"),
            std::string::npos);
  EXPECT_NE(text.find(R"({"type":"background_removal","mask":"subject"}]})"), std::string::npos);
  auto back = EditStack::from_json(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
  float sharp = std::get<Adjust>(back->ops[0]).sharpness;
  EXPECT_TRUE(std::signbit(sharp));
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
  auto p = content(R"([[["adjust",0.5]]])");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(std::get<Adjust>(p->ops[0]), Adjust{.exposure = 0.5f});
  auto idx = content(R"({"ops":[{"type":2,"mask":{"subject":null},"invert":true,"adjust":[]}]})");
  ASSERT_TRUE(idx) << idx.error();
  EXPECT_TRUE(is_mask_based(idx->ops[0]));
  EXPECT_FALSE(EditStack::from_json(R"({"ops":[{"type":2,"mask":"subject","invert":true,"adjust":{}}]})"));

  struct Case {
    const char* text;
    const char* message;
  };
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
  };
  for (const auto& c : cases) {
    auto r = content(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

TEST(EditStack, FloatsBeyondTheRangeReadAsInfinityAndAreWrittenAsNull) {
  auto s = EditStack::from_json(R"({"ops":[{"type":"adjust","exposure":1e39}]})");
  ASSERT_TRUE(s);
  EXPECT_TRUE(std::isinf(std::get<Adjust>(s->ops[0]).exposure));
  EXPECT_NE(s->to_json().find("\"exposure\":null"), std::string::npos);
  EXPECT_FALSE(EditStack::from_json(s->to_json()));
}

}  // namespace
}  // namespace vornelic::editor
