#pragma once
// Op-log fixtures: a migrated catalog with a settable clock and this device's id,
// asset and face rows keyed by content, and table dumps to compare catalogs.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash/content_hash.h"
#include "core/library/db/pool.h"
#include "core/library/device_context.h"
#include "core/oplog/journal.h"
#include "tests/support/temp_dir.h"

namespace vornelic::testing {

class ManualClock final : public library::Clock {
 public:
  explicit ManualClock(std::uint64_t start = 1'700'000'000'000) : now_(start) {}
  std::uint64_t now_ms() const override { return now_.load(); }
  void set(std::uint64_t ms) { now_.store(ms); }
  void advance(std::uint64_t ms) { now_ += ms; }

 private:
  std::atomic<std::uint64_t> now_;
};

struct TestCatalog {
  TempDir dir;
  std::shared_ptr<library::db::Pool> pool;
  Uuid device = Uuid::new_v4();
  ManualClock clock;

  TestCatalog();
  oplog::StampContext ctx() const { return {clock, device}; }
  std::filesystem::path root() const { return dir / "library"; }
};

// Content hash of a short name ("a", "b" ...), for readable tests.
hash::ContentHash hash_of(std::string_view name);

// Inserts an asset row with this content hash (and its search document); gives its id.
Uuid insert_asset(library::db::Pool& pool, const hash::ContentHash& hash, std::string_view filename = "f.jpg");
void insert_face(library::db::Pool& pool, const Uuid& face, const Uuid& asset, const std::optional<Uuid>& person = {});

// Every row of the query, columns joined by "|" (NULL written as "∅", blobs as hex).
std::vector<std::string> rows(library::db::Pool& pool, std::string_view sql);

}  // namespace vornelic::testing
