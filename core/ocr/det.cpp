/*
 * Prepares a photo for the detection model and reads the model's answer. preprocess picks the
 * sides, resamples and normalises, and the ratios it records must reach postprocess with the same
 * width and height, since they are what leads map pixels back to photo pixels. The region and box
 * work itself is left to geometry.
 */
#include "core/ocr/det.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/thumb_cache/resample.h"

namespace vornelic::ocr::det {
namespace {

// Rounded half away from zero and saturated into u32.
std::uint32_t round_to_u32(float v) {
  const float r = std::round(v);
  // Written as a negation so that NaN gives 0 as well.
  if (!(r > 0)) return 0;
  // The literal is 2^32 once held as a float, so every value that gets past this line fits the
  // cast.
  if (r >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

}  // namespace

std::uint32_t scaled_side(float scale, std::uint32_t side) {
  const std::uint64_t blocks = round_to_u32(scale * static_cast<float>(side) * 0.03125f);
  const std::uint64_t px = std::min<std::uint64_t>(blocks * 32, std::numeric_limits<std::uint32_t>::max());
  return std::max<std::uint32_t>(32, static_cast<std::uint32_t>(px));
}

DetInput preprocess(const util::RgbaImage& image) {
  const std::uint32_t w = image.width, h = image.height;
  const std::uint32_t longer = std::max(w, h);
  const float s = longer <= kMaxSide ? 1.0f : static_cast<float>(kMaxSide) / static_cast<float>(longer);
  DetInput in;
  // For 1920 x 1080 s is 0.5: the width gives 30 blocks, 960, and the height 16.875, rounded to 17
  // blocks, 544.
  in.width = scaled_side(s, w);
  in.height = scaled_side(s, h);
  // Taken from the rounded sides, not from s: the example has 0.5 across but 544 / 1080, about
  // 0.504, down.
  in.ratio_w = static_cast<float>(in.width) / static_cast<float>(w);
  in.ratio_h = static_cast<float>(in.height) / static_cast<float>(h);

  util::RgbaImage resized;
  // A photo already at the model's size is read in place.
  const util::RgbaImage* px = &image;
  if (in.width != w || in.height != h) {
    // Area averaging only when both sides shrink; a side that grows needs the
    // triangle filter, whose support widens along a side that shrinks.
    const auto filter = in.width < w && in.height < h ? thumb_cache::Filter::Area : thumb_cache::Filter::Triangle;
    resized = thumb_cache::resize(image, in.width, in.height, filter);
    px = &resized;
  }
  const std::size_t plane = static_cast<std::size_t>(in.width) * in.height;
  in.values.resize(plane * 3);
  // Planes in the order blue, green, red; each with its own mean and deviation.
  constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
  constexpr float kStd[3] = {0.229f, 0.224f, 0.225f};
  constexpr int kChannel[3] = {2, 1, 0};
  for (std::size_t i = 0; i < plane; ++i) {
    const std::uint8_t* p = px->pixels.data() + i * 4;
    for (int c = 0; c < 3; ++c)
      in.values[static_cast<std::size_t>(c) * plane + i] =
          (static_cast<float>(p[kChannel[c]]) / 255.0f - kMean[c]) / kStd[c];
  }
  return in;
}

std::vector<TextBox> postprocess(std::span<const float> probabilities, std::uint32_t width, std::uint32_t height,
                                 std::uint32_t source_w, float ratio_w, float ratio_h, std::uint32_t source_h,
                                 const DbConfig& config) {
  std::vector<std::uint8_t> bitmap(probabilities.size());
  for (std::size_t i = 0; i < probabilities.size(); ++i) bitmap[i] = probabilities[i] > config.binary_threshold;
  std::vector<Region> regions = geometry::find_regions(bitmap, width, height);
  if (regions.size() > kMaxRegions) {
    // Stable, so regions of equal size stay in scan order; at or below the limit the scan order is
    // left alone.
    std::stable_sort(regions.begin(), regions.end(),
                     [](const Region& a, const Region& b) { return a.size() > b.size(); });
    regions.resize(kMaxRegions);
  }
  return geometry::boxes_from_regions(regions, probabilities, width, height, source_w, source_h, ratio_w, ratio_h,
                                      config);
}

}  // namespace vornelic::ocr::det
