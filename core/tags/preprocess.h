#pragma once
// The scene encoder's input: the image's shorter side brought to 224 with the
// Catmull-Rom filter (vertical pass first), the centre 224 x 224 cut out, and
// each channel normalised with the mean and deviation the model was trained
// with, in planes R, G, B. Alpha is ignored.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/util/rgba_image.h"

namespace vornelic::tags::preprocess {

inline constexpr std::uint32_t kSceneInputSize = 224;
inline constexpr std::size_t kInputValues = 3 * kSceneInputSize * kSceneInputSize;  // 150,528

inline constexpr float kMean[3] = {0.48145466f, 0.4578275f, 0.40821073f};
inline constexpr float kStd[3] = {0.26862954f, 0.26130258f, 0.27577713f};

// Exactly 224 x 224; an image with a zero side gives black.
util::RgbaImage resize_center_crop(const util::RgbaImage& image);

// The [1, 3, 224, 224] values of a 224 x 224 image.
std::vector<float> clip_input_tensor(const util::RgbaImage& square);

}  // namespace vornelic::tags::preprocess
