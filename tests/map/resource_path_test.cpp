// The path check, the cache key and the order of sources of map resources.
#include <gtest/gtest.h>

#include "core/map/resolver.h"

namespace vornelic::map {
namespace {

TEST(ResourcePath, RefusesWhatCouldNameAnotherResource) {
  struct Case {
    // A std::string and not a char pointer, because one case holds a NUL byte in the middle and
    // needs its explicit length of 3.
    std::string path;
    const char* reason;  // null: accepted
  };
  // 512 bytes is the longest accepted path; the case of 513 is the first refused.
  const std::string long_ok(512, 'a');
  // Some cases break two rules and so fix the order of the checks: a slash followed by 599 letters
  // is reported as too long and not as absolute. Empty and single-dot segments and a trailing
  // slash are accepted.
  const Case cases[] = {
      {"", "empty"},
      {std::string(513, 'a'), "too long"},
      {long_ok, nullptr},
      {"/planet", "absolute"},
      {"/" + std::string(599, 'a'), "too long"},
      {"fonts/a?b", "backslash, query or fragment"},
      {"x#y", "backslash, query or fragment"},
      {"a\\b", "backslash, query or fragment"},
      {"a/../b", "parent segment"},
      {"..", "parent segment"},
      {"../a?x", "backslash, query or fragment"},  // characters come before segments
      {"a//b", nullptr},
      {"a/./b", nullptr},
      {"styles/dark/", nullptr},
      // Escapes and control characters would reach the URL and the key as they are.
      {"planet/v/1/2/%2e%2e.pbf", "control character or percent-escape"},
      {"styles/%2F", "control character or percent-escape"},
      {std::string("styles/a\nb"), "control character or percent-escape"},
      {std::string("styles/a\rHost: x"), "control character or percent-escape"},
      {std::string("a\tb"), "control character or percent-escape"},
      {std::string("a\x7f"), "control character or percent-escape"},
      {std::string("a\0b", 3), "control character or percent-escape"},
      {"fonts/Noto Sans Regular/0-255.pbf", nullptr},
      {"sprites/bright\xc3\xa9.json", nullptr},
  };
  for (const auto& c : cases) {
    auto rp = parse_resource_path(c.path);
    if (c.reason == nullptr) {
      EXPECT_TRUE(rp.has_value()) << c.path << ": " << (rp ? "" : rp.error());
    } else {
      // Stops the test here, as the next line reads an error that an accepted path does not have.
      ASSERT_FALSE(rp.has_value()) << c.path;
      EXPECT_EQ(rp.error(), c.reason) << c.path;
    }
  }
}

TEST(ResourcePath, KeysDropTheTileSetVersionAndOrderFollowsTheKind) {
  struct Case {
    const char* path;
    const char* key;
    bool local_first;
  };
  // The version is dropped only from a path of exactly five segments whose first is planet in
  // lower case: four segments, six segments and Planet keep their key unchanged. The order of
  // sources does not follow the first segment alone, since planet and styles/dark go upstream
  // first while planet/x and styles are local first.
  const Case cases[] = {
      {"planet/20261001_001001_pt/5/17/11.pbf", "planet/5/17/11.pbf", true},
      {"planet/VERSION/5/17", "planet/VERSION/5/17", true},
      {"planet/VERSION/5/17/11/x", "planet/VERSION/5/17/11/x", true},
      {"Planet/VERSION/5/17/11.pbf", "Planet/VERSION/5/17/11.pbf", true},
      {"planet", "planet", false},
      {"styles/dark", "styles/dark", false},
      {"styles/positron", "styles/positron", false},
      {"styles", "styles", true},
      {"planet/x", "planet/x", true},
      {"fonts/Noto Sans Regular/0-255.pbf", "fonts/Noto Sans Regular/0-255.pbf", true},
  };
  for (const auto& c : cases) {
    auto rp = parse_resource_path(c.path);
    ASSERT_TRUE(rp.has_value()) << c.path;
    EXPECT_EQ(rp->key, c.key) << c.path;
    // The path itself keeps the version, because the upstream request is built from it and not
    // from the key.
    EXPECT_EQ(rp->path, c.path);
    EXPECT_EQ(rp->local_first, c.local_first) << c.path;
  }
}

}  // namespace
}  // namespace vornelic::map
