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

class Args {
 public:
  Args(std::string_view command, const Payload& payload, std::shared_ptr<WebViewPort> view)
      : command_(command), payload_(payload), view_(std::move(view)) {}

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
  // "invalid args `<key>` for command `<name>`: <reason>"
  ArgError invalid(std::string_view key, std::string_view reason) const;

 private:
  // The member under key: nothing when absent; the error for a bytes payload
  // or a missing required member.
  Result<const Json*, ArgError> member(std::string_view key, bool required) const;

  std::string_view command_;
  const Payload& payload_;
  std::shared_ptr<WebViewPort> view_;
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
