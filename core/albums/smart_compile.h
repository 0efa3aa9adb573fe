#pragma once
// The smart rule compiler: a rule becomes an SQL boolean condition over
// `assets a LEFT JOIN smart_exif x ON x.asset_id = a.id` plus the values of its "?"
// placeholders, in placeholder order. No value of the rule ever becomes SQL text:
// the text is built only from fixed fragments, and every text, number and id is
// a bound parameter. Runs afresh per request; touches no database.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/albums/smart_rule.h"
#include "core/util/result.h"

namespace vornelic::albums::smart {

// One bound value: an integer or a text.
using RuleParam = std::variant<std::int64_t, std::string>;

class RuleCompileError {
 public:
  enum class Kind { EmptyGroup, UnsupportedVersion };
  static RuleCompileError empty_group() { return RuleCompileError(Kind::EmptyGroup, 0); }
  static RuleCompileError unsupported_version(std::uint32_t v) { return RuleCompileError(Kind::UnsupportedVersion, v); }

  Kind kind() const { return kind_; }
  std::uint32_t version() const { return version_; }
  // "empty group not allowed in smart rule" / "unsupported schema version <n>"
  std::string display() const;

 private:
  RuleCompileError(Kind kind, std::uint32_t version) : kind_(kind), version_(version) {}
  Kind kind_;
  std::uint32_t version_;
};

struct CompiledRule {
  std::string condition;
  std::vector<RuleParam> params;
};

// Checks the version (0 and 1 compile alike), then compiles the root.
[[nodiscard]] Result<CompiledRule, RuleCompileError> compile(const SmartRule& rule);
// One node's fragment; appends its values to `params` (depth-first, document order).
[[nodiscard]] Result<std::string, RuleCompileError> compile_node(const RuleNode& node, std::vector<RuleParam>& params);
// "E = ?", "E LIKE ?" with v%, or "E LIKE ?" with %v% (the value is not escaped:
// a % or _ in it stays a wildcard).
std::string compile_text_predicate(std::string_view expr, TextOp op, std::string_view value,
                                   std::vector<RuleParam>& params);

}  // namespace vornelic::albums::smart
