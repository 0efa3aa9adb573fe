#pragma once
// What the face detector computes around its model run: the letterboxed input
// tensor, the decoding of the nine outputs (scores, box distances and key-point
// offsets for strides 8, 16 and 32, two anchors per grid cell) and the
// suppression of overlapping faces. Plain arrays in and out, so that every step
// can be checked number by number without a model.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/faces/model_error.h"
#include "core/util/result.h"
#include "core/util/rgba_image.h"

namespace vornelic::faces {

// Box (top-left, size), five landmarks (left eye, other eye, nose, left and
// right mouth corner) and the score, in pixels of the image given to detect.
struct FaceDetection {
  float x = 0, y = 0, w = 0, h = 0;
  std::array<float, 10> landmarks{};
  float score = 0;
  bool operator==(const FaceDetection&) const = default;
};

inline constexpr std::uint32_t kDetectorSide = 640;
inline constexpr std::array<std::uint32_t, 3> kDetectorStrides = {8, 16, 32};
inline constexpr std::uint32_t kAnchorsPerCell = 2;
inline constexpr float kDetectorScoreThreshold = 0.5f;
inline constexpr float kDetectorNmsThreshold = 0.4f;

// The letterbox: the image scaled by `scale` to width x height, top-left.
struct Letterbox {
  float scale = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
Letterbox letterbox(std::uint32_t width, std::uint32_t height);

// The [1, 3, 640, 640] input of the detector: the letterboxed image (triangle
// filter when it must be resized) as (v - 127.5) / 128, zero elsewhere. The
// alpha channel is not read.
struct DetectorInput {
  std::vector<float> tensor;
  float scale = 0;
};
DetectorInput detector_input(const util::RgbaImage& image);

// The values an output must hold for a stride: scores A, boxes 4A, key points
// 10A with A = 2 x (640 / stride)^2.
std::uint64_t anchors_for_stride(std::uint32_t stride);

// The nine outputs taken by declared position: scores of strides 8/16/32, then
// their boxes, then their key points. Checks every count (scores, boxes, key
// points; strides in order), decodes the anchors at or above the threshold,
// maps them back by the letterbox scale and suppresses overlaps.
[[nodiscard]] Result<std::vector<FaceDetection>, ModelError> decode_detections(
    const std::array<std::span<const float>, 9>& outputs, float scale,
    float score_threshold = kDetectorScoreThreshold, float nms_threshold = kDetectorNmsThreshold);

// Greedy suppression: highest score first (a NaN score ranks last, ties keep
// their order), a candidate goes at the first kept face it overlaps with an
// IoU at or above the threshold.
std::vector<FaceDetection> nms(std::vector<FaceDetection> detections, float threshold);

// f32 to u32 as the letterbox and the crops round: halves away from zero,
// negative and NaN to 0, saturating at the top.
std::uint32_t round_to_u32(double value);

}  // namespace vornelic::faces
