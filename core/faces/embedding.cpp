/*
 * Converts an aligned face into the embedder's input and its output into a vector of unit length
 * where the norm allows it. For two such unit vectors, the plain dot product in similarity is
 * their cosine.
 */
#include "core/faces/embedding.h"

#include <cmath>
#include <fmt/format.h>

#include "core/faces/align.h"

namespace vornelic::faces {

Result<std::vector<float>, ModelError> embedder_input(const util::RgbaImage& face) {
  constexpr std::uint32_t side = align::kAlignedSide;
  if (face.width != side || face.height != side)
    return fail(ModelError::invalid_input(fmt::format("expected 112×112 got {}×{}", face.width, face.height)));
  constexpr std::size_t plane = static_cast<std::size_t>(side) * side;
  std::vector<float> t(3 * plane);
  // Regroups interleaved RGBA into three colour planes and skips alpha; bytes 0 and 255 become -1
  // and 1.
  for (std::size_t i = 0; i < plane; ++i)
    for (std::size_t c = 0; c < 3; ++c) t[c * plane + i] = (static_cast<float>(face.pixels[i * 4 + c]) - 127.5f) / 127.5f;
  return t;
}

Result<std::vector<float>, ModelError> take_embedding(std::span<const float> output) {
  if (output.size() < kEmbeddingDim)
    return fail(ModelError::inference(fmt::format("expected ≥{} output values, got {}", kEmbeddingDim, output.size())));
  std::vector<float> e(output.begin(), output.begin() + kEmbeddingDim);
  l2_normalize(e);
  return e;
}

void l2_normalize(std::span<float> values) {
  float sum = 0;
  for (float v : values) sum += v * v;
  const float norm = std::sqrt(sum);
  // Written as a negation so that a NaN norm also leaves the values alone; dividing by a zero norm
  // would fill them with NaN.
  if (!(norm > 1.1920929e-7f)) return;
  for (float& v : values) v /= norm;
}

float similarity(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size() || a.empty()) return 0;
  float s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

}  // namespace vornelic::faces
