#pragma once
// The arithmetic around the embedder's model run: its input tensor from an
// aligned face, the first 512 output values and their unit length.
#include <cstdint>
#include <span>
#include <vector>

#include "core/faces/model_error.h"
#include "core/util/result.h"
#include "core/util/rgba_image.h"

namespace vornelic::faces {

inline constexpr std::size_t kEmbeddingDim = 512;

// [1, 3, 112, 112] as (v - 127.5) / 127.5; any other size is refused with
// InvalidInput.
[[nodiscard]] Result<std::vector<float>, ModelError> embedder_input(const util::RgbaImage& face);

// The first 512 of the model's values, normalised; fewer is an Inference error.
[[nodiscard]] Result<std::vector<float>, ModelError> take_embedding(std::span<const float> output);

// Divides by the L2 norm (summed in f32 in index order); a vector whose norm is
// not above f32 epsilon stays as it is.
void l2_normalize(std::span<float> values);

// The similarity of two faces: the dot product summed in f32 in index order; 0
// when the lengths differ or are 0.
float similarity(std::span<const float> a, std::span<const float> b);

}  // namespace vornelic::faces
