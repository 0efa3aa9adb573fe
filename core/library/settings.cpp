/*
 * Keeps the settings in a map that mirrors a catalog table, so get answers from memory. set checks
 * the value, journals it in a transaction and changes the map after the commit, so a failed write
 * leaves memory as it was. lock_ guards the map alone and is not held during database work.
 */
#include "core/library/settings.h"

#include <mutex>

#include <fmt/format.h>

#include "core/library/db/transaction.h"
#include "core/observability/log.h"

namespace vornelic::library {

Result<LibrarySettings::Map, LibraryError> LibrarySettings::load(db::Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return fail(conn.error());
  auto st = (*conn)->prepare("SELECT key, value_json FROM library_settings");
  if (!st) return fail(st.error());
  Map map;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    std::string key = st->column_text(0);
    auto value = json::parse_strict(st->column_text(1));
    if (!value) {
      log::warn("vornelic_core::library::settings", "a library setting could not be decoded",
                {{"error", value.error().display()}, {"key", key}});
      continue;
    }
    map[std::move(key)] = std::move(*value);
  }
  return map;
}

std::optional<json::Value> LibrarySettings::get(std::string_view key) const {
  std::shared_lock guard(lock_);
  auto it = map_.find(std::string(key));
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

Result<void, LibraryError> check_setting(std::string_view key, const json::Value& value) {
  if (key.size() > kSettingKeyMaxBytes)
    return fail(LibraryError::op_encode(fmt::format("the setting key is longer than {} bytes", kSettingKeyMaxBytes)));
  // Depth first: measuring the size prints the value, which recurses.
  if (json::nesting_depth(value) > kSettingValueMaxDepth)
    return fail(LibraryError::op_encode(
        fmt::format("the setting value nests deeper than {} levels", kSettingValueMaxDepth)));
  // The size is that of the compact text, without indentation. The replace handler substitutes
  // invalid UTF-8, where the default handler would throw.
  if (value.dump(-1, ' ', false, json::Value::error_handler_t::replace).size() > kSettingValueMaxBytes)
    return fail(LibraryError::op_encode(
        fmt::format("the setting value is larger than {} bytes", kSettingValueMaxBytes)));
  return {};
}

Result<void, LibraryError> LibrarySettings::set(db::Pool& pool, const SettingJournal& journal, std::string_view key,
                                                json::Value value) {
  VORNELIC_TRY_VOID(check_setting(key, value));
  std::optional<json::Value> wanted;
  if (!value.is_null()) wanted = std::move(value);
  // JSON null has become an empty optional by now, so removing a key that is not in the map
  // compares equal and returns without opening a transaction.
  if (get(key) == wanted) return {};

  auto conn = pool.acquire();
  if (!conn) return fail(conn.error());
  auto tx = db::Transaction::immediate(**conn);
  if (!tx) return fail(tx.error());
  VORNELIC_TRY_VOID(journal.record_setting(**conn, key, wanted));
  VORNELIC_TRY_VOID(tx->commit());

  std::unique_lock guard(lock_);
  if (wanted) map_[std::string(key)] = std::move(*wanted);
  else map_.erase(std::string(key));
  return {};
}

Result<void, LibraryError> LibrarySettings::reload(db::Pool& pool) {
  // Loading comes before locking: readers wait for the move alone, and a failed load returns with
  // the old map still in place.
  Map fresh = VORNELIC_TRY(load(pool));
  std::unique_lock guard(lock_);
  map_ = std::move(fresh);
  return {};
}

}  // namespace vornelic::library
