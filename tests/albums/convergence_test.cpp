// Three devices change the same albums at once (adds, removes, moves, renames,
// covers, sort orders, deletes, new albums) through the album operations, see
// part of each other's ops in between and all of them in the end, in shuffled
// batches: every catalog ends with the same album rows, and so does a fourth that
// receives all ops in one shuffled go.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/albums/manual.h"
#include "core/library/db/transaction.h"
#include "core/oplog/apply.h"
#include "core/oplog/store.h"
#include "tests/albums/album_library.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/convergence.h"

namespace vornelic::albums {
namespace {

using oplog::Op;
using testing::AlbumLibrary;

constexpr int kAssets = 8;

struct Device {
  AlbumLibrary h;
  std::vector<Uuid> assets;  // local ids, by asset index
  std::size_t outbox_read = 0;

  Device() {
    for (int i = 0; i < kAssets; ++i)
      assets.push_back(testing::insert_asset(*h.cat.pool, testing::hash_of("asset " + std::to_string(i))));
  }

  // This device's ops journalled since the last call.
  std::vector<Op> new_ops() {
    auto lines = testing::rows(*h.cat.pool, "SELECT op_json FROM sync_outbox ORDER BY id");
    std::vector<Op> out;
    for (; outbox_read < lines.size(); ++outbox_read) {
      auto op = Op::from_json(lines[outbox_read]);
      EXPECT_TRUE(op) << lines[outbox_read];
      if (op) out.push_back(*std::move(op));
    }
    return out;
  }

  void receive(const std::vector<Op>& ops) {
    auto conn = *h.cat.pool->acquire();
    auto tx = library::db::Transaction::immediate(*conn);
    ASSERT_TRUE(tx);
    oplog::ApplyStats stats;
    for (const auto& op : ops) {
      auto r = oplog::apply::apply_op(*conn, op, stats);
      ASSERT_TRUE(r) << r.error().display();
    }
    ASSERT_TRUE(oplog::store::drain_pending(*conn));
    ASSERT_TRUE(tx->commit());
  }

  std::vector<Uuid> live_albums() {
    std::vector<Uuid> out;
    auto listed = manual::list_albums(*h.cat.pool);
    EXPECT_TRUE(listed);
    if (listed)
      for (const auto& s : *listed) out.push_back(s.id);
    return out;
  }
};

class Script {
 public:
  explicit Script(std::uint64_t seed) : rng_(seed) {}

  // One local decision on the device, as a user might take it.
  void act(Device& d) {
    auto& lib = d.h.lib();
    d.h.clock->advance(pick(3));  // ties on wall time are common
    auto albums = d.live_albums();
    if (albums.empty() || pick(12) == 0) {
      ASSERT_TRUE(manual::create_album(lib, "new " + std::to_string(pick(100)), std::nullopt, 5));
      return;
    }
    const Uuid album = albums[pick(albums.size())];
    const Uuid asset = d.assets[pick(kAssets)];
    switch (pick(10)) {
      case 0:
      case 1:
      case 2: {
        std::vector<Uuid> ids;
        for (std::uint64_t n = 1 + pick(4); n > 0; --n) ids.push_back(d.assets[pick(kAssets)]);
        ASSERT_TRUE(manual::add_assets(lib, album, ids));
        break;
      }
      case 3: {
        const std::vector<Uuid> ids = {asset};
        ASSERT_TRUE(manual::remove_assets(lib, album, ids));
        break;
      }
      case 4:
      case 5: {
        // Not a member is a refusal, not a failure of the catalog.
        auto r = manual::set_position(lib, album, asset, static_cast<std::int64_t>(pick(kAssets + 2)) - 1);
        ASSERT_TRUE(r || r.error().is_not_member()) << r.error().display();
        break;
      }
      case 6: {
        auto r = manual::set_cover(lib, album, asset);
        ASSERT_TRUE(r || r.error().is_not_member()) << r.error().display();
        break;
      }
      case 7: ASSERT_TRUE(manual::update_album(lib, album, oplog::OpValue::album_name("named " + std::to_string(pick(50))))); break;
      case 8:
        ASSERT_TRUE(manual::update_album(lib, album, oplog::OpValue::album_sort_order(static_cast<std::int64_t>(pick(5)))));
        break;
      default:
        if (pick(3) == 0) {
          ASSERT_TRUE(manual::update_album(lib, album, oplog::OpValue::album_deleted(true)));
        }
        break;
    }
  }

  std::uint64_t pick(std::uint64_t n) { return rng_() % n; }
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

TEST(AlbumConvergence, ThreeDevicesRacingEndWithTheSameAlbums) {
  for (std::uint64_t seed : {11, 12, 13, 14, 15}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Script script(seed);
    std::vector<std::unique_ptr<Device>> devices;
    for (int i = 0; i < 3; ++i) devices.push_back(std::make_unique<Device>());

    // A shared album with members that every device knows before the race.
    auto shared = manual::create_album(devices[0]->h.lib(), "shared", std::nullopt, 1);
    ASSERT_TRUE(shared);
    std::vector<Uuid> first(devices[0]->assets.begin(), devices[0]->assets.begin() + 5);
    ASSERT_TRUE(manual::add_assets(devices[0]->h.lib(), shared->id, first));

    std::vector<std::vector<Op>> journalled(3);  // every op of each device
    std::vector<std::vector<std::size_t>> delivered(3, std::vector<std::size_t>(3, 0));  // [to][from]
    auto collect = [&] {
      for (int d = 0; d < 3; ++d)
        for (auto& op : devices[d]->new_ops()) journalled[d].push_back(std::move(op));
    };
    // Hands each device a shuffled share of what it has not seen of the others.
    auto deliver = [&](bool all) {
      collect();
      for (int to = 0; to < 3; ++to) {
        std::vector<Op> batch;
        for (int from = 0; from < 3; ++from) {
          if (from == to) continue;
          auto& at = delivered[to][from];
          const std::size_t end = all ? journalled[from].size() : at + script.pick(journalled[from].size() - at + 1);
          // A device's ops arrive in its own order, segment by segment; different
          // devices' segments interleave.
          for (; at < end; ++at) batch.push_back(journalled[from][at]);
        }
        std::stable_partition(batch.begin(), batch.end(), [&](const Op&) { return script.pick(2) == 0; });
        devices[to]->receive(batch);
      }
    };
    deliver(true);

    for (int round = 0; round < 6; ++round) {
      for (int step = 0; step < 12; ++step)
        for (auto& d : devices) script.act(*d);
      deliver(false);
    }
    deliver(true);

    const auto want = testing::replicated(*devices[0]->h.cat.pool);
    for (int d = 1; d < 3; ++d)
      ASSERT_EQ(testing::difference(want, testing::replicated(*devices[d]->h.cat.pool)), "") << "device " << d;

    // A device that joins late gets every op in one shuffled, repeated go.
    Device late;
    std::vector<Op> all;
    for (auto& ops : journalled) all.insert(all.end(), ops.begin(), ops.end());
    late.receive({});
    testing::apply_in_batches(*late.h.cat.pool, all, script.rng(), true);
    ASSERT_EQ(testing::difference(want, testing::replicated(*late.h.cat.pool)), "") << "the late device";

    // The race did what it should have room for: deletes, moves and members.
    EXPECT_GT(testing::query_int(*late.h.cat.pool, std::string_view("SELECT COUNT(*) FROM albums WHERE deleted = 1")) +
                  testing::query_int(*late.h.cat.pool, std::string_view("SELECT COUNT(*) FROM album_members WHERE present = 1")),
              0);
    // Members are shown in one order everywhere: keys are all the same bytes.
    const auto order = testing::rows(*devices[0]->h.cat.pool,
                                     "SELECT album_id, lower(hex(asset_hash)) FROM album_members WHERE present = 1 "
                                     "ORDER BY album_id, position, asset_hash");
    for (int d = 1; d < 3; ++d)
      EXPECT_EQ(order, testing::rows(*devices[d]->h.cat.pool,
                                     "SELECT album_id, lower(hex(asset_hash)) FROM album_members WHERE present = 1 "
                                     "ORDER BY album_id, position, asset_hash"));
  }
}

}  // namespace
}  // namespace vornelic::albums
