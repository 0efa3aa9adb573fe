// The one opener of originals: what a peer can plant is refused at the open,
// reads never pass the size the open saw, and a raised flag stops them.
#include "core/util/confined_original.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "tests/support/hostile_paths.h"
#include "tests/support/temp_dir.h"

namespace vornelic::util {
namespace {

namespace fs = std::filesystem;
using Kind = OriginalError::Kind;
using testing::TempDir;

// The members are initialised in order, so the hostile paths are planted before the constructor
// body adds the good file. The folder outside is a sibling of the root, so ../outside leads to it.
// The folder named folder.jpg shows that an extension does not make something a file.
struct Library {
  TempDir dir;
  fs::path root = dir / "lib";
  std::vector<testing::HostilePath> hostile =
      testing::plant_hostile_paths(root, dir / "outside", "2023/evil", ".jpg", "outside bytes");
  Library() {
    testing::write_text(root / "2023/ok.jpg", "inside");
    fs::create_directories(root / "2023/folder.jpg");
  }
};

TEST(OriginalFile, OpensOnlyRegularFilesBeneathTheRootWithNoLinkOnTheWay) {
  Library lib;
  struct Case {
    std::string what, relative;
    std::optional<Kind> refused;  // none: opened
  };
  // Some refused paths would end at the good file: "2023/../2023/ok.jpg" and the absolute path
  // both name it, so the form of the path decides and not where it leads. The NUL case gives its
  // length, 11 + 1 + 4 = 16, because a string built without it would stop at the NUL and name the
  // good file.
  std::vector<Case> cases = {
      {"a plain file", "2023/ok.jpg", std::nullopt},
      {"a folder", "2023/folder.jpg", Kind::Folder},
      {"nothing there", "2023/gone.jpg", Kind::Missing},
      {"a file where a folder belongs", "2023/ok.jpg/x.jpg", Kind::Missing},
      {"up and out", "../outside/outside.jpg", Kind::Outside},
      {"up and back in", "2023/../2023/ok.jpg", Kind::Outside},
      {"absolute", (lib.root / "2023/ok.jpg").string(), Kind::Outside},
      {"empty", "", Kind::Outside},
      {"a NUL inside", std::string("2023/ok.jpg\0.png", 16), Kind::Outside},
  };
  for (const auto& h : lib.hostile) cases.push_back({h.what, h.relative, h.refused});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto opened = OriginalFile::open(lib.root, c.relative);
    if (!c.refused) {
      ASSERT_TRUE(opened) << opened.error().display();
      EXPECT_EQ(opened->size(), 6u);
      EXPECT_EQ(opened->path(), lib.root / c.relative);
      // The limit is inclusive: six bytes are read under a limit of six.
      EXPECT_EQ(*opened->read_all(6), "inside");
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, *c.refused) << opened.error().display();
  }
}

TEST(OriginalFile, EveryKindHasItsOwnFixedText) {
  const std::pair<Kind, const char*> texts[] = {
      {Kind::Outside, "the path leaves the library root"},
      {Kind::Link, "the path goes through a symbolic link"},
      {Kind::Missing, "no file at the path"},
      {Kind::Folder, "the path names a folder"},
      {Kind::NotRegular, "not a regular file"},
      {Kind::TooLarge, "the file is larger than this reader's limit"},
      {Kind::Changed, "the file changed while it was read"},
      {Kind::Cancelled, "the read was cancelled"},
      {Kind::Unreadable, "the file could not be read"},
  };
  for (const auto& [kind, text] : texts) EXPECT_EQ(OriginalError(kind, 0).display(), text);
  // Refusals stay refusals where callers carry IoError (the asset scheme answers 403).
  EXPECT_EQ(OriginalError(Kind::Link, 0).io().code, std::errc::permission_denied);
  // Missing has to stay apart from the refusals here, so that callers holding only an IoError can
  // still tell an absent file from a forbidden one.
  EXPECT_TRUE(OriginalError(Kind::Missing, 0).io().is_not_found());
}

// Reads see the file as it was opened: one that grows or shrinks meanwhile has
// no whole content, and nothing past the opened size is handed on.
TEST(OriginalFile, ReadsStopAtTheOpenedSizeAndAtAFlag) {
  TempDir dir;
  const std::string body(200'000, 'b');  // four chunks
  testing::write_text(dir / "f.bin", body);
  auto open = [&] { return OriginalFile::open(dir.path(), "f.bin"); };
  // An ASSERT that fails in here returns from the lambda only, and the test goes on after the
  // call.
  auto append = [&](std::string_view more) {
    const int fd = ::open((dir / "f.bin").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    ::close(fd);
  };

  auto whole = open();
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole->read_all(body.size()), body);
  // One byte over the limit is an error and not a shortened result; read_prefix is the call that
  // cuts.
  EXPECT_EQ(whole->read_all(body.size() - 1).error().kind, Kind::TooLarge);
  EXPECT_EQ(*whole->read_prefix(5), "bbbbb");
  // The whole body comes back after earlier reads on the same object, so each read starts again at
  // the beginning.
  EXPECT_EQ(whole->read_prefix(1 << 20)->size(), body.size());

  auto grown = open();
  append("more");
  std::size_t handed = 0;
  auto read = grown->read_chunks([&](std::span<const unsigned char> c) {
    handed += c.size();
    return true;
  });
  EXPECT_EQ(read.error().kind, Kind::Changed);
  // The sink received all 200,000 bytes before the growth was reported. What a sink collects
  // therefore counts only once read_chunks has returned success.
  EXPECT_EQ(handed, body.size());

  auto shrunk = open();
  // The file was opened at 200,004 bytes, after the append, and now ends at 1000, so the read
  // cannot reach the opened size.
  fs::resize_file(dir / "f.bin", 1000);
  EXPECT_EQ(shrunk->read_all(1 << 20).error().kind, Kind::Changed);

  testing::write_text(dir / "f.bin", body);
  auto stopped = open();
  std::atomic<bool> cancel{false};
  std::size_t chunks = 0;
  read = stopped->read_chunks(
      [&](std::span<const unsigned char>) {
        // The flag is raised during the second chunk and the sink still asks for more, so only the
        // flag can stop the third.
        if (++chunks == 2) cancel = true;
        return true;
      },
      &cancel);
  EXPECT_EQ(read.error().kind, Kind::Cancelled);
  EXPECT_EQ(chunks, 2u);
  // A sink that says stop ends the read without an error.
  chunks = 0;
  // The first call compares 1 < 1 and returns false, so one chunk is handed over and the result is
  // still a success.
  EXPECT_TRUE(open()->read_chunks([&](std::span<const unsigned char>) { return ++chunks < 1; }));
  EXPECT_EQ(chunks, 1u);
}

TEST(OriginalFile, LooksAtPathsWithoutFollowingOrOpeningThem) {
  Library lib;
  fs::create_symlink("nowhere", lib.root / "2023/dangling.jpg");
  struct Case {
    std::string what, relative;
    // These two are not opposites: a folder, a link or a path out of the root is neither regular
    // nor absent. Code that wants to know whether a name is free must ask for absence and not
    // negate regular.
    bool regular, absent;
  };
  std::vector<Case> cases = {
      {"a plain file", "2023/ok.jpg", true, false},
      {"a folder", "2023/folder.jpg", false, false},
      {"nothing there", "2023/gone.jpg", false, true},
      {"nothing in a missing folder", "2024/gone.jpg", false, true},
      {"a dangling link", "2023/dangling.jpg", false, false},
      {"up and out", "../outside/outside.jpg", false, false},
  };
  // Whatever stands at a hostile path, it is never reported as absent, so its name does not pass
  // for a free one.
  for (const auto& h : lib.hostile) cases.push_back({h.what, h.relative, false, false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_regular_beneath(lib.root, c.relative), c.regular);
    EXPECT_EQ(is_absent_beneath(lib.root, c.relative), c.absent);
  }
}

}  // namespace
}  // namespace vornelic::util
