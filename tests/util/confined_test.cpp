/*
 * Checks read_beneath and remove_beneath on a throwaway folder tree that mixes plain files with
 * links, a FIFO and a folder. Each test builds its own HostileRoot, so deletions in one can't
 * disturb the other. The read table compares content or error text for a path and byte limit,
 * while the removal test also looks at the disk afterwards, because a refusal alone would not show
 * that the file outside was left intact.
 */
#include "core/util/confined.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

namespace vornelic::util {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A library folder with what another computer sharing it could plant: links
// out of it, a FIFO, an oversized file, a folder where a file belongs.
struct HostileRoot {
  TempDir dir;
  fs::path root = dir / "root";
  HostileRoot() {
    // This first write also has to bring root and sub into being: nothing earlier creates them,
    // and the links and the FIFO below need root to exist.
    testing::write_text(root / "sub" / "ok.txt", "ok");
    testing::write_text(dir / "outside.txt", "secret");
    testing::write_text(root / "big.txt", std::string(1000, 'b'));
    fs::create_symlink(dir / "outside.txt", root / "link.txt");
    fs::create_symlink("/dev/zero", root / "zero");
    // The link leads to root's own parent, so linkdir/outside.txt reaches the same file as
    // ../outside.txt without any dot component.
    fs::create_directory_symlink(dir.path(), root / "linkdir");
    fs::create_directory(root / "folder");
    if (::mkfifo((root / "fifo").c_str(), 0644) != 0) ADD_FAILURE() << "mkfifo failed";
  }
};

TEST(Confined, ReadsOnlyRegularFilesBeneathTheRootWithinTheLimit) {
  HostileRoot h;
  struct Case {
    const char* relative;
    std::size_t limit;
    std::string want;  // the content, or the error text
    bool ok;
  };
  const std::string escape = "path leaves the library root";
  // The limit is inclusive: the 1000 bytes of big.txt pass at 1000 and fail at 999. Paths such as
  // sub//ok.txt and ./sub/ok.txt would end inside the root yet get the escape error, so the
  // spelling alone can refuse a path.
  const Case cases[] = {
      {"sub/ok.txt", 2, "ok", true},
      {"big.txt", 1000, std::string(1000, 'b'), true},
      {"big.txt", 999, "the file is larger than 999 bytes", false},
      {"fifo", 1 << 20, "not a regular file", false},
      {"zero", 1 << 20, escape, false},
      {"link.txt", 1 << 20, escape, false},
      {"linkdir/outside.txt", 1 << 20, escape, false},
      {"../outside.txt", 1 << 20, escape, false},
      {"/etc/passwd", 1 << 20, escape, false},
      {"sub/../../outside.txt", 1 << 20, escape, false},
      {"", 1 << 20, escape, false},
      {"sub//ok.txt", 1 << 20, escape, false},
      {"./sub/ok.txt", 1 << 20, escape, false},
      {"folder", 1 << 20, "Is a directory (os error 21)", false},
      {"sub/missing.txt", 1 << 20, "No such file or directory (os error 2)", false},
  };
  for (const auto& c : cases) {
    auto r = read_beneath(h.root, c.relative, c.limit);
    ASSERT_EQ(r.has_value(), c.ok) << c.relative;
    EXPECT_EQ(c.ok ? *r : r.error().display(), c.want) << c.relative;
  }
  EXPECT_TRUE(read_beneath(h.root, "sub/missing.txt", 10).error().is_not_found());
}

TEST(Confined, RemovesFilesAndLinksButNeverWhatALinkPointsTo) {
  HostileRoot h;
  ASSERT_TRUE(remove_beneath(h.root, "sub/ok.txt"));
  EXPECT_FALSE(fs::exists(h.root / "sub" / "ok.txt"));
  ASSERT_TRUE(remove_beneath(h.root, "link.txt"));  // the link goes, its target stays
  EXPECT_FALSE(fs::is_symlink(h.root / "link.txt"));
  EXPECT_EQ(testing::read_text(h.dir / "outside.txt"), "secret");
  for (const char* bad : {"linkdir/outside.txt", "../outside.txt", "/tmp/x", "sub/../big.txt", ""}) {
    auto r = remove_beneath(h.root, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().display(), "path leaves the library root") << bad;
  }
  EXPECT_EQ(testing::read_text(h.dir / "outside.txt"), "secret");
  EXPECT_TRUE(fs::exists(h.root / "big.txt"));
  EXPECT_TRUE(remove_beneath(h.root, "sub/missing.txt").error().is_not_found());
}

}  // namespace
}  // namespace vornelic::util
