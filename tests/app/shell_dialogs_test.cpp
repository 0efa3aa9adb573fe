/*
 * Checks the conversions on either side of a file dialog, and those for dropped files, on literal
 * input without opening a window. Options sent by the page become a struct or an error text, the
 * chosen paths become the JSON answer, and extensions become patterns that match either case. A
 * dropped URI list becomes local paths. Error texts are compared whole.
 */
#include "app/shell_dialogs.h"

#include <gtest/gtest.h>

namespace vornelic::app::dialogs {
namespace {

TEST(DialogOptions, ParsesWhatThePageSends) {
  // The unknown key `extra` is ignored, an absent `directory` reads as false, and extensions keep
  // the case they were sent in.
  auto o = parse_open_options(Json::parse(
      R"({"title":"Import","multiple":true,"filters":[{"name":"Pictures","extensions":["jpg","HEIC"]}],"extra":1})"));
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->title, "Import");
  EXPECT_TRUE(o->multiple);
  EXPECT_FALSE(o->directory);
  ASSERT_EQ(o->filters.size(), 1u);
  EXPECT_EQ(o->filters[0].extensions, (std::vector<std::string>{"jpg", "HEIC"}));
  // A JSON null counts as no options at all and is accepted, unlike the array in the next test.
  EXPECT_EQ(default_title(*parse_open_options(Json())), "Choose a File");
  EXPECT_EQ(default_title(*parse_open_options(Json::parse(R"({"directory":true})"))), "Choose a Folder");
}

TEST(DialogOptions, RefusesMalformedOptions) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"([1])", "dialog options must be an object"},
      {R"({"title":3})", "dialog option `title` must be a string"},
      {R"({"directory":"yes"})", "dialog option `directory` must be true or false"},
      {R"({"multiple":1})", "dialog option `multiple` must be true or false"},
      {R"({"defaultPath":[]})", "dialog option `defaultPath` must be a string"},
      {R"({"filters":{}})", "dialog option `filters` must be an array"},
      {R"({"filters":[{"name":"x"}]})", "each dialog filter must be {name, extensions}"},
      {R"({"filters":[{"name":"x","extensions":[]}]})", "dialog filter `x` has no extensions"},
      {R"({"filters":[{"name":"x","extensions":["*.jpg"]}]})", "dialog filter `x` has an extension that is not a plain name"},
      {R"({"filters":[{"name":"x","extensions":["a/b"]}]})", "dialog filter `x` has an extension that is not a plain name"},
      {R"({"filters":[{"name":"x","extensions":[""]}]})", "dialog filter `x` has an extension that is not a plain name"},
  };
  for (const auto& c : cases) {
    auto o = parse_open_options(Json::parse(c.json));
    ASSERT_FALSE(o) << c.json;
    EXPECT_EQ(o.error(), c.error) << c.json;
  }
}

TEST(DialogOptions, AnswerFormFollowsMultiple) {
  OpenOptions one, many;
  many.multiple = true;
  // Nothing chosen gives null in both forms, not an empty array. Without `multiple`, only the
  // first path is returned.
  EXPECT_TRUE(open_result(one, {}).is_null());
  EXPECT_TRUE(open_result(many, {}).is_null());
  EXPECT_EQ(open_result(one, {"/a", "/b"}), Json("/a"));
  EXPECT_EQ(open_result(many, {"/a", "/b"}), Json::parse(R"(["/a","/b"])"));
}

TEST(DialogOptions, ExtensionPatternIgnoresCase) {
  // Each letter becomes a pair of both cases and a digit stays as it is. A lone "*" gets no "*."
  // in front, which would shut out names without a dot.
  EXPECT_EQ(extension_pattern("jpg"), "*.[jJ][pP][gG]");
  EXPECT_EQ(extension_pattern("MP4"), "*.[mM][pP]4");
  EXPECT_EQ(extension_pattern("*"), "*");
}

TEST(DroppedFiles, UriListGivesLocalPaths) {
  // Entries are judged one by one: in the row with broken escapes three are dropped and /ok.jpg
  // survives. The host must be absent or localhost, and lines may end in CRLF or LF.
  struct Case {
    const char* list;
    std::vector<std::string> paths;
  } cases[] = {
      {"file:///home/a/b.jpg\r\nfile:///home/a/c%20d.png\r\n", {"/home/a/b.jpg", "/home/a/c d.png"}},
      {"# comment\r\nfile://localhost/srv/x.mov", {"/srv/x.mov"}},
      {"FILE:///upper/case.jpg", {"/upper/case.jpg"}},
      {"file:///%C3%A9t%C3%A9/%23one.jpg", {"/\xC3\xA9t\xC3\xA9/#one.jpg"}},
      {"file://otherhost/share/a.jpg\nhttps://example.com/a.jpg\nsmb://nas/a.jpg", {}},
      {"file:///bad%zz.jpg\nfile:///nul%00.jpg\nfile:///cut%2\nfile:///ok.jpg", {"/ok.jpg"}},
      {"", {}},
      {"\r\n\r\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(paths_from_uri_list(c.list), c.paths) << c.list;
}

}  // namespace
}  // namespace vornelic::app::dialogs
