// Property: applying the same set of ops in any order, in any batching and any
// number of times gives every catalog the same replicated rows.
#include <algorithm>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "core/library/db/transaction.h"
#include "core/oplog/apply.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/convergence.h"
#include "tests/support/oplog_fixture.h"

namespace vornelic::oplog {
namespace {

using testing::apply_in_batches;
using testing::difference;
using testing::replicated;
using testing::rows;
using testing::TestCatalog;

struct Universe {
  std::vector<ContentHash> assets{testing::hash_of("a"), testing::hash_of("b"), testing::hash_of("late")};
  std::vector<Uuid> albums{Uuid::new_v4(), Uuid::new_v4()};
  std::vector<Uuid> people{Uuid::new_v4(), Uuid::new_v4(), Uuid::new_v4()};
  std::vector<Uuid> faces{Uuid::new_v4(), Uuid::new_v4(), Uuid::new_v4()};  // the last one is detected late
  std::vector<Uuid> devices{Uuid::new_v4(), Uuid::new_v4(), Uuid::new_v4()};
};

class Generator {
 public:
  Generator(std::uint64_t seed, const Universe& u) : rng_(seed), u_(u) {}

  std::vector<Op> ops(std::size_t n) {
    std::vector<Op> out;
    std::set<Hlc> used;
    while (out.size() < n) {
      // Few wall times and counters, so that ties on wall time and counter are common.
      Hlc hlc{1 + pick(30), static_cast<std::uint32_t>(pick(3)), u_.devices[pick(3)]};
      if (!used.insert(hlc).second) continue;  // a device never hands out one reading twice
      auto field = static_cast<OpField>(pick(kOpFieldCount));
      out.push_back(Op{hlc, entity_for(field), value_for(field)});
    }
    return out;
  }

 private:
  std::uint64_t pick(std::uint64_t n) { return rng_() % n; }
  bool coin() { return pick(2) == 1; }
  template <typename T>
  const T& any(const std::vector<T>& v) { return v[pick(v.size())]; }

  EntityKey entity_for(OpField f) {
    switch (entity_kind_of(f)) {
      case EntityKind::asset: return EntityKey::asset(any(u_.assets));
      case EntityKind::album: return EntityKey::album(any(u_.albums));
      case EntityKind::member: return EntityKey::member(any(u_.albums), any(u_.assets));
      case EntityKind::person: return EntityKey::person(any(u_.people));
      case EntityKind::face: return EntityKey::face(any(u_.faces));
      case EntityKind::setting: return EntityKey::setting(coin() ? "theme" : "a:b");
      case EntityKind::derived: return EntityKey::derived(derived::kAllDerivedKinds[pick(4)]);
    }
    return EntityKey::setting("");
  }

  std::optional<Uuid> maybe(const std::vector<Uuid>& v) { return pick(4) == 0 ? std::nullopt : std::optional(any(v)); }

  OpValue value_for(OpField f) {
    const std::string n = std::to_string(pick(1000));
    switch (f) {
      case OpField::favorite: return OpValue::favorite(coin());
      case OpField::rating: return OpValue::rating(coin() ? std::nullopt : std::optional<std::uint32_t>(pick(6)));
      case OpField::deleted_at:
        return OpValue::deleted_at(coin() ? std::nullopt : std::optional<std::int64_t>(pick(100)));
      case OpField::edit_stack: {
        switch (pick(4)) {
          case 0: return OpValue::edit_stack(std::nullopt);
          case 1: return OpValue::edit_stack(editor::EditStack{});
          case 2: return OpValue::edit_stack(editor::EditStack{{editor::Adjust{.exposure = 0.25f * pick(8)}}});
          default: return OpValue::edit_stack(editor::EditStack{{editor::BackgroundRemoval{}}});
        }
      }
      case OpField::album_name: return OpValue::album_name("album " + n);
      case OpField::album_cover: return OpValue::album_cover(coin() ? std::nullopt : std::optional(any(u_.assets)));
      case OpField::album_deleted: return OpValue::album_deleted(coin());
      case OpField::album_rules: return OpValue::album_rules(coin() ? std::nullopt : std::optional("{\"r\":" + n + "}"));
      case OpField::album_sort_order: return OpValue::album_sort_order(static_cast<std::int64_t>(pick(9)) - 4);
      case OpField::album_created_at: return OpValue::album_created_at(static_cast<std::int64_t>(pick(100)));
      case OpField::member_present: return OpValue::member_present(pick(3) != 0);
      case OpField::member_position: return OpValue::member_position("a" + n);
      case OpField::person_name: return OpValue::person_name(coin() ? std::nullopt : std::optional("P" + n));
      case OpField::person_hidden: return OpValue::person_hidden(coin());
      case OpField::person_cover_face: return OpValue::person_cover_face(maybe(u_.faces));
      case OpField::person_merged_into: return OpValue::person_merged_into(maybe(u_.people));
      case OpField::person_deleted: return OpValue::person_deleted(pick(3) == 0);
      case OpField::face_person:
        return OpValue::face_person({maybe(u_.people), coin() ? AssignmentSource::user : AssignmentSource::automatic});
      case OpField::setting:
        return OpValue::setting(coin() ? std::nullopt : std::optional(json::Value::parse("{\"v\":" + n + "}")));
      case OpField::artifacts_written: return OpValue::artifacts_written(pick(10));
      // One path per asset: the path lists are per-asset work queues.
      case OpField::file_added:
      case OpField::file_removed: return OpValue::file_added("");
    }
    return OpValue::favorite(false);
  }

  std::mt19937_64 rng_;
  const Universe& u_;
};

// The file ops need the asset's own path, which the entity fixes.
Op with_paths(Op op) {
  if (op.value.field() == OpField::file_added || op.value.field() == OpField::file_removed) {
    // Recover the field kind the generator chose from the clock, so both kinds occur.
    std::string path = op.entity.hash.to_hex().substr(0, 8) + ".jpg";
    op.value = op.hlc.counter % 2 ? OpValue::file_removed(path) : OpValue::file_added(path);
  }
  return op;
}

TEST(Convergence, AnyOrderAndBatchingGivesTheSameCatalog) {
  for (std::uint64_t seed : {1, 2, 3, 4, 5, 6}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Universe u;
    Generator gen(seed, u);
    std::vector<Op> ops;
    for (auto& op : gen.ops(250)) ops.push_back(with_paths(std::move(op)));
    std::set<OpField> kinds;
    for (const auto& op : ops) kinds.insert(op.value.field());
    ASSERT_EQ(kinds.size(), kOpFieldCount);

    std::vector<std::unique_ptr<TestCatalog>> cats;
    for (int c = 0; c < 3; ++c) {
      auto cat = std::make_unique<TestCatalog>();
      Uuid a = testing::insert_asset(*cat->pool, u.assets[0]);
      Uuid b = testing::insert_asset(*cat->pool, u.assets[1]);
      testing::insert_face(*cat->pool, u.faces[0], a);
      testing::insert_face(*cat->pool, u.faces[1], b);
      std::mt19937_64 rng(seed * 100 + c);
      apply_in_batches(*cat->pool, ops, rng, c == 1);
      cats.push_back(std::move(cat));
    }
    auto first = replicated(*cats[0]->pool);
    for (int c = 1; c < 3; ++c) ASSERT_EQ(difference(first, replicated(*cats[c]->pool)), "") << "catalog " << c;

    // The asset and face that arrive last take their waiting ops, the same everywhere.
    for (auto& cat : cats) {
      Uuid late = testing::insert_asset(*cat->pool, u.assets[2]);
      testing::insert_face(*cat->pool, u.faces[2], late);
      auto conn = *cat->pool->acquire();
      auto tx = library::db::Transaction::immediate(*conn);
      ASSERT_TRUE(store::drain_pending(*conn));
      ASSERT_TRUE(tx->commit());
    }
    first = replicated(*cats[0]->pool);
    EXPECT_EQ(rows(*cats[0]->pool, "SELECT count(*) FROM sync_pending"), std::vector<std::string>{"0"});
    for (int c = 1; c < 3; ++c)
      ASSERT_EQ(difference(first, replicated(*cats[c]->pool)), "") << "catalog " << c << " after the late rows";
  }
}

}  // namespace
}  // namespace vornelic::oplog
