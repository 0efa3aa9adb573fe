#pragma once
// Random decisions over every op field kind, about a small set of assets,
// albums, people and faces that every catalog of a test shares.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/hash/content_hash.h"
#include "core/library/db/pool.h"
#include "core/oplog/op.h"
#include "core/util/uuid.h"

namespace vornelic::testing {

struct Universe {
  // The same for a seed, in every process.
  explicit Universe(std::uint64_t seed = 1);
  std::vector<hash::ContentHash> assets;  // the last one arrives late
  std::vector<Uuid> albums;
  std::vector<Uuid> people;
  std::vector<Uuid> faces;    // the last one is detected late
  std::vector<Uuid> devices;  // clock devices for ops made up without a journal
};

// Gives a catalog without assets the universe's first two assets and their
// faces, as an import on every device would.
void insert_universe_rows(library::db::Pool& pool, const Universe& u);

// What one decision changes: the entity and its new value.
struct Decision {
  oplog::EntityKey entity;
  oplog::OpValue value = oplog::OpValue::favorite(false);
};

class OpGenerator {
 public:
  OpGenerator(std::uint64_t seed, const Universe& u) : rng_(seed), u_(u) {}
  // A decision of this field kind; file ops name a path of their asset.
  Decision decision(oplog::OpField field);
  // A decision of a random field kind.
  Decision any_decision() { return decision(static_cast<oplog::OpField>(pick(oplog::kOpFieldCount))); }
  std::uint64_t pick(std::uint64_t n) { return rng_() % n; }
  std::mt19937_64& rng() { return rng_; }

 private:
  bool coin() { return pick(2) == 1; }
  template <typename T>
  const T& any(const std::vector<T>& v) { return v[pick(v.size())]; }
  oplog::EntityKey entity_for(oplog::OpField f);
  std::optional<Uuid> maybe(const std::vector<Uuid>& v) { return pick(4) == 0 ? std::nullopt : std::optional(any(v)); }
  oplog::OpValue value_for(oplog::OpField f, const oplog::EntityKey& entity);

  std::mt19937_64 rng_;
  const Universe& u_;
};

}  // namespace vornelic::testing
