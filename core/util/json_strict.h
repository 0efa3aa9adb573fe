#pragma once
// The one strict JSON reader of the project: refuses duplicate keys, trailing
// garbage, invalid UTF-8 and over-deep nesting, and reports where it stopped.
// Values come back as nlohmann::ordered_json (member order kept).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/util/result.h"

namespace vornelic::json {

using Value = nlohmann::ordered_json;

struct JsonError {
  std::string message;
  std::size_t line = 0;    // 1-based; 0 when not tied to a position
  std::size_t column = 0;  // 1-based

  // "<message> at line L column C", or the message alone without a position.
  std::string display() const;
};

struct ParseOptions {
  std::size_t max_depth = 128;
  // Objects inside the top-level one keep the last of members of one name
  // instead of refusing the document (for a format that says so).
  bool nested_duplicates_last_win = false;
};

[[nodiscard]] Result<Value, JsonError> parse_strict(std::string_view text, const ParseOptions& options = {});

// How many arrays and objects nest in the value (0 for a scalar), counted the
// way the reader counts them against max_depth. Walks without recursion, so a
// value built deeper than the stack allows can still be measured and refused.
std::size_t nesting_depth(const Value& value);

// Pretty form used by every small settings file: two-space indent, ": " after
// keys, no newline after the closing brace.
std::string to_pretty(const Value& value);
std::string to_compact(const Value& value);

// A value already written out as the page bridge writes replies (compact, UTF-8
// as it is, invalid UTF-8 replaced): for a reply of many thousand objects,
// whose tree would cost more to build, copy and free than the query.
struct Text {
  std::string json;
};
// The reply value that carries a Text (a binary value of its own subtype), and
// back; nullptr for any other value.
Value text_value(const Text& text);
const Value::binary_t* text_of(const Value& value);

// Writes a Text piece by piece; scalars come out as Value::dump would write
// them in the bridge's form.
class TextWriter {
 public:
  TextWriter();
  void reserve(std::size_t bytes) { out_.json.reserve(bytes); }
  void raw(std::string_view json) { out_.json += json; }
  void string(std::string_view text);
  void number(double v);
  void integer(std::int64_t v);
  void boolean(bool v) { raw(v ? "true" : "false"); }
  void null() { raw("null"); }
  // `"key":`, for a key that needs no escape.
  void key(std::string_view plain) {
    out_.json += '"';
    out_.json += plain;
    out_.json += "\":";
  }
  // What is written so far.
  std::string_view written() const { return out_.json; }
  Text take() { return std::move(out_); }

 private:
  Text out_;
  nlohmann::detail::serializer<Value> serializer_;
};

// Helpers for decoding records with fixed messages.
JsonError missing_field(std::string_view name);
JsonError invalid_type(std::string_view name, std::string_view expected);

}  // namespace vornelic::json
