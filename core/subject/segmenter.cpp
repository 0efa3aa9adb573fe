/*
 * Turns a photo into a subject mask by running it through a segmentation model. The photo becomes
 * three normalised colour planes, the model turns these into one logit per pixel, and the logits
 * become mask bytes. Preparing the input and converting the logits are free functions without
 * state; the session is what concurrent calls share, and its use is serialised by a lock. Loading
 * checks the runtime, the model file and the session in that order, and yields a segmenter only
 * when all three succeed.
 */
#include "core/subject/segmenter.h"

#include <cmath>
#include <filesystem>
#include <system_error>

#include "core/mlrt/check.h"
#include "core/model_session/ready_session.h"
#include "core/thumb_cache/resample.h"

namespace vornelic::subject {
namespace {

// In red, green, blue order and on the 0 to 1 scale, so they apply after the division by 255.
constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
constexpr float kStd[3] = {0.229f, 0.224f, 0.225f};

// A runtime failure keeps its own text, so it reads the same here as when ensure_runtime reports
// it.
mlrt::Error segmentation_failed(mlrt::Error e) {
  if (!e.is_runtime_failure()) e.message = "subject segmentation failed: " + e.message;
  return e;
}

}  // namespace

std::vector<float> input_tensor(const util::RgbaImage& photo) {
  util::RgbaImage square;
  if (photo.width == kMaskSide && photo.height == kMaskSide) {
    square = photo;
  } else if (photo.width == 0 || photo.height == 0) {
    // The black square is normalised like any other, so the model sees about -2.118 in red, not 0.
    square = util::RgbaImage{kMaskSide, kMaskSide, std::vector<std::uint8_t>(kMaskPixels * 4, 0)};
  } else {
    // The user waits for it: the rows go to the foreground pool.
    square = thumb_cache::resize(photo, kMaskSide, kMaskSide, thumb_cache::Filter::Triangle,
                                 thumb_cache::RowPool::foreground);
  }
  std::vector<float> out(kMaskPixels * 3);
  // Plane c starts at c * 1048576, and pixel (x, y) sits at y * 1024 + x within it.
  float* planes[3] = {out.data(), out.data() + kMaskPixels, out.data() + 2 * kMaskPixels};
  const std::uint8_t* px = square.pixels.data();
  for (int c = 0; c < 3; ++c) {
    const float mean = kMean[c], std = kStd[c];
    float* plane = planes[c];
    // The source has four bytes per pixel, and c stops at 2, so alpha is skipped. A red byte of
    // 255 gives (1 - 0.485) / 0.229, about 2.249.
    for (std::size_t i = 0; i < kMaskPixels; ++i) plane[i] = (static_cast<float>(px[i * 4 + c]) / 255.0f - mean) / std;
  }
  return out;
}

std::optional<editor::SubjectMask> mask_from_logits(std::span<const float> logits, std::uint32_t side) {
  const std::size_t n = static_cast<std::size_t>(side) * side;
  if (logits.size() != n) return std::nullopt;
  editor::SubjectMask mask{side, side, std::vector<std::uint8_t>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    // A logit of 0 gives 0.5, then 127.5, which rounds away from zero to 128. A very negative
    // logit makes exp infinite and p 0.
    const float p = 1.0f / (1.0f + std::exp(-logits[i]));
    const float v = std::round(255.0f * p);
    mask.pixels[i] = static_cast<std::uint8_t>(v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v));
  }
  return mask;
}

Result<editor::SubjectMask, mlrt::Error> Segmenter::segment(const util::RgbaImage& photo) const {
  // Prepared before the lock: only the run waits for another segmentation.
  const std::vector<float> input = input_tensor(photo);
  return segment_input(input);
}

Result<editor::SubjectMask, mlrt::Error> Segmenter::segment_input(std::span<const float> input) const {
  if (input.size() != kMaskPixels * 3)
    return fail(mlrt::make_error(mlrt::ErrorKind::bad_input, "the segmenter takes 3 x 1024 x 1024 values"));
  const mlrt::TensorView view = mlrt::TensorView::f32(input, {1, 3, kMaskSide, kMaskSide});
  // Held until the return, so reading the logits and building the mask are covered as well as the
  // run.
  std::lock_guard guard(lock_);
  const auto& outputs = session_->outputs();
  if (outputs.empty()) return fail(mlrt::make_error(mlrt::ErrorKind::bad_output, "the model reports no outputs"));
  // Every output must have a name before the model runs, although only output 0 is read.
  for (std::size_t i = 0; i < outputs.size(); ++i)
    if (outputs[i].name.empty())
      return fail(mlrt::make_error(mlrt::ErrorKind::bad_output,
                                   "model output " + std::to_string(i) + " has an empty name"));
  auto results = session_->run(std::span<const mlrt::TensorView>(&view, 1));
  if (!results) return fail(std::move(results).error());
  // Any shape of 1,048,576 finite values ([1, 1, 1024, 1024] or [1024, 1024]).
  auto logits = mlrt::read_f32(*results, 0, mlrt::OutputCheck::exactly(kMaskPixels));
  if (!logits) return fail(std::move(logits).error());
  // The dereference holds because read_f32 was asked for exactly 1024 * 1024 values, the one count
  // mask_from_logits accepts for this side.
  return *mask_from_logits(*logits, kMaskSide);
}

Result<std::shared_ptr<const Segmenter>, mlrt::Error> load_segmenter(const model_download::ModelSet& set,
                                                                    const mlrt::InferenceOptions& options) {
  auto runtime = model_session::ensure_runtime(set);
  if (!runtime) return fail(std::move(runtime).error());
  if (set.files.empty()) return fail(mlrt::make_error(mlrt::ErrorKind::model_load_failed, std::string(kModelMissing)));
  const std::filesystem::path model = set.models_dir / set.files.front().file_name;
  std::error_code ec;
  // With the error code, a path that cannot be examined counts as a missing model instead of
  // throwing.
  if (!std::filesystem::is_regular_file(model, ec))
    return fail(mlrt::make_error(mlrt::ErrorKind::model_load_failed, std::string(kModelMissing)));
  auto session = model_session::open_session(set, model, options);
  if (!session) return fail(segmentation_failed(std::move(session).error()));
  return std::make_shared<const Segmenter>(std::move(*session));
}

}  // namespace vornelic::subject
