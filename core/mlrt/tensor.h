#pragma once
// Tensors in and out of a model run: inputs are views of the caller's memory
// (the runtime reads them in place), outputs own the runtime's value and expose
// its data only through the checked readers of check.h.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vornelic::mlrt {

namespace ort {
struct OrtValue;
class Api;
}  // namespace ort

// The runtime's element type numbering.
enum class ElementType : int {
  undefined = 0, f32 = 1, u8 = 2, i8 = 3, u16 = 4, i16 = 5, i32 = 6, i64 = 7, string = 8, boolean = 9,
  f16 = 10, f64 = 11, u32 = 12, u64 = 13,
};
std::string element_type_name(ElementType type);
// Bytes per element; 0 for types without a fixed size (strings, unknown).
std::size_t element_size(ElementType type);

// The product of the dimensions; 0 when one is negative (unknown) or zero.
std::size_t element_count(std::span<const std::int64_t> shape);
// "[1, 3, -1]"
std::string shape_text(std::span<const std::int64_t> shape);

// An input or output of a model: its name and declared type and shape (-1 for a
// dimension the model leaves open).
struct Port {
  std::string name;
  bool is_tensor = true;
  ElementType type = ElementType::undefined;
  std::vector<std::int64_t> shape;
};

// A tensor over memory the caller keeps alive for the run.
struct TensorView {
  ElementType type = ElementType::undefined;
  const void* data = nullptr;
  std::size_t bytes = 0;
  std::vector<std::int64_t> shape;

  static TensorView f32(std::span<const float> values, std::vector<std::int64_t> shape) {
    return {ElementType::f32, values.data(), values.size_bytes(), std::move(shape)};
  }
  static TensorView u8(std::span<const std::uint8_t> values, std::vector<std::int64_t> shape) {
    return {ElementType::u8, values.data(), values.size_bytes(), std::move(shape)};
  }
  static TensorView i64(std::span<const std::int64_t> values, std::vector<std::int64_t> shape) {
    return {ElementType::i64, values.data(), values.size_bytes(), std::move(shape)};
  }
};

// One output of a run, owning the runtime's value.
class Tensor {
 public:
  Tensor(const ort::Api* api, ort::OrtValue* value, std::size_t position, std::string name, ElementType type,
         std::vector<std::int64_t> shape, const void* data);
  Tensor(Tensor&&) noexcept = default;
  Tensor& operator=(Tensor&&) noexcept = default;

  std::size_t position() const { return position_; }
  const std::string& name() const { return name_; }
  ElementType type() const { return type_; }
  const std::vector<std::int64_t>& shape() const { return shape_; }
  std::size_t element_count() const { return mlrt::element_count(shape_); }
  // The data as T; only for the type it holds (check.h reads through this after checking).
  template <typename T>
  std::span<const T> raw() const {
    return {static_cast<const T*>(data_), data_ ? element_count() : 0};
  }

 private:
  struct Release {
    const ort::Api* api;
    void operator()(ort::OrtValue* value) const;
  };
  std::unique_ptr<ort::OrtValue, Release> value_;
  std::size_t position_;
  std::string name_;
  ElementType type_;
  std::vector<std::int64_t> shape_;
  const void* data_;
};

}  // namespace vornelic::mlrt
