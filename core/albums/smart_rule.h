#pragma once
// The smart-album rule document: a tree of groups (all of, any of) and predicates
// on an asset, read strictly from a command argument and written in one canonical
// JSON form (the text that album_rules ops carry between devices).
//
// Reading is strict about shape and lenient about extra keys: every required key
// must be present with its type and one of its listed names (exact case), other
// keys are ignored. Ranges are not checked (a rating of 9 reads); versions other
// than 0 and 1 read but do not compile.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/util/json_strict.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::albums::smart {

enum class GroupOp { and_, or_ };
enum class DateOp { before, after };
enum class TextOp { equals, starts_with, contains };
enum class IsOp { is, is_not };
enum class RatingOp { equals, at_least };
// "video" is the asset kind; the other seven are media-type labels of the catalog.
enum class MediaType { video, selfie, portrait, panorama, time_lapse, slo_mo, screenshot, screen_recording };

// The JSON names, in declaration order.
inline constexpr std::string_view kGroupOps[] = {"and", "or"};
inline constexpr std::string_view kDateOps[] = {"before", "after"};
inline constexpr std::string_view kTextOps[] = {"equals", "starts_with", "contains"};
inline constexpr std::string_view kIsOps[] = {"is", "is_not"};
inline constexpr std::string_view kRatingOps[] = {"equals", "at_least"};
inline constexpr std::string_view kMediaTypes[] = {"video",     "selfie", "portrait",   "panorama",
                                                   "time_lapse", "slo_mo", "screenshot", "screen_recording"};
inline constexpr std::string_view kFields[] = {"capture_date", "camera", "lens",     "person",    "favorite",
                                               "rating",       "has_location", "filename", "media_type"};

struct CaptureDate {
  DateOp op = DateOp::before;
  std::int64_t value_unix_ms = 0;
};
struct Camera {
  TextOp op = TextOp::equals;
  std::string value{};
};
struct Lens {
  TextOp op = TextOp::equals;
  std::string value{};
};
struct Person {
  IsOp op = IsOp::is;
  Uuid person_id{};
};
struct Favorite {
  IsOp op = IsOp::is;
};
struct Rating {
  RatingOp op = RatingOp::equals;
  std::uint32_t value = 0;
};
struct HasLocation {
  IsOp op = IsOp::is;
};
struct Filename {
  TextOp op = TextOp::equals;
  std::string value{};
};
struct MediaTypeIs {
  MediaType value = MediaType::video;
};

// One test on an asset; the alternatives in the order of kFields.
using Predicate = std::variant<CaptureDate, Camera, Lens, Person, Favorite, Rating, HasLocation, Filename, MediaTypeIs>;

struct RuleNode;
struct Group {
  GroupOp op = GroupOp::and_;
  std::vector<RuleNode> children{};  // in document order; may be empty (refused when compiled)
};
struct RuleNode {
  std::variant<Group, Predicate> node;
};

struct SmartRule {
  std::uint32_t version = 1;
  RuleNode root;
};

// The deepest tree the reader takes. Its compiled condition nests one
// parenthesis per level and, where a condition comes before the nested group,
// three entries of the database's parser stack (100 entries, fixed in the
// SQLite we build with): such a rule 28 levels deep failed with "parser stack
// overflow". 24 keeps two levels of room inside the page and count queries,
// and bounds the recursion of reading, writing and compiling for values from
// anywhere.
inline constexpr std::size_t kMaxRuleDepth = 24;
// The most groups and conditions a rule holds, and the longest text it tests
// with: a compiled rule stays within what the database takes in one statement
// (its expression depth and LIKE pattern limits), whose own errors say nothing
// to the user.
inline constexpr std::size_t kMaxRuleNodes = 256;
inline constexpr std::size_t kMaxRuleTextBytes = 1024;
// The longest rule document, as text: a rule of the most conditions with short
// values fits many times over, and a peer's rule is parsed before anything else.
inline constexpr std::size_t kMaxRuleBytes = 64 * 1024;

// Reads a document. The failure text is the reader's own wording ("missing field
// `op`", "unknown variant `IS`, expected `is` or `is_not`", ...), which the command
// bridge puts behind its invalid-argument prefix.
[[nodiscard]] Result<SmartRule, std::string> read_rule(const json::Value& value);

// Whether a stored or replicated rule text is a rule this reader takes: at most
// kMaxRuleBytes, strict JSON, and read by read_rule. The failure says why.
[[nodiscard]] Result<void, std::string> check_rule_text(std::string_view text);

// The canonical form: compact, keys in the fixed order, person ids in lowercase
// hyphenated form, the version as read.
std::string write_rule(const SmartRule& rule);

}  // namespace vornelic::albums::smart
