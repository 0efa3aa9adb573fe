/*
 * Parses JSON text by recursive descent into nlohmann values, and writes JSON back out. The parse
 * methods share one read position, which moves past what they accept and, when one fails, gives
 * the line and column of the error. The first error ends the parse and is handed up unchanged. On
 * the writing side, finished JSON text can travel inside a value as a binary with a subtype of its
 * own, and TextWriter appends directly to such text, leaving the harder strings to the library's
 * serializer.
 */
#include "core/util/json_strict.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/util/file_io.h"
#include "core/util/hex.h"

namespace vornelic::json {
namespace {

// Reads one document. It refers to the text and the options without copying them, so both must
// outlive it.
class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& options) : s_(text), opt_(options) {}

  Result<Value, JsonError> parse_document() {
    skip_ws();
    if (at_end()) return error("EOF while parsing a value");
    auto v = parse_value(0);
    if (!v) return v;
    skip_ws();
    if (!at_end()) return error("trailing characters");
    return v;
  }

 private:
  std::string_view s_;
  const ParseOptions& opt_;
  std::size_t pos_ = 0;

  bool at_end() const { return pos_ >= s_.size(); }
  // Unchecked: callers make sure that at_end() is false first.
  char peek() const { return s_[pos_]; }

  std::unexpected<JsonError> error(std::string message) const {
    std::size_t line = 1, col = 1;
    for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    return std::unexpected(JsonError{std::move(message), line, col});
  }

  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  // Moves pos_ only on a match. Near the end substr gives a shorter piece, so a cut-off word
  // simply compares unequal. What follows the word is not looked at: in "truex" the caller stops
  // at the x.
  bool consume_literal(std::string_view lit) {
    if (s_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }

  // `depth` counts the arrays and objects around this value; a container is parsed with one more,
  // itself included.
  Result<Value, JsonError> parse_value(std::size_t depth) {
    if (at_end()) return error("EOF while parsing a value");
    char c = peek();
    switch (c) {
      case '{':
        return parse_object(depth + 1);
      case '[':
        return parse_array(depth + 1);
      case '"': {
        auto str = parse_string();
        if (!str) return std::unexpected(str.error());
        return Value(std::move(*str));
      }
      case 't':
        if (consume_literal("true")) return Value(true);
        return error("expected value");
      case 'f':
        if (consume_literal("false")) return Value(false);
        return error("expected value");
      case 'n':
        if (consume_literal("null")) return Value(nullptr);
        return error("expected value");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
        return error("expected value");
    }
  }

  Result<Value, JsonError> parse_object(std::size_t depth) {
    // Checked before going any deeper, which bounds the recursion. With max_depth 2, [[1]] passes
    // and the third bracket of [[[1]]] is refused.
    if (depth > opt_.max_depth) return error("recursion limit exceeded");
    ++pos_;  // '{'
    Value obj = Value::object();
    // Needed because the assignment through obj[*key] would silently overwrite an earlier value.
    std::unordered_set<std::string> seen;
    skip_ws();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return obj;
    }
    for (;;) {
      skip_ws();
      if (at_end()) return error("EOF while parsing an object");
      if (peek() != '"') return error("key must be a string");
      std::size_t key_pos = pos_;
      auto key = parse_string();
      if (!key) return std::unexpected(key.error());
      // The outermost object has depth 1, so a repeated key there is refused whatever the option
      // says. With the option set, {"x":{"a":1,"a":2}} gives a = 2. Arrays count towards depth
      // too, so an object directly inside an outermost array is already nested.
      if (!seen.insert(*key).second && !(opt_.nested_duplicates_last_win && depth > 1)) {
        // Goes back so that the error points at the repeated key's opening quote, not past it.
        pos_ = key_pos;
        return error("duplicate field `" + *key + "`");
      }
      skip_ws();
      if (at_end()) return error("EOF while parsing an object");
      if (peek() != ':') return error("expected `:`");
      ++pos_;
      skip_ws();
      auto value = parse_value(depth);
      if (!value) return value;
      obj[*key] = std::move(*value);
      skip_ws();
      if (at_end()) return error("EOF while parsing an object");
      if (peek() == ',') {
        ++pos_;
        skip_ws();
        // Caught here for a message of its own; the next round would complain about the key
        // instead.
        if (!at_end() && peek() == '}') return error("trailing comma");
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return obj;
      }
      return error("expected `,` or `}`");
    }
  }

  Result<Value, JsonError> parse_array(std::size_t depth) {
    if (depth > opt_.max_depth) return error("recursion limit exceeded");
    ++pos_;  // '['
    Value arr = Value::array();
    skip_ws();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return arr;
    }
    for (;;) {
      skip_ws();
      auto value = parse_value(depth);
      if (!value) return value;
      arr.push_back(std::move(*value));
      skip_ws();
      if (at_end()) return error("EOF while parsing a list");
      if (peek() == ',') {
        ++pos_;
        skip_ws();
        if (!at_end() && peek() == ']') return error("trailing comma");
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return arr;
      }
      return error("expected `,` or `]`");
    }
  }

  // Moves pos_ only when all four digits are good; `out` may hold a partial value after a failure.
  bool read_hex4(std::uint32_t& out) {
    if (pos_ + 4 > s_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int d = util::hex_value(s_[pos_ + i]);
      if (d < 0) return false;
      out = out << 4 | static_cast<std::uint32_t>(d);
    }
    pos_ += 4;
    return true;
  }

  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Copies plain stretches in one piece: run_start marks the first byte not yet copied, and an
  // escape first flushes what lies before its backslash, then starts a new run after itself.
  Result<std::string, JsonError> parse_string() {
    ++pos_;  // opening quote
    std::string out;
    std::size_t run_start = pos_;
    for (;;) {
      if (at_end()) return error("EOF while parsing a string");
      // Unsigned, because where char is signed, bytes from 0x80 up would be negative and be taken
      // for control characters below.
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        out.append(s_.substr(run_start, pos_ - run_start));
        ++pos_;
        // Raw bytes were copied unchecked, so the finished string is checked once as a whole. An
        // error here points just past the closing quote.
        if (!util::is_valid_utf8(out)) return error("invalid unicode in string");
        return out;
      }
      if (c < 0x20) return error("control character in string");
      if (c != '\\') {
        ++pos_;
        continue;
      }
      out.append(s_.substr(run_start, pos_ - run_start));
      ++pos_;
      if (at_end()) return error("EOF while parsing a string");
      char e = peek();
      ++pos_;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp;
          if (!read_hex4(cp)) return error("invalid escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t lo;
            if (!consume_literal("\\u") || !read_hex4(lo) || lo < 0xDC00 || lo > 0xDFFF)
              return error("lone leading surrogate in hex escape");
            // Each half carries 10 bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return error("lone trailing surrogate in hex escape");
          }
          append_utf8(out, cp);
          break;
        }
        default:
          // Back onto the escape letter, so that the error points at it.
          --pos_;
          return error("invalid escape");
      }
      run_start = pos_;
    }
  }

  // Walks JSON's own grammar first and converts afterwards, since from_chars alone would accept
  // forms that JSON forbids, such as 01. Here the digits end after a leading 0, and the 1 is left
  // for the caller to refuse.
  Result<Value, JsonError> parse_number() {
    std::size_t start = pos_;
    bool is_float = false;
    if (peek() == '-') ++pos_;
    if (at_end()) return error("invalid number");
    if (peek() == '0') {
      ++pos_;
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    } else {
      return error("invalid number");
    }
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++pos_;
      if (at_end() || peek() < '0' || peek() > '9') return error("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end() || peek() < '0' || peek() > '9') return error("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    if (!is_float) {
      if (*first == '-') {
        std::int64_t v;
        auto [p, ec] = std::from_chars(first, last, v);
        if (ec == std::errc() && p == last) return Value(v);
      } else {
        std::uint64_t v;
        auto [p, ec] = std::from_chars(first, last, v);
        if (ec == std::errc() && p == last) {
          // Whatever fits is stored signed; only values from 9223372036854775808 up to the 64-bit
          // maximum stay unsigned.
          if (v <= static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<std::int64_t>(v));
          return Value(v);
        }
      }
    }
    // Integers beyond 64 bits also arrive here and lose precision as a double;
    // 18446744073709551616 is one. Something like 1e400 fits no double and is refused.
    double d;
    auto [p, ec] = std::from_chars(first, last, d);
    if (ec != std::errc() || p != last) {
      pos_ = start;
      return error("number out of range");
    }
    return Value(d);
  }
};

}  // namespace

std::string JsonError::display() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Result<Value, JsonError> parse_strict(std::string_view text, const ParseOptions& options) {
  return Parser(text, options).parse_document();
}

// Keeps its own stack of pending values, so deep nesting cannot exhaust the call stack. A scalar
// gives 0, [] gives 1 and [[1]] gives 2.
std::size_t nesting_depth(const Value& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Value*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [v, depth] = pending.back();
    pending.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *v) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

// dump() has its strict error handler here and below: a string that is not valid UTF-8 throws,
// where TextWriter replaces the bad bytes.
std::string to_pretty(const Value& value) { return value.dump(2); }
std::string to_compact(const Value& value) { return value.dump(); }

namespace {
// "JT": a binary value of this subtype is a Text.
constexpr std::uint64_t kTextSubtype = 0x4A54;
}  // namespace

// Copies the text's bytes without parsing them, so whether they are valid JSON is up to the
// caller.
Value text_value(const Text& text) {
  return Value::binary(std::vector<std::uint8_t>(text.json.begin(), text.json.end()), kTextSubtype);
}

// Null for anything but a binary with our subtype. The pointer leads into `value` and is good only
// as long as that is.
const Value::binary_t* text_of(const Value& value) {
  if (!value.is_binary()) return nullptr;
  const auto& bytes = value.get_binary();
  return bytes.has_subtype() && bytes.subtype() == kTextSubtype ? &bytes : nullptr;
}

TextWriter::TextWriter()
    : serializer_(nlohmann::detail::output_adapter<char, std::string>(out_.json), ' ', Value::error_handler_t::replace) {}

void TextWriter::string(std::string_view text) {
  // What needs no escape (printable ASCII but the quote and the backslash) as
  // it is; anything else as the serializer writes it.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> ok{};
    for (int c = 0x20; c < 0x7F; ++c) ok[c] = c != '"' && c != '\\';
    return ok;
  }();
  bool plain = true;
  for (const char c : text) plain &= kPlain[static_cast<unsigned char>(c)];
  if (plain) {
    out_.json += '"';
    out_.json += text;
    out_.json += '"';
  } else {
    serializer_.dump(Value(std::string(text)), false, false, 0);
  }
}

void TextWriter::number(double v) {
  // What the serializer's dump of a float does, without a value to build: null
  // for what is not finite, else the library's own shortest form.
  if (!std::isfinite(v)) return null();
  std::array<char, 64> buf;
  // Whole values keep a decimal point, so 1.0 is written as "1.0" and parse_number reads it back
  // as a double.
  char* end = nlohmann::detail::to_chars(buf.data(), buf.data() + buf.size(), v);
  out_.json.append(buf.data(), static_cast<std::size_t>(end - buf.data()));
}

void TextWriter::integer(std::int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out_.json.append(buf, end);
}

JsonError missing_field(std::string_view name) {
  return JsonError{"missing field `" + std::string(name) + "`", 0, 0};
}

JsonError invalid_type(std::string_view name, std::string_view expected) {
  return JsonError{"invalid type for `" + std::string(name) + "`, expected " + std::string(expected), 0, 0};
}

}  // namespace vornelic::json
