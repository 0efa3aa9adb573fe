#pragma once
// The checks every model output passes before it is read: how many outputs came
// back, and for each its element type, its element count (exact or at least)
// and, for floating-point data, that every value is finite. A model that does
// not meet them is a bad_output error naming the output, never a crash or a
// read past the end.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/mlrt/error.h"
#include "core/mlrt/tensor.h"
#include "core/util/result.h"

namespace vornelic::mlrt {

struct OutputCheck {
  std::optional<std::size_t> element_count;      // exactly this many values
  std::optional<std::size_t> min_element_count;  // at least this many
  bool finite = true;                            // f32/f64: no NaN or infinity

  static OutputCheck exactly(std::size_t count) {
    OutputCheck c;
    c.element_count = count;
    return c;
  }
  static OutputCheck at_least(std::size_t count) {
    OutputCheck c;
    c.min_element_count = count;
    return c;
  }
  OutputCheck allowing_non_finite() const {
    OutputCheck c = *this;
    c.finite = false;
    return c;
  }
};

[[nodiscard]] Result<void, Error> check_output_count(std::span<const Tensor> outputs, std::size_t expected);

// The output's values after the checks, for f32, u8, i64 (and the other fixed-size types).
[[nodiscard]] Result<std::span<const float>, Error> read_f32(const Tensor& output, const OutputCheck& check = {});
[[nodiscard]] Result<std::span<const std::uint8_t>, Error> read_u8(const Tensor& output, const OutputCheck& check = {});
[[nodiscard]] Result<std::span<const std::int64_t>, Error> read_i64(const Tensor& output,
                                                                    const OutputCheck& check = {});

// The same checks on the output at a position of a run's outputs, which must be there.
[[nodiscard]] Result<std::span<const float>, Error> read_f32(std::span<const Tensor> outputs, std::size_t position,
                                                             const OutputCheck& check = {});

}  // namespace vornelic::mlrt
