#include "core/editor/edit_stack.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace vornelic::editor {
namespace {

using json::Value;
using Err = std::string;

constexpr std::array<std::string_view, 4> kTags = {"adjust", "crop_rotate", "masked_adjust", "background_removal"};
constexpr std::array<std::string_view, 10> kAdjustFields = {"exposure", "highlights", "shadows",  "contrast",
                                                            "brightness", "saturation", "vibrance", "warmth",
                                                            "tint",       "sharpness"};

float* adjust_field(Adjust& a, std::size_t i) {
  float* f[] = {&a.exposure,   &a.highlights, &a.shadows, &a.contrast, &a.brightness,
                &a.saturation, &a.vibrance,   &a.warmth,  &a.tint,     &a.sharpness};
  return f[i];
}
float adjust_field(const Adjust& a, std::size_t i) { return *adjust_field(const_cast<Adjust&>(a), i); }

std::string describe_float(double d) {
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16) return fmt::format("{:.1f}", d);
  return fmt::format("{}", d);
}

// How a met value is named in messages.
std::string found(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Value::value_t::number_float: return fmt::format("floating point `{}`", describe_float(v.get<double>()));
    case Value::value_t::string: return fmt::format("string \"{}\"", v.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

Err invalid_type(const Value& v, std::string_view what) { return fmt::format("invalid type: {}, expected {}", found(v), what); }
Err missing(std::string_view name) { return fmt::format("missing field `{}`", name); }
Err too_long(std::size_t n, std::size_t k) {
  return fmt::format("invalid length {}, expected {} {} in sequence", n, k, k == 1 ? "element" : "elements");
}

// JSON number to the nearest 32-bit float; beyond the range gives infinity.
Result<float, Err> read_f32(const Value& v) {
  if (!v.is_number()) return fail(invalid_type(v, "f32"));
  double d = v.get<double>();
  constexpr double kMax = std::numeric_limits<float>::max();
  if (std::fabs(d) > kMax) {
    // Halfway between FLT_MAX and 2^128 is where rounding reaches infinity.
    if (std::fabs(d) >= 3.4028235677973366e38) return std::copysign(std::numeric_limits<float>::infinity(), d);
    return static_cast<float>(std::copysign(kMax, d));
  }
  return static_cast<float>(d);
}

Result<std::uint32_t, Err> read_u32(const Value& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > 0xFFFFFFFFull) return fail(fmt::format("invalid value: integer `{}`, expected u32", u));
    return static_cast<std::uint32_t>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 0 || i > 0xFFFFFFFFll) return fail(fmt::format("invalid value: integer `{}`, expected u32", i));
    return static_cast<std::uint32_t>(i);
  }
  return fail(invalid_type(v, "u32"));
}

Result<bool, Err> read_bool(const Value& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Result<MaskSource, Err> read_mask(const Value& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == "subject") return MaskSource::subject;
    return fail(fmt::format("unknown variant `{}`, expected `subject`", s));
  }
  if (v.is_object()) {
    if (v.size() != 1) return fail(Err("invalid value: map, expected map with a single key"));
    auto it = v.begin();
    if (it.key() != "subject") return fail(fmt::format("unknown variant `{}`, expected `subject`", it.key()));
    if (!(it.value().is_null() || (it.value().is_object() && it.value().empty())))
      return fail(invalid_type(it.value(), "unit"));
    return MaskSource::subject;
  }
  return fail(invalid_type(v, "string or map"));
}

const Value* member(const Value& obj, std::string_view name) {
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

Result<Adjust, Err> read_adjust_object(const Value& obj) {
  Adjust a;
  for (std::size_t i = 0; i < kAdjustFields.size(); ++i)
    if (const Value* v = member(obj, kAdjustFields[i])) *adjust_field(a, i) = VORNELIC_TRY(read_f32(*v));
  return a;
}

Result<Adjust, Err> read_adjust_list(const Value* first, std::size_t n) {
  if (n > kAdjustFields.size()) return fail(too_long(n, kAdjustFields.size()));
  Adjust a;
  for (std::size_t i = 0; i < n; ++i) *adjust_field(a, i) = VORNELIC_TRY(read_f32(first[i]));
  return a;
}

Result<Adjust, Err> read_adjust_value(const Value& v) {
  if (v.is_object()) return read_adjust_object(v);
  if (v.is_array()) {
    std::vector<Value> items(v.begin(), v.end());
    return read_adjust_list(items.data(), items.size());
  }
  return fail(invalid_type(v, "struct Adjust"));
}

// Reads a record from named members (object form).
Result<EditOp, Err> read_payload_object(std::size_t variant, const Value& obj) {
  auto require = [&](std::string_view name) -> Result<const Value*, Err> {
    const Value* v = member(obj, name);
    if (!v) return fail(missing(name));
    return v;
  };
  switch (variant) {
    case 0: return EditOp(VORNELIC_TRY(read_adjust_object(obj)));
    case 1: {
      CropRotate c;
      c.rect_x = VORNELIC_TRY(read_u32(*VORNELIC_TRY(require("rect_x"))));
      c.rect_y = VORNELIC_TRY(read_u32(*VORNELIC_TRY(require("rect_y"))));
      c.rect_w = VORNELIC_TRY(read_u32(*VORNELIC_TRY(require("rect_w"))));
      c.rect_h = VORNELIC_TRY(read_u32(*VORNELIC_TRY(require("rect_h"))));
      c.rotation_deg = VORNELIC_TRY(read_f32(*VORNELIC_TRY(require("rotation_deg"))));
      return EditOp(c);
    }
    case 2: {
      MaskedAdjust m;
      m.mask = VORNELIC_TRY(read_mask(*VORNELIC_TRY(require("mask"))));
      m.invert = VORNELIC_TRY(read_bool(*VORNELIC_TRY(require("invert"))));
      m.adjust = VORNELIC_TRY(read_adjust_value(*VORNELIC_TRY(require("adjust"))));
      return EditOp(m);
    }
    default: {
      BackgroundRemoval b;
      b.mask = VORNELIC_TRY(read_mask(*VORNELIC_TRY(require("mask"))));
      return EditOp(b);
    }
  }
}

// Reads a record from its elements in field order (positional form).
Result<EditOp, Err> read_payload_list(std::size_t variant, const std::vector<Value>& items) {
  std::size_t n = items.size();
  auto exact = [&](std::size_t k, std::string_view name) -> Result<void, Err> {
    if (n < k)
      return fail(fmt::format("invalid length {}, expected struct {} with {} {}", n, name, k,
                              k == 1 ? "element" : "elements"));
    if (n > k) return fail(too_long(n, k));
    return {};
  };
  switch (variant) {
    case 0: return EditOp(VORNELIC_TRY(read_adjust_list(items.data(), n)));
    case 1: {
      VORNELIC_TRY_VOID(exact(5, "CropRotate"));
      CropRotate c;
      c.rect_x = VORNELIC_TRY(read_u32(items[0]));
      c.rect_y = VORNELIC_TRY(read_u32(items[1]));
      c.rect_w = VORNELIC_TRY(read_u32(items[2]));
      c.rect_h = VORNELIC_TRY(read_u32(items[3]));
      c.rotation_deg = VORNELIC_TRY(read_f32(items[4]));
      return EditOp(c);
    }
    case 2: {
      VORNELIC_TRY_VOID(exact(3, "MaskedAdjust"));
      MaskedAdjust m;
      m.mask = VORNELIC_TRY(read_mask(items[0]));
      m.invert = VORNELIC_TRY(read_bool(items[1]));
      m.adjust = VORNELIC_TRY(read_adjust_value(items[2]));
      return EditOp(m);
    }
    default: {
      VORNELIC_TRY_VOID(exact(1, "BackgroundRemoval"));
      BackgroundRemoval b;
      b.mask = VORNELIC_TRY(read_mask(items[0]));
      return EditOp(b);
    }
  }
}

Result<std::size_t, Err> read_tag(const Value& v, bool index_allowed) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    for (std::size_t i = 0; i < kTags.size(); ++i)
      if (kTags[i] == s) return i;
    return fail(fmt::format(
        "unknown variant `{}`, expected one of `adjust`, `crop_rotate`, `masked_adjust`, `background_removal`", s));
  }
  if (index_allowed && v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u < 4) return static_cast<std::size_t>(u);
    return fail(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 4", u));
  }
  if (index_allowed && v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    auto i = v.get<std::int64_t>();
    if (i < 4) return static_cast<std::size_t>(i);
    return fail(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 4", i));
  }
  return fail(invalid_type(v, "variant identifier"));
}

Result<EditOp, Err> read_op(const Value& v, bool index_allowed) {
  if (v.is_object()) {
    const Value* tag = member(v, "type");
    if (!tag) return fail(missing("type"));
    std::size_t variant = VORNELIC_TRY(read_tag(*tag, index_allowed));
    return read_payload_object(variant, v);
  }
  if (v.is_array()) {
    if (v.empty()) return fail(missing("type"));
    std::size_t variant = VORNELIC_TRY(read_tag(v[0], index_allowed));
    std::vector<Value> rest(v.begin() + 1, v.end());
    return read_payload_list(variant, rest);
  }
  return fail(invalid_type(v, "internally tagged enum EditOp"));
}

Result<EditStack, Err> read_stack(const Value& v, bool index_allowed) {
  const Value* ops = nullptr;
  if (v.is_object()) {
    ops = member(v, "ops");
    if (!ops) return fail(missing("ops"));
  } else if (v.is_array()) {
    if (v.empty()) return fail(Err("invalid length 0, expected struct EditStack with 1 element"));
    if (v.size() > 1) return fail(too_long(v.size(), 1));
    ops = &v[0];
  } else {
    return fail(invalid_type(v, "struct EditStack"));
  }
  if (!ops->is_array()) return fail(invalid_type(*ops, "a sequence"));
  EditStack stack;
  stack.ops.reserve(ops->size());
  for (const Value& op : *ops) stack.ops.push_back(VORNELIC_TRY(read_op(op, index_allowed)));
  return stack;
}

void write_adjust_members(std::string& out, const Adjust& a) {
  for (std::size_t i = 0; i < kAdjustFields.size(); ++i) {
    if (i) out += ',';
    out += '"';
    out += kAdjustFields[i];
    out += "\":";
    out += format_f32(adjust_field(a, i));
  }
}

}  // namespace

bool is_mask_based(const EditOp& op) {
  return std::holds_alternative<MaskedAdjust>(op) || std::holds_alternative<BackgroundRemoval>(op);
}

unsigned EditStack::version() const {
  for (const auto& op : ops)
    if (is_mask_based(op)) return 2;
  return 1;
}

std::string format_f32(float value) {
  if (!std::isfinite(value)) return "null";
  std::string out = std::signbit(value) ? "-" : "";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int exp = 0;
  std::string_view es = sci.substr(epos + 1);
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  if (digits == "0") exp = 0;
  if (exp >= -6 && exp <= 12) {
    if (exp >= 0) {
      std::size_t int_len = static_cast<std::size_t>(exp) + 1;
      if (digits.size() <= int_len) {
        out += digits + std::string(int_len - digits.size(), '0') + ".0";
      } else {
        out += digits.substr(0, int_len) + "." + digits.substr(int_len);
      }
    } else {
      out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    }
  } else {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
  }
  return out;
}

std::string EditStack::to_json() const {
  std::string out = "{\"ops\":[";
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (i) out += ',';
    std::visit(
        [&](const auto& op) {
          using T = std::decay_t<decltype(op)>;
          if constexpr (std::is_same_v<T, Adjust>) {
            out += "{\"type\":\"adjust\",";
            write_adjust_members(out, op);
            out += '}';
          } else if constexpr (std::is_same_v<T, CropRotate>) {
            out += fmt::format(
                "{{\"type\":\"crop_rotate\",\"rect_x\":{},\"rect_y\":{},\"rect_w\":{},\"rect_h\":{},\"rotation_deg\":{}}}",
                op.rect_x, op.rect_y, op.rect_w, op.rect_h, format_f32(op.rotation_deg));
          } else if constexpr (std::is_same_v<T, MaskedAdjust>) {
            out += fmt::format("{{\"type\":\"masked_adjust\",\"mask\":\"subject\",\"invert\":{},\"adjust\":{{",
                               op.invert ? "true" : "false");
            write_adjust_members(out, op.adjust);
            out += "}}";
          } else {
            out += "{\"type\":\"background_removal\",\"mask\":\"subject\"}";
          }
        },
        ops[i]);
  }
  out += "]}";
  return out;
}

Result<EditStack, std::string> EditStack::from_json(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return fail(parsed.error().display());
  return read_stack(*parsed, false);
}

Result<EditStack, std::string> EditStack::from_content(const json::Value& value) { return read_stack(value, true); }

}  // namespace vornelic::editor
