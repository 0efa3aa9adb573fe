/*
 * Turns one photo into text lines by having each script pack read the same straightened crops,
 * then settling disagreements across the whole photo. Boxes are put in reading order first, and
 * the result keeps that order. Readings that pass the filter gather per line; one loop counts the
 * lines each pack won outright, and a second uses the finished counts to pick among close
 * readings.
 */
#include "core/ocr/pack_engine.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <optional>

#include "core/util/unicode_text.h"

namespace vornelic::ocr::engine {
namespace {

bool total_less(float a, float b) { return std::strong_order(a, b) < 0; }

struct CandidateLine {
  std::array<float, 8> quad{};
  std::vector<PackReading> readings;  // in pack order
};

}  // namespace

// Finds the maximum first, then filters against it: 0.95, 0.90 and 0.80 keep the first two, as
// 0.80 lies 0.15 below. A NaN confidence fails the margin test and is dropped.
std::vector<PackReading> best_readings(const std::vector<PackReading>& readings) {
  float best = std::numeric_limits<float>::lowest();
  for (const auto& r : readings)
    if (r.confidence > best) best = r.confidence;  // a NaN never becomes the best
  std::vector<PackReading> out;
  for (const auto& r : readings)
    if (best - r.confidence <= kCandidateMargin) out.push_back(r);
  std::stable_sort(out.begin(), out.end(),
                   [](const PackReading& a, const PackReading& b) { return total_less(b.confidence, a.confidence); });
  return out;
}

void sort_reading_order(std::vector<TextBox>& boxes) {
  // A total order, because with plain `<` a NaN coordinate would break the strict weak ordering
  // std::stable_sort requires.
  std::stable_sort(boxes.begin(), boxes.end(), [](const TextBox& a, const TextBox& b) {
    if (std::strong_order(a.points[1], b.points[1]) != 0) return total_less(a.points[1], b.points[1]);
    return total_less(a.points[0], b.points[0]);
  });
  // A box at y 100, x 200 sorts before one at y 105, x 10; they are 5 apart, so this pass swaps
  // them. A box moves up past direct neighbours and stops at the first that fails the test.
  for (std::size_t i = 1; i < boxes.size(); ++i) {
    for (std::size_t j = i; j >= 1; --j) {
      const TextBox& up = boxes[j - 1];
      const TextBox& here = boxes[j];
      if (!(std::fabs(up.points[1] - here.points[1]) < kSameRow && up.points[0] > here.points[0])) break;
      std::swap(boxes[j - 1], boxes[j]);
    }
  }
}

Result<std::vector<OcrLine>, OcrError> PackEngine::recognize(const util::RgbaImage& image) const {
  std::vector<TextBox> boxes = VORNELIC_TRY(detector_->detect(image));
  sort_reading_order(boxes);

  std::vector<CandidateLine> candidates;
  for (const TextBox& box : boxes) {
    const util::RgbaImage line = rec::crop_quad(image, box.points);
    CandidateLine candidate{box.points, {}};
    for (std::size_t pack = 0; pack < recognisers_.size(); ++pack) {
      std::optional<LineReading> reading = VORNELIC_TRY(recognisers_[pack]->recognize(line));
      if (!reading) continue;
      // The negated `>=` drops a NaN confidence as well.
      if (util::trim_unicode_space(reading->text).empty() || !(reading->confidence >= kMinConfidence)) continue;
      candidate.readings.push_back({pack, std::move(reading->text), reading->confidence});
    }
    if (!candidate.readings.empty()) candidates.push_back(std::move(candidate));
  }

  // Every line votes before any chooses: a line with one clear candidate is a
  // vote for its pack.
  std::vector<std::uint64_t> votes(recognisers_.size(), 0);
  for (const CandidateLine& c : candidates) {
    const auto best = best_readings(c.readings);
    if (best.size() == 1) ++votes[best[0].pack];
  }

  std::vector<OcrLine> lines;
  lines.reserve(candidates.size());
  for (CandidateLine& c : candidates) {
    const auto best = best_readings(c.readings);
    const PackReading* choice = &best[0];
    for (std::size_t i = 1; i < best.size(); ++i) {
      const PackReading& other = best[i];
      // With votes 1 and 5, a 0.88 reading of the second pack beats 0.92 of the first. Under equal
      // votes the later reading must match the confidence to replace, so the later pack wins an
      // exact tie.
      const bool replaces = votes[other.pack] == votes[choice->pack]
                                ? !total_less(other.confidence, choice->confidence)
                                : votes[other.pack] > votes[choice->pack];
      if (replaces) choice = &other;
    }
    lines.push_back({choice->text, c.quad, choice->confidence});
  }
  return lines;
}

}  // namespace vornelic::ocr::engine
