#include "core/library/db/pragma_scope.h"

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

}  // namespace vornelic::library::db
