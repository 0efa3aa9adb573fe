#pragma once
// The subject segmenter: one session of the segmentation model that turns a
// photo, stretched to a 1024 x 1024 square, into a grey mask of that square
// (255 subject, 0 background). The model gives logits; the mask byte is
// round(255 * sigmoid). Segmentations of one segmenter never overlap.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/download/model_files.h"
#include "core/editor/mask.h"
#include "core/mlrt/error.h"
#include "core/mlrt/options.h"
#include "core/mlrt/session.h"
#include "core/util/result.h"
#include "core/util/rgba_image.h"

namespace vornelic::subject {

inline constexpr std::uint32_t kMaskSide = 1024;
inline constexpr std::size_t kMaskPixels = static_cast<std::size_t>(kMaskSide) * kMaskSide;

inline constexpr std::string_view kModelMissing =
    "the Select Subject model is not installed \u2014 download it from the subject panel";

// The model's input: the photo stretched (aspect ignored) to 1024 x 1024 with
// the triangle filter, then (byte / 255 - mean) / std per channel, planar
// red, green, blue. An empty photo gives an all-zero square; alpha is unused.
std::vector<float> input_tensor(const util::RgbaImage& photo);

// byte = round(255 * sigmoid(x)) per value, value k at pixel (k mod s, k div s);
// none unless there are exactly s * s values.
std::optional<editor::SubjectMask> mask_from_logits(std::span<const float> logits, std::uint32_t side);

class Segmenter {
 public:
  explicit Segmenter(std::shared_ptr<mlrt::Session> session) : session_(std::move(session)) {}

  // The 1024 x 1024 mask of the photo (any size). Blocking and compute-bound.
  [[nodiscard]] Result<editor::SubjectMask, mlrt::Error> segment(const util::RgbaImage& photo) const;
  // The same from prepared input values (3 x 1024 x 1024).
  [[nodiscard]] Result<editor::SubjectMask, mlrt::Error> segment_input(std::span<const float> input) const;

 private:
  std::shared_ptr<mlrt::Session> session_;
  mutable std::mutex lock_;
};

// Loads the set's segmentation model (its first file): the runtime first (its
// error as it is, so a missing runtime is never reported as a missing model),
// then the model file (kModelMissing when it is not a regular file), then the
// session ("subject segmentation failed: <runtime text>"). Blocking.
[[nodiscard]] Result<std::shared_ptr<const Segmenter>, mlrt::Error> load_segmenter(
    const model_download::ModelSet& set, const mlrt::InferenceOptions& options);

}  // namespace vornelic::subject
