#pragma once
// The recognition engine over the installed script packs: one detection per
// photo, every line read by every pack, and a vote across the photo so that a
// pack that read some lines clearly also takes the doubtful ones.
#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/ocr/det.h"
#include "core/ocr/ocr_error.h"
#include "core/ocr/rec.h"
#include "core/util/result.h"
#include "core/util/rgba_image.h"

namespace vornelic::ocr {

// One recognised line: its text as read (untrimmed), its quad in the photo's
// pixels (top-left first, clockwise) and its confidence.
struct OcrLine {
  std::string text;
  std::array<float, 8> quad{};
  float confidence = 0;
  bool operator==(const OcrLine&) const = default;
};

class OcrEngine {
 public:
  virtual ~OcrEngine() = default;
  // The lines in reading order; an error of any stage ends the call.
  [[nodiscard]] virtual Result<std::vector<OcrLine>, OcrError> recognize(const util::RgbaImage& image) const = 0;
};

}  // namespace vornelic::ocr

namespace vornelic::ocr::engine {

// One kept reading of a line by the pack at `pack` (its index in the engine).
struct PackReading {
  std::size_t pack = 0;
  std::string text;
  float confidence = 0;
  bool operator==(const PackReading&) const = default;
};

// A reading is kept when its trimmed text is not empty and its confidence is
// at least this.
inline constexpr float kMinConfidence = 0.5f;
// Readings this close to the best are all candidates of a line.
inline constexpr float kCandidateMargin = 0.1f;
// Boxes whose top-left corners are closer than this vertically read left to right.
inline constexpr float kSameRow = 10.0f;

// The readings within 0.1 of the most confident one, most confident first
// (stable, IEEE-754 total order).
std::vector<PackReading> best_readings(const std::vector<PackReading>& readings);

// The boxes in reading order: by the top-left corner's y then x, then nearly
// level neighbours swapped into left-to-right order.
void sort_reading_order(std::vector<TextBox>& boxes);

class PackEngine final : public OcrEngine {
 public:
  PackEngine(std::vector<std::unique_ptr<TextRecognizer>> recognisers, std::unique_ptr<TextDetector> detector)
      : recognisers_(std::move(recognisers)), detector_(std::move(detector)) {}

  [[nodiscard]] Result<std::vector<OcrLine>, OcrError> recognize(const util::RgbaImage& image) const override;

 private:
  std::vector<std::unique_ptr<TextRecognizer>> recognisers_;  // in pack order
  std::unique_ptr<TextDetector> detector_;
};

}  // namespace vornelic::ocr::engine
