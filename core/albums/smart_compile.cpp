/*
 * Turns a rule tree into one SQL condition and a parallel list of values. compile checks the
 * version and hands the root to compile_node, which joins the children of a group and passes each
 * leaf to compile_predicate. The text and the parameter list grow in the same left-to-right walk,
 * so the nth "?" belongs to the nth parameter. That pairing is what lets a caller bind by
 * position.
 */
#include "core/albums/smart_compile.h"

#include <fmt/format.h>

namespace vornelic::albums::smart {
namespace {

// A branch pushes as many values as its fragment has "?", and none for favorite, location and
// video. A fragment with a bare AND or OR carries its own parentheses, because compile_node may
// join it to its siblings with the other operator.
std::string compile_predicate(const Predicate& predicate, std::vector<RuleParam>& params) {
  return std::visit(
      [&](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, CaptureDate>) {
          params.emplace_back(p.value_unix_ms);
          // Both bounds are strict: with a value of 1000, an asset taken at exactly 1000 matches
          // neither test. An undated asset matches neither too.
          return p.op == DateOp::before ? "(a.capture_time IS NOT NULL AND a.capture_time < ?)"
                                        : "(a.capture_time IS NOT NULL AND a.capture_time > ?)";
        } else if constexpr (std::is_same_v<P, Camera>) {
          return compile_text_predicate("x.camera", p.op, p.value, params);
        } else if constexpr (std::is_same_v<P, Lens>) {
          return compile_text_predicate("x.lens", p.op, p.value, params);
        } else if constexpr (std::is_same_v<P, Filename>) {
          return compile_text_predicate("a.filename", p.op, p.value, params);
        } else if constexpr (std::is_same_v<P, Person>) {
          params.emplace_back(p.person_id.to_string());
          constexpr std::string_view kIs = "EXISTS(SELECT 1 FROM faces f WHERE f.asset_id = a.id AND f.person_id = ?)";
          // The negated form also selects assets without a single face row, since it asks that no
          // face of this person exists.
          return p.op == IsOp::is ? std::string(kIs) : "NOT " + std::string(kIs);
        } else if constexpr (std::is_same_v<P, Favorite>) {
          return p.op == IsOp::is ? "a.favorite = 1" : "a.favorite = 0";
        } else if constexpr (std::is_same_v<P, Rating>) {
          params.emplace_back(static_cast<std::int64_t>(p.value));
          // Unrated assets fail both tests, so "at least 0" still leaves them out.
          return p.op == RatingOp::equals ? "(a.rating IS NOT NULL AND a.rating = ?)"
                                          : "(a.rating IS NOT NULL AND a.rating >= ?)";
        } else if constexpr (std::is_same_v<P, HasLocation>) {
          // The two texts are exact complements: an asset with just one of its coordinates counts
          // as having no location.
          return p.op == IsOp::is ? "(a.latitude IS NOT NULL AND a.longitude IS NOT NULL)"
                                  : "(a.latitude IS NULL OR a.longitude IS NULL)";
        } else {
          if (p.value == MediaType::video) return "a.kind = 'video'";
          params.emplace_back(std::string(kMediaTypes[static_cast<std::size_t>(p.value)]));
          return "EXISTS(SELECT 1 FROM asset_media_types m WHERE m.asset_id = a.id AND m.media_type = ?)";
        }
      },
      predicate);
}

}  // namespace

std::string RuleCompileError::display() const {
  if (kind_ == Kind::EmptyGroup) return "empty group not allowed in smart rule";
  return fmt::format("unsupported schema version {}", version_);
}

// `expr` goes into the SQL as it stands, so it must be fixed column text such as "x.camera". A
// NULL column makes the comparison NULL, which does not select the asset.
std::string compile_text_predicate(std::string_view expr, TextOp op, std::string_view value,
                                   std::vector<RuleParam>& params) {
  switch (op) {
    case TextOp::equals:
      params.emplace_back(std::string(value));
      return std::string(expr) + " = ?";
    case TextOp::starts_with:
      params.emplace_back(std::string(value) + "%");
      return std::string(expr) + " LIKE ?";
    case TextOp::contains:
      params.emplace_back("%" + std::string(value) + "%");
      return std::string(expr) + " LIKE ?";
  }
  return {};
}

// Recursive over groups. Read rules are at most kMaxRuleDepth levels deep, so the
// recursion is bounded by the reader; each level costs one small frame.
Result<std::string, RuleCompileError> compile_node(const RuleNode& node, std::vector<RuleParam>& params) {
  if (const auto* p = std::get_if<Predicate>(&node.node)) return compile_predicate(*p, params);
  const auto& g = std::get<Group>(node.node);
  // An empty group would give "()", which is not valid SQL. One at any level fails the whole rule.
  if (g.children.empty()) return fail(RuleCompileError::empty_group());
  // The parentheses keep the grouping of the tree: an "and" of (A or B) and C becomes "((A OR B)
  // AND C)". Without them AND would bind first.
  std::string out = "(";
  for (std::size_t i = 0; i < g.children.size(); ++i) {
    if (i) out += g.op == GroupOp::and_ ? " AND " : " OR ";
    out += VORNELIC_TRY(compile_node(g.children[i], params));
  }
  return out + ")";
}

Result<CompiledRule, RuleCompileError> compile(const SmartRule& rule) {
  if (rule.version > 1) return fail(RuleCompileError::unsupported_version(rule.version));
  CompiledRule out;
  // A failure midway may leave values already pushed, but they are dropped together with `out`.
  out.condition = VORNELIC_TRY(compile_node(rule.root, out.params));
  return out;
}

}  // namespace vornelic::albums::smart
