#pragma once
// The one strict JSON reader of the project: refuses duplicate keys, trailing
// garbage, invalid UTF-8 and over-deep nesting, and reports where it stopped.
// Values come back as nlohmann::ordered_json (member order kept).
#include <cstddef>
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
};

[[nodiscard]] Result<Value, JsonError> parse_strict(std::string_view text, const ParseOptions& options = {});

// Pretty form used by every small settings file: two-space indent, ": " after
// keys, no newline after the closing brace.
std::string to_pretty(const Value& value);
std::string to_compact(const Value& value);

// Helpers for decoding records with fixed messages.
JsonError missing_field(std::string_view name);
JsonError invalid_type(std::string_view name, std::string_view expected);

}  // namespace vornelic::json
