#pragma once
// Argument decoding of one call: each argument is read by its camelCase key,
// in the order of the command's row, and the first that fails ends the call
// with "invalid args `<key>` for command `<name>`: <reason>".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/ipc.h"
#include "core/util/json_wording.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::app {

// The error reply text of a failed argument.
using ArgError = std::string;

// How a body reads one argument; the reader of the same name below.
enum class ArgKind {
  boolean,
  string,
  opt_string,
  path,
  opt_path,
  uuid,
  uuids,         // a list of UUIDs, each read as a UUID
  uuid_strings,  // a list of strings, parsed as UUIDs once every argument has been read
  strings,
  u8,
  u32,
  opt_u32,
  u64,
  i32,
  i64,
  opt_i64,
  channel,
  enumeration,   // one of `names`
  enumerations,  // a list of `names`
  record,        // checked by `check`
  value,         // any JSON value, read by the body itself
};

// One argument of a command's row: its camelCase key and how it is read.
struct ArgShape {
  std::string_view key;
  ArgKind kind;
  std::span<const std::string_view> names = {};
  Result<void, std::string> (*check)(const Json&) = nullptr;
};

// A record has its reader and an enumeration its names, and nothing else has either.
constexpr bool is_well_formed(std::span<const ArgShape> shape) {
  for (const auto& arg : shape) {
    const bool enumerated = arg.kind == ArgKind::enumeration || arg.kind == ArgKind::enumerations;
    if ((arg.kind == ArgKind::record) != (arg.check != nullptr) || enumerated == arg.names.empty()) return false;
  }
  return true;
}

class Args {
 public:
  // `shape`: the arguments of the command's row. In debug and test builds a
  // read that the row does not describe, in its order and kind, panics: the
  // row is what the page's map is checked against.
  Args(std::string_view command, const Payload& payload, std::shared_ptr<WebViewPort> view,
       std::span<const ArgShape> shape = {})
      : command_(command), payload_(payload), view_(std::move(view)), shape_(shape) {}

  [[nodiscard]] Result<bool, ArgError> boolean(std::string_view key) const;
  [[nodiscard]] Result<std::string, ArgError> string(std::string_view key) const;
  [[nodiscard]] Result<std::optional<std::string>, ArgError> opt_string(std::string_view key) const;
  [[nodiscard]] Result<std::filesystem::path, ArgError> path(std::string_view key) const;
  [[nodiscard]] Result<std::optional<std::filesystem::path>, ArgError> opt_path(std::string_view key) const;
  [[nodiscard]] Result<Uuid, ArgError> uuid(std::string_view key) const;
  [[nodiscard]] Result<std::uint8_t, ArgError> u8(std::string_view key) const;
  [[nodiscard]] Result<std::uint32_t, ArgError> u32(std::string_view key) const;
  [[nodiscard]] Result<std::optional<std::uint32_t>, ArgError> opt_u32(std::string_view key) const;
  [[nodiscard]] Result<std::int32_t, ArgError> i32(std::string_view key) const;
  [[nodiscard]] Result<std::int64_t, ArgError> i64(std::string_view key) const;
  [[nodiscard]] Result<std::optional<std::int64_t>, ArgError> opt_i64(std::string_view key) const;
  [[nodiscard]] Result<std::uint64_t, ArgError> u64(std::string_view key) const;
  [[nodiscard]] Result<std::vector<std::string>, ArgError> strings(std::string_view key) const;
  [[nodiscard]] Result<std::vector<Uuid>, ArgError> uuids(std::string_view key) const;
  // Any JSON value (null included) under a required key.
  [[nodiscard]] Result<Json, ArgError> value(std::string_view key) const;
  // An enumeration: the variant's index in `names`.
  [[nodiscard]] Result<std::size_t, ArgError> enumeration(std::string_view key,
                                                          std::span<const std::string_view> names) const;
  // A list of enumeration variants.
  [[nodiscard]] Result<std::vector<std::size_t>, ArgError> enumerations(
      std::string_view key, std::span<const std::string_view> names) const;
  // "__CHANNEL__:<id>", bound to the calling web view.
  [[nodiscard]] Result<Channel, ArgError> channel(std::string_view key) const;
  // A record: the raw object, checked by the record's own reader (which words
  // its own messages; they get the invalid-args prefix here).
  [[nodiscard]] Result<Json, ArgError> record(std::string_view key,
                                              Result<void, std::string> (*check)(const Json&)) const;

  std::string_view command() const { return command_; }
  std::span<const ArgShape> shape() const { return shape_; }
  // "invalid args `<key>` for command `<name>`: <reason>"
  ArgError invalid(std::string_view key, std::string_view reason) const;

 private:
  // The member under key: nothing when absent; the error for a bytes payload
  // or a missing required member.
  Result<const Json*, ArgError> member(std::string_view key, bool required) const;
  // Panics (checks armed) unless `key` is in the row as `kind`, after the keys read before.
  void expect_described(std::string_view key, ArgKind kind) const;

  std::string_view command_;
  const Payload& payload_;
  std::shared_ptr<WebViewPort> view_;
  std::span<const ArgShape> shape_;
  mutable std::size_t next_read_ = 0;  // the row's index after the last argument read
};

// The reader's wording, shared with the core's record readers.
using json::wording::describe_unexpected;
using json::wording::invalid_type;
using json::wording::read_enum;
using json::wording::unknown_variant;
using vornelic::uuid_fault;

// Strings to UUIDs in order; stops at the first bad one with
// "invalid uuid: <fault>".
[[nodiscard]] Result<std::vector<Uuid>, std::string> parse_uuid_list(std::span<const std::string> texts);

}  // namespace vornelic::app
