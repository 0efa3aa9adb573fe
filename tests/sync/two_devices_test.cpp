// Two devices, each a process with its own local data folder and catalog, share
// one library folder. Each makes random decisions over every op field kind,
// writes its segments and polls the share; when both have flushed and pulled,
// their replicated tables are identical row by row. Also with one device
// offline for a while, with a device's folder pruned or emptied from outside,
// and with the two clocks hours apart.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "core/library/db/transaction.h"
#include "core/library/paths.h"
#include "core/library/share_link.h"
#include "core/oplog/journal.h"
#include "core/oplog/segments.h"
#include "core/oplog/share_poll.h"
#include "core/oplog/writer.h"
#include "tests/support/convergence.h"
#include "tests/support/op_generator.h"
#include "tests/support/sync_fixture.h"
#include "tests/support/temp_dir.h"

namespace vornelic::testing {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kUniverseSeed = 7;

struct Step {
  std::string root, local, name;
  std::uint64_t seed = 0;
  int ops = 0;
  std::uint64_t clock_ms = 0;
  bool offline = false;    // the link is down for the whole step: nothing leaves, nothing comes
  bool reconnect = false;  // the step starts offline; its first poll finds the share again
  std::string dump;        // write the replicated rows here at the end
};

int run_step(const Step& s) {
  ScopedEnv home("HOME", (fs::path(s.local) / "home").c_str());
  SyncDevice dev(s.local, s.root, s.name);
  library::Library& lib = *dev.library;
  dev.device.clock->now = s.clock_ms;
  const Universe u(kUniverseSeed);
  insert_universe_rows(*lib.pool, u);
  auto set_link = [&](library::share_link::Link link) {
    lib.sync.link.lock()->link = link;
  };
  if (s.offline || s.reconnect) set_link(library::share_link::Link::Offline);
  auto sync = [&]() -> bool {
    // What the flush loop does while online, then one poll.
    if (library::share_link::is_online(lib) == library::share_link::Link::Online) {
      if (auto f = oplog::writer::flush_outbox(lib); !f) {
        std::fprintf(stderr, "flush: %s\n", f.error().display().c_str());
        return false;
      }
    }
    oplog::share_poll::poll_once(lib);
    return library::share_link::is_online(lib) == library::share_link::Link::Online;
  };
  OpGenerator gen(s.seed, u);
  oplog::StampContext ctx{lib.clock.operator*(), lib.op_device};
  for (int i = 0; i < s.ops; ++i) {
    auto d = gen.any_decision();
    auto conn = *lib.pool->acquire();
    auto tx = library::db::Transaction::immediate(*conn);
    if (!tx) {
      std::fprintf(stderr, "begin: %s\n", tx.error().display().c_str());
      return 3;
    }
    if (auto r = oplog::journal::record_op(*conn, ctx, d.entity, d.value); !r) {
      std::fprintf(stderr, "journal: %s\n", r.error().display().c_str());
      return 3;
    }
    if (auto c = tx->commit(); !c) {
      std::fprintf(stderr, "commit: %s\n", c.error().display().c_str());
      return 3;
    }
    dev.device.clock->now += gen.pick(3);
    if (!s.offline && i % 25 == 24 && !sync()) return 4;
  }
  if (!s.offline && !sync()) return 4;
  if (!s.dump.empty()) {
    std::ofstream out(s.dump);
    for (const auto& r : replicated(*lib.pool)) out << r << "\n";
  }
  return 0;
}

std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

// Runs one step in a process of its own; its exit status.
std::future<ProgramRun> start(const Step& s) {
  std::vector<std::string> argv{self_exe(),       "--peer",  s.root,
                                s.local,          s.name,    std::to_string(s.seed),
                                std::to_string(s.ops), std::to_string(s.clock_ms), s.offline ? "1" : "0",
                                s.reconnect ? "1" : "0", s.dump.empty() ? "-" : s.dump};
  return std::async(std::launch::async, [argv] { return run_program(argv); });
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct Variant {
  const char* what;
  bool b_offline = false;     // b's link is down in steps 1 and 2, back in step 3
  bool prune_a = false;       // a's segments pruned (all but the newest) after a full sync
  bool empty_a = false;       // a's folder emptied from outside after a full sync
  std::int64_t b_skew_ms = 0;  // b's clock against a's
};

}  // namespace

int peer_main(int argc, char** argv) {
  if (argc != 11) return 2;
  Step s{argv[2], argv[3], argv[4], std::stoull(argv[5]), std::stoi(argv[6]), std::stoull(argv[7]),
         std::string_view(argv[8]) == "1", std::string_view(argv[9]) == "1", argv[10]};
  if (s.dump == "-") s.dump.clear();
  int code = 1;
  try {
    code = run_step(s);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "peer: %s\n", e.what());
  }
  std::fflush(nullptr);
  std::_Exit(code);  // the runtime's pools are left to the process end
}

TEST(TwoDevices, RandomDecisionsOnBothSidesEndInTheSameCatalog) {
  const Variant variants[] = {
      {"both online"},
      {"b offline for a while", true},
      {"a's folder pruned", false, true},
      {"a's folder emptied from outside", false, false, true},
      {"clocks three hours apart", false, false, false, -3 * 3'600'000},
  };
  std::uint64_t seed = 100;
  for (const auto& v : variants) {
    SCOPED_TRACE(v.what);
    TempDir dir;
    const std::string root = (dir / "share" / "lib").string();
    fs::create_directories(dir / "share");
    const std::uint64_t t0 = 1'750'000'000'000;
    auto step = [&](const char* who, int n, std::uint64_t at, bool offline = false, bool reconnect = false,
                    std::string dump = {}) {
      const bool b = who[0] == 'b';
      const std::uint64_t clock = b ? static_cast<std::uint64_t>(static_cast<std::int64_t>(at) + v.b_skew_ms) : at;
      return Step{root, (dir / who).string(), who, ++seed, n, clock, offline, reconnect, std::move(dump)};
    };
    auto expect_ok = [](std::future<ProgramRun> f, const char* what) {
      auto r = f.get();
      EXPECT_EQ(r.status, 0) << what << "\n" << r.out;
    };
    // a creates the library before b first opens it.
    expect_ok(start(step("a", 0, t0)), "a creates");
    auto both = [&](int n, std::uint64_t at, bool b_offline, bool b_reconnect) {
      auto fa = start(step("a", n, at));
      auto fb = start(step("b", n, at, b_offline, b_reconnect));
      expect_ok(std::move(fa), "a");
      expect_ok(std::move(fb), "b");
    };
    auto full_sync = [&](std::uint64_t at, const std::string& dump_a = {}, const std::string& dump_b = {}) {
      expect_ok(start(step("a", 0, at)), "a syncs");
      expect_ok(start(step("b", 0, at)), "b syncs");
      expect_ok(start(step("a", 0, at, false, false, dump_a)), "a syncs again");
      expect_ok(start(step("b", 0, at, false, false, dump_b)), "b syncs again");
    };
    both(120, t0 + 10'000, v.b_offline, false);
    both(120, t0 + 20'000, v.b_offline, false);
    if (v.prune_a || v.empty_a) full_sync(t0 + 25'000);
    std::string a_rel;
    {
      ScopedEnv home("HOME", (dir / "a" / "home").c_str());
      SyncDevice a(dir / "a", root, "a");
      a_rel = a.sync_relative();
    }
    if (v.prune_a) {
      auto removed = oplog::prune::remove_segments_through(root, a_rel, UINT64_MAX);
      ASSERT_TRUE(removed);
      EXPECT_GT(*removed, 0u);
    }
    if (v.empty_a) {
      for (auto& e : fs::directory_iterator(fs::path(root) / a_rel)) fs::remove(e.path());
    }
    both(120, t0 + 30'000, false, v.b_offline);
    const fs::path dump_a = dir / "a.rows", dump_b = dir / "b.rows";
    full_sync(t0 + 40'000, dump_a.string(), dump_b.string());

    const auto rows_a = lines_of(dump_a), rows_b = lines_of(dump_b);
    ASSERT_GT(rows_a.size(), 50u);
    EXPECT_EQ(difference(rows_a, rows_b), "");
    // Every field kind was decided and reached both catalogs.
    std::set<std::string> fields;
    for (const auto& r : rows_a)
      if (r.starts_with("clocks: ")) {
        auto first = r.find('|');
        fields.insert(r.substr(first + 1, r.find('|', first + 1) - first - 1));
      }
    EXPECT_EQ(fields.size(), oplog::kOpFieldCount);
  }
}

}  // namespace vornelic::testing
