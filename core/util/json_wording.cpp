/*
 * Turns a JSON value that a reader did not want into an error text, and reads enumeration names
 * and UUIDs with such texts as their failures. describe_unexpected names the kind of the value
 * and, for booleans, numbers and strings, its content too. invalid_type wraps that phrase, and
 * read_enum and read_uuid return it when the JSON type itself is wrong. A string that has the
 * right type but unusable content gets a wording of its own.
 */
#include "core/util/json_wording.h"

#include <cmath>
#include <vector>

namespace vornelic::json::wording {
namespace {

std::string json_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        else
          out += c;
    }
  }
  return out + "\"";
}

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string text = fmt::format("{}", v);
  // fmt writes 2.0 as "2", which would look like an integer in the message, so it becomes "2.0";
  // 1e+20 already holds an "e" and stays.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string describe_unexpected(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Value::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Value::value_t::string: return "string " + json_quoted(v.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "unexpected value";
  }
}

std::string invalid_type(const Value& found, std::string_view wanted) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(found), wanted);
}

std::string unknown_variant(std::string_view given, std::span<const std::string_view> names) {
  std::string out = fmt::format("unknown variant `{}`, expected ", given);
  if (names.empty()) return out + "nothing";
  if (names.size() == 1) return out + fmt::format("`{}`", names[0]);
  if (names.size() == 2) return out + fmt::format("`{}` or `{}`", names[0], names[1]);
  out += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  return out;
}

Result<std::size_t, std::string> read_enum(const Value& v, std::span<const std::string_view> names) {
  const std::string* name = nullptr;
  if (v.is_string()) {
    name = &v.get_ref<const std::string&>();
  } else if (v.is_object()) {
    if (v.size() != 1) return fail(fmt::format("invalid value: map, expected map with a single key"));
    auto it = v.begin();
    name = &it.key();
    // A payload is refused here only under an accepted name. With an unknown name the code falls
    // through, so the message is about the name and not about its payload.
    if (!it.value().is_null()) {
      for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == *name) return fail(invalid_type(it.value(), "unit variant"));
    }
  } else {
    return fail(invalid_type(v, "string or map"));
  }
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == *name) return i;
  return fail(unknown_variant(*name, names));
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

Result<Uuid, std::string> read_uuid(const Value& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a formatted UUID string"));
  const auto& text = v.get_ref<const std::string&>();
  if (auto parsed = Uuid::parse(text)) return *parsed;
  return fail("UUID parsing failed: " + uuid_fault(text));
}

}  // namespace vornelic::json::wording
