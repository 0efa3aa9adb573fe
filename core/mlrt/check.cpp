/*
 * Stands between a finished run and the code that reads its outputs: a typed span comes back only
 * once element type, element count and, unless switched off, finiteness have passed. The public
 * readers differ just in the C++ type and tag they hand to one shared template, which builds each
 * of its failures through one helper that names the output.
 */
#include "core/mlrt/check.h"

#include <cmath>

#include <fmt/format.h>

namespace vornelic::mlrt {
namespace {

Error bad(const Tensor& t, std::string why) {
  return make_error(ErrorKind::bad_output, fmt::format("output {} (`{}`) {}", t.position(), t.name(), why));
}

template <typename T>
Result<std::span<const T>, Error> read_as(const Tensor& t, ElementType want, const OutputCheck& check) {
  // Tested before the data is touched, since raw<T> below views the output as values of T.
  if (t.type() != want) {
    return fail(bad(t, fmt::format("has element type {}, expected {}", element_type_name(t.type()),
                                   element_type_name(want))));
  }
  const std::size_t count = t.element_count();
  if (check.element_count && count != *check.element_count) {
    return fail(bad(t, fmt::format("has {} values (shape {}), expected {}", count, shape_text(t.shape()),
                                   *check.element_count)));
  }
  // Both limits apply when both are set; with neither, even an output of zero values passes.
  if (check.min_element_count && count < *check.min_element_count) {
    return fail(bad(t, fmt::format("has {} values (shape {}), expected at least {}", count, shape_text(t.shape()),
                                   *check.min_element_count)));
  }
  std::span<const T> values = t.template raw<T>();
  // Integer types drop this block at compile time. The scan stops at the first NaN or infinity, so
  // that index is the one reported.
  if constexpr (std::is_floating_point_v<T>) {
    if (check.finite) {
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (!std::isfinite(values[i])) return fail(bad(t, fmt::format("has a non-finite value at index {}", i)));
      }
    }
  }
  return values;
}

}  // namespace

Result<void, Error> check_output_count(std::span<const Tensor> outputs, std::size_t expected) {
  if (outputs.size() != expected) {
    return fail(make_error(ErrorKind::bad_output,
                           fmt::format("the model gave {} outputs, expected {}", outputs.size(), expected)));
  }
  return {};
}

Result<std::span<const float>, Error> read_f32(const Tensor& output, const OutputCheck& check) {
  return read_as<float>(output, ElementType::f32, check);
}
Result<std::span<const std::uint8_t>, Error> read_u8(const Tensor& output, const OutputCheck& check) {
  return read_as<std::uint8_t>(output, ElementType::u8, check);
}
Result<std::span<const std::int64_t>, Error> read_i64(const Tensor& output, const OutputCheck& check) {
  return read_as<std::int64_t>(output, ElementType::i64, check);
}

Result<std::span<const float>, Error> read_f32(std::span<const Tensor> outputs, std::size_t position,
                                               const OutputCheck& check) {
  // Positions count from zero: with 2 outputs, position 2 is already missing. The index below
  // relies on this test.
  if (position >= outputs.size()) {
    return fail(make_error(ErrorKind::bad_output,
                           fmt::format("the model gave {} outputs, output {} is missing", outputs.size(), position)));
  }
  return read_f32(outputs[position], check);
}

}  // namespace vornelic::mlrt
