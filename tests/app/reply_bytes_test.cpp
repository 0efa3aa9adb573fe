// Binary replies waiting for the page's fetch: each token gives its bytes
// once, unknown and expired tokens give nothing, and what expired is freed.
#include <gtest/gtest.h>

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
  EXPECT_EQ(reply_token(std::string(kReplyPath) + a), a) << "the page's address names the token";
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

TEST(ReplyBytes, OnlyReplyAddressesNameATokenFromThePage) {
  struct Case {
    const char* path;
    std::optional<std::string_view> token;
  };
  const Case cases[] = {
      {"/__reply/0a1b", "0a1b"},
      {"/__reply/", std::nullopt},
      {"/__reply/0A1B", std::nullopt},
      {"/__reply/../index.html", std::nullopt},
      {"/__reply/ab/cd", std::nullopt},
      {"/__reply/ab?x=1", std::nullopt},
      {"/index.html", std::nullopt},
      {"/x/__reply/ab", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(reply_token(c.path), c.token) << c.path;
}

}  // namespace
}  // namespace vornelic::app
