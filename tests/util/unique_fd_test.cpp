#include "core/util/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace vornelic::util {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(UniqueFd, ClosesExactlyWhatItOwns) {
  int raw = open_null();
  {
    UniqueFd fd(raw);
    EXPECT_TRUE(fd.valid());
    EXPECT_EQ(fd.get(), raw);
  }
  EXPECT_FALSE(is_open(raw));

  // Moving hands the descriptor over; the moved-from owner closes nothing.
  raw = open_null();
  UniqueFd target;
  {
    UniqueFd source(raw);
    target = std::move(source);
    EXPECT_FALSE(source.valid());
  }
  EXPECT_TRUE(is_open(raw));
  UniqueFd constructed(std::move(target));
  EXPECT_EQ(constructed.get(), raw);

  // Assigning over an owner closes its old descriptor.
  int other = open_null();
  constructed = UniqueFd(other);
  EXPECT_FALSE(is_open(raw));
  EXPECT_TRUE(is_open(other));

  // release() gives it up without closing.
  int released = constructed.release();
  EXPECT_EQ(released, other);
  EXPECT_FALSE(constructed.valid());
  EXPECT_TRUE(is_open(other));
  ::close(other);

  // reset() to the same descriptor keeps it open; to another closes the first.
  raw = open_null();
  UniqueFd held(raw);
  held.reset(raw);
  EXPECT_TRUE(is_open(raw));
  held.reset();
  EXPECT_FALSE(is_open(raw));
  EXPECT_FALSE(UniqueFd(-5).valid());
}

TEST(UniqueFd, CloseReportsFailure) {
  UniqueFd fd(open_null());
  int raw = fd.get();
  EXPECT_TRUE(fd.close());
  EXPECT_FALSE(is_open(raw));
  EXPECT_FALSE(fd.valid());
  EXPECT_TRUE(fd.close());  // nothing held: nothing to fail

  // A descriptor closed behind the owner's back: close() says so (EBADF).
  int stale = open_null();
  ::close(stale);
  UniqueFd gone(stale);
  auto closed = gone.close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, std::errc::bad_file_descriptor);
}

}  // namespace
}  // namespace vornelic::util
