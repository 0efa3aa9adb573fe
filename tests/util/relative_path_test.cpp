/*
 * Checks relative_below, which gives the part of a path below a base folder, or nothing when the
 * path is not below it.
 */
#include "core/util/relative_path.h"

#include <gtest/gtest.h>

namespace vornelic::util {
namespace {

TEST(RelativeBelow, ComparesWholeComponentsAndNeverResolvesDots) {
  struct Case {
    const char* base;
    const char* path;
    std::optional<std::string> want;
  };
  // An empty string means the path is the base itself, which differs from nullopt. A plain prefix
  // test would take /p/library for something below /p/lib. Dots in the path are refused even where
  // they would stay inside, as in a/../b.jpg.
  const Case cases[] = {
      {"/p/lib", "/p/lib", ""},
      {"/p/lib", "/p/lib/", ""},
      {"/p/lib", "/p/lib/a/b.jpg", "a/b.jpg"},
      {"/p/lib/", "/p/lib/a.jpg", "a.jpg"},
      {"/p/./lib", "/p/lib/a.jpg", "a.jpg"},  // the base is normalised
      {"/p/lib", "/p//lib/a//b.jpg", "a/b.jpg"},
      {"/p/lib", "/p/library/a.jpg", std::nullopt},
      {"/p/lib", "/p", std::nullopt},
      {"/p/lib", "/", std::nullopt},
      {"/p/lib", "p/lib/a.jpg", std::nullopt},  // relative is not below an absolute base
      {"/p/lib", "/p/lib/../etc/passwd", std::nullopt},
      {"/p/lib", "/p/lib/a/../b.jpg", std::nullopt},
      {"/p/lib", "/p/lib/./a.jpg", std::nullopt},
      {"/p/lib", "/p/../p/lib/a.jpg", std::nullopt},
      {"/p/lib", "/p/lib/bad\xFF.jpg", "bad\xFF.jpg"},  // bytes kept; callers decide on UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(relative_below(c.base, c.path), c.want) << c.base << " " << c.path;
}

}  // namespace
}  // namespace vornelic::util
