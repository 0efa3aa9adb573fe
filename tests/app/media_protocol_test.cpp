/*
 * Runs allowed_protocols over a table of current values and compares the whole returned string, so
 * the order of the names counts as well as their presence.
 */
#include "app/media_protocol.h"

#include <gtest/gtest.h>

namespace vornelic::app::media_protocol {
namespace {

// Setting the variable replaces WebKit's list: ours must keep what it allows.
TEST(MediaProtocol, AllowedProtocolsKeepWhatWasAllowed) {
  struct Case {
    std::optional<std::string_view> current;
    std::string expected;
  };
  // A name counts only as a whole list item: neither assets nor xasset stands in for asset, so it
  // is still appended.
  const Case cases[] = {
      {std::nullopt, "http,https,blob,file,mediasourceblob,mediastream,asset"},
      {"", "http,https,blob,file,mediasourceblob,mediastream,asset"},
      {"http", "http,asset"},
      {"http,", "http,asset"},
      {"asset", "asset"},
      {"http,asset,blob", "http,asset,blob"},
      {"assets,xasset", "assets,xasset,asset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current ? std::string(*c.current) : "unset");
    EXPECT_EQ(allowed_protocols(c.current, "asset"), c.expected);
  }
}

}  // namespace
}  // namespace vornelic::app::media_protocol
