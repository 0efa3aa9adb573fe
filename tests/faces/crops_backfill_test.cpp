// The crop back-fill: missing crops made from the decoded original, crops that
// are there left alone, and a face whose asset has no usable hash skipped
// instead of failing every other crop.
#include <gtest/gtest.h>

#include "core/faces/face_crops.h"
#include "core/faces/face_crops_backfill.h"
#include "core/library/paths.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/library_world.h"

namespace vornelic::faces {
namespace {

using testing::exec_sql;

TEST(CropsBackfill, MissingCropsOnlyAndBadHashesSkipped) {
  testing::LibraryWorld w;
  auto& pool = *w.lib->pool;
  testing::run_capture({"convert", "-size", "400x300", "gradient:red-blue", (w.lib->root / "a.png").string()});
  testing::AssetRow good;
  good.id = Uuid::new_v4().to_string();
  good.original_path = "a.png";
  good.filename = "a.png";
  good.hash.bytes[0] = 1;
  testing::insert_asset(pool, good);
  testing::AssetRow odd = good;
  odd.id = Uuid::new_v4().to_string();
  odd.original_path = "b.png";
  odd.hash.bytes[0] = 2;
  testing::insert_asset(pool, odd);
  exec_sql(pool, "UPDATE assets SET original_hash = x'0102' WHERE id = ?1", {odd.id});
  const Uuid missing = Uuid::new_v4(), present = Uuid::new_v4(), unhashed = Uuid::new_v4();
  for (const auto& [face, asset] : {std::pair{missing, good.id}, {present, good.id}, {unhashed, odd.id}})
    exec_sql(pool,
             "INSERT INTO faces (id, asset_id, bbox_x, bbox_y, bbox_w, bbox_h, quality) "
             "VALUES (?1, ?2, 0.25, 0.25, 0.25, 0.25, 0.9)",
             {face.to_string(), asset});
  util::RgbaImage grey{10, 10, std::vector<std::uint8_t>(400, 128)};
  ASSERT_TRUE(face_crops::write_face_crop(w.lib->root, good.hash, present, grey, 0, 0, 1, 1));
  const auto before = std::filesystem::last_write_time(library::face_crop_path(w.lib->root, good.hash, present));

  jobs::PassRunner runner{jobs::ActivityTracker([] { return false; }, jobs::kActivityCooldown),
                          jobs::BackgroundGate([] { return false; })};
  std::vector<std::string> events;
  jobs::PassRequest request;
  request.kind = jobs::PassKind::face_crops;
  request.cancel = jobs::JobKind::face_crops;
  request.events = [&](const nlohmann::ordered_json& e) { events.push_back(e.dump()); };
  auto ran = runner.run(request, [&](jobs::PassContext& pass) { return face_crops::backfill(*w.lib, pass); });
  ASSERT_TRUE(ran);
  ASSERT_TRUE(*ran) << ran->error();
  EXPECT_EQ(**ran, 1u);
  EXPECT_EQ(events, (std::vector<std::string>{R"({"type":"started","total":1})",
                                              R"({"type":"progress","done":1,"total":1})",
                                              R"({"type":"finished","generated":1,"cancelled":false})"}));
  const auto made = library::face_crop_path(w.lib->root, good.hash, missing);
  ASSERT_TRUE(std::filesystem::exists(made));
  // 2 x max(100, 75) = 200 around the box's centre.
  EXPECT_EQ(testing::run_capture({"identify", "-format", "%w %h", made.string()}), "200 200");
  EXPECT_EQ(std::filesystem::last_write_time(library::face_crop_path(w.lib->root, good.hash, present)), before);
}

}  // namespace
}  // namespace vornelic::faces
