// The real stand-in segmenter (npm IS-Net behind a test-only adapter) on real
// photos: the mask must agree with a rough outline of the subject drawn by hand.
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/editor/mask.h"
#include "core/query/asset_image.h"
#include "core/subject/segmenter.h"
#include "tests/support/ml_fixture.h"
#include "tests/support/temp_dir.h"

namespace vornelic::subject {
namespace {

namespace fs = std::filesystem;

// A corner of an outline, in photo pixels; fractions are allowed because pixels are tested at
// their centres.
struct Point {
  double x, y;
};

// Even-odd test: a ray from (x, y) towards larger x flips `in` at each edge it crosses, so an odd
// number of crossings means inside. `j` trails `i` by one and starts at the last corner, which
// closes the polygon without repeating the first point. An empty polygon skips the loop and gives
// false.
bool inside(const std::vector<Point>& poly, double x, double y) {
  bool in = false;
  for (std::size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
    const Point a = poly[i], b = poly[j];
    // The first half keeps just the edges with one end above y and one not, so a corner shared by
    // two edges is not counted twice and b.y - a.y cannot be zero. For the edge (0, 0) to (10, 10)
    // at y = 5 the crossing lies at x = 5: a point at x = 3 flips, one at x = 7 does not.
    if ((a.y > y) != (b.y > y) && x < (b.x - a.x) * (y - a.y) / (b.y - a.y) + a.x) in = !in;
  }
  return in;
}

const Segmenter& real_segmenter() {
  // One session for the whole suite: the model is 44 MB.
  static const Segmenter segmenter = [] {
    // A failed load throws out of the static's initialiser, which leaves it uninitialised, so a
    // later call would try again.
    auto session = mlrt::Session::from_file(testing::test_runtime(), VORNELIC_REAL_SUBJECT_MODEL, {4, false});
    if (!session) throw std::runtime_error(session.error().message);
    return Segmenter(*session);
  }();
  return segmenter;
}

TEST(SubjectRealModel, CutsOutTheSubjectOfRealPhotos) {
  struct Case {
    const char* photo;
    std::vector<Point> outline;  // in the photo's pixels, drawn by hand
    double min_iou;
  };
  const Case cases[] = {
      {"chelsea.png",
       {{0, 300}, {0, 130}, {30, 100}, {45, 0}, {395, 0}, {380, 40}, {360, 110}, {355, 180}, {350, 240}, {365, 300}},
       0.85},
      {"coffee.png",
       {{78, 250}, {95, 170}, {150, 110}, {175, 70}, {178, 30}, {220, 18}, {300, 16}, {380, 25}, {405, 65},
        {425, 70}, {420, 110}, {440, 140}, {470, 190}, {478, 250}, {455, 320}, {400, 365}, {300, 390},
        {200, 385}, {120, 350}, {85, 300}},
       0.85},
      {"motorcycle_left.png",
       {{120, 330}, {95, 270}, {95, 200}, {140, 150}, {290, 180}, {360, 165}, {340, 115}, {400, 110}, {470, 105},
        {510, 80}, {540, 95}, {580, 120}, {570, 185}, {550, 240}, {620, 270}, {660, 320}, {685, 380}, {660, 440},
        {600, 450}, {540, 420}, {510, 350}, {470, 380}, {400, 370}, {340, 380}, {340, 435}, {325, 435},
        {320, 380}, {270, 390}, {200, 400}, {140, 380}},
       0.7},
  };
  for (const auto& c : cases) {
    const fs::path path = fs::path("/usr/lib/python3/dist-packages/skimage/data") / c.photo;
    query::asset_image::AssetImage file{testing::read_text(path), path, 1};
    auto photo = query::asset_image::decode_oriented(file);
    ASSERT_TRUE(photo) << c.photo << ": " << photo.error();
    auto mask = real_segmenter().segment(*photo);
    ASSERT_TRUE(mask) << c.photo << ": " << mask.error().message;
    std::size_t both = 0, either = 0;
    for (std::uint32_t y = 0; y < photo->height; ++y)
      for (std::uint32_t x = 0; x < photo->width; ++x) {
        const bool drawn = inside(c.outline, x + 0.5, y + 0.5);
        // The mask has its own size, so it is sampled at the photo pixel's centre instead of being
        // indexed by x and y; half coverage or more counts as subject.
        const bool found = editor::mask::sample_mask(*mask, editor::mask::pixel_centre(x, photo->width),
                                                     editor::mask::pixel_centre(y, photo->height)) >= 0.5f;
        both += drawn && found;
        either += drawn || found;
      }
    // Intersection over union: 80 shared pixels out of 100 covered by either give 0.8, which
    // passes a limit of 0.7 and fails 0.85.
    const double iou = static_cast<double>(both) / static_cast<double>(either);
    std::printf("subject mask of %s: IoU %.3f against the outline drawn by hand\n", c.photo, iou);
    EXPECT_GE(iou, c.min_iou) << c.photo;
  }
}

}  // namespace
}  // namespace vornelic::subject
