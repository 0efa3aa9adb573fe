// The engine over packs with stand-in detector and recognisers: reading order,
// which readings are kept, and the vote across a photo.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "core/ocr/pack_engine.h"

namespace vornelic::ocr {
namespace {

using engine::PackEngine;
using engine::PackReading;

// Corners run clockwise from the top-left, so points[0] and points[1] are the top-left corner,
// points[2] the right edge and points[5] the bottom edge; photo_for relies on those slots.
TextBox box_at(float x, float y, float w = 30, float h = 12) { return {{x, y, x + w, y, x + w, y + h, x, y + h}, 0.9f}; }

class FixedDetector final : public TextDetector {
 public:
  explicit FixedDetector(std::vector<TextBox> boxes) : boxes_(std::move(boxes)) {}
  // The image is ignored and the boxes come back in the order they were given, so the order of the
  // resulting lines is the engine's own doing.
  Result<std::vector<TextBox>, OcrError> detect(const util::RgbaImage&) const override { return boxes_; }

 private:
  std::vector<TextBox> boxes_;
};

// Reads each line by its crop's top-left pixel's red value (the line's number
// painted into the photo), from a table; a missing entry is no reading.
class TableRecognizer final : public TextRecognizer {
 public:
  explicit TableRecognizer(std::map<int, LineReading> readings, bool fails = false)
      : readings_(std::move(readings)), fails_(fails) {}
  // Keeps three outcomes apart: an error when the table is set to fail, an empty optional when the
  // number has no entry, and a reading otherwise. It needs a crop of at least one pixel, as
  // pixels[0] is read unchecked.
  Result<std::optional<LineReading>, OcrError> recognize(const util::RgbaImage& line) const override {
    if (fails_) return fail(OcrError::recognition("model output `x` is not a tensor"));
    const auto it = readings_.find(line.pixels[0]);
    if (it == readings_.end()) return std::optional<LineReading>{};
    return std::optional<LineReading>{it->second};
  }

 private:
  std::map<int, LineReading> readings_;
  bool fails_;
};

// A photo whose boxes are painted with their number in red.
util::RgbaImage photo_for(const std::vector<TextBox>& boxes) {
  // Everything outside the boxes stays 0, a number no table uses, so a crop taken from the wrong
  // place gives no reading instead of another line's.
  util::RgbaImage img{400, 300, std::vector<std::uint8_t>(400 * 300 * 4, 0)};
  // Numbers follow the position in the vector, not the reading order, and start at 1: the first
  // box is red 1 and matches table key 1. Boxes must lie within 400 x 300, since the pixel index
  // is not checked, and more than 255 of them would wrap the byte.
  for (std::size_t n = 0; n < boxes.size(); ++n)
    for (std::uint32_t y = static_cast<std::uint32_t>(boxes[n].points[1]);
         y < static_cast<std::uint32_t>(boxes[n].points[5]); ++y)
      for (std::uint32_t x = static_cast<std::uint32_t>(boxes[n].points[0]);
           x < static_cast<std::uint32_t>(boxes[n].points[2]); ++x)
        img.pixels[(static_cast<std::size_t>(y) * 400 + x) * 4] = static_cast<std::uint8_t>(n + 1);
  return img;
}

std::vector<std::unique_ptr<TextRecognizer>> packs(std::vector<std::map<int, LineReading>> tables) {
  // Recognisers are held by unique_ptr, which an initializer list could not hand over because it
  // copies, so they are pushed one by one. A table's place in the argument becomes its pack's
  // place in the engine.
  std::vector<std::unique_ptr<TextRecognizer>> out;
  for (auto& t : tables) out.push_back(std::make_unique<TableRecognizer>(std::move(t)));
  return out;
}

std::vector<OcrLine> run(const std::vector<TextBox>& boxes, std::vector<std::map<int, LineReading>> tables) {
  // The same boxes go to the detector and to the painter; if they differed, the red value in a
  // crop would no longer name its line.
  PackEngine engine(packs(std::move(tables)), std::make_unique<FixedDetector>(boxes));
  auto lines = engine.recognize(photo_for(boxes));
  EXPECT_TRUE(lines.has_value());
  // EXPECT_TRUE does not stop the test, so a failed call is turned into an empty list here rather
  // than dereferenced.
  return lines ? *lines : std::vector<OcrLine>{};
}

std::vector<std::string> texts(const std::vector<OcrLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.text);
  return out;
}

TEST(OcrReadingOrder, NearlyLevelBoxesReadLeftToRight) {
  struct Case {
    std::vector<TextBox> boxes;
    std::vector<float> xs;  // top-left x in the expected order
  };
  // The third case shows that the top box need not come first: 300 at y 5 and 10 at y 10 are level
  // and swap, while 200 at y 80 stays last. In the fourth, one swap of neighbours is not enough:
  // 100 has to pass both 200 and 300.
  const Case cases[] = {
      {{box_at(100, 50), box_at(20, 55)}, {20, 100}},              // 5 < 10 and 100 > 20
      {{box_at(100, 50), box_at(20, 60)}, {100, 20}},              // 10 is not < 10
      {{box_at(200, 80), box_at(10, 10), box_at(300, 5)}, {10, 300, 200}},
      {{box_at(300, 40), box_at(200, 42), box_at(100, 44)}, {100, 200, 300}},
  };
  for (const Case& c : cases) {
    // The sort works in place and the cases are const, so it gets a copy.
    auto boxes = c.boxes;
    engine::sort_reading_order(boxes);
    std::vector<float> xs;
    for (const auto& b : boxes) xs.push_back(b.points[0]);
    EXPECT_EQ(xs, c.xs);
  }
}

TEST(OcrEngine, KeptReadingsNeedTextAndConfidence) {
  const std::vector<TextBox> boxes = {box_at(10, 10), box_at(10, 40), box_at(10, 70), box_at(10, 100),
                                      box_at(10, 130)};
  const auto lines = run(boxes, {{{1, {" \u00a0\u3000", 0.9f}},
                                  {2, {" a ", 0.9f}},
                                  {3, {"half", 0.5f}},
                                  {4, {"under", 0.4999f}},
                                  {5, {"none", std::numeric_limits<float>::quiet_NaN()}}}});
  EXPECT_EQ(texts(lines), (std::vector<std::string>{" a ", "half"}));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].quad, boxes[1].points);
  EXPECT_EQ(lines[1].confidence, 0.5f);
}

TEST(OcrEngine, PacksThatWonClearLinesTakeTheDoubtfulOnes) {
  const std::vector<TextBox> boxes = {box_at(10, 10), box_at(10, 40), box_at(10, 70)};
  // The first pack leads by 0.35 and 0.30 on the first two lines. On the third it trails by only
  // 0.08, and its earlier wins outweigh the higher 0.78.
  const auto lines = run(boxes, {
                                    {{1, {"latin1", 0.95f}}, {2, {"latin2", 0.90f}}, {3, {"latin3", 0.70f}}},
                                    {{1, {"cjk1", 0.60f}}, {2, {"cjk2", 0.60f}}, {3, {"cjk3", 0.78f}}},
                                });
  EXPECT_EQ(texts(lines), (std::vector<std::string>{"latin1", "latin2", "latin3"}));
  // The line carries the confidence of the chosen reading, not the highest one seen.
  EXPECT_EQ(lines[2].confidence, 0.70f);
}

TEST(OcrEngine, WithoutVotesTheMostConfidentReadingAndTiesToTheLaterPack) {
  const std::vector<TextBox> boxes = {box_at(10, 10), box_at(10, 40)};
  const auto lines = run(boxes, {
                                    {{1, {"l1", 0.70f}}, {2, {"l2", 0.80f}}},
                                    {{1, {"c1", 0.75f}}, {2, {"c2", 0.80f}}},
                                    {{1, {"y1", 0.60f}}},
                                });
  EXPECT_EQ(texts(lines), (std::vector<std::string>{"c1", "c2"}));
  // A pack alone: every line its own reading.
  const auto alone = run(boxes, {{{1, {"only", 0.51f}}, {2, {"two", 0.99f}}}});
  EXPECT_EQ(texts(alone), (std::vector<std::string>{"only", "two"}));
}

TEST(OcrEngine, BestReadingsWithinAMarginMostConfidentFirst) {
  // The best is 0.78: 0.7 is 0.08 behind and stays, 0.5 is 0.28 behind and goes. Equal confidences
  // keep their input order, 1 before 3, although the engine's choice between tied packs falls on
  // the later one.
  const std::vector<PackReading> readings = {{0, "a", 0.7f}, {1, "b", 0.78f}, {2, "c", 0.5f}, {3, "d", 0.78f}};
  EXPECT_EQ(engine::best_readings(readings),
            (std::vector<PackReading>{{1, "b", 0.78f}, {3, "d", 0.78f}, {0, "a", 0.7f}}));
  EXPECT_TRUE(engine::best_readings({}).empty());
}

TEST(OcrEngine, AReadingErrorEndsTheCall) {
  std::vector<std::unique_ptr<TextRecognizer>> recognisers;
  // The first pack reads the line well at 0.9, so the error expected below shows that one failing
  // pack ends the whole call even when another has an answer.
  recognisers.push_back(std::make_unique<TableRecognizer>(std::map<int, LineReading>{{1, {"ok", 0.9f}}}));
  recognisers.push_back(std::make_unique<TableRecognizer>(std::map<int, LineReading>{}, true));
  const std::vector<TextBox> boxes = {box_at(10, 10)};
  PackEngine engine(std::move(recognisers), std::make_unique<FixedDetector>(boxes));
  const auto lines = engine.recognize(photo_for(boxes));
  ASSERT_FALSE(lines.has_value());
  EXPECT_EQ(lines.error().display(), "text recognition failed: model output `x` is not a tensor");
  // No boxes, no lines and no error.
  PackEngine empty(packs({{}}), std::make_unique<FixedDetector>(std::vector<TextBox>{}));
  const auto none = empty.recognize(photo_for({}));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace vornelic::ocr
