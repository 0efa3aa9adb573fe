#pragma once
// Small basemap packs and caches for the map's tests: SQLite files with the
// `resources` table, each row's data one gzip stream of the given content.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace vornelic::testing {

// Writes a pack file holding these resources (key -> content), gzip-compressed.
void write_map_pack(const std::filesystem::path& path, const std::map<std::string, std::string>& resources);

// Puts one row into a `resources` table as it is (data not compressed by us).
void put_raw_map_row(const std::filesystem::path& path, const std::string& key, const std::string& data,
                     std::int64_t stored_at);

}  // namespace vornelic::testing
