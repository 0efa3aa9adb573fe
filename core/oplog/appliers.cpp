/*
 * Holds one process-wide table with a slot of function pointers per entity kind. Registration
 * fills a slot under the exclusive lock. Readers copy slots out under the shared lock and call the
 * functions after releasing it, so an applier may itself use the table without deadlock.
 */
#include "core/oplog/appliers.h"

#include <array>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/util/panic.h"

namespace vornelic::oplog::appliers {
namespace {

// Sized on derived having the highest value; for a kind numbered above it, at() would throw.
constexpr std::size_t kKinds = static_cast<std::size_t>(EntityKind::derived) + 1;

// Derived-result announcements need nothing in the catalog beyond their field
// clock until the derived results register a writer of their own.
Result<bool, library::LibraryError> accept(library::db::Connection&, const Op&) { return true; }

struct Table {
  Table() { appliers[static_cast<std::size_t>(EntityKind::derived)] = Applier{accept}; }
  std::shared_mutex lock;
  std::array<Applier, kKinds> appliers{};
};

// Built on first use, so registering during static initialisation works too.
Table& table() {
  static Table t;
  return t;
}

}  // namespace

void register_applier(EntityKind kind, Applier applier) {
  VORNELIC_ASSERT(applier.write != nullptr, "an op applier without a writer");
  auto& t = table();
  std::unique_lock guard(t.lock);
  t.appliers.at(static_cast<std::size_t>(kind)) = applier;
}

Applier applier_for(EntityKind kind) {
  auto& t = table();
  Applier found;
  {
    std::shared_lock guard(t.lock);
    found = t.appliers.at(static_cast<std::size_t>(kind));
  }
  if (found.write == nullptr)
    VORNELIC_PANIC("no op applier registered for entity kind " + std::to_string(static_cast<int>(kind)));
  return found;
}

Result<void, library::LibraryError> after_start_from_snapshot(library::db::Connection& conn) {
  auto& t = table();
  std::array<Applier, kKinds> appliers;
  {
    std::shared_lock guard(t.lock);
    appliers = t.appliers;
  }
  // The first failing step ends the loop, and later kinds are not run.
  for (const auto& a : appliers)
    if (a.after_start_from_snapshot) VORNELIC_TRY_VOID(a.after_start_from_snapshot(conn));
  return {};
}

}  // namespace vornelic::oplog::appliers
