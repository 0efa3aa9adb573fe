#pragma once
// Op: one replicated decision (who and when, about what, which field, new value)
// and its JSON line. The JSON is a wire format read by every device sharing a
// library, also by later versions, so writing is exact and reading is strict:
// an op that does not read is never half-applied.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/albums/smart_rule.h"
#include "core/derived/derived_kind.h"
#include "core/editor/edit_stack.h"
#include "core/hash/content_hash.h"
#include "core/library/error.h"
#include "core/oplog/hlc.h"
#include "core/util/json_strict.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::oplog {

using hash::ContentHash;

// The 22 field kinds, in their fixed order.
enum class OpField : std::uint8_t {
  favorite,
  rating,
  deleted_at,
  edit_stack,
  album_name,
  album_cover,
  album_deleted,
  album_rules,
  album_sort_order,
  album_created_at,
  member_present,
  member_position,
  person_name,
  person_hidden,
  person_cover_face,
  person_merged_into,
  person_deleted,
  face_person,
  setting,
  artifacts_written,
  file_added,
  file_removed,
};
inline constexpr std::size_t kOpFieldCount = 22;

std::string_view as_str(OpField field);
// Exact, case-sensitive.
std::optional<OpField> op_field_from_str(std::string_view name);

enum class EntityKind : std::uint8_t { asset, album, member, person, face, setting, derived };

// The only entity kind an op of this field may name.
EntityKind entity_kind_of(OpField field);

struct EntityKey {
  EntityKind kind = EntityKind::asset;
  ContentHash hash;         // asset; member's asset
  Uuid id;                  // album, person, face; member's album
  std::string setting_key;  // setting
  derived::DerivedKind derived_kind = derived::DerivedKind::faces;

  static EntityKey asset(const ContentHash& h);
  static EntityKey album(const Uuid& id);
  static EntityKey member(const Uuid& album, const ContentHash& asset);
  static EntityKey person(const Uuid& id);
  static EntityKey face(const Uuid& id);
  static EntityKey setting(std::string key);
  static EntityKey derived(derived::DerivedKind kind);

  // Canonical text: lowercase hex, hyphenated lowercase UUIDs.
  std::string format() const;
  // Failure text: "not an entity key: " followed by the whole input.
  [[nodiscard]] static Result<EntityKey, std::string> parse(std::string_view text);

  bool operator==(const EntityKey&) const = default;
};

enum class AssignmentSource : std::uint8_t { automatic = 0, user = 1 };

struct FaceAssignment {
  std::optional<Uuid> person_id;  // none: assigned to nobody
  AssignmentSource source = AssignmentSource::automatic;

  // Compared before the clock: a user's decision beats clustering.
  std::int64_t precedence() const { return source == AssignmentSource::user ? 1 : 0; }
  bool operator==(const FaceAssignment&) const = default;
};

// A field kind with its payload; the alternative held is fixed by the kind.
class OpValue {
 public:
  using Payload = std::variant<bool,                                // favorite, album_deleted, member_present, person_hidden, person_deleted
                               std::optional<std::uint32_t>,        // rating
                               std::optional<std::int64_t>,         // deleted_at
                               std::optional<editor::EditStack>,    // edit_stack
                               std::string,                         // album_name, member_position, file_added, file_removed
                               std::optional<ContentHash>,          // album_cover
                               std::optional<std::string>,          // album_rules, person_name
                               std::int64_t,                        // album_sort_order, album_created_at
                               std::optional<Uuid>,                 // person_cover_face, person_merged_into
                               FaceAssignment,                      // face_person
                               std::optional<json::Value>,          // setting
                               std::uint64_t>;                      // artifacts_written

  static OpValue favorite(bool v) { return {OpField::favorite, v}; }
  static OpValue rating(std::optional<std::uint32_t> v) { return {OpField::rating, v}; }
  static OpValue deleted_at(std::optional<std::int64_t> v) { return {OpField::deleted_at, v}; }
  static OpValue edit_stack(std::optional<editor::EditStack> v) { return {OpField::edit_stack, std::move(v)}; }
  static OpValue album_name(std::string v) { return {OpField::album_name, std::move(v)}; }
  static OpValue album_cover(std::optional<ContentHash> v) { return {OpField::album_cover, v}; }
  static OpValue album_deleted(bool v) { return {OpField::album_deleted, v}; }
  static OpValue album_rules(std::optional<std::string> v) { return {OpField::album_rules, std::move(v)}; }
  static OpValue album_sort_order(std::int64_t v) { return {OpField::album_sort_order, v}; }
  static OpValue album_created_at(std::int64_t v) { return {OpField::album_created_at, v}; }
  static OpValue member_present(bool v) { return {OpField::member_present, v}; }
  static OpValue member_position(std::string v) { return {OpField::member_position, std::move(v)}; }
  static OpValue person_name(std::optional<std::string> v) { return {OpField::person_name, std::move(v)}; }
  static OpValue person_hidden(bool v) { return {OpField::person_hidden, v}; }
  static OpValue person_cover_face(std::optional<Uuid> v) { return {OpField::person_cover_face, v}; }
  static OpValue person_merged_into(std::optional<Uuid> v) { return {OpField::person_merged_into, v}; }
  static OpValue person_deleted(bool v) { return {OpField::person_deleted, v}; }
  static OpValue face_person(FaceAssignment v) { return {OpField::face_person, v}; }
  // JSON null counts as no value.
  static OpValue setting(std::optional<json::Value> v);
  static OpValue artifacts_written(std::uint64_t v) { return {OpField::artifacts_written, v}; }
  static OpValue file_added(std::string path) { return {OpField::file_added, std::move(path)}; }
  static OpValue file_removed(std::string path) { return {OpField::file_removed, std::move(path)}; }

  OpField field() const { return field_; }
  const Payload& payload() const { return payload_; }
  template <typename T>
  const T& get() const { return std::get<T>(payload_); }

  // 1 for a user's face assignment, else 0.
  std::int64_t precedence() const;

  bool operator==(const OpValue&) const = default;

 private:
  OpValue(OpField f, Payload p) : field_(f), payload_(std::move(p)) {}
  OpField field_;
  Payload payload_;
};

// Bounds every device holds album values to, wherever they were made (a command,
// another device's op, a snapshot row): far above what a user types or the
// fractional index makes, far below what makes listing the albums slow.
inline constexpr std::size_t kAlbumNameMaxChars = 1024;
inline constexpr std::size_t kMemberPositionMaxChars = 4096;

// Whether a value of a bounded field is one every device takes: an album name
// or member position within its bound in characters, a rule document that the
// smart-rule reader takes. The failure says why; other fields always pass.
[[nodiscard]] Result<void, std::string> check_value(const OpValue& value);

struct Op;

// An op as read, before its field was checked against its entity kind.
struct UncheckedOp {
  Hlc hlc;
  EntityKey entity;
  OpValue value = OpValue::favorite(false);

  [[nodiscard]] static Result<UncheckedOp, std::string> from_json(std::string_view text);
  // Failure text: "<field> is not a field of <entity key>".
  [[nodiscard]] Result<Op, std::string> check() &&;
};

struct Op {
  Hlc hlc;
  EntityKey entity;
  OpValue value = OpValue::favorite(false);

  // One compact JSON line; fails only for text the writer cannot encode (OpEncode).
  [[nodiscard]] Result<std::string, library::LibraryError> to_json() const;
  [[nodiscard]] static Result<Op, std::string> from_json(std::string_view text);

  bool operator==(const Op&) const = default;
};

// A JSON string literal as the op writer writes it: ", \, and the control
// characters escaped, everything else as its UTF-8 bytes. Fails on invalid UTF-8.
[[nodiscard]] Result<void, std::string> append_json_string(std::string& out, std::string_view text);

}  // namespace vornelic::oplog
