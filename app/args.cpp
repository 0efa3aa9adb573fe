/*
 * Decodes one command's arguments from its JSON payload into typed values. A read first has its
 * key checked against the command's row, then finds the member, converts it with a small reader
 * and wraps a failure reason with the key and command name. The reads of one Args share a position
 * in the row, so a body has to read its arguments in row order. parse_uuid_list stands outside
 * this path and works on strings that were already read.
 */
#include "app/args.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/util/worker_check.h"
#include "core/util/panic.h"

namespace vornelic::app {
namespace {

constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// Accepts the prefix, at most one plus sign and decimal digits that fit 32 bits. "__CHANNEL__:+7"
// gives 7, while "__CHANNEL__:", "__CHANNEL__:++7" and "__CHANNEL__:4294967296" give nothing.
std::optional<std::uint32_t> parse_channel_id(std::string_view text) {
  if (!text.starts_with(kChannelPrefix)) return std::nullopt;
  std::string_view digits = text.substr(kChannelPrefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the value is at most 4294967295 before the next multiplication
    // and the 64-bit sum cannot wrap, however long the text is.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

using json::wording::read_integer;
using json::wording::read_uuid;

}  // namespace

Result<std::vector<Uuid>, std::string> parse_uuid_list(std::span<const std::string> texts) {
  std::vector<Uuid> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    auto parsed = Uuid::parse(text);
    if (!parsed) return fail("invalid uuid: " + uuid_fault(text));
    out.push_back(*parsed);
  }
  return out;
}

ArgError Args::invalid(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

// The pointer leads into the payload, so it is good only while the payload lives. With `required`
// set a successful result is never null, which lets the readers dereference it unchecked. A body
// that is not an object counts as having no members.
Result<const Json*, ArgError> Args::member(std::string_view key, bool required) const {
  if (std::holds_alternative<Bytes>(payload_)) {
    return fail(invalid(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                         command_, key)));
  }
  const Json& body = std::get<Json>(payload_);
  const Json* found = nullptr;
  if (body.is_object()) {
    auto it = body.find(key);
    if (it != body.end()) found = &*it;
  }
  if (required && !found) return fail(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
  // An optional argument sent as null reads the same as an absent one. For a required key the null
  // is passed on, and the reader decides whether it fits.
  if (!required && found && found->is_null()) return nullptr;
  return found;
}

// Searches forward from the last argument read, so a body may leave out entries but not go back.
// With a row of a, b, c, reading a and then c moves next_read_ to 3, and a later read of b panics.
// With checks armed, an empty row makes any read panic.
void Args::expect_described(std::string_view key, ArgKind kind) const {
  if (!util::checks_armed()) return;
  for (std::size_t i = next_read_; i < shape_.size(); ++i) {
    if (shape_[i].key != key) continue;
    // A `uuid_strings` entry is read through strings(), since its texts are turned into UUIDs only
    // later.
    const bool same = shape_[i].kind == kind || (kind == ArgKind::strings && shape_[i].kind == ArgKind::uuid_strings);
    // The first entry with this key decides; a later one of the same name is not tried.
    if (!same) break;
    next_read_ = i + 1;
    return;
  }
  VORNELIC_PANIC(fmt::format("command {} reads `{}` where its row in the command table does not describe it so "
                             "(a key of another kind, unlisted, or out of the row's order)",
                             command_, key));
}

// Forms the whole end of a reader's body: it returns on every path and needs a parameter called
// `key`. The `reader` expression is pasted in after `v` is declared, which is why callers can
// write `*v` in it.
#define VORNELIC_ARG_READ(kind, reader)                             \
  expect_described(key, ArgKind::kind);                             \
  const Json* v = VORNELIC_TRY(member(key, true));                  \
  auto read = (reader);                                             \
  if (!read) return fail(invalid(key, read.error()));               \
  return std::move(read).value();

// Differs from the required form only in that absent or null gives an empty optional before the
// reader runs. A value that is present but of the wrong type is still an error.
#define VORNELIC_OPT_ARG_READ(kind, reader)                         \
  expect_described(key, ArgKind::kind);                             \
  const Json* v = VORNELIC_TRY(member(key, false));                 \
  if (!v) return std::nullopt;                                      \
  auto read = (reader);                                             \
  if (!read) return fail(invalid(key, read.error()));               \
  return std::move(read).value();

namespace {
Result<bool, std::string> read_bool(const Json& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}
Result<std::string, std::string> read_string(const Json& v, std::string_view wanted = "a string") {
  if (!v.is_string()) return fail(invalid_type(v, wanted));
  return v.get<std::string>();
}
Result<std::filesystem::path, std::string> read_path(const Json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "path string"));
  return std::filesystem::path(v.get<std::string>());
}
// One bad element fails the whole list with that element's reason; an empty array gives an empty
// list.
Result<std::vector<std::string>, std::string> read_strings(const Json& v) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(VORNELIC_TRY(read_string(e)));
  return out;
}
Result<std::vector<Uuid>, std::string> read_uuids(const Json& v) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<Uuid> out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(VORNELIC_TRY(read_uuid(e)));
  return out;
}
// Positions follow the input's order and duplicates are kept: with names {x, y}, the input ["y",
// "x", "y"] gives 1, 0, 1.
Result<std::vector<std::size_t>, std::string> read_enums(const Json& v, std::span<const std::string_view> names) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<std::size_t> out;
  for (const auto& e : v) out.push_back(VORNELIC_TRY(read_enum(e, names)));
  return out;
}
}  // namespace

Result<bool, ArgError> Args::boolean(std::string_view key) const { VORNELIC_ARG_READ(boolean, read_bool(*v)) }
Result<std::string, ArgError> Args::string(std::string_view key) const {
  VORNELIC_ARG_READ(string, read_string(*v))
}
Result<std::optional<std::string>, ArgError> Args::opt_string(std::string_view key) const {
  VORNELIC_OPT_ARG_READ(opt_string, read_string(*v))
}
Result<std::filesystem::path, ArgError> Args::path(std::string_view key) const {
  VORNELIC_ARG_READ(path, read_path(*v))
}
Result<std::optional<std::filesystem::path>, ArgError> Args::opt_path(std::string_view key) const {
  VORNELIC_OPT_ARG_READ(opt_path, read_path(*v))
}
Result<Uuid, ArgError> Args::uuid(std::string_view key) const { VORNELIC_ARG_READ(uuid, read_uuid(*v)) }
Result<std::uint8_t, ArgError> Args::u8(std::string_view key) const {
  VORNELIC_ARG_READ(u8, read_integer<std::uint8_t>(*v, "u8"))
}
Result<std::uint32_t, ArgError> Args::u32(std::string_view key) const {
  VORNELIC_ARG_READ(u32, read_integer<std::uint32_t>(*v, "u32"))
}
Result<std::optional<std::uint32_t>, ArgError> Args::opt_u32(std::string_view key) const {
  VORNELIC_OPT_ARG_READ(opt_u32, read_integer<std::uint32_t>(*v, "u32"))
}
Result<std::int32_t, ArgError> Args::i32(std::string_view key) const {
  VORNELIC_ARG_READ(i32, read_integer<std::int32_t>(*v, "i32"))
}
Result<std::int64_t, ArgError> Args::i64(std::string_view key) const {
  VORNELIC_ARG_READ(i64, read_integer<std::int64_t>(*v, "i64"))
}
Result<std::optional<std::int64_t>, ArgError> Args::opt_i64(std::string_view key) const {
  VORNELIC_OPT_ARG_READ(opt_i64, read_integer<std::int64_t>(*v, "i64"))
}
Result<std::uint64_t, ArgError> Args::u64(std::string_view key) const {
  VORNELIC_ARG_READ(u64, read_integer<std::uint64_t>(*v, "u64"))
}
Result<std::vector<std::string>, ArgError> Args::strings(std::string_view key) const {
  VORNELIC_ARG_READ(strings, read_strings(*v))
}
Result<std::vector<Uuid>, ArgError> Args::uuids(std::string_view key) const { VORNELIC_ARG_READ(uuids, read_uuids(*v)) }
// Skips the macro because there is no conversion that could fail; the result is a copy,
// independent of the payload.
Result<Json, ArgError> Args::value(std::string_view key) const {
  expect_described(key, ArgKind::value);
  const Json* v = VORNELIC_TRY(member(key, true));
  return *v;
}
Result<std::size_t, ArgError> Args::enumeration(std::string_view key, std::span<const std::string_view> names) const {
  VORNELIC_ARG_READ(enumeration, read_enum(*v, names))
}
Result<std::vector<std::size_t>, ArgError> Args::enumerations(std::string_view key,
                                                              std::span<const std::string_view> names) const {
  VORNELIC_ARG_READ(enumerations, read_enums(*v, names))
}

// A value that is not a string gets the usual invalid-args wording, but a string that does not
// parse is answered with a message of its own, without key or command name.
Result<Channel, ArgError> Args::channel(std::string_view key) const {
  expect_described(key, ArgKind::channel);
  const Json* v = VORNELIC_TRY(member(key, true));
  if (!v->is_string()) return fail(invalid(key, invalid_type(*v, "a string")));
  const auto& text = v->get_ref<const std::string&>();
  auto id = parse_channel_id(text);
  if (!id) return fail(fmt::format("invalid channel value `{}`, expected a string in the `__CHANNEL__:ID` format", text));
  return Channel(*id, view_);
}

// `check` only accepts or rejects; the JSON comes back unconverted, so the caller still has to
// pick out the fields. It is called without a null test and must point to a function.
Result<Json, ArgError> Args::record(std::string_view key, Result<void, std::string> (*check)(const Json&)) const {
  expect_described(key, ArgKind::record);
  const Json* v = VORNELIC_TRY(member(key, true));
  if (auto checked = check(*v); !checked) return fail(invalid(key, checked.error()));
  return *v;
}

}  // namespace vornelic::app
