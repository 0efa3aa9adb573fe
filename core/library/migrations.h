#pragma once
// The catalog's embedded schema migrations, in version order.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vornelic::library::migrate {

using Checksum = std::array<std::uint8_t, 48>;  // SHA-384 of the SQL text

struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;
  // When set: run with foreign-key enforcement switched off around the transaction
  // (a table rebuild whose DROP TABLE would otherwise cascade into this referencing
  // table), and check this table's references before committing.
  std::string_view foreign_keys_off_for{};
};

// All 22 migrations, versions 1..22.
std::span<const Migration> embedded_migrations();

// SHA-384 of the migration's SQL text, computed once.
const Checksum& checksum_of(const Migration& m);

}  // namespace vornelic::library::migrate
