#pragma once
// PragmaScope: settings of one pooled connection changed for a piece of work
// and set back when it ends, so that the connection goes back to the pool with
// its own. Each pragma's value is read first; one that cannot be read or set
// is left as it was. Some (temp_store) only take effect outside a transaction:
// open the scope before beginning one.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/library/db/connection.h"

namespace vornelic::library::db {

class PragmaScope {
 public:
  // Pairs of a pragma's name and the value to give it.
  PragmaScope(Connection& conn, std::initializer_list<std::pair<std::string_view, std::string_view>> settings);
  ~PragmaScope();
  PragmaScope(PragmaScope&& other) noexcept : conn_(other.conn_), before_(std::move(other.before_)) {
    other.conn_ = nullptr;
  }
  PragmaScope& operator=(PragmaScope&&) = delete;
  PragmaScope(const PragmaScope&) = delete;
  PragmaScope& operator=(const PragmaScope&) = delete;

 private:
  Connection* conn_;  // null once moved from
  std::vector<std::pair<std::string, std::int64_t>> before_;  // in the order set
};

}  // namespace vornelic::library::db
