// The one checker of the commands whose subsystem is not built.
#include "app/commands/unbuilt.h"

#include <gtest/gtest.h>

#include "tests/app/home_harness.h"

namespace vornelic::app::commands {
namespace {

constexpr const char* kUuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr std::string_view kModes[] = {"fast", "slow"};

// The error text of the refused call (the checker never succeeds).
std::string check(testing::HomeHarness& h, const Unbuilt& shape, std::span<const ArgShape> args,
                  std::string_view json_text) {
  const Payload payload(Json::parse(json_text));
  CommandCall call{h.services, Args("cmd", payload, h.view, args), h.view};
  auto result = check_unbuilt(call, shape);
  EXPECT_FALSE(result);
  // A call that wrongly succeeds still yields a text, so the caller's comparison fails as well and
  // prints the row that caused it.
  if (result) return "success";
  // An error may be a plain string or structured JSON. A string is returned without quotes, so it
  // compares directly with the expected texts.
  return result.error().is_string() ? result.error().get<std::string>() : result.error().dump();
}

// Check function for the record argument `r`. It returns only the reason; the expected text in the
// table adds the key and command name around it.
Result<void, std::string> needs_object(const Json& v) {
  if (!v.is_object()) return fail(std::string("expected an object"));
  return {};
}

TEST(Unbuilt, ChecksEveryArgumentInOrderThenRefuses) {
  // The order of this table is part of the test: `b` stands before `u32`, so a call with both
  // wrong must name `b`. The two enumeration kinds also carry the permitted words, and the record
  // kind carries its check function.
  static constexpr ArgShape kEvery[] = {
      {"b", ArgKind::boolean},   {"s", ArgKind::string},      {"os", ArgKind::opt_string},
      {"p", ArgKind::path},      {"u", ArgKind::uuid},        {"us", ArgKind::uuids},
      {"ut", ArgKind::uuid_strings}, {"ss", ArgKind::strings}, {"u8", ArgKind::u8},
      {"u32", ArgKind::u32},     {"ou32", ArgKind::opt_u32},  {"u64", ArgKind::u64},
      {"i32", ArgKind::i32},     {"i64", ArgKind::i64},       {"oi64", ArgKind::opt_i64},
      {"ch", ArgKind::channel},  {"e", ArgKind::enumeration, kModes}, {"es", ArgKind::enumerations, kModes},
      {"r", ArgKind::record, {}, needs_object}, {"op", ArgKind::opt_path}, {"v", ArgKind::value},
  };
  // The second field says whether an open library is required. With false, the refusal is reached
  // although no library has been opened yet.
  constexpr Unbuilt kAnyTime{"the widget", false};
  constexpr Unbuilt kNeedsLibrary{"the widget", true};

  // Leaves out the optional keys `os`, `ou32`, `oi64` and `op`, so the first row also proves that
  // they may be absent. The numbers probe widths: 255 is the largest u8, and 5000000000 does not
  // fit in 32 bits.
  const Json good = {{"b", true}, {"s", "x"}, {"p", "/tmp"}, {"u", kUuid}, {"us", {kUuid}}, {"ut", {kUuid}},
                     {"ss", {"a"}}, {"u8", 255}, {"u32", 7}, {"u64", 5000000000LL}, {"i32", -3}, {"i64", -5000000000LL},
                     {"ch", "__CHANNEL__:4"}, {"e", "slow"}, {"es", {"fast"}}, {"r", Json::object()}, {"v", nullptr}};
  struct Case {
    const char* change;  // merged into the good arguments
    std::string error;
  };
  // Builds the wrapper shared by the argument errors: invalid("r", "expected an object") gives
  // "invalid args `r` for command `cmd`: expected an object".
  auto invalid = [](std::string key, std::string why) { return "invalid args `" + key + "` for command `cmd`: " + why; };
  const Case cases[] = {
      {"{}", "the widget is not available in this build yet"},
      {R"({"os": "o", "ou32": 1, "oi64": null})", "the widget is not available in this build yet"},
      {R"({"b": 1})", invalid("b", "invalid type: integer `1`, expected a boolean")},
      {R"({"s": null})", invalid("s", "invalid type: null, expected a string")},
      {R"({"u": "nope"})", invalid("u", "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `n` at 1")},
      {R"({"u8": 256})", invalid("u8", "invalid value: integer `256`, expected u8")},
      {R"({"ou32": -1})", invalid("ou32", "invalid value: integer `-1`, expected u32")},
      {R"({"e": "medium"})", invalid("e", "unknown variant `medium`, expected `fast` or `slow`")},
      {R"({"r": []})", invalid("r", "expected an object")},
      {R"({"ch": 7})", invalid("ch", "invalid type: integer `7`, expected a string")},
      // The first bad argument in table order is the one named.
      {R"({"u32": "x", "b": "x"})", invalid("b", "invalid type: string \"x\", expected a boolean")},
      // UUID texts are parsed after every argument has been read.
      {R"({"ut": ["bad"], "r": 1})", invalid("r", "expected an object")},
      {R"({"ut": ["bad"]})", "invalid uuid: invalid length: expected length 32 for simple format, found 3"},
  };
  testing::HomeHarness h;
  for (const auto& c : cases) {
    // Each row starts from a fresh copy, so a change made for one row cannot leak into the next.
    Json args = good;
    args.update(Json::parse(c.change));
    // A null `oi64` is taken out again before the call, so that row runs with the key absent while
    // `os` and `ou32` are present.
    if (args.contains("oi64") && args["oi64"].is_null()) args.erase("oi64");
    EXPECT_EQ(check(h, kAnyTime, kEvery, args.dump()), c.error) << c.change;
  }
  // A missing required key, and a library command without a library.
  Json missing = good;
  missing.erase("i64");
  EXPECT_EQ(check(h, kAnyTime, kEvery, missing.dump()), invalid("i64", "command cmd missing required key i64"));
  // With sound arguments and no library, the missing library is the error. The next check uses the
  // same shape with `i64` missing and gets the argument error instead, which fixes the order:
  // arguments first, library second.
  EXPECT_EQ(check(h, kNeedsLibrary, kEvery, good.dump()), "no library is currently open");
  EXPECT_EQ(check(h, kNeedsLibrary, kEvery, missing.dump()), invalid("i64", "command cmd missing required key i64"));

  h.state.set_device(vornelic::testing::make_device(h.dir / "local").context);
  // Must succeed before the last check, which needs an open library to get past that requirement
  // and reach the final refusal.
  ASSERT_TRUE(h.call("library_create", R"({"path": null})").ok);
  ASSERT_TRUE(h.state.library());
  EXPECT_EQ(check(h, kNeedsLibrary, kEvery, good.dump()), "the widget is not available in this build yet");
}

}  // namespace
}  // namespace vornelic::app::commands
