/*
 * Prepares pictures for the face detector and turns its raw grids back into boxes. detector_input
 * puts the resized picture in the top-left of a square tensor and returns the scale it used. That
 * scale must go to decode_detections with the outputs of the same run, since boxes and landmarks
 * are divided by it to get back to source pixels. The decoded faces then pass through nms before
 * they are returned. The functions keep no state between calls.
 */
#include "core/faces/detection.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "core/thumb_cache/resample.h"

namespace vornelic::faces {
namespace {

constexpr float kSide = static_cast<float>(kDetectorSide);

// The score order of the suppression: NaN below every number.
bool higher_score(const FaceDetection& a, const FaceDetection& b) {
  // Testing a before b makes two NaN scores equivalent, which keeps this the strict weak ordering
  // std::stable_sort requires.
  if (std::isnan(a.score)) return false;
  if (std::isnan(b.score)) return true;
  return a.score > b.score;
}

// Overlap of two boxes; fmin/fmax take the number when one side is NaN, and a
// NaN difference counts as no overlap.
float iou(const FaceDetection& kept, const FaceDetection& c) {
  const float iw = std::fmax(0.0f, std::fmin(kept.x + kept.w, c.x + c.w) - std::fmax(kept.x, c.x));
  const float ih = std::fmax(0.0f, std::fmin(kept.y + kept.h, c.y + c.h) - std::fmax(kept.y, c.y));
  // Two 10x10 boxes shifted by 5 along x share 50 of a union of 150, an IoU of one third: below
  // the default 0.4, so both stay.
  const float inter = iw * ih;
  const float uni = kept.w * kept.h + c.w * c.h - inter;
  return uni > 0 ? inter / uni : 0.0f;
}

}  // namespace

std::uint32_t round_to_u32(double value) {
  // The negated test catches NaN as well as zero and negatives; together with the upper limit
  // below it keeps the cast in range, since converting an out-of-range double is undefined.
  if (!(value > 0)) return 0;
  const double r = std::round(value);
  if (r >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(r);
}

Letterbox letterbox(std::uint32_t width, std::uint32_t height) {
  const float fw = static_cast<float>(width), fh = static_cast<float>(height);
  const float sx = kSide / fw, sy = kSide / fh;
  // The smaller ratio makes both sides fit: 1280x720 gives 0.5 and 0.89, so 0.5 and a 640x360
  // picture. A zero side divides to infinity and leaves the choice to the other; with both zero
  // the products are NaN and round to 0.
  const float s = std::isnan(sx) ? sy : std::fmin(sx, sy);
  return Letterbox{s, round_to_u32(fw * s), round_to_u32(fh * s)};
}

DetectorInput detector_input(const util::RgbaImage& image) {
  constexpr std::size_t plane = static_cast<std::size_t>(kDetectorSide) * kDetectorSide;
  DetectorInput in{std::vector<float>(3 * plane, 0.0f), 0};
  const Letterbox box = letterbox(image.width, image.height);
  in.scale = box.scale;
  // A side that rounds to nothing (a zero side, a 1-pixel line shrunk) leaves
  // the padding alone: the model still runs on an empty frame.
  const std::uint32_t w = std::min(box.width, kDetectorSide), h = std::min(box.height, kDetectorSide);
  // The scale is already set, so even an empty frame returns with the one letterbox computed.
  if (w == 0 || h == 0 || image.width == 0 || image.height == 0) return in;
  util::RgbaImage resized;
  const util::RgbaImage* src = &image;
  if (w != image.width || h != image.height) {
    resized = thumb_cache::resize(image, w, h, thumb_cache::Filter::Triangle);
    src = &resized;
  }
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* p = src->pixel(x, y);
      const std::size_t at = static_cast<std::size_t>(y) * kDetectorSide + x;
      // Interleaved pixels become three consecutive planes, with rows always kDetectorSide apart
      // however narrow the picture is. Bytes 0 and 255 map to -0.99609375 and 0.99609375, so the
      // zero padding lies midway between them.
      for (std::size_t c = 0; c < 3; ++c) in.tensor[c * plane + at] = (static_cast<float>(p[c]) - 127.5f) * 0.0078125f;
    }
  }
  return in;
}

std::uint64_t anchors_for_stride(std::uint32_t stride) {
  // Strides 8, 16 and 32 give grids of 80, 40 and 20 cells a side, hence 12800, 3200 and 800
  // anchors.
  const std::uint64_t n = kDetectorSide / stride;
  return kAnchorsPerCell * n * n;
}

Result<std::vector<FaceDetection>, ModelError> decode_detections(const std::array<std::span<const float>, 9>& outputs,
                                                                 float scale, float score_threshold,
                                                                 float nms_threshold) {
  static constexpr const char* kKinds[] = {"scores", "bbox", "kps"};
  static constexpr std::uint64_t kPer[] = {1, 4, 10};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::uint64_t n = kDetectorSide / kDetectorStrides[i];
    const std::uint64_t a = anchors_for_stride(kDetectorStrides[i]);
    for (std::size_t kind = 0; kind < 3; ++kind) {
      // The sizes must be settled before decoding, because the loops below index boxes and key
      // points through bare pointers with only the score count as their limit.
      const std::uint64_t have = outputs[i + 3 * kind].size(), want = kPer[kind] * a;
      if (have != want)
        return fail(ModelError::inference(
            fmt::format("`{}` output for grid {} has {} values, expected {}", kKinds[kind], n, have, want)));
    }
  }
  std::vector<FaceDetection> found;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::uint32_t stride_u = kDetectorStrides[i];
    const std::uint64_t n = kDetectorSide / stride_u;
    const float stride = static_cast<float>(stride_u);
    const auto scores = outputs[i], boxes = outputs[i + 3], kps = outputs[i + 6];
    for (std::uint64_t k = 0; k < scores.size(); ++k) {
      if (scores[k] < score_threshold) continue;
      // Neighbouring anchors share a cell, and cells run row by row. At stride 8, k = 165 is cell
      // 82, so cx = 2 and cy = 1; distances 1, 1, 2, 2 then give corners (8, 0) and (32, 24), a
      // 24x24 box.
      const std::uint64_t cell = k / kAnchorsPerCell;
      const float cx = static_cast<float>(cell % n), cy = static_cast<float>(cell / n);
      const float* d = boxes.data() + 4 * k;
      const float x1 = (cx - d[0]) * stride, y1 = (cy - d[1]) * stride;
      const float x2 = (cx + d[2]) * stride, y2 = (cy + d[3]) * stride;
      FaceDetection f{x1, y1, x2 - x1, y2 - y1, {}, scores[k]};
      const float* p = kps.data() + 10 * k;
      for (std::size_t j = 0; j < 5; ++j) {
        f.landmarks[2 * j] = (p[2 * j] + cx) * stride;
        f.landmarks[2 * j + 1] = (p[2 * j + 1] + cy) * stride;
      }
      f.x /= scale, f.y /= scale, f.w /= scale, f.h /= scale;
      for (float& v : f.landmarks) v /= scale;
      found.push_back(f);
    }
  }
  return nms(std::move(found), nms_threshold);
}

std::vector<FaceDetection> nms(std::vector<FaceDetection> detections, float threshold) {
  std::stable_sort(detections.begin(), detections.end(), higher_score);
  std::vector<FaceDetection> kept;
  for (const FaceDetection& c : detections) {
    bool drop = false;
    // Only kept faces are compared, so a face that overlaps nothing but a dropped one survives.
    for (const FaceDetection& k : kept) {
      if (iou(k, c) >= threshold) {
        drop = true;
        break;
      }
    }
    if (!drop) kept.push_back(c);
  }
  return kept;
}

}  // namespace vornelic::faces
