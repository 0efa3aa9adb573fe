/*
 * Pins down how library paths are built, taken apart and filtered, using literal paths only, so no
 * test needs a real folder. One group of checks goes outward, from a root plus a hash or id to a
 * file below the hidden folder. The other goes inward, from a path someone hands over to a
 * relative path, a resolved path or a refusal. The wanted strings are spelled out in full, so a
 * changed folder name or suffix shows up here.
 */
#include "core/library/paths.h"

#include <gtest/gtest.h>

namespace vornelic::library {
namespace {

// 64 hex digits, the 32 bytes of a hash. The leading "0a" differs from the rest so that the shard
// folder in the wanted paths can only come from the first two digits, with the zero kept.
ContentHash hash_starting_0a() { return *ContentHash::from_hex("0a" + std::string(62, '1')); }

TEST(LibraryPaths, ShardedFileNames) {
  const auto h = hash_starting_0a();
  const std::string hex = h.to_hex();
  const auto face = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  const auto dev = *Uuid::parse("00000000-0000-4000-8000-000000000001");
  struct Case {
    fs::path got;
    std::string want;
  };
  // The mask case passes the root with a trailing slash, which must not double the separator.
  const Case cases[] = {
      {thumbnail_path("/lib", h, 512), "/lib/.vornelic/thumbnails/0a/" + hex + ".512.webp"},
      {face_crop_path("/lib", h, face), "/lib/.vornelic/faces/0a/" + hex + ".67e55044-10b1-426f-9247-bb680e5fe0c8.webp"},
      {proxy_path("/lib", h), "/lib/.vornelic/proxies/0a/" + hex + ".mp4"},
      {mask_path("/lib/", h), "/lib/.vornelic/masks/0a/" + hex + ".subject.png"},
      {device_sync_dir("/lib", dev), "/lib/.vornelic/sync/00000000-0000-4000-8000-000000000001"},
      {snapshots_dir("/lib"), "/lib/.vornelic/sync/snapshots"},
      {paths::local_library_dir("/data/vornelic", dev), "/data/vornelic/libraries/00000000-0000-4000-8000-000000000001"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.string(), c.want);
}

TEST(LibraryPaths, RelativePathComparesWholeComponents) {
  struct Case {
    const char* root;
    const char* path;
    // An empty string is a success and means the root itself; nullopt means the call must fail.
    std::optional<std::string> want;
  };
  // "/p/library" begins with the text "/p/lib" but is a different folder, so a plain prefix test
  // would fail here. The byte 0xFF is not valid UTF-8 and comes back as U+FFFD.
  const Case cases[] = {
      {"/p/lib", "/p/lib", ""},
      {"/p/lib", "/p/lib/a/b.jpg", "a/b.jpg"},
      {"/p/lib/", "/p/lib/a.jpg", "a.jpg"},
      {"/p/lib", "/p/library/a.jpg", std::nullopt},
      {"/p/lib", "/p", std::nullopt},
      {"/p/lib", "/p/lib/../x.jpg", std::nullopt},  // ".." leads out, never into the catalog
      {"/p/lib", "/p/lib/bad\xFF.jpg", "bad\xEF\xBF\xBD.jpg"},
  };
  for (const auto& c : cases) {
    auto r = library_relative_path(c.root, c.path);
    if (c.want) {
      ASSERT_TRUE(r) << c.path;
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().kind(), LibraryError::Kind::PathOutsideRoot);
      EXPECT_EQ(r.error().root(), fs::path(c.root));
    }
  }
}

// Parent steps are dropped rather than applied: "a/../../b" becomes "/r/a/b", not "/b".
TEST(LibraryPaths, ResolveNeverLeavesRoot) {
  EXPECT_EQ(paths::resolve_library_path("/r", "a/b.jpg"), fs::path("/r/a/b.jpg"));
  EXPECT_EQ(paths::resolve_library_path("/r", "../x.jpg"), fs::path("/r/x.jpg"));
  EXPECT_EQ(paths::resolve_library_path("/r", "a/../../b"), fs::path("/r/a/b"));
  EXPECT_EQ(paths::resolve_library_path("/r", "x.jpg"), fs::path("/r/x.jpg"));
  EXPECT_EQ(paths::resolve_library_path("/r", ""), fs::path("/r"));
}

TEST(LibraryPaths, HiddenFolderRequestFilter) {
  const std::string hex = hash_starting_0a().to_hex();
  struct Case {
    std::string requested;
    std::optional<std::string> want;
  };
  // A request passes only below thumbnails or faces and with a .webp ending. Dot components are
  // refused outright, and so is invalid UTF-8, which library_relative_path would have replaced.
  const Case cases[] = {
      {"/r/.vornelic/thumbnails/0a/" + hex + ".512.webp", "thumbnails/0a/" + hex + ".512.webp"},
      {"/r/.vornelic/faces/0a/" + hex + ".x.webp", "faces/0a/" + hex + ".x.webp"},
      {"/r/.vornelic/library.json", std::nullopt},
      {"/r/.vornelic/masks/0a/" + hex + ".webp", std::nullopt},
      {"/r/.vornelic/thumbnails/../library.webp", std::nullopt},
      {"/r/.vornelic/thumbnails/./a.webp", std::nullopt},
      {"/r/.vornelic/thumbnails", std::nullopt},
      {"/r/.vornelic/thumbnails/0a/" + hex + ".512.png", std::nullopt},
      {"/r/.vornelic/thumbnails/webp", std::nullopt},
      {"/r/.vornelic/thumbnails/bad\xFF.webp", std::nullopt},
      {"/r/other/thumbnails/a.webp", std::nullopt},
      {"/etc/passwd", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::hidden_folder_components("/r", c.requested), c.want) << c.requested;
}

// With the flag set, logs go beside the catalog file. A bare "catalog.db" has no parent folder to
// put them in, so the library's own log folder is used again.
TEST(LibraryPaths, LogDirFollowsNetworkFlag) {
  EXPECT_EQ(library_log_dir("/r", false, "/d/libraries/u/catalog.db"), fs::path("/r/.vornelic/logs"));
  EXPECT_EQ(library_log_dir("/r", true, "/d/libraries/u/catalog.db"), fs::path("/d/libraries/u/logs"));
  EXPECT_EQ(library_log_dir("/r", true, "catalog.db"), fs::path("/r/.vornelic/logs"));
}

}  // namespace
}  // namespace vornelic::library
