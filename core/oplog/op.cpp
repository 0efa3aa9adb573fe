/*
 * Converts ops between their typed form and their JSON line, and entity keys between struct and
 * text. Reading goes from UncheckedOp::from_json, which parses the clock, entity, field and value,
 * to check(), which matches the field to the entity kind and yields an Op. Writing goes through
 * Op::to_json. Both directions run check_value, so the same bounds hold for ops made here and ops
 * received. The field kind decides which payload type a value holds, so the switches over OpField
 * must agree with the factories of OpValue.
 */
#include "core/oplog/op.h"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "core/observability/log.h"
#include "core/util/file_io.h"

namespace vornelic::oplog {
namespace {

using json::Value;
using Err = std::string;

constexpr std::string_view kLogTarget = "vornelic_core::oplog::op";

// Indexed by the numeric value of OpField, so the order must match the enum exactly. These strings
// are also the field names in the JSON and in the field clocks; renaming one would make ops
// already written unreadable.
constexpr std::array<std::string_view, kOpFieldCount> kFieldNames = {
    "favorite",         "rating",           "deleted_at",        "edit_stack",         "album_name",
    "album_cover",      "album_deleted",    "album_rules",       "album_sort_order",   "album_created_at",
    "member_present",   "member_position",  "person_name",       "person_hidden",      "person_cover_face",
    "person_merged_into", "person_deleted", "face_person",       "setting",            "artifacts_written",
    "file_added",       "file_removed"};

// Fields that may carry no value. read_value has a null case for each of them, and the two lists
// must change together.
bool nullable(OpField f) {
  switch (f) {
    case OpField::rating:
    case OpField::deleted_at:
    case OpField::edit_stack:
    case OpField::album_cover:
    case OpField::album_rules:
    case OpField::person_name:
    case OpField::person_cover_face:
    case OpField::person_merged_into:
    case OpField::setting:
      return true;
    default:
      return false;
  }
}

Err type_error(OpField f, std::string_view expected) {
  return fmt::format("invalid value of field `{}`: expected {}", as_str(f), expected);
}

// Takes both integer representations of the JSON library, since a non-negative number may be held
// as signed. With max 0xFFFFFFFF, 4294967295 is accepted and 4294967296 is refused; -1 and the
// floating-point 3.0 fail too.
Result<std::uint64_t, Err> read_unsigned(const Value& v, std::uint64_t max, std::string_view what) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= max) return u;
  } else if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    // The sign is tested first, because a negative number cast to unsigned would turn into a huge
    // one.
    if (i >= 0 && static_cast<std::uint64_t>(i) <= max) return static_cast<std::uint64_t>(i);
  }
  return fail(fmt::format("expected {}", what));
}

Result<std::int64_t, Err> read_signed(const Value& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  return fail(Err("expected a signed 64-bit integer"));
}

Result<Uuid, Err> read_uuid(const Value& v) {
  if (!v.is_string()) return fail(Err("expected a UUID string"));
  const auto& s = v.get_ref<const std::string&>();
  auto u = Uuid::parse(s);
  if (!u) return fail(fmt::format("not a UUID: {}", s));
  return *u;
}

// `source` is required because it decides precedence between assignments, so a missing one is an
// error instead of falling back to automatic.
Result<FaceAssignment, Err> read_face_assignment(const Value& v) {
  if (!v.is_object()) return fail(Err("a face assignment must be an object"));
  FaceAssignment a;
  auto src = v.find("source");
  if (src == v.end()) return fail(Err("missing field `source`"));
  if (!src->is_string()) return fail(Err("`source` must be \"user\" or \"automatic\""));
  const auto& s = src->get_ref<const std::string&>();
  if (s == "user") {
    a.source = AssignmentSource::user;
  } else if (s == "automatic") {
    a.source = AssignmentSource::automatic;
  } else {
    return fail(fmt::format("unknown assignment source `{}`", s));
  }
  auto pid = v.find("person_id");
  // An absent person_id and a null one both mean that the face belongs to nobody; a value of
  // another type or a malformed UUID fails.
  if (pid != v.end() && !pid->is_null()) a.person_id = VORNELIC_TRY(read_uuid(*pid));
  return a;
}

// Reads the payload of `field` from `v`; `v` null-or-absent is handled by the caller.
Result<OpValue, Err> read_value(OpField f, const Value* v) {
  // A missing value and an explicit null read alike: both clear a nullable field and are refused
  // for the others.
  if (!v || v->is_null()) {
    if (!nullable(f)) return fail(fmt::format("field `{}` needs a value", as_str(f)));
    switch (f) {
      case OpField::rating: return OpValue::rating(std::nullopt);
      case OpField::deleted_at: return OpValue::deleted_at(std::nullopt);
      case OpField::edit_stack: return OpValue::edit_stack(std::nullopt);
      case OpField::album_cover: return OpValue::album_cover(std::nullopt);
      case OpField::album_rules: return OpValue::album_rules(std::nullopt);
      case OpField::person_name: return OpValue::person_name(std::nullopt);
      case OpField::person_cover_face: return OpValue::person_cover_face(std::nullopt);
      case OpField::person_merged_into: return OpValue::person_merged_into(std::nullopt);
      // Only setting reaches this default, since nullable() has let through just the cases above
      // and setting. A field added to nullable() without its own case here would come back as a
      // setting value.
      default: return OpValue::setting(std::nullopt);
    }
  }
  // This lambda and the next one dereference v, which is valid only because the null branch above
  // has returned.
  auto boolean = [&]() -> Result<bool, Err> {
    if (!v->is_boolean()) return fail(type_error(f, "a boolean"));
    return v->get<bool>();
  };
  auto string = [&]() -> Result<std::string, Err> {
    if (!v->is_string()) return fail(type_error(f, "a string"));
    return v->get<std::string>();
  };
  // Puts the field name in front of errors from helpers that do not know which field they are
  // reading.
  auto with_field = [&](Err e) { return fmt::format("invalid value of field `{}`: {}", as_str(f), e); };
  switch (f) {
    case OpField::favorite: return OpValue::favorite(VORNELIC_TRY(boolean()));
    case OpField::album_deleted: return OpValue::album_deleted(VORNELIC_TRY(boolean()));
    case OpField::member_present: return OpValue::member_present(VORNELIC_TRY(boolean()));
    case OpField::person_hidden: return OpValue::person_hidden(VORNELIC_TRY(boolean()));
    case OpField::person_deleted: return OpValue::person_deleted(VORNELIC_TRY(boolean()));
    case OpField::rating: {
      // The bound makes the narrowing cast below lossless.
      auto r = read_unsigned(*v, 0xFFFFFFFFull, "an unsigned 32-bit integer");
      if (!r) return fail(with_field(r.error()));
      return OpValue::rating(static_cast<std::uint32_t>(*r));
    }
    case OpField::artifacts_written: {
      auto r = read_unsigned(*v, UINT64_MAX, "an unsigned 64-bit integer");
      if (!r) return fail(with_field(r.error()));
      return OpValue::artifacts_written(*r);
    }
    case OpField::deleted_at:
    case OpField::album_sort_order:
    case OpField::album_created_at: {
      auto r = read_signed(*v);
      if (!r) return fail(with_field(r.error()));
      if (f == OpField::deleted_at) return OpValue::deleted_at(*r);
      if (f == OpField::album_sort_order) return OpValue::album_sort_order(*r);
      return OpValue::album_created_at(*r);
    }
    case OpField::edit_stack: {
      auto stack = editor::EditStack::from_content(*v);
      if (!stack) return fail(with_field(stack.error()));
      return OpValue::edit_stack(std::move(*stack));
    }
    case OpField::album_name: return OpValue::album_name(VORNELIC_TRY(string()));
    case OpField::member_position: return OpValue::member_position(VORNELIC_TRY(string()));
    case OpField::file_added: return OpValue::file_added(VORNELIC_TRY(string()));
    case OpField::file_removed: return OpValue::file_removed(VORNELIC_TRY(string()));
    case OpField::album_rules: return OpValue::album_rules(VORNELIC_TRY(string()));
    case OpField::person_name: return OpValue::person_name(VORNELIC_TRY(string()));
    case OpField::album_cover: {
      if (!v->is_string()) return fail(type_error(f, "a content hash string"));
      const auto& s = v->get_ref<const std::string&>();
      auto h = ContentHash::from_hex(s);
      if (!h) return fail("not a content hash: " + s);
      return OpValue::album_cover(*h);
    }
    case OpField::person_cover_face:
    case OpField::person_merged_into: {
      auto u = read_uuid(*v);
      if (!u) return fail(with_field(u.error()));
      if (f == OpField::person_cover_face) return OpValue::person_cover_face(*u);
      return OpValue::person_merged_into(*u);
    }
    case OpField::face_person: {
      auto a = read_face_assignment(*v);
      if (!a) return fail(with_field(a.error()));
      return OpValue::face_person(*a);
    }
    // Any JSON value is accepted as it stands, whether object, array or scalar; null was handled
    // above.
    case OpField::setting: return OpValue::setting(*v);
  }
  // Each enumerator returns inside the switch, so this is reached only by a number outside the
  // enum.
  return fail(Err("unknown field"));
}

// All three parts are required, and none has a default: they order ops across devices, so a
// guessed part could order an op wrongly.
Result<Hlc, Err> read_hlc(const Value& v) {
  if (!v.is_object()) return fail(Err("`hlc` must be an object"));
  auto wall = v.find("wall_ms");
  auto counter = v.find("counter");
  auto device = v.find("device");
  if (wall == v.end()) return fail(Err("missing field `wall_ms`"));
  if (counter == v.end()) return fail(Err("missing field `counter`"));
  if (device == v.end()) return fail(Err("missing field `device`"));
  auto w = read_unsigned(*wall, UINT64_MAX, "an unsigned 64-bit integer as `wall_ms`");
  if (!w) return fail(w.error());
  // The stored clock keeps wall times up to 2^63-1. A reading beyond that would
  // be clamped on storing, and every later local op would sort below it: the
  // user's changes would show here and be refused on every other device. Such a
  // reading comes only from a broken clock; refuse the op instead.
  if (*w > kStoredWallMax) {
    log::warn(kLogTarget, "op log: refused an op whose clock is beyond the range this catalog keeps",
              {{"wall_ms", std::to_string(*w)}});
    return fail(fmt::format("`wall_ms` {} is beyond the clock range", *w));
  }
  // Limited to 32 bits so that the cast in the returned Hlc cannot drop high bits and make a late
  // counter look early.
  auto c = read_unsigned(*counter, 0xFFFFFFFFull, "an unsigned 32-bit integer as `counter`");
  if (!c) return fail(c.error());
  auto d = read_uuid(*device);
  if (!d) return fail(d.error());
  return Hlc{*w, static_cast<std::uint32_t>(*c), *d};
}

// Accepts both letter cases and returns true for empty text, so callers test the length as well.
bool all_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Code points of valid UTF-8; continuation bytes are not counted.
std::size_t chars_of(std::string_view text) {
  std::size_t n = 0;
  // Continuation bytes have the top bits 10, so masking with 0xC0 leaves 0x80. For the two bytes
  // C3 A9 (one accented letter) the first gives 0xC0 and counts, the second gives 0x80 and does
  // not, so n is 1.
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

// Runs on writing and on reading, so a value that would be refused on arrival is already refused
// when the op is encoded.
Result<void, std::string> check_value(const OpValue& value) {
  auto bounded = [&](std::string_view text, std::size_t max, std::string_view what) -> Result<void, std::string> {
    // The limit itself is allowed: an album name of 1024 characters passes and one of 1025 fails,
    // however many bytes they take.
    if (chars_of(text) > max) return fail(fmt::format("{} longer than {} characters", what, max));
    return {};
  };
  switch (value.field()) {
    case OpField::album_name: return bounded(value.get<std::string>(), kAlbumNameMaxChars, "album name");
    case OpField::member_position:
      return bounded(value.get<std::string>(), kMemberPositionMaxChars, "member position");
    case OpField::album_rules:
      // An absent rule means the rules are cleared, and there is no text to check.
      if (const auto& rule = value.get<std::optional<std::string>>()) return albums::smart::check_rule_text(*rule);
      return {};
    default: return {};
  }
}

// Indexes without a bounds check, so the field must be a real enumerator.
std::string_view as_str(OpField field) { return kFieldNames[static_cast<std::size_t>(field)]; }

// The position found is cast straight to the enum: "rating" sits at index 1, which is
// OpField::rating. An unknown name gives nullopt, which from_json turns into an error.
std::optional<OpField> op_field_from_str(std::string_view name) {
  for (std::size_t i = 0; i < kFieldNames.size(); ++i)
    if (kFieldNames[i] == name) return static_cast<OpField>(i);
  return std::nullopt;
}

// UncheckedOp::check relies on this mapping to refuse an op whose field does not belong to its
// entity. A new field needs a case here, or it would fall through to asset at the end.
EntityKind entity_kind_of(OpField field) {
  switch (field) {
    case OpField::favorite:
    case OpField::rating:
    case OpField::deleted_at:
    case OpField::edit_stack:
    case OpField::file_added:
    case OpField::file_removed:
      return EntityKind::asset;
    case OpField::album_name:
    case OpField::album_cover:
    case OpField::album_deleted:
    case OpField::album_rules:
    case OpField::album_sort_order:
    case OpField::album_created_at:
      return EntityKind::album;
    case OpField::member_present:
    case OpField::member_position:
      return EntityKind::member;
    case OpField::person_name:
    case OpField::person_hidden:
    case OpField::person_cover_face:
    case OpField::person_merged_into:
    case OpField::person_deleted:
      return EntityKind::person;
    case OpField::face_person:
      return EntityKind::face;
    case OpField::setting:
      return EntityKind::setting;
    case OpField::artifacts_written:
      return EntityKind::derived;
  }
  return EntityKind::asset;
}

// This factory and those below set only the parts their kind uses and leave the rest at their
// defaults. The defaulted comparison looks at all members, so a stray value in an unused part
// would make two keys with the same text unequal.
EntityKey EntityKey::asset(const ContentHash& h) {
  EntityKey k;
  k.kind = EntityKind::asset;
  k.hash = h;
  return k;
}
EntityKey EntityKey::album(const Uuid& id) {
  EntityKey k;
  k.kind = EntityKind::album;
  k.id = id;
  return k;
}
// A membership is identified by the pair, so the same asset in two albums has two separate keys
// and separate field clocks.
EntityKey EntityKey::member(const Uuid& album, const ContentHash& asset) {
  EntityKey k;
  k.kind = EntityKind::member;
  k.id = album;
  k.hash = asset;
  return k;
}
EntityKey EntityKey::person(const Uuid& id) {
  EntityKey k;
  k.kind = EntityKind::person;
  k.id = id;
  return k;
}
EntityKey EntityKey::face(const Uuid& id) {
  EntityKey k;
  k.kind = EntityKind::face;
  k.id = id;
  return k;
}
EntityKey EntityKey::setting(std::string key) {
  EntityKey k;
  k.kind = EntityKind::setting;
  k.setting_key = std::move(key);
  return k;
}
EntityKey EntityKey::derived(derived::DerivedKind kind) {
  EntityKey k;
  k.kind = EntityKind::derived;
  k.derived_kind = kind;
  return k;
}

// This text is both the op's `entity` string and the key under which the journal keeps field
// clocks. Changing its form would separate an entity from the clocks already stored for it.
std::string EntityKey::format() const {
  switch (kind) {
    case EntityKind::asset: return "asset:" + hash.to_hex();
    case EntityKind::album: return "album:" + id.to_string();
    case EntityKind::member: return "member:" + id.to_string() + ":" + hash.to_hex();
    case EntityKind::person: return "person:" + id.to_string();
    case EntityKind::face: return "face:" + id.to_string();
    // The setting key goes in unescaped and may contain colons; parse copes by splitting only at
    // the first one.
    case EntityKind::setting: return "setting:" + setting_key;
    case EntityKind::derived: return "derived:" + std::string(derived::as_str(derived_kind));
  }
  return {};
}

// The inverse of format(), though it also takes uppercase hex in hashes, which format() then
// writes back in lowercase.
Result<EntityKey, std::string> EntityKey::parse(std::string_view text) {
  auto bad = [&] { return fail("not an entity key: " + std::string(text)); };
  auto colon = text.find(':');
  // Prefixes run from 4 letters ("face") to 7 ("setting", "derived"), so a first colon outside
  // that range cannot end a known prefix.
  if (colon == std::string_view::npos || colon < 4 || colon > 7) return bad();
  std::string_view prefix = text.substr(0, colon);
  std::string_view rest = text.substr(colon + 1);
  if (prefix == "asset") {
    // Length and digits are tested first because the result of from_hex is dereferenced without a
    // check on the next line.
    if (rest.size() != 64 || !all_hex(rest)) return bad();
    return asset(*ContentHash::from_hex(rest));
  }
  if (prefix == "album" || prefix == "person" || prefix == "face") {
    auto id = Uuid::parse(rest);
    if (!id) return bad();
    if (prefix == "album") return album(*id);
    if (prefix == "person") return person(*id);
    return face(*id);
  }
  if (prefix == "member") {
    // A UUID contains no colon, so the first colon in the rest separates the album id from the
    // asset hash.
    auto second = rest.find(':');
    if (second == std::string_view::npos) return bad();
    auto id = Uuid::parse(rest.substr(0, second));
    std::string_view hex = rest.substr(second + 1);
    if (!id || hex.size() != 64 || !all_hex(hex)) return bad();
    return member(*id, *ContentHash::from_hex(hex));
  }
  // Everything after the first colon is the key: "setting:ui:theme" gives "ui:theme", and
  // "setting:" gives an empty key.
  if (prefix == "setting") return setting(std::string(rest));
  if (prefix == "derived") {
    auto k = derived::derived_kind_from_str(rest);
    if (!k) return bad();
    return derived(*k);
  }
  return bad();
}

OpValue OpValue::setting(std::optional<json::Value> v) {
  // Folding null into no value leaves one form for a cleared setting, so such values compare equal
  // and an op read back equals the one written.
  if (v && v->is_null()) v.reset();
  return {OpField::setting, std::move(v)};
}

std::int64_t OpValue::precedence() const {
  // The std::get cannot throw, because the face_person factory is the only way to build this field
  // and it stores a FaceAssignment.
  if (field_ == OpField::face_person) return std::get<FaceAssignment>(payload_).precedence();
  return 0;
}

// Copies stretches of plain bytes in one go and stops only at bytes that need an escape. For a"b
// the quote at index 1 flushes a, sets run to 2 and adds the escape; the final append then adds b.
Result<void, std::string> append_json_string(std::string& out, std::string_view text) {
  // Tested before anything is appended, so a failure leaves out unchanged.
  if (!util::is_valid_utf8(text)) return fail(Err("invalid UTF-8 in a string"));
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up pass as they are, so multi-byte characters are copied whole.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  // After an escape at the very end run equals the text's size, and substr then gives an empty
  // view instead of throwing.
  out.append(text.substr(run));
  out += '"';
  return {};
}

// Builds the line by hand with the members in a fixed order: hlc, entity, field, value. Each case
// must write what read_value accepts for the same field, and get<T>() must name the payload type
// its factory stores, or std::get throws.
Result<std::string, library::LibraryError> Op::to_json() const {
  // What no reader takes is never written.
  if (auto checked = check_value(value); !checked) return fail(library::LibraryError::op_encode(checked.error()));
  std::string out;
  out.reserve(200);
  // Turns the plain text error of append_json_string into the library error that this method
  // returns.
  auto str = [&](std::string_view s) -> Result<void, library::LibraryError> {
    if (auto r = append_json_string(out, s); !r) return fail(library::LibraryError::op_encode(r.error()));
    return {};
  };
  out += fmt::format("{{\"hlc\":{{\"wall_ms\":{},\"counter\":{},\"device\":\"{}\"}},\"entity\":", hlc.wall_ms,
                     hlc.counter, hlc.device.to_string());
  // Escaped like other text, since a setting key may hold quotes or control characters.
  VORNELIC_TRY_VOID(str(entity.format()));
  out += ",\"field\":\"";
  out += as_str(value.field());
  out += "\",\"value\":";
  // Writes an empty optional as an explicit null, which the reader takes as a cleared field.
  auto opt_int = [&](const auto& o) {
    if (o) out += std::to_string(*o);
    else out += "null";
  };
  switch (value.field()) {
    case OpField::favorite:
    case OpField::album_deleted:
    case OpField::member_present:
    case OpField::person_hidden:
    case OpField::person_deleted:
      out += value.get<bool>() ? "true" : "false";
      break;
    case OpField::rating: opt_int(value.get<std::optional<std::uint32_t>>()); break;
    case OpField::deleted_at: opt_int(value.get<std::optional<std::int64_t>>()); break;
    case OpField::album_sort_order:
    case OpField::album_created_at:
      out += std::to_string(value.get<std::int64_t>());
      break;
    case OpField::artifacts_written: out += std::to_string(value.get<std::uint64_t>()); break;
    case OpField::edit_stack: {
      const auto& s = value.get<std::optional<editor::EditStack>>();
      out += s ? s->to_json() : "null";
      break;
    }
    case OpField::album_name:
    case OpField::member_position:
    case OpField::file_added:
    case OpField::file_removed:
      VORNELIC_TRY_VOID(str(value.get<std::string>()));
      break;
    case OpField::album_rules:
    case OpField::person_name: {
      const auto& s = value.get<std::optional<std::string>>();
      if (s) VORNELIC_TRY_VOID(str(*s));
      else out += "null";
      break;
    }
    case OpField::album_cover: {
      const auto& h = value.get<std::optional<ContentHash>>();
      out += h ? "\"" + h->to_hex() + "\"" : "null";
      break;
    }
    case OpField::person_cover_face:
    case OpField::person_merged_into: {
      const auto& u = value.get<std::optional<Uuid>>();
      out += u ? "\"" + u->to_string() + "\"" : "null";
      break;
    }
    case OpField::face_person: {
      const auto& a = value.get<FaceAssignment>();
      // person_id is written even when empty, so the object has the same two members in every
      // case.
      out += "{\"person_id\":";
      out += a.person_id ? "\"" + a.person_id->to_string() + "\"" : "null";
      out += a.source == AssignmentSource::user ? ",\"source\":\"user\"}" : ",\"source\":\"automatic\"}";
      break;
    }
    case OpField::setting: {
      const auto& v = value.get<std::optional<json::Value>>();
      if (!v) {
        out += "null";
        break;
      }
      // The dump is compact and keeps non-ASCII text as UTF-8. In strict mode it throws on invalid
      // UTF-8; the catch turns that into an encode error, so no exception leaves through the
      // Result interface.
      try {
        out += v->dump(-1, ' ', false, json::Value::error_handler_t::strict);
      } catch (const std::exception& e) {
        return fail(library::LibraryError::op_encode(e.what()));
      }
      break;
    }
  }
  out += '}';
  return out;
}

// Reads all parts but does not yet compare field and entity kind, so a caller can tell an
// unreadable op from one whose field is on the wrong entity.
Result<UncheckedOp, std::string> UncheckedOp::from_json(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return fail(parsed.error().display());
  const Value& obj = *parsed;
  if (!obj.is_object()) return fail(Err("an op must be a JSON object"));
  auto hlc_it = obj.find("hlc");
  auto entity_it = obj.find("entity");
  auto field_it = obj.find("field");
  // `value` alone has no presence check here, because whether it may be missing depends on the
  // field; read_value decides that.
  auto value_it = obj.find("value");
  if (hlc_it == obj.end()) return fail(Err("missing field `hlc`"));
  if (entity_it == obj.end()) return fail(Err("missing field `entity`"));
  if (field_it == obj.end()) return fail(Err("missing field `field`"));
  Hlc hlc = VORNELIC_TRY(read_hlc(*hlc_it));
  if (!entity_it->is_string()) return fail(Err("`entity` must be a string"));
  EntityKey entity = VORNELIC_TRY(EntityKey::parse(entity_it->get_ref<const std::string&>()));
  if (!field_it->is_string()) return fail(Err("`field` must be a string"));
  const auto& name = field_it->get_ref<const std::string&>();
  // The field has to be known before the value, since it selects the type the value is read as.
  auto field = op_field_from_str(name);
  if (!field) return fail(fmt::format("unknown field `{}`", name));
  OpValue value = VORNELIC_TRY(read_value(*field, value_it == obj.end() ? nullptr : &*value_it));
  if (auto checked = check_value(value); !checked)
    return fail(fmt::format("invalid value of field `{}`: {}", name, checked.error()));
  return UncheckedOp{hlc, std::move(entity), std::move(value)};
}

// Callable only on an rvalue, because success moves the entity and value out and leaves the
// unchecked op spent.
Result<Op, std::string> UncheckedOp::check() && {
  // A `rating` op on an "album:" key fails here, as rating belongs to assets. The message formats
  // the entity before anything has been moved.
  if (entity_kind_of(value.field()) != entity.kind)
    return fail(std::string(as_str(value.field())) + " is not a field of " + entity.format());
  return Op{hlc, std::move(entity), std::move(value)};
}

// Joins both stages for callers that need no distinction between them; an Op from here has a field
// that fits its entity.
Result<Op, std::string> Op::from_json(std::string_view text) {
  UncheckedOp unchecked = VORNELIC_TRY(UncheckedOp::from_json(text));
  return std::move(unchecked).check();
}

}  // namespace vornelic::oplog
