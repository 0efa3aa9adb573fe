#pragma once
// Errors are values: functions return Result<T, E>, a std::expected that must be
// looked at (an ignored Result is a build error: the class is [[nodiscard]] and the
// build turns unused-result into an error). VORNELIC_TRY unwraps a value or returns
// its error from the enclosing function in one line.
#include <expected>
#include <utility>

namespace vornelic {

// Exactly std::expected, plus [[nodiscard]] on the type so that every function
// returning one is nodiscard without saying so. It converts both ways with
// std::expected (a sliced copy is a plain expected), and std::unexpected and values
// construct and assign it as they do the base.
template <typename T, typename E>
class [[nodiscard]] Result : public std::expected<T, E> {
  using Base = std::expected<T, E>;

 public:
  using Base::Base;
  using Base::operator=;
  constexpr Result() = default;
  constexpr Result(const Result&) = default;
  constexpr Result(Result&&) = default;
  constexpr Result& operator=(const Result&) = default;
  constexpr Result& operator=(Result&&) = default;
  constexpr Result(const Base& other) : Base(other) {}
  constexpr Result(Base&& other) : Base(std::move(other)) {}
};

// The base's value comparison would take a whole Result for a value and recurse.
template <typename T1, typename E1, typename T2, typename E2>
constexpr bool operator==(const Result<T1, E1>& x, const Result<T2, E2>& y) {
  return static_cast<const std::expected<T1, E1>&>(x) == static_cast<const std::expected<T2, E2>&>(y);
}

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

// For Result<void, E>.
#define VORNELIC_TRY_VOID(expr)                                     \
  do {                                                              \
    auto&& vornelic_try_result_ = (expr);                           \
    if (!vornelic_try_result_.has_value())                          \
      return std::unexpected(std::move(vornelic_try_result_).error()); \
  } while (0)
