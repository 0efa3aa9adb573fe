// The view scheme's requests and answers on a real library made by library_create.
#include <gtest/gtest.h>

#include "app/state.h"
#include "app/view_scheme.h"
#include "core/library/library.h"
#include "core/library/library_boot.h"
#include "core/thumb_cache/webp_codec.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/library_host.h"
#include "tests/support/temp_dir.h"

namespace vornelic::app::view_scheme {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(ViewScheme, RequestPathsAreAnIdAndAnEdgeOrFull) {
  struct Case {
    std::string path;
    // An empty value means the path must be refused. Zero is a real result and stands for `full`.
    std::optional<std::uint32_t> edge;
  };
  const std::string id(kId);
  // Since `full` is reported as 0, a literal `/0` has to be refused or the two could not be told
  // apart. Signs, a missing edge and extra segments are refused too, as is 4294967296, one past
  // the largest 32-bit value.
  const Case cases[] = {
      {id + "/2048", 2048}, {id + "/full", 0},     {id + "/0", std::nullopt},  {id + "/-1", std::nullopt},
      {id + "/", std::nullopt}, {id, std::nullopt}, {id + "/2048/x", std::nullopt}, {id + "/+5", std::nullopt},
      {id + "/4294967296", std::nullopt},           {"not-a-uuid/full", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = parse_view_path(c.path);
    ASSERT_EQ(got.has_value(), c.edge.has_value());
    if (got) {
      EXPECT_EQ(got->edge, *c.edge);
      EXPECT_EQ(got->id.to_string(), id);
    }
  }
}

TEST(ViewScheme, AnswersWebpOrAnEmptyRefusal) {
  vornelic::testing::TempDir dir;
  vornelic::testing::TestDevice device = vornelic::testing::make_device(dir / "local");
  vornelic::testing::FakeHost host{&device.context};
  LibraryState state{AppConfig{}, std::nullopt};
  ViewImages images(dir / "views");
  // The slash between id and edge arrives percent-encoded as %2F, so it has to be decoded before
  // the path can be split.
  const std::string url = "vornelic-view://localhost/" + std::string(kId) + "%2F1024";
  EXPECT_EQ(serve_view(images, state, url).status, 404);  // no library

  const fs::path root = dir / "lib";
  ASSERT_TRUE(library::library_boot::library_create(root, host));
  // Until this call the state has no library, which is why the same URL gave 404 above and is
  // served below.
  state.set_library(host.current);
  vornelic::testing::TempDir tools;
  vornelic::testing::reference_png(tools);
  vornelic::testing::write_text(root / "a.tif", vornelic::testing::convert_to(tools, "a.tif", {(tools / "base.png").string()}));
  vornelic::testing::insert_asset(*host.current->pool, {.id = std::string(kId), .original_path = "a.tif",
                                                         .hash = hash::ContentHash::of_bytes("a"), .filename = "a.tif"});
  // A row that exists but whose path climbs out of the library root. It separates a forbidden
  // path, 403, from an unknown asset, 404.
  vornelic::testing::insert_asset(*host.current->pool, {.id = "11111111-1111-4111-8111-111111111111",
                                                         .original_path = "../a.tif",
                                                         .hash = hash::ContentHash::of_bytes("b"), .filename = "a.tif"});

  auto served = serve_view(images, state, url);
  ASSERT_EQ(served.status, 200);
  EXPECT_EQ(served.content_type, "image/webp");
  // The URL asks for an edge of 1024, yet the image comes back 64 wide: the edge is a limit, and a
  // smaller picture is not enlarged.
  EXPECT_EQ(thumb_cache::decode_webp(served.body)->width, 64u);
  // Stored views go in a folder named after the library's UUID, which keeps those of different
  // libraries apart.
  EXPECT_TRUE(fs::exists(dir / "views" / host.current->manifest.library_uuid.to_string()));
  struct Case {
    std::string uri;
    int status;
  };
  // A path that does not parse gets 403, as does one leading outside the root. Only a well-formed
  // id without a row gets 404.
  const Case refused[] = {
      {"vornelic-view://localhost/11111111-1111-4111-8111-111111111111%2Ffull", 403},  // outside the root
      {"vornelic-view://localhost/22222222-2222-4222-8222-222222222222%2Ffull", 404},  // no such asset
      {"vornelic-view://localhost/" + std::string(kId) + "%2Fbig", 403},
      {"vornelic-view://localhost/%2Fetc%2Fpasswd", 403},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.uri);
    auto got = serve_view(images, state, c.uri);
    EXPECT_EQ(got.status, c.status);
    EXPECT_TRUE(got.body.empty());
    // Refusals must not be cached, since the same URL can succeed later, as the first one did once
    // a library was open.
    EXPECT_EQ(got.header("Cache-Control"), "no-store");
  }
}

}  // namespace
}  // namespace vornelic::app::view_scheme
