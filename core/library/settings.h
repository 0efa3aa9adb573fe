#pragma once
// LibrarySettings: the library's own settings, the same on every device. They live
// in the catalog table library_settings, change only through "setting" ops (so
// they replicate), and are held in memory for reads that never touch the disk.
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/library/db/connection.h"
#include "core/library/db/pool.h"
#include "core/library/error.h"
#include "core/util/json_strict.h"
#include "core/util/result.h"

namespace vornelic::library {

// How a setting change reaches the op log, which implements this (the settings
// sit below the log and never include it). Called inside the caller's open
// transaction: it journals the change and writes the library_settings row, so
// both commit or roll back together.
class SettingJournal {
 public:
  virtual ~SettingJournal() = default;
  // `value` none removes the key.
  [[nodiscard]] virtual Result<void, LibraryError> record_setting(db::Connection& tx, std::string_view key,
                                                                  const std::optional<json::Value>& value) const = 0;
};

// What a setting may be, so that every reader accepts what was written: this
// device's catalog and other devices' op-log readers parse with the strict
// reader's nesting limit, and the op line wraps the value in one more object.
// Keys are short names; 256 bytes leave room for namespaced ones. A value of
// 64 KiB is far past any preference and keeps a segment of 500 such ops within
// what readers load.
inline constexpr std::size_t kSettingKeyMaxBytes = 256;
inline constexpr std::size_t kSettingValueMaxBytes = 64 * 1024;
inline constexpr std::size_t kSettingValueMaxDepth = json::ParseOptions{}.max_depth - 1;

// Nothing, or the op-encoding error saying which bound the key or value passes.
[[nodiscard]] Result<void, LibraryError> check_setting(std::string_view key, const json::Value& value);

class LibrarySettings {
 public:
  using Map = std::map<std::string, json::Value>;

  // Reads every row; a row whose value is not JSON is skipped with a warning.
  [[nodiscard]] static Result<Map, LibraryError> load(db::Pool& pool);

  explicit LibrarySettings(Map map = {}) : map_(std::move(map)) {}
  LibrarySettings(const LibrarySettings&) = delete;
  LibrarySettings& operator=(const LibrarySettings&) = delete;

  std::optional<json::Value> get(std::string_view key) const;
  // JSON null removes the key. An unchanged value journals nothing. A key or
  // value that check_setting refuses changes nothing.
  [[nodiscard]] Result<void, LibraryError> set(db::Pool& pool, const SettingJournal& journal, std::string_view key,
                                               json::Value value);
  // Replaces the map with the table's content (after other devices' ops).
  [[nodiscard]] Result<void, LibraryError> reload(db::Pool& pool);

 private:
  mutable std::shared_mutex lock_;
  Map map_;
};

}  // namespace vornelic::library
