/*
 * Converts rule documents between JSON and the SmartRule tree. Reading goes down from read_rule
 * through read_node, which calls itself for group children and read_predicate for leaves, while
 * read_members checks the required keys at each level and the first failure ends the whole read.
 * Writing mirrors it through node_json and predicate_json. Both directions turn names into enum
 * values, and back, by position in the name tables, so those tables, the enums and the
 * alternatives of Predicate must stay in the same order.
 */
#include "core/albums/smart_rule.h"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "core/util/json_wording.h"

namespace vornelic::albums::smart {
namespace {

using json::Value;
using json::wording::invalid_type;
using json::wording::missing_field;
using json::wording::read_enum;
using json::wording::read_integer;
using json::wording::read_uuid;
using json::wording::unknown_variant;
using Err = std::string;

// read_node relies on this order: index 1 is a predicate, index 0 a group.
constexpr std::string_view kKinds[] = {"group", "predicate"};

// The members of `obj` named in `keys` in document order (`read(index, value)`),
// then the first key of `keys` that was absent, as a missing field. Other keys
// are ignored.
template <std::size_t N, typename Read>
Result<void, Err> read_members(const Value& obj, const std::array<std::string_view, N>& keys, Read&& read) {
  // Records which keys turned up, so that a missing one is noticed after the walk instead of
  // leaving a default value in the result.
  std::array<bool, N> seen{};
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    for (std::size_t i = 0; i < N; ++i) {
      if (it.key() != keys[i]) continue;
      seen[i] = true;
      // A bad value ends the walk at once, so it is reported ahead of a missing key: with a wrong
      // "op" and no "value", the failure is about "op".
      VORNELIC_TRY_VOID(read(i, it.value()));
    }
  }
  // Missing keys are looked for in the order of `keys`, not of the document. An object lacking
  // both "op" and "value" is reported for "op".
  for (std::size_t i = 0; i < N; ++i)
    if (!seen[i]) return fail(missing_field(keys[i]));
  return {};
}

// A tag ("kind", "field") is found wherever it stands among the keys.
Result<std::size_t, Err> read_tag(const Value& obj, std::string_view tag, std::span<const std::string_view> names) {
  auto it = obj.find(tag);
  if (it == obj.end()) return fail(missing_field(tag));
  if (!it->is_string()) return fail(invalid_type(*it, "variant identifier"));
  const auto& name = it->get_ref<const std::string&>();
  // The position is the result, and callers switch on it. The comparison is exact, so "Group" is
  // an unknown variant.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return fail(unknown_variant(name, names));
}

// The cast holds because each name table lists its names in enum order: "contains" is at index 2,
// which is TextOp::contains. Reordering one side alone would change the meaning of rules without
// any error.
template <typename E>
Result<E, Err> read_op(const Value& v, std::span<const std::string_view> names) {
  return static_cast<E>(VORNELIC_TRY(read_enum(v, names)));
}

Result<std::string, Err> read_text(const Value& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  // The limit counts bytes, not characters: 512 two-byte letters make 1024 and pass, 513 make 1026
  // and fail. An empty text passes.
  if (v.get_ref<const std::string&>().size() > kMaxRuleTextBytes)
    return fail(fmt::format("smart rule text longer than {} bytes", kMaxRuleTextBytes));
  return v.get<std::string>();
}

// Predicates whose only key is "op".
template <typename P, typename Op>
Result<Predicate, Err> read_op_only(const Value& v, std::span<const std::string_view> names) {
  P p;
  // With one key the index is always 0, so the callback ignores it. "kind" and "field" stand in
  // the same object and are skipped as extra keys.
  VORNELIC_TRY_VOID(read_members(v, std::array<std::string_view, 1>{"op"}, [&](std::size_t, const Value& m) -> Result<void, Err> {
    p.op = VORNELIC_TRY(read_op<Op>(m, names));
    return {};
  }));
  return Predicate{p};
}

// Camera, lens and file name: "op" and a text "value".
template <typename P>
Result<Predicate, Err> read_text_test(const Value& v) {
  P p;
  VORNELIC_TRY_VOID(read_members(v, std::array<std::string_view, 2>{"op", "value"},
                                 [&](std::size_t i, const Value& m) -> Result<void, Err> {
                                   // The index is the position in the key array above: 0 is "op",
                                   // 1 is "value". Success of read_members means both were
                                   // assigned, so the defaults of P do not survive.
                                   if (i == 0) p.op = VORNELIC_TRY(read_op<TextOp>(m, kTextOps));
                                   else p.value = VORNELIC_TRY(read_text(m));
                                   return {};
                                 }));
  return Predicate{std::move(p)};
}

Result<Predicate, Err> read_predicate(const Value& v) {
  // The case numbers are positions in kFields, so a new field needs its name there, an alternative
  // at the same place in Predicate, and a case here; otherwise it lands in the default branch.
  switch (VORNELIC_TRY(read_tag(v, "field", kFields))) {
    case 0: {
      CaptureDate p;
      VORNELIC_TRY_VOID(read_members(v, std::array<std::string_view, 2>{"op", "value_unix_ms"},
                                     [&](std::size_t i, const Value& m) -> Result<void, Err> {
                                       if (i == 0) p.op = VORNELIC_TRY(read_op<DateOp>(m, kDateOps));
                                       else p.value_unix_ms = VORNELIC_TRY(read_integer<std::int64_t>(m, "i64"));
                                       return {};
                                     }));
      return Predicate{p};
    }
    case 1: return read_text_test<Camera>(v);
    case 2: return read_text_test<Lens>(v);
    case 3: {
      Person p;
      VORNELIC_TRY_VOID(read_members(v, std::array<std::string_view, 2>{"op", "person_id"},
                                     [&](std::size_t i, const Value& m) -> Result<void, Err> {
                                       if (i == 0) p.op = VORNELIC_TRY(read_op<IsOp>(m, kIsOps));
                                       else p.person_id = VORNELIC_TRY(read_uuid(m));
                                       return {};
                                     }));
      return Predicate{p};
    }
    case 4: return read_op_only<Favorite, IsOp>(v, kIsOps);
    case 5: {
      Rating p;
      VORNELIC_TRY_VOID(read_members(v, std::array<std::string_view, 2>{"op", "value"},
                                     [&](std::size_t i, const Value& m) -> Result<void, Err> {
                                       if (i == 0) p.op = VORNELIC_TRY(read_op<RatingOp>(m, kRatingOps));
                                       else p.value = VORNELIC_TRY(read_integer<std::uint32_t>(m, "u32"));
                                       return {};
                                     }));
      return Predicate{p};
    }
    case 6: return read_op_only<HasLocation, IsOp>(v, kIsOps);
    case 7: return read_text_test<Filename>(v);
    // Index 8, "media_type", the last name read_tag can return. This predicate has no operator, so
    // an "op" key in it is ignored.
    default: {
      MediaTypeIs p;
      VORNELIC_TRY_VOID(read_members(v, std::array<std::string_view, 1>{"value"},
                                     [&](std::size_t, const Value& m) -> Result<void, Err> {
                                       p.value = VORNELIC_TRY(read_op<MediaType>(m, kMediaTypes));
                                       return {};
                                     }));
      return Predicate{p};
    }
  }
}

// `depth` is 1 at the root and describes one branch, while `nodes` is a single counter shared by
// the whole tree. Both are tested before the node is looked at, which stops the recursion early:
// depth 24 and the 256th node pass, depth 25 and the 257th node fail.
Result<RuleNode, Err> read_node(const Value& v, std::size_t depth, std::size_t& nodes) {
  if (depth > kMaxRuleDepth)
    return fail(fmt::format("smart rule nested deeper than {} levels", kMaxRuleDepth));
  if (++nodes > kMaxRuleNodes) return fail(fmt::format("smart rule has more than {} conditions and groups", kMaxRuleNodes));
  if (!v.is_object()) return fail(invalid_type(v, "internally tagged enum RuleNode"));
  // The tag and the fields share one object, so the same value is passed on to read_predicate.
  if (VORNELIC_TRY(read_tag(v, "kind", kKinds)) == 1) return RuleNode{VORNELIC_TRY(read_predicate(v))};
  Group g;
  VORNELIC_TRY_VOID(read_members(v, std::array<std::string_view, 2>{"op", "children"},
                                 [&](std::size_t i, const Value& m) -> Result<void, Err> {
                                   if (i == 0) {
                                     g.op = VORNELIC_TRY(read_op<GroupOp>(m, kGroupOps));
                                     return {};
                                   }
                                   if (!m.is_array()) return fail(invalid_type(m, "a sequence"));
                                   g.children.reserve(m.size());
                                   // A failing child abandons the group and all its ancestors; no
                                   // partial tree is returned.
                                   for (const Value& child : m) g.children.push_back(VORNELIC_TRY(read_node(child, depth + 1, nodes)));
                                   return {};
                                 }));
  return RuleNode{std::move(g)};
}

// ---- canonical writing ----

template <typename E>
std::string_view name_of(E value, std::span<const std::string_view> names) {
  // The reverse of the cast in read_op. The index is not checked, so the value must be one of the
  // declared enumerators.
  return names[static_cast<std::size_t>(value)];
}

Value predicate_json(const Predicate& predicate) {
  Value out = Value::object();
  out["kind"] = "predicate";
  // The name comes from the index of the alternative held, not from its type: Filename is
  // alternative 7 and gives "filename".
  out["field"] = kFields[predicate.index()];
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        // Each branch must write the keys that read_predicate requires for that field, or the
        // written rule could not be read back.
        if constexpr (std::is_same_v<P, CaptureDate>) {
          out["op"] = name_of(p.op, kDateOps);
          out["value_unix_ms"] = p.value_unix_ms;
        } else if constexpr (std::is_same_v<P, Camera> || std::is_same_v<P, Lens> || std::is_same_v<P, Filename>) {
          out["op"] = name_of(p.op, kTextOps);
          out["value"] = p.value;
        } else if constexpr (std::is_same_v<P, Person>) {
          out["op"] = name_of(p.op, kIsOps);
          out["person_id"] = p.person_id.to_string();
        } else if constexpr (std::is_same_v<P, Favorite> || std::is_same_v<P, HasLocation>) {
          out["op"] = name_of(p.op, kIsOps);
        } else if constexpr (std::is_same_v<P, Rating>) {
          out["op"] = name_of(p.op, kRatingOps);
          out["value"] = p.value;
        } else {
          // What remains here is MediaTypeIs. A new alternative without its own branch would end
          // up here too.
          out["value"] = name_of(p.value, kMediaTypes);
        }
      },
      predicate);
  return out;
}

Value node_json(const RuleNode& node) {
  if (const auto* p = std::get_if<Predicate>(&node.node)) return predicate_json(*p);
  const auto& g = std::get<Group>(node.node);
  Value out = Value::object();
  out["kind"] = "group";
  out["op"] = name_of(g.op, kGroupOps);
  // Starts as an array so that a group without children is written as [] and not as null, which
  // read_node would refuse.
  Value children = Value::array();
  for (const RuleNode& child : g.children) children.push_back(node_json(child));
  out["children"] = std::move(children);
  return out;
}

}  // namespace

Result<SmartRule, std::string> read_rule(const Value& value) {
  if (!value.is_object()) return fail(invalid_type(value, "struct SmartRule"));
  SmartRule rule;
  // Counts across the whole document, starting afresh for each call.
  std::size_t nodes = 0;
  VORNELIC_TRY_VOID(read_members(value, std::array<std::string_view, 2>{"version", "root"},
                                 [&](std::size_t i, const Value& m) -> Result<void, Err> {
                                   // The version must be present even though SmartRule has a
                                   // default of 1.
                                   if (i == 0) rule.version = VORNELIC_TRY(read_integer<std::uint32_t>(m, "u32"));
                                   else rule.root = VORNELIC_TRY(read_node(m, 1, nodes));
                                   return {};
                                 }));
  return rule;
}

Result<void, std::string> check_rule_text(std::string_view text) {
  // Comes before parsing, so an oversized text costs no more than a length check: 65536 bytes
  // pass, 65537 fail.
  if (text.size() > kMaxRuleBytes) return fail(fmt::format("smart rule longer than {} bytes", kMaxRuleBytes));
  auto parsed = json::parse_strict(text);
  if (!parsed) return fail(parsed.error().display());
  // The tree is dropped after the check. Nothing is compiled here, so a text with version 2 or an
  // empty group passes and fails later in compile.
  if (auto rule = read_rule(*parsed); !rule) return fail(rule.error());
  return {};
}

std::string write_rule(const SmartRule& rule) {
  Value out = Value::object();
  out["version"] = rule.version;
  out["root"] = node_json(rule.root);
  // Texts that were read are valid UTF-8; a tree built elsewhere with a stray byte
  // is written with U+FFFD rather than failing.
  return out.dump(-1, ' ', false, Value::error_handler_t::replace);
}

}  // namespace vornelic::albums::smart
