/*
 * Tests the table of web files embedded in the program: its order, that its entries unpack from
 * Brotli, and that the files the page needs are present. The strict path order checked by the
 * first test is what the binary search in find relies on, and the other tests look their entries
 * up through find.
 */
#include "app/asset_table.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>

namespace {

using vornelic::app::EmbeddedAsset;
using vornelic::app::embedded_assets;

// The whole input is offered at once, so the loop goes on only while the output buffer is too
// small. Cut-off data ends it with a request for more input, which fails the check below.
std::string unpack(const EmbeddedAsset& a) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  std::string out;
  const uint8_t* in = a.brotli.data();
  size_t avail_in = a.brotli.size();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buf[65536];
    uint8_t* next = buf;
    size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(s, &avail_in, &in, &avail_out, &next, nullptr);
    out.append(reinterpret_cast<char*>(buf), next - buf);
  }
  BrotliDecoderDestroyInstance(s);
  EXPECT_EQ(r, BROTLI_DECODER_RESULT_SUCCESS) << a.path;
  return out;
}

const EmbeddedAsset* find(std::string_view path) {
  auto assets = embedded_assets();
  // lower_bound gives the first path not less than the one sought, so equality must still be
  // checked.
  auto it = std::lower_bound(assets.begin(), assets.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  return it != assets.end() && it->path == path ? &*it : nullptr;
}

TEST(AssetTable, IsSortedUniqueAndEveryEntryDecompresses) {
  auto assets = embedded_assets();
  ASSERT_FALSE(assets.empty());
  // Strictly less, so a duplicate path fails as well as a wrong order.
  for (size_t i = 1; i < assets.size(); ++i) EXPECT_LT(assets[i - 1].path, assets[i].path);
  for (const auto& a : assets) {
    EXPECT_TRUE(a.path.starts_with("/")) << a.path;
    EXPECT_FALSE(a.content_type.empty()) << a.path;
    EXPECT_FALSE(unpack(a).empty()) << a.path;
  }
}

TEST(AssetTable, HoldsThePageShellRouteNodesAndBrandFiles) {
  for (std::string_view p : {"/index.html", "/_app/version.json", "/favicon.svg", "/brand/wordmark.svg",
                             "/brand/wordmark-dark.svg"}) {
    EXPECT_NE(find(p), nullptr) << p;
  }
  EXPECT_EQ(find("/index.html")->content_type, "text/html");
  EXPECT_EQ(find("/favicon.svg")->content_type, "image/svg+xml");
  EXPECT_NE(unpack(*find("/_app/version.json")).find("\"version\""), std::string::npos);

  std::set<std::string> nodes;
  for (const auto& a : embedded_assets()) {
    std::string p(a.path);
    // 22 is the length of the prefix: "/_app/immutable/nodes/3.abc.js" gives "3", the text up to
    // the next dot.
    if (p.starts_with("/_app/immutable/nodes/")) nodes.insert(p.substr(22, p.find('.', 22) - 22));
    if (p.ends_with(".js")) {
      EXPECT_EQ(a.content_type, "application/javascript") << p;
    }
    if (p.ends_with(".css")) {
      EXPECT_EQ(a.content_type, "text/css") << p;
    }
  }
  EXPECT_EQ(nodes, (std::set<std::string>{"0", "1", "2", "3", "4"}));
}

TEST(AssetTable, EveryFileThePageShellNamesIsInTheTable) {
  const std::string html = unpack(*find("/index.html"));
  // Matches href="/a.css" and import("/a.js"); group 1 is the path, which must start with a slash.
  const std::regex ref(R"((?:href|import\()\s*=?\s*\"(/[^"]+)\")");
  int seen = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator(); ++it) {
    const std::string path = (*it)[1];
    EXPECT_NE(find(path), nullptr) << path;
    ++seen;
  }
  // Without this, a pattern that no longer matched the page would let the test pass with nothing
  // checked.
  EXPECT_GT(seen, 3);
}

}  // namespace
