// The thumbnail storage commands through the dispatcher, on libraries made by
// library_create on a local and on a network volume (through the volume probe).
#include <gtest/gtest.h>

#include "core/library/library.h"
#include "core/thumb_cache/thumb_store.h"
#include "tests/app/home_harness.h"

namespace vornelic::app {
namespace {

namespace fs = std::filesystem;
using Harness = testing::HomeHarness;

std::string text_of(const Reply& r) { return r.value.is_string() ? r.value.get<std::string>() : r.value.dump(); }

constexpr std::string_view kOptions = R"("capacity_options_bytes":[1000000000,2000000000,5000000000,10000000000])";

struct World {
  Harness h;
  vornelic::testing::TestDevice device = vornelic::testing::make_device(h.dir / "local");

  explicit World(bool network) {
    if (network) device.volume->type = 0x6969;  // NFS
    h.state.set_device(device.context);
    auto created = h.call("library_create", R"({"path": null})");
    EXPECT_TRUE(created.ok) << text_of(created);
  }
  std::shared_ptr<library::Library> library() const { return h.state.library(); }
  fs::path put_thumb(const std::string& key, const std::string& bytes) const {
    const fs::path path = library()->root / ".vornelic" / key;
    fs::create_directories(path.parent_path());
    vornelic::testing::write_text(path, bytes);
    return path;
  }
  fs::path cache_dir() const { return library()->thumbs->cache_dir(); }
};

TEST(ThumbCommands, WithoutALibrary) {
  Harness h;
  for (auto [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"thumb_storage_status", "{}"},
           {"thumb_storage_set_capacity", R"({"capacityBytes": 1000000000})"},
           {"thumbs_prefetch", R"({"paths": []})"}}) {
    auto reply = h.call(name, args);
    EXPECT_FALSE(reply.ok) << name;
    EXPECT_EQ(text_of(reply), "no library is currently open") << name;
  }
}

TEST(ThumbCommands, ALocalLibraryKeepsNoCache) {
  World w(false);
  auto status = w.h.call("thumb_storage_status");
  ASSERT_TRUE(status.ok) << text_of(status);
  EXPECT_EQ(text_of(status),
            std::string(R"({"volume_kind":"local","used_bytes":0,"capacity_bytes":2000000000,)") +
                std::string(kOptions) + "}");
  const fs::path thumb = w.put_thumb("thumbnails/ab/x.512.webp", "webp");
  auto prefetched = w.h.call("thumbs_prefetch", R"({"paths": [)" + Json(thumb.string()).dump() + "]}");
  ASSERT_TRUE(prefetched.ok) << text_of(prefetched);
  EXPECT_TRUE(prefetched.value.is_null());
  EXPECT_FALSE(fs::exists(w.cache_dir()));
}

TEST(ThumbCommands, ANetworkLibraryCachesWhatIsPrefetchedAndTakesOnlyOfferedCapacities) {
  World w(true);
  auto refused = w.h.call("thumb_storage_set_capacity", R"({"capacityBytes": 3000000000})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(text_of(refused), "3000000000 bytes is not an offered size of the thumbnail cache");
  EXPECT_FALSE(w.library()->device_settings.get("thumb_cache.capacity_bytes"));
  EXPECT_EQ(w.library()->thumbs->capacity_bytes(), 2'000'000'000u);

  const fs::path a = w.put_thumb("thumbnails/ab/a.512.webp", "aaaa");
  const fs::path face = w.put_thumb("faces/cd/c.f.webp", "ff");
  const fs::path elsewhere = w.library()->root / ".vornelic" / "library.json";
  Json paths = Json::array();
  for (const auto& p : {a, face, elsewhere, fs::path("/etc/passwd"), w.library()->root / ".vornelic/thumbnails/../library.json"})
    paths.push_back(p.string());
  Json args = Json::object();
  args["paths"] = paths;
  auto prefetched = w.h.call("thumbs_prefetch", args.dump());
  ASSERT_TRUE(prefetched.ok) << text_of(prefetched);
  EXPECT_EQ(vornelic::testing::read_text(w.cache_dir() / "thumbnails/ab/a.512.webp"), "aaaa");
  EXPECT_EQ(vornelic::testing::read_text(w.cache_dir() / "faces/cd/c.f.webp"), "ff");
  EXPECT_FALSE(fs::exists(w.cache_dir() / "library.json"));

  auto set = w.h.call("thumb_storage_set_capacity", R"({"capacityBytes": 1000000000})");
  ASSERT_TRUE(set.ok) << text_of(set);
  EXPECT_EQ(text_of(set), std::string(R"({"volume_kind":"network","used_bytes":6,"capacity_bytes":1000000000,)") +
                              std::string(kOptions) + "}");
  EXPECT_EQ(w.library()->device_settings.get("thumb_cache.capacity_bytes"), Json(1000000000ull));
  EXPECT_EQ(w.library()->thumbs->capacity_bytes(), 1'000'000'000u);
}

}  // namespace
}  // namespace vornelic::app
