#pragma once
// Inserting catalog rows for tests, with bound parameters.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/hash/content_hash.h"
#include "core/library/db/pool.h"

namespace vornelic::testing {

struct AssetRow {
  std::string id{};  // a UUID
  std::string kind = "photo";
  std::string original_path;
  hash::ContentHash hash{};
  std::string filename;
  std::optional<std::int64_t> width{};
  std::optional<std::int64_t> height{};
  std::optional<std::int64_t> duration_ms{};
  std::optional<std::int64_t> deleted_at{};
  std::optional<std::string> mime_type{};
  std::optional<std::int64_t> capture_time{};
  std::int64_t imported_at = 1;
  std::optional<std::int64_t> favorite = 0;
  std::optional<std::int64_t> rating{};
  std::optional<std::int64_t> orientation{};
  std::optional<std::int64_t> size_bytes{};
  std::optional<std::int64_t> missing_since{};
  std::string face_scan_status = "pending";
  std::string media_type_scan_status = "pending";
};

void insert_asset(library::db::Pool& pool, const AssetRow& row);
// Many rows in one transaction.
void insert_assets(library::db::Pool& pool, const std::vector<AssetRow>& rows);
// A `thumbs` row for each asset's 512 thumbnail at its place under the library
// `root`, `height` high (the file itself is the caller's to write).
void insert_thumb_rows(library::db::Pool& pool, const std::filesystem::path& root, std::span<const AssetRow> rows,
                       std::int64_t height = 341);
// Runs one statement with text parameters ?1, ?2 ... (NULL for none).
void exec_sql(library::db::Pool& pool, const std::string& sql, const std::vector<std::optional<std::string>>& args = {});
std::int64_t query_int(library::db::Pool& pool, const std::string& sql,
                       const std::vector<std::optional<std::string>>& args = {});

}  // namespace vornelic::testing
