#pragma once
// How the argument and record readers word a value they did not want, so that a
// command argument and a record read in the core (a smart rule) fail with the same
// texts: "invalid type: integer `7`, expected a string", "unknown variant `x`,
// expected `a` or `b`", "missing field `kind`".
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "core/util/json_strict.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::json::wording {

// "integer `7`", "string \"x\"", "boolean `true`", "null", "sequence", "map".
std::string describe_unexpected(const Value& value);
// "invalid type: <found>, expected <wanted>"
std::string invalid_type(const Value& found, std::string_view wanted);
// "unknown variant `<given>`, expected ..." with the accepted names.
std::string unknown_variant(std::string_view given, std::span<const std::string_view> names);
// "missing field `<name>`"
std::string missing_field(std::string_view name);

// An enumeration value (a name, or a map of one name to null): its index in `names`.
[[nodiscard]] Result<std::size_t, std::string> read_enum(const Value& value, std::span<const std::string_view> names);
// A UUID string in any of the usual forms.
[[nodiscard]] Result<Uuid, std::string> read_uuid(const Value& value);

// A JSON integer that fits T (a number with a fraction or an exponent is refused
// as a float); `wanted` names T in messages ("u32", "i64").
template <typename T>
[[nodiscard]] Result<T, std::string> read_integer(const Value& v, std::string_view wanted) {
  auto out_of_range = [&](auto n) { return fmt::format("invalid value: integer `{}`, expected {}", n, wanted); };
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return fail(out_of_range(n));
    return static_cast<T>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (n < 0 || static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return fail(out_of_range(n));
    } else {
      if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          n > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        return fail(out_of_range(n));
    }
    return static_cast<T>(n);
  }
  return fail(invalid_type(v, wanted));
}

}  // namespace vornelic::json::wording
