/*
 * Draws random but repeatable decisions from a seeded generator. Universe fixes the small pool of
 * ids, and OpGenerator picks an entity of the kind a field belongs to, then a value that fits the
 * field. The pools are small so that separate decisions often hit the same entity. The generator
 * keeps a reference to its Universe, which must outlive it, and each draw advances one shared
 * random state, so adding or reordering draws changes what a seed yields.
 */
#include "tests/support/op_generator.h"

#include "tests/support/oplog_fixture.h"

namespace vornelic::testing {

using namespace oplog;

namespace {

// Fills all bytes at random, then sets the version 4 and variant bits so the result is a
// well-formed random UUID: byte 6 0xAB becomes 0x4B, and byte 8 0xFF becomes 0xBF.
Uuid uuid_from(std::mt19937_64& rng) {
  Uuid u;
  for (auto& b : u.bytes) b = static_cast<std::uint8_t>(rng());
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

}  // namespace

// The ids come from one sequence in the order albums, people, faces, devices, so changing one
// count shifts all the ids after it. The asset hashes depend on the seed alone.
Universe::Universe(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  assets = {hash_of("a" + std::to_string(seed)), hash_of("b" + std::to_string(seed)),
            hash_of("late" + std::to_string(seed))};
  for (int i = 0; i < 2; ++i) albums.push_back(uuid_from(rng));
  for (int i = 0; i < 3; ++i) people.push_back(uuid_from(rng));
  for (int i = 0; i < 3; ++i) faces.push_back(uuid_from(rng));
  for (int i = 0; i < 3; ++i) devices.push_back(uuid_from(rng));
}

// Does nothing when the catalog already has an asset, so a repeated call adds no rows. The third
// asset and third face are left out on purpose: decisions can name them before their rows exist.
void insert_universe_rows(library::db::Pool& pool, const Universe& u) {
  if (rows(pool, "SELECT count(*) FROM assets") != std::vector<std::string>{"0"}) return;
  Uuid a = insert_asset(pool, u.assets[0]);
  Uuid b = insert_asset(pool, u.assets[1]);
  insert_face(pool, u.faces[0], a);
  insert_face(pool, u.faces[1], b);
}

EntityKey OpGenerator::entity_for(OpField f) {
  switch (entity_kind_of(f)) {
    case EntityKind::asset: return EntityKey::asset(any(u_.assets));
    case EntityKind::album: return EntityKey::album(any(u_.albums));
    case EntityKind::member: return EntityKey::member(any(u_.albums), any(u_.assets));
    case EntityKind::person: return EntityKey::person(any(u_.people));
    case EntityKind::face: return EntityKey::face(any(u_.faces));
    // Two keys only, so that settings collide often; one of them contains a colon.
    case EntityKind::setting: return EntityKey::setting(coin() ? "theme" : "a:b");
    case EntityKind::derived: return EntityKey::derived(derived::kAllDerivedKinds[pick(4)]);
  }
  return EntityKey::setting("");
}

OpValue OpGenerator::value_for(OpField f, const EntityKey& entity) {
  // Drawn for each field, even those that do not use it, so a value costs at least one draw.
  const std::string n = std::to_string(pick(1000));
  switch (f) {
    case OpField::favorite: return OpValue::favorite(coin());
    // Half the ratings are cleared; the rest run from 0 to 5.
    case OpField::rating: return OpValue::rating(coin() ? std::nullopt : std::optional<std::uint32_t>(pick(6)));
    case OpField::deleted_at:
      return OpValue::deleted_at(coin() ? std::nullopt : std::optional<std::int64_t>(pick(100)));
    case OpField::edit_stack: {
      // Four equally likely cases: no stack, an empty stack, an exposure change of 0 to 1.75 in
      // steps of 0.25, and a background removal. No stack and an empty one are separate cases.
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
    case OpField::album_rules:
      return OpValue::album_rules(coin() ? std::nullopt
                                         : std::optional(R"({"version":1,"root":{"kind":"predicate","field":"rating",)"
                                                         R"("op":"at_least","value":)" + n + "}}"));
    // Gives -4 to 4. The cast comes before the subtraction because an unsigned 0 minus 4 would
    // wrap to a huge number.
    case OpField::album_sort_order: return OpValue::album_sort_order(static_cast<std::int64_t>(pick(9)) - 4);
    case OpField::album_created_at: return OpValue::album_created_at(static_cast<std::int64_t>(pick(100)));
    // Present two times in three, so memberships are added more often than removed.
    case OpField::member_present: return OpValue::member_present(pick(3) != 0);
    case OpField::member_position: return OpValue::member_position("a" + n);
    case OpField::person_name: return OpValue::person_name(coin() ? std::nullopt : std::optional("P" + n));
    case OpField::person_hidden: return OpValue::person_hidden(coin());
    // maybe() yields no value one time in four, which clears the cover.
    case OpField::person_cover_face: return OpValue::person_cover_face(maybe(u_.faces));
    case OpField::person_merged_into: return OpValue::person_merged_into(maybe(u_.people));
    case OpField::person_deleted: return OpValue::person_deleted(pick(3) == 0);
    case OpField::face_person:
      return OpValue::face_person({maybe(u_.people), coin() ? AssignmentSource::user : AssignmentSource::automatic});
    case OpField::setting:
      return OpValue::setting(coin() ? std::nullopt : std::optional(json::Value::parse("{\"v\":" + n + "}")));
    case OpField::artifacts_written: return OpValue::artifacts_written(pick(10));
    // One path per asset: the path lists are per-asset work queues.
    case OpField::file_added: return OpValue::file_added(entity.hash.to_hex().substr(0, 8) + ".jpg");
    case OpField::file_removed: return OpValue::file_removed(entity.hash.to_hex().substr(0, 8) + ".jpg");
  }
  // Reached only for a field value outside the cases above.
  return OpValue::favorite(false);
}

// The entity must be drawn first, because the value of a file op is built from the entity's hash.
Decision OpGenerator::decision(OpField field) {
  EntityKey entity = entity_for(field);
  OpValue value = value_for(field, entity);
  return Decision{std::move(entity), std::move(value)};
}

}  // namespace vornelic::testing
