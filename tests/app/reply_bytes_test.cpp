// Binary replies waiting for the page to take them: each token gives its
// bytes once, unknown and expired tokens give nothing, what expired is freed,
// and the copy the page maps is sealed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "app/reply_bytes.h"

namespace vornelic::app {
namespace {

using Clock = ReplyBytes::Clock;

TEST(ReplyBytes, EachTokenGivesItsBytesOnce) {
  ReplyBytes store;
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  std::string a = store.keep({1, 2, 3}, t0);
  std::string b = store.keep({}, t0);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }));
  EXPECT_EQ(store.take(b, t0), std::vector<std::uint8_t>{}) << "an empty reply is still a reply";
  EXPECT_EQ(store.take(a, t0), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(store.take(a, t0), std::nullopt) << "taken once";
  EXPECT_EQ(store.take("0123456789abcdef0123456789abcdef", t0), std::nullopt);
  EXPECT_EQ(store.waiting(), 0u);
}

TEST(ReplyBytes, WhatNobodyFetchedIsFreed) {
  ReplyBytes store;
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  std::string late = store.keep({7}, t0);
  std::string dropped = store.keep({8}, t0);
  store.drop(dropped);
  EXPECT_EQ(store.waiting(), 1u);
  EXPECT_EQ(store.take(late, t0 + kReplyLifetime - std::chrono::seconds(1)), std::vector<std::uint8_t>{7});
  std::string expired = store.keep({9}, t0);
  store.keep({10}, t0 + kReplyLifetime);  // keeping sweeps
  EXPECT_EQ(store.waiting(), 1u);
  EXPECT_EQ(store.take(expired, t0 + kReplyLifetime), std::nullopt);
  EXPECT_EQ(store.take(dropped, t0), std::nullopt);
}

// What the page reads is exactly the reply, and nothing can change it under
// the mapping: no write, no shrinking, no growing, no lifting of the seals.
TEST(ReplyBytes, TheSealedCopyHoldsExactlyTheBytes) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{3 * 4096 + 5}}) {
    SCOPED_TRACE(n);
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    auto fd = sealed_copy(bytes);
    ASSERT_TRUE(fd) << fd.error();
    struct stat st{};
    ASSERT_EQ(::fstat(fd->get(), &st), 0);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), n);
    std::vector<std::uint8_t> back(n + 1);
    EXPECT_EQ(::pread(fd->get(), back.data(), back.size(), 0), static_cast<ssize_t>(n));
    back.resize(n);
    EXPECT_EQ(back, bytes);
    const int seals = ::fcntl(fd->get(), F_GET_SEALS);
    EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL),
              F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    EXPECT_NE(::pwrite(fd->get(), "x", 1, 0), 1);
    EXPECT_NE(::ftruncate(fd->get(), static_cast<off_t>(n + 1)), 0);
    if (n > 0) {
      EXPECT_NE(::ftruncate(fd->get(), 0), 0);
    }
  }
}

}  // namespace
}  // namespace vornelic::app
