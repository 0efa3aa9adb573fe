// Real text through the real stand-in models (the npm PP-OCRv4 detector and
// recogniser, the latter as the cjk pack): a scanned page, printed words on a
// texture, and lines rendered here, each read with its character error rate;
// and a photo with more regions of text than the detector keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/download/model_catalogue.h"
#include "core/ocr/det.h"
#include "core/ocr/engine_loader.h"
#include "core/ocr/load_image.h"
#include "core/ocr/model_session.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/ml_fixture.h"
#include "tests/support/temp_dir.h"

namespace vornelic::ocr {
namespace {

namespace fs = std::filesystem;

// Levenshtein distance over code points.
std::size_t edit_distance(const std::u32string& a, const std::u32string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

std::u32string code_points(const std::string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
    char32_t cp = len == 1 ? b : b & (0x3f >> (len - 1));
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::string without_spaces(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return s;
}

// The page's text, lines joined by line feeds, against the truth's; the
// stand-in recogniser (a Chinese model) rarely emits a space, so the rate
// without spaces is the one that tells how well it reads.
struct Rates {
  double cer = 0, cer_without_spaces = 0;
};
Rates character_error_rates(const std::vector<OcrLine>& lines, const std::string& truth) {
  std::string read;
  for (const auto& l : lines) read += (read.empty() ? "" : "\n") + l.text;
  const auto rate = [](const std::string& r, const std::string& t) {
    const auto tc = code_points(t);
    return static_cast<double>(edit_distance(code_points(r), tc)) / static_cast<double>(tc.size());
  };
  return {rate(read, truth), rate(without_spaces(read), without_spaces(truth))};
}

class OcrRealText : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    auto set = engine::model_files_for_packs(model_catalogue::kAllPacks);
    ASSERT_TRUE(set.has_value());
    set->models_dir = dir_->path() / "onnx";
    set->program_dir.clear();
    fs::create_directories(set->models_dir);
    fs::create_symlink(testing::ort_library(), set->models_dir / "libonnxruntime.so");
    for (const char* name : {"ch_PP-OCRv5_det_mobile.onnx", "ch_PP-OCRv5_rec_mobile.onnx"})
      fs::create_symlink(fs::path(VORNELIC_REAL_OCR_MODELS) / name, set->models_dir / name);
    auto loaded = engine::load_ocr_engine(*set, {2, false});
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    engine_ = new std::shared_ptr<const OcrEngine>(*loaded);
    set_ = new model_download::ModelSet(*set);
  }
  static void TearDownTestSuite() {
    delete engine_;
    delete set_;
    delete dir_;
  }
  static std::vector<OcrLine> read(const std::string& bytes, const fs::path& name) {
    auto image = decode_bounded(bytes, name, 1);
    EXPECT_TRUE(image.has_value());
    auto lines = (**engine_).recognize(*image);
    EXPECT_TRUE(lines.has_value()) << lines.error().display();
    return lines ? *lines : std::vector<OcrLine>{};
  }
  static std::string file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void report(const char* what, const std::vector<OcrLine>& lines, Rates rates) {
    std::string text;
    for (const auto& l : lines) text += "  | " + l.text + "\n";
    std::printf("[ocr] %s: %zu lines, character error rate %.3f (%.3f without spaces)\n%s", what, lines.size(),
                rates.cer, rates.cer_without_spaces, text.c_str());
  }

  static testing::TempDir* dir_;
  static std::shared_ptr<const OcrEngine>* engine_;
  static model_download::ModelSet* set_;
};
testing::TempDir* OcrRealText::dir_ = nullptr;
std::shared_ptr<const OcrEngine>* OcrRealText::engine_ = nullptr;
model_download::ModelSet* OcrRealText::set_ = nullptr;

const fs::path kSkimage = "/usr/lib/python3/dist-packages/skimage/data";

TEST_F(OcrRealText, AScannedPageReadsLineByLine) {
  const std::string truth =
      "Region-based segmentation\n"
      "Let us first determine markers of the coins and the\n"
      "background. These markers are pixels that we can label\n"
      "unambiguously as either object or background. Here,\n"
      "the markers are found at the two extreme parts of the\n"
      "histogram of grey values:\n"
      ">>> markers = np.zeros_like(coins)";
  const auto lines = read(file(kSkimage / "page.png"), "page.png");
  const Rates rates = character_error_rates(lines, truth);
  report("page.png", lines, rates);
  // Measured: 6 of the 7 lines, 0.21 (0.18 without spaces). The fifth is in
  // the map, but its box's mean probability is 0.55, under the 0.6 a box must
  // reach: this small page is given to the model at its own size.
  EXPECT_GE(lines.size(), 6u);
  EXPECT_LT(rates.cer_without_spaces, 0.2);
  // Reading order: the title first.
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].text.find("segmentation"), std::string::npos);
}

TEST_F(OcrRealText, WordsOnATexturedBackgroundAreBounded) {
  const auto lines = read(file(kSkimage / "text.png"), "text.png");
  report("text.png", lines, {});
  for (const auto& l : lines) {
    for (float v : l.quad) {
      EXPECT_GE(v, 0.0f);
      EXPECT_LE(v, 448.0f);
    }
    EXPECT_GE(l.confidence, 0.5f);
  }
}

TEST_F(OcrRealText, RenderedLinesAtSeveralSizes) {
  testing::TempDir tmp;
  const std::string truth = "The quick brown fox jumps over the lazy dog\nOpening hours 9-17, Monday to Friday\nInvoice 2024 total 128.50";
  Rates worst;
  for (const int points : {18, 28, 48}) {
    const std::string name = "lines" + std::to_string(points) + ".png";
    const std::string bytes = testing::convert_to(
        tmp, name, {"-background", "white", "-fill", "black", "-font", "DejaVu-Sans", "-pointsize",
                    std::to_string(points), "-bordercolor", "white", "-border", "40", "label:" + truth});
    const auto lines = read(bytes, name);
    const Rates rates = character_error_rates(lines, truth);
    report(name.c_str(), lines, rates);
    EXPECT_EQ(lines.size(), 3u) << points;
    worst.cer = std::max(worst.cer, rates.cer);
    worst.cer_without_spaces = std::max(worst.cer_without_spaces, rates.cer_without_spaces);
  }
  // Measured: 0.15 at 18 points (spaces), 0.0 at 48; nothing else wrong.
  EXPECT_LT(worst.cer, 0.2);
  EXPECT_LT(worst.cer_without_spaces, 0.03);
}

// Photos that are no page of text: each still gives a page (or, tiny as it may
// be, an empty one), with lines only inside the photo and above the kept
// confidence; a photo stored on its side reads upright.
TEST_F(OcrRealText, BadPhotosGiveBoundedPages) {
  testing::TempDir tmp;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::uint32_t orientation;
    const char* reads;  // a word the page holds; null: no line at all; "" anything bounded
  };
  const std::vector<Case> cases = {
      {"dot.png", {"-size", "1x1", "xc:black"}, 1, nullptr},
      {"sliver.png", {"-size", "5x3", "xc:gray"}, 1, nullptr},
      {"blank.jpg", {"-size", "4000x3000", "xc:white"}, 1, nullptr},
      {"noise.png", {"-size", "1200x800", "xc:gray", "+noise", "Random"}, 1, ""},
      {"cyrillic.png", {"-size", "900x200", "xc:white", "-font", "DejaVu-Sans", "-pointsize", "64", "-annotate",
                        "+30+130", "Выход к поездам"}, 1, ""},
      {"sideways.jpg", {"-size", "900x240", "xc:white", "-font", "DejaVu-Sans-Bold", "-pointsize", "80", "-annotate",
                        "+40+160", "Platform", "-rotate", "-90"}, 6, "Platform"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = testing::convert_to(tmp, c.name, c.args);
    auto image = decode_bounded(bytes, c.name, c.orientation);
    ASSERT_TRUE(image.has_value()) << image.error();
    auto lines = (**engine_).recognize(*image);
    ASSERT_TRUE(lines.has_value()) << lines.error().display();
    report(c.name, *lines, {});
    if (!c.reads) {
      EXPECT_TRUE(lines->empty());
      continue;
    }
    EXPECT_LE(lines->size(), det::kMaxRegions);
    for (const auto& l : *lines) {
      for (std::size_t i = 0; i < 8; ++i)
        EXPECT_TRUE(l.quad[i] >= 0 && l.quad[i] <= static_cast<float>(i % 2 ? image->height : image->width)) << i;
      EXPECT_GE(l.confidence, 0.5f);
    }
    if (*c.reads) {
      EXPECT_EQ(image->width, 900u);  // upright: the side the file stores is turned
      ASSERT_EQ(lines->size(), 1u);
      EXPECT_NE((*lines)[0].text.find(c.reads), std::string::npos) << (*lines)[0].text;
    }
  }
}

// A field of 5,000 faint dashes above four large words. The model's map has
// more regions than the thousand the detector keeps, the words' regions last
// in scan order: the cut keeps the largest, so the words are read, left to
// right. The faint dashes fail the box score before any recognition, so the
// photo takes seconds, not a thousand recognitions.
TEST_F(OcrRealText, MoreThanAThousandRegionsKeepTheLargest) {
  testing::TempDir tmp;
  std::vector<std::string> args = {"-size", "960x960", "xc:white", "-fill", "#646464"};
  int dashes = 0;
  for (int y = 10; y + 10 <= 880; y += 10) {
    std::string row;  // one drawing per row keeps each argument short
    for (int x = 6; x + 16 <= 960; x += 16, ++dashes)
      row += "rectangle " + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(x + 8) + "," +
             std::to_string(y + 1) + " ";
    args.insert(args.end(), {"-draw", row});
  }
  const char* words[] = {"HARBOUR", "MUSEUM", "OPEN", "DAILY"};
  args.insert(args.end(), {"-fill", "black", "-font", "DejaVu-Sans-Bold", "-pointsize", "30"});
  for (int i = 0; i < 4; ++i)
    args.insert(args.end(), {"-annotate", "+" + std::to_string(20 + 240 * i) + "+930", words[i]});
  const std::string bytes = testing::convert_to(tmp, "field.png", args);
  auto image = decode_bounded(bytes, "field.png", 1);
  ASSERT_TRUE(image.has_value());

  // The oracle: the regions of the model's own map at the binary threshold.
  auto session = engine::build_session(*set_, set_->models_dir / "ch_PP-OCRv5_det_mobile.onnx", {2, false});
  ASSERT_TRUE(session.has_value()) << session.error().display();
  const det::DetInput in = det::preprocess(*image);
  auto map = engine::run_single_output(**session, in.values, {1, 3, in.height, in.width});
  ASSERT_TRUE(map.has_value()) << map.error();
  std::vector<std::uint8_t> bitmap(map->values.size());
  for (std::size_t i = 0; i < bitmap.size(); ++i) bitmap[i] = map->values[i] > 0.3f;
  const std::size_t regions = geometry::find_regions(bitmap, in.width, in.height).size();
  // Measured: 1,421 regions.
  EXPECT_GT(regions, det::kMaxRegions);

  const auto start = std::chrono::steady_clock::now();
  auto lines = (**engine_).recognize(*image);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(lines.has_value()) << lines.error().display();
  std::printf("[ocr] %d dashes, %zu regions in the map, %zu lines read in %.2f s\n", dashes, regions, lines->size(),
              seconds);
  ASSERT_EQ(lines->size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_NE((*lines)[i].text.find(words[i]), std::string::npos) << i << ": " << (*lines)[i].text;
}

}  // namespace
}  // namespace vornelic::ocr
