#pragma once
// What search keeps in memory for each open catalog: one value per pool, made
// on first use and let go once the pool is gone.
#include <map>
#include <memory>
#include <mutex>

#include "core/library/db/pool.h"

namespace vornelic::search {

template <typename T>
std::shared_ptr<T> per_catalog(library::db::Pool& pool) {
  static std::mutex lock;
  static std::map<std::weak_ptr<library::db::Pool>, std::shared_ptr<T>, std::owner_less<>> kept;
  std::lock_guard guard(lock);
  std::erase_if(kept, [](const auto& entry) { return entry.first.expired(); });
  auto& slot = kept[pool.weak_from_this()];
  if (!slot) slot = std::make_shared<T>();
  return slot;
}

}  // namespace vornelic::search
