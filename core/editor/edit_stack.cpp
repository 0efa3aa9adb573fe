/*
 * Converts edit stacks to and from JSON. All three readers pass through read_stack, read_op and
 * read_tag, then a payload reader for named members or one for positional elements; the first
 * failure comes back as an Err and the partly built stack is dropped. The text reader alone first
 * fills a token table with index_tokens, which gives it exact number text and error positions.
 * Writing goes through to_json and format_f32, and shares only the adjust field table with
 * reading, so a change to a tag or another field has to be made in both halves.
 */
#include "core/editor/edit_stack.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

namespace vornelic::editor {
namespace {

using json::Value;

// Where a reader's JSON came from: the rules differ in a few points.
enum class Source { Text, Content, Args };

// A reader's failure: the message and the value it concerns, whose position the
// text reader appends.
struct Err {
  std::string message;
  // Points into the tree being read, so that tree has to outlive the error until its position has
  // been looked up.
  const Value* at = nullptr;
  bool at_start = false;  // the position is where the value begins, not where it ends
};

// What the text reader knows of each value beyond the parsed tree: the number's
// own text (so a float is read straight to the nearest 32-bit float, not through
// a double) and where the value ends in the text.
struct Token {
  std::string_view number;  // empty unless the value is a number
  std::size_t start = 0;    // offset of the value's first character
  std::size_t end = 0;      // offset one past the value's last character
};

// The table is keyed by node address, so the parsed tree must neither move nor change while a
// reader uses it. The Content and Args readers leave it empty; token() then returns null and
// numbers are taken from the tree.
struct Reader {
  Source source;
  std::string_view text{};
  std::unordered_map<const Value*, Token> tokens{};

  const Token* token(const Value& v) const {
    auto it = tokens.find(&v);
    return it == tokens.end() ? nullptr : &it->second;
  }
};

// A tag's place in this list is the number read_tag returns and both payload readers switch on. It
// also matches the order of the EditOp alternatives.
constexpr std::array<std::string_view, 4> kTags = {"adjust", "crop_rotate", "masked_adjust", "background_removal"};
// This order is part of the wire form: positional adjustments are read by it and the writer emits
// members in it. Moving a name would silently give old positional values to another field.
constexpr std::array<std::string_view, 10> kAdjustFields = {"exposure", "highlights", "shadows",  "contrast",
                                                            "brightness", "saturation", "vibrance", "warmth",
                                                            "tint",       "sharpness"};
// Deeper than this an argument is refused before it is looked at, as the text
// reader refuses deeper text.
constexpr std::size_t kMaxDepth = 128;

// The pointers stand in the same order as kAdjustFields, so index 3 is contrast in both. Callers
// keep i below the size of that table.
float* adjust_field(Adjust& a, std::size_t i) {
  float* f[] = {&a.exposure,   &a.highlights, &a.shadows, &a.contrast, &a.brightness,
                &a.saturation, &a.vibrance,   &a.warmth,  &a.tint,     &a.sharpness};
  return f[i];
}
// The cast lets one pointer table serve both overloads; nothing is written through it.
float adjust_field(const Adjust& a, std::size_t i) { return *adjust_field(const_cast<Adjust&>(a), i); }

// Keeps a whole float distinct from an integer in messages: 5.0 is named as 5.0, while the plain
// format would print 5. From 1e16 upwards the plain format is used, which avoids long runs of
// digits.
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

std::unexpected<Err> err(std::string message, const Value& at) { return std::unexpected(Err{std::move(message), &at}); }
std::unexpected<Err> invalid_type(const Value& v, std::string_view what) {
  return err(fmt::format("invalid type: {}, expected {}", found(v), what), v);
}
std::unexpected<Err> missing(std::string_view name, const Value& in) {
  return err(fmt::format("missing field `{}`", name), in);
}
std::string too_long(std::size_t n, std::size_t k) {
  return fmt::format("invalid length {}, expected {} {} in sequence", n, k, k == 1 ? "element" : "elements");
}

// A JSON number as the nearest 32-bit float. A magnitude beyond the float range
// is refused: it would be infinite, which the writer can only write as null and
// no reader accepts, so the asset's stack would be unreadable on every device.
Result<float, Err> read_f32(const Reader& r, const Value& v) {
  if (!v.is_number()) return invalid_type(v, "f32");
  float f = 0;
  const Token* t = r.token(v);
  // Going through a double would round twice, and the second rounding can land on the neighbouring
  // float. Values that have no token take the double path below.
  if (t && !t->number.empty()) {
    auto [p, ec] = std::from_chars(t->number.data(), t->number.data() + t->number.size(), f);
    if (ec == std::errc::result_out_of_range) {
      // Out of range also means too small: that reads as zero of its sign.
      const double d = v.get<double>();
      // from_chars leaves f untouched on a range error, so the double tells which end was passed:
      // -1e-50 becomes -0.0, while 1e39 becomes infinity and is refused below.
      if (std::fabs(d) < 1.0) f = std::copysign(0.0f, static_cast<float>(d));
      else f = std::numeric_limits<float>::infinity();
    }
  } else {
    const double d = v.get<double>();
    // The limit lies halfway between the largest float and 2^128. From there on, rounding to
    // nearest gives infinity; a double just below it still rounds down to the largest float and is
    // accepted.
    f = std::fabs(d) >= 3.4028235677973366e38 ? std::numeric_limits<float>::infinity() : static_cast<float>(d);
  }
  if (!std::isfinite(f)) return err(fmt::format("invalid value: {}, expected a finite f32", found(v)), v);
  return f;
}

Result<std::uint32_t, Err> read_u32(const Value& v) {
  // Unsigned values are handled first because they are read at full 64-bit width; the signed
  // branch then has to rule out negatives as well. 4294967295 passes, 4294967296 and -1 are
  // refused, and 5.0 fails as a wrong type because floats are not narrowed to integers.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > 0xFFFFFFFFull) return err(fmt::format("invalid value: integer `{}`, expected u32", u), v);
    return static_cast<std::uint32_t>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 0 || i > 0xFFFFFFFFll) return err(fmt::format("invalid value: integer `{}`, expected u32", i), v);
    return static_cast<std::uint32_t>(i);
  }
  return invalid_type(v, "u32");
}

Result<bool, Err> read_bool(const Value& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

// Accepts the mask as the string "subject", or as a map whose single key is "subject" and whose
// value is null or an empty map. The writer only produces the string.
Result<MaskSource, Err> read_mask(const Value& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == "subject") return MaskSource::subject;
    return err(fmt::format("unknown variant `{}`, expected `subject`", s), v);
  }
  if (v.is_object()) {
    if (v.size() != 1) return err("invalid value: map, expected map with a single key", v);
    auto it = v.begin();
    if (it.key() != "subject") return err(fmt::format("unknown variant `{}`, expected `subject`", it.key()), v);
    if (!(it.value().is_null() || (it.value().is_object() && it.value().empty())))
      return invalid_type(it.value(), "unit");
    return MaskSource::subject;
  }
  return invalid_type(v, "string or map");
}

// Returns null for an absent member, which lets each caller choose between a default and an error.
// The pointer refers into obj and is valid only as long as obj is.
const Value* member(const Value& obj, std::string_view name) {
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// The elements of an array without copying them (a copy of a deep value would
// recurse as deep as it nests).
std::vector<const Value*> elements(const Value& array, std::size_t skip = 0) {
  std::vector<const Value*> out;
  for (auto it = array.begin(); it != array.end(); ++it)
    if (skip) --skip;
    else out.push_back(&*it);
  return out;
}

Result<Adjust, Err> read_adjust_object(const Reader& r, const Value& obj) {
  Adjust a;
  // Looks up the known names only, so an absent field keeps its zero and an unknown member is
  // passed over. The latter is needed because a top-level adjust op has its "type" tag in this
  // same object.
  for (std::size_t i = 0; i < kAdjustFields.size(); ++i)
    if (const Value* v = member(obj, kAdjustFields[i])) *adjust_field(a, i) = VORNELIC_TRY(read_f32(r, *v));
  return a;
}

Result<Adjust, Err> read_adjust_list(const Reader& r, const std::vector<const Value*>& items, const Value& where) {
  // A short list is allowed and leaves the remaining fields at zero: [0.5, 1] sets exposure and
  // highlights only. An eleventh element is refused, as there is no field to hold it.
  if (items.size() > kAdjustFields.size()) return err(too_long(items.size(), kAdjustFields.size()), where);
  Adjust a;
  for (std::size_t i = 0; i < items.size(); ++i) *adjust_field(a, i) = VORNELIC_TRY(read_f32(r, *items[i]));
  return a;
}

Result<Adjust, Err> read_adjust_value(const Reader& r, const Value& v) {
  if (v.is_object()) return read_adjust_object(r, v);
  if (v.is_array()) return read_adjust_list(r, elements(v), v);
  return invalid_type(v, "struct Adjust");
}

// Reads a record from named members (object form).
Result<EditOp, Err> read_payload_object(const Reader& r, std::size_t variant, const Value& obj) {
  // Separates an absent member from one of the wrong type. Fields are required one after another,
  // so a crop_rotate holding only rect_x is reported as missing rect_y, the first gap in reading
  // order.
  auto require = [&](std::string_view name) -> Result<const Value*, Err> {
    const Value* v = member(obj, name);
    if (!v) return missing(name, obj);
    return v;
  };
  switch (variant) {
    case 0: return EditOp(VORNELIC_TRY(read_adjust_object(r, obj)));
    case 1: {
      CropRotate c;
      c.rect_x = VORNELIC_TRY(read_u32(*VORNELIC_TRY(require("rect_x"))));
      c.rect_y = VORNELIC_TRY(read_u32(*VORNELIC_TRY(require("rect_y"))));
      c.rect_w = VORNELIC_TRY(read_u32(*VORNELIC_TRY(require("rect_w"))));
      c.rect_h = VORNELIC_TRY(read_u32(*VORNELIC_TRY(require("rect_h"))));
      c.rotation_deg = VORNELIC_TRY(read_f32(r, *VORNELIC_TRY(require("rotation_deg"))));
      return EditOp(c);
    }
    case 2: {
      MaskedAdjust m;
      m.mask = VORNELIC_TRY(read_mask(*VORNELIC_TRY(require("mask"))));
      m.invert = VORNELIC_TRY(read_bool(*VORNELIC_TRY(require("invert"))));
      m.adjust = VORNELIC_TRY(read_adjust_value(r, *VORNELIC_TRY(require("adjust"))));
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
Result<EditOp, Err> read_payload_list(const Reader& r, std::size_t variant, const std::vector<const Value*>& items,
                                      const Value& where) {
  std::size_t n = items.size();
  // Must run before any items[...] access below, since it is what guarantees that the indexes
  // exist. The tag is already stripped from n: ["crop_rotate",0,0,100,50,0] gives n = 5. Too few
  // and too many elements get different messages.
  auto exact = [&](std::size_t k, std::string_view name) -> Result<void, Err> {
    if (n < k)
      return err(fmt::format("invalid length {}, expected struct {} with {} {}", n, name, k,
                             k == 1 ? "element" : "elements"),
                 where);
    if (n > k) return err(too_long(n, k), where);
    return {};
  };
  switch (variant) {
    case 0: return EditOp(VORNELIC_TRY(read_adjust_list(r, items, where)));
    case 1: {
      VORNELIC_TRY_VOID(exact(5, "CropRotate"));
      CropRotate c;
      c.rect_x = VORNELIC_TRY(read_u32(*items[0]));
      c.rect_y = VORNELIC_TRY(read_u32(*items[1]));
      c.rect_w = VORNELIC_TRY(read_u32(*items[2]));
      c.rect_h = VORNELIC_TRY(read_u32(*items[3]));
      c.rotation_deg = VORNELIC_TRY(read_f32(r, *items[4]));
      return EditOp(c);
    }
    case 2: {
      VORNELIC_TRY_VOID(exact(3, "MaskedAdjust"));
      MaskedAdjust m;
      m.mask = VORNELIC_TRY(read_mask(*items[0]));
      m.invert = VORNELIC_TRY(read_bool(*items[1]));
      m.adjust = VORNELIC_TRY(read_adjust_value(r, *items[2]));
      return EditOp(m);
    }
    default: {
      VORNELIC_TRY_VOID(exact(1, "BackgroundRemoval"));
      BackgroundRemoval b;
      b.mask = VORNELIC_TRY(read_mask(*items[0]));
      return EditOp(b);
    }
  }
}

Result<std::size_t, Err> read_tag(const Reader& r, const Value& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    for (std::size_t i = 0; i < kTags.size(); ++i)
      if (kTags[i] == s) return i;
    return err(fmt::format(
                   "unknown variant `{}`, expected one of `adjust`, `crop_rotate`, `masked_adjust`, "
                   "`background_removal`",
                   s),
               v);
  }
  // A number can stand for the tag only in Content: there 1 means crop_rotate and 4 is out of
  // range. From the other two sources, and for negative numbers, the value falls through to the
  // type error.
  if (r.source == Source::Content && (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0))) {
    auto u = v.get<std::uint64_t>();
    if (u < 4) return static_cast<std::size_t>(u);
    return err(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 4", u), v);
  }
  return invalid_type(v, "variant identifier");
}

// An op is either a map with a "type" member or a list whose first element is the tag. The tag is
// read before anything else because it decides which fields the rest must supply.
Result<EditOp, Err> read_op(const Reader& r, const Value& v) {
  if (v.is_object()) {
    const Value* tag = member(v, "type");
    if (!tag) return missing("type", v);
    std::size_t variant = VORNELIC_TRY(read_tag(r, *tag));
    return read_payload_object(r, variant, v);
  }
  if (v.is_array()) {
    if (v.empty()) return missing("type", v);
    std::size_t variant = VORNELIC_TRY(read_tag(r, v[0]));
    return read_payload_list(r, variant, elements(v, 1), v);
  }
  return invalid_type(v, "internally tagged enum EditOp");
}

// The message a positional stack of more than one element gets from each reader.
std::string stack_too_long(const Reader& r, const Value& v) {
  switch (r.source) {
    case Source::Text: {
      // Text: the stack ended after its one element; what follows is trailing.
      const Token* first = r.token(v[0]);
      // Resumes the scan just after the first element. In "[[], 1]" that element ends at offset 3,
      // where the comma is; the next character past the blank is not a closing bracket, so the
      // result is "trailing characters".
      std::size_t pos = first ? first->end : 0;
      auto skip = [&] {
        while (pos < r.text.size() && (r.text[pos] == ' ' || r.text[pos] == '\t' || r.text[pos] == '\n' ||
                                       r.text[pos] == '\r'))
          ++pos;
      };
      skip();
      if (pos < r.text.size() && r.text[pos] == ',') {
        ++pos;
        skip();
        if (pos < r.text.size() && r.text[pos] == ']') return "trailing comma";
      }
      return "trailing characters";
    }
    case Source::Content: return too_long(v.size(), 1);
    case Source::Args: return fmt::format("invalid length {}, expected fewer elements in array", v.size());
  }
  return too_long(v.size(), 1);
}

// The stack itself has two forms as well: {"ops":[...]}, or a list with the ops list as its one
// element, [[...]]. An empty ops list is a valid stack, but an empty outer list is not.
Result<EditStack, Err> read_stack(const Reader& r, const Value& v) {
  const Value* ops = nullptr;
  if (v.is_object()) {
    ops = member(v, "ops");
    if (!ops) return missing("ops", v);
  } else if (v.is_array()) {
    if (v.empty()) return err("invalid length 0, expected struct EditStack with 1 element", v);
    // The error points at the start of the second element, since that is where the surplus begins;
    // other errors point at the end of their value.
    if (v.size() > 1) return std::unexpected(Err{stack_too_long(r, v), &v[1], true});
    ops = &v[0];
  } else {
    return invalid_type(v, "struct EditStack");
  }
  if (!ops->is_array()) return invalid_type(*ops, "a sequence");
  // Checked before the reserve and the loop, so an overlong list is turned down without reading
  // one op. Exactly kMaxStackOps ops are still accepted.
  if (ops->size() > kMaxStackOps)
    return err(fmt::format("invalid length {}, expected at most {} edit operations", ops->size(), kMaxStackOps), *ops);
  EditStack stack;
  stack.ops.reserve(ops->size());
  for (const Value& op : *ops) stack.ops.push_back(VORNELIC_TRY(read_op(r, op)));
  return stack;
}

// Pairs each value of the parsed tree with its token in the text. Both walk the
// values in document order (the tree keeps member order), so the n-th value
// start in the text is the n-th value of a pre-order walk.
void index_tokens(std::string_view text, const Value& root, std::unordered_map<const Value*, Token>& out) {
  struct Span {
    std::size_t start, end;
    bool number;
  };
  // For {"ops":[5]} the scan gives three spans in this order: the map 0 to 11, the list 7 to 10
  // and the number 8 to 9. The member name gets none, because the tree walk does not visit names.
  std::vector<Span> spans;
  std::vector<std::size_t> open;  // indexes of the containers not yet closed
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto skip_string = [&] {
    for (++i; i < n && text[i] != '"'; ++i)
      if (text[i] == '\\') ++i;
    ++i;
  };
  while (i < n) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':') {
      ++i;
    } else if (c == '{' || c == '[') {
      open.push_back(spans.size());
      // The span is entered at the opening bracket, ahead of its children, to keep pre-order. Its
      // end is unknown until the matching bracket closes it, hence the placeholder 0 and the index
      // kept in open.
      spans.push_back({i, 0, false});
      ++i;
    } else if (c == '}' || c == ']') {
      if (!open.empty()) {
        spans[open.back()].end = i + 1;
        open.pop_back();
      }
      ++i;
    } else if (c == '"') {
      std::size_t start = i;
      skip_string();
      std::size_t j = i;
      while (j < n && (text[j] == ' ' || text[j] == '\t' || text[j] == '\n' || text[j] == '\r')) ++j;
      if (j < n && text[j] == ':') continue;  // a member name, not a value
      spans.push_back({start, i, false});
    } else {
      // What is left is a bare word: a number, true, false or null. It runs to the next delimiter,
      // and its first character is enough to tell a number from the words.
      std::size_t start = i;
      while (i < n && text[i] != ',' && text[i] != ']' && text[i] != '}' && text[i] != ' ' && text[i] != '\t' &&
             text[i] != '\n' && text[i] != '\r')
        ++i;
      spans.push_back({start, i, c == '-' || (c >= '0' && c <= '9')});
    }
  }
  std::size_t next = 0;
  // An explicit stack replaces recursion. Children are pushed in reverse so that the first child
  // is popped first, which keeps this walk in step with the spans; one value skipped on either
  // side would shift every later pairing.
  std::vector<const Value*> pending{&root};
  while (!pending.empty() && next < spans.size()) {
    const Value* v = pending.back();
    pending.pop_back();
    const Span& s = spans[next++];
    out.emplace(v, Token{s.number ? text.substr(s.start, s.end - s.start) : std::string_view{}, s.start, s.end});
    if (v->is_structured()) {
      std::vector<const Value*> children;
      for (const Value& child : *v) children.push_back(&child);
      for (auto it = children.rbegin(); it != children.rend(); ++it) pending.push_back(*it);
    }
  }
}

// " at line L column C" of the last character of the value.
std::string position_of(std::string_view text, std::size_t end) {
  // Lines count from 1 and columns count bytes, so a character of several UTF-8 bytes advances the
  // column by more than one. The character at end is not counted: in {"ops":5} the 5 ends at
  // offset 8, which gives column 8.
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < end && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format(" at line {} column {}", line, column);
}

// Writes members without braces, because one caller has already opened the object with a type tag
// and the other nests them under "adjust". All the fields are written, zeros included.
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
  // One mask-based op anywhere is enough for 2; an empty stack gives 1.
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
  // from_chars accepts a minus sign but not a leading plus, so "+13" would otherwise leave exp at
  // 0.
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  if (digits == "0") exp = 0;
  // Fixed notation covers exponents -6 to 12; outside it the exponent form is used. 0.000001 has
  // exponent -6 and is written out, while 1e-7 keeps its exponent.
  if (exp >= -6 && exp <= 12) {
    if (exp >= 0) {
      std::size_t int_len = static_cast<std::size_t>(exp) + 1;
      if (digits.size() <= int_len) {
        // A whole number still gets ".0", so it reads back as a float: 50 has digit 5 and exponent
        // 1, is padded to 50 and becomes "50.0".
        out += digits + std::string(int_len - digits.size(), '0') + ".0";
      } else {
        out += digits.substr(0, int_len) + "." + digits.substr(int_len);
      }
    } else {
      out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    }
  } else {
    // 1.5e13 has digits 15 and exponent 13, which gives "1", then ".5", then "e+13". With a single
    // digit the point is left out, as in "1e-7".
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
            // The mask is a literal because MaskSource has one value; a second one would need its
            // own text here and in read_mask. Doubled braces are how fmt writes a single brace.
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
  auto parsed = json::parse_strict(text, json::ParseOptions{.max_depth = kMaxDepth});
  if (!parsed) return fail(parsed.error().display());
  Reader r{Source::Text, text};
  // Has to come after the parse, whose tree supplies the addresses, and before read_stack, which
  // looks numbers up by them.
  index_tokens(text, *parsed, r.tokens);
  auto stack = read_stack(r, *parsed);
  if (!stack) {
    const Err& e = stack.error();
    const Token* t = e.at ? r.token(*e.at) : nullptr;
    // position_of counts the characters before the offset it is given, so start + 1 names the
    // value's first character and end its last. Without a token the position is the end of the
    // text.
    return fail(e.message + position_of(text, !t ? text.size() : e.at_start ? t->start + 1 : t->end));
  }
  return std::move(*stack);
}

Result<EditStack, std::string> EditStack::from_content(const json::Value& value) {
  auto stack = read_stack(Reader{Source::Content}, value);
  if (!stack) return fail(std::move(stack.error().message));
  return std::move(*stack);
}

Result<EditStack, std::string> EditStack::from_args(const json::Value& value) {
  // The depth is measured before read_stack touches the value; a nesting of exactly kMaxDepth
  // still passes.
  if (json::nesting_depth(value) > kMaxDepth) return fail(std::string("recursion limit exceeded"));
  auto stack = read_stack(Reader{Source::Args}, value);
  if (!stack) return fail(std::move(stack.error().message));
  return std::move(*stack);
}

}  // namespace vornelic::editor
