/*
 * Runs the detection model on a photo and refuses models of the wrong shape. load_detector checks
 * the ports once, so detect can pass its fixed layout without asking again; what detect still
 * checks on each run is the number of values that came back.
 */
#include "core/ocr/detector.h"

#include <fmt/format.h>

#include "core/mlrt/tensor.h"

namespace vornelic::ocr::det {
namespace {

// A negative size is a dimension the model leaves open, so 3 and -1 both pass for the channels.
// index must lie within shape.
bool dim_is(const std::vector<std::int64_t>& shape, std::size_t index, std::int64_t value) {
  return shape[index] == value || shape[index] < 0;
}

}  // namespace

Result<std::vector<TextBox>, OcrError> DbTextDetector::detect(const util::RgbaImage& image) const {
  const DetInput in = preprocess(image);
  auto out = engine::run_single_output(*session_, in.values, {1, 3, in.height, in.width});
  if (!out) return fail(OcrError::detection(out.error()));
  const std::size_t expected = static_cast<std::size_t>(in.width) * in.height;
  // postprocess reads the map by width and height, so a map of another length must not reach it.
  if (out->values.size() != expected)
    return fail(OcrError::detection(
        fmt::format("probability map has {} values, expected {}", out->values.size(), expected)));
  return postprocess(out->values, in.width, in.height, image.width, in.ratio_w, in.ratio_h, image.height, config_);
}

Result<std::unique_ptr<DbTextDetector>, OcrError> load_detector(const model_download::ModelSet& set,
                                                                const std::filesystem::path& path,
                                                                const mlrt::InferenceOptions& options) {
  auto session = VORNELIC_TRY(engine::build_session(set, path, options));
  const auto& inputs = session->session().inputs();
  const auto& outputs = session->session().outputs();
  // The order matters: the counts are tested before inputs[0] and outputs[0], and the four
  // dimensions before dim_is indexes them. Further outputs are tolerated; height and width are not
  // looked at.
  const bool fits = inputs.size() == 1 && !outputs.empty() && inputs[0].type == mlrt::ElementType::f32 &&
                    inputs[0].shape.size() == 4 && dim_is(inputs[0].shape, 1, 3) &&
                    outputs[0].type == mlrt::ElementType::f32 && outputs[0].shape.size() == 4 &&
                    dim_is(outputs[0].shape, 1, 1);
  if (!fits) {
    const auto shape_of = [](const std::vector<mlrt::Port>& ports) {
      return ports.empty() ? std::string("nothing") : mlrt::shape_text(ports[0].shape);
    };
    return fail(OcrError::model_load(fmt::format(
        "{} is not a text detector: it takes {} and gives {}, a detector takes [1, 3, height, width] and gives "
        "[1, 1, height, width]",
        path.string(), shape_of(inputs), shape_of(outputs))));
  }
  return std::make_unique<DbTextDetector>(std::move(session), DbConfig{});
}

}  // namespace vornelic::ocr::det
