#pragma once
// Errors are values: functions return std::expected<T, E>. VORNELIC_TRY unwraps a
// value or returns its error from the enclosing function in one line.
#include <expected>
#include <utility>

namespace vornelic {

template <typename T, typename E>
using Result = std::expected<T, E>;

template <typename E>
[[nodiscard]] constexpr std::unexpected<std::decay_t<E>> fail(E&& error) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(error));
}

}  // namespace vornelic

// GCC statement expression: evaluates to the value, or returns the error
// (converted to the function's error type through std::unexpected; an error type
// that wraps a lower one, as LibraryError wraps db::DbError, declares that one
// conversion as an implicit constructor, and no call site converts by hand).
#define VORNELIC_TRY(expr)                                          \
  ({                                                                \
    auto&& vornelic_try_result_ = (expr);                           \
    if (!vornelic_try_result_.has_value())                          \
      return std::unexpected(std::move(vornelic_try_result_).error()); \
    std::move(vornelic_try_result_).value();                        \
  })

// For std::expected<void, E>.
#define VORNELIC_TRY_VOID(expr)                                     \
  do {                                                              \
    auto&& vornelic_try_result_ = (expr);                           \
    if (!vornelic_try_result_.has_value())                          \
      return std::unexpected(std::move(vornelic_try_result_).error()); \
  } while (0)
