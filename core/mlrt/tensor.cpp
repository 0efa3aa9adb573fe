/*
 * Describes tensor types and shapes as numbers and text, and ties each run output to the runtime
 * value behind it. A Tensor keeps that value, its shape and a bare data pointer together, so the
 * value is released only when the tensor gives it up.
 */
#include "core/mlrt/tensor.h"

#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/mlrt/ort_api.h"

namespace vornelic::mlrt {

std::string element_type_name(ElementType type) {
  switch (type) {
    case ElementType::f32: return "float32";
    case ElementType::u8: return "uint8";
    case ElementType::i8: return "int8";
    case ElementType::u16: return "uint16";
    case ElementType::i16: return "int16";
    case ElementType::i32: return "int32";
    case ElementType::i64: return "int64";
    case ElementType::string: return "string";
    case ElementType::boolean: return "bool";
    case ElementType::f16: return "float16";
    case ElementType::f64: return "float64";
    case ElementType::u32: return "uint32";
    case ElementType::u64: return "uint64";
    case ElementType::undefined: break;
  }
  // Undefined and numbers outside the enum end up here, so undefined prints as "type 0" and an
  // unlisted 14 as "type 14".
  return fmt::format("type {}", static_cast<int>(type));
}

std::size_t element_size(ElementType type) {
  switch (type) {
    case ElementType::u8: case ElementType::i8: case ElementType::boolean: return 1;
    case ElementType::u16: case ElementType::i16: case ElementType::f16: return 2;
    case ElementType::f32: case ElementType::i32: case ElementType::u32: return 4;
    case ElementType::i64: case ElementType::f64: case ElementType::u64: return 8;
    default: return 0;
  }
}

std::size_t element_count(std::span<const std::int64_t> shape) {
  // Starting at 1 makes an empty shape, a scalar, count as one element.
  std::size_t count = 1;
  for (std::int64_t d : shape) {
    if (d <= 0) return 0;
    // Dividing first catches a product that would wrap; overflow yields 0, the same answer as an
    // open or zero dimension.
    if (count > std::numeric_limits<std::size_t>::max() / static_cast<std::size_t>(d)) return 0;
    count *= static_cast<std::size_t>(d);
  }
  return count;
}

std::string shape_text(std::span<const std::int64_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

Tensor::Tensor(const ort::Api* api, ort::OrtValue* value, std::size_t position, std::string name, ElementType type,
               std::vector<std::int64_t> shape, const void* data)
    : value_(value, Release{api}), position_(position), name_(std::move(name)), type_(type), shape_(std::move(shape)),
      data_(data) {}

void Tensor::Release::operator()(ort::OrtValue* value) const {
  if (value) api->ReleaseValue(value);
}

}  // namespace vornelic::mlrt
