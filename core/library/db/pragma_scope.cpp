#include "core/library/db/pragma_scope.h"

#include <sqlite3.h>

namespace vornelic::library::db {

PragmaScope::PragmaScope(Connection& conn,
                         std::initializer_list<std::pair<std::string_view, std::string_view>> settings)
    : conn_(&conn) {
  for (const auto& [name, value] : settings) {
    auto st = conn.prepare("PRAGMA " + std::string(name));
    if (!st) continue;
    auto before = st->single_int64();
    if (!before || !conn.exec("PRAGMA " + std::string(name) + " = " + std::string(value))) continue;
    before_.emplace_back(std::string(name), *before);
  }
}

PragmaScope::~PragmaScope() {
  if (conn_ == nullptr) return;
  for (auto it = before_.rbegin(); it != before_.rend(); ++it)
    (void)conn_->exec("PRAGMA " + it->first + " = " + std::to_string(it->second));
}

TriggersOff::TriggersOff(Connection& conn) : conn_(conn) {
  // -1 only reads the setting; the call writes the setting as it stands after it.
  sqlite3_db_config(conn_.raw(), SQLITE_DBCONFIG_ENABLE_TRIGGER, -1, &before_);
  sqlite3_db_config(conn_.raw(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
}

TriggersOff::~TriggersOff() { sqlite3_db_config(conn_.raw(), SQLITE_DBCONFIG_ENABLE_TRIGGER, before_, nullptr); }

}  // namespace vornelic::library::db
