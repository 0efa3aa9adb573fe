// Trashing and restoring many assets in one call, as the interface does for a
// whole selection: one transaction, one op per asset. Prints wall times only.
//
//   build/bench/mutations_bench [assets=10000] [rounds=5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "core/library/db/transaction.h"
#include "core/library/device_context.h"
#include "core/library/library.h"
#include "core/library/library_boot.h"
#include "core/query/asset_mutations.h"

namespace {

using namespace vornelic;
namespace fs = std::filesystem;

// Fills a new library with photo rows in one transaction, then alternates two timed calls over the
// whole id list: a soft delete and the restore that undoes it. A round relies on the restore
// before it to find the assets live again, so the pair has to stay together and in this order.
// Creating the library, filling it and removing the folder are not timed.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "mutations_bench: %s\n", what.c_str());
  std::exit(1);
}

using vornelic::bench::Host;

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int assets = argc > 1 ? std::atoi(argv[1]) : 10'000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  // An array rather than a pointer to a literal, since mkdtemp writes the final name into it.
  char pattern[] = "/tmp/mutations-bench-XXXXXX";
  if (!::mkdtemp(pattern)) die("no temp folder");
  const fs::path dir = pattern;

  auto device = library::DeviceContext::create(dir / "local", "bench");
  if (!device) die(device.error().display());
  Host host(&*device);
  if (auto made = library::library_boot::create_library(dir / "lib", host); !made) die(made.error());
  auto lib = host.current;

  std::vector<Uuid> ids;
  {
    auto conn = lib->pool->acquire();
    if (!conn) die("no connection");
    auto tx = library::db::Transaction::immediate(**conn);
    if (!tx) die("no transaction");
    for (int i = 0; i < assets; ++i) {
      const Uuid id = Uuid::new_v4();
      // The index in the hashed text gives each asset its own hash.
      const auto hash = hash::ContentHash::of_bytes("bench " + std::to_string(i));
      auto st = (*conn)->prepare(
          "INSERT INTO assets (id, kind, original_path, original_hash, filename, imported_at, capture_time) "
          "VALUES (?1, 'photo', ?2, ?3, 'x.jpg', 0, ?4)");
      if (!st) die("prepare");
      st->bind(1, id.to_string()).bind(2, "p/" + std::to_string(i) + ".jpg").bind_blob(3, hash.bytes);
      // Capture times lie one second apart. The LL makes the product 64-bit; with a 32-bit int it
      // would overflow past about 2.1 million assets.
      st->bind(4, static_cast<std::int64_t>(1'600'000'000'000 + i * 1000LL));
      if (!st->run()) die("insert");
      ids.push_back(id);
    }
    if (!tx->commit()) die("commit");
  }

  std::printf("%d assets, %d rounds; each call journals one op per asset\n", assets, rounds);
  std::vector<double> trash, restore;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    if (auto d = query::asset_mutations::soft_delete(*lib, ids, 1'700'000'000'000 + r); !d) die(d.error().display());
    trash.push_back(ms_since(t0));
    auto t1 = std::chrono::steady_clock::now();
    if (auto d = query::asset_mutations::restore(*lib, ids); !d) die(d.error().display());
    restore.push_back(ms_since(t1));
  }
  // Sorts a copy and needs at least one round. For an even count the median is the upper of the
  // two middle values. The last figure turns milliseconds into microseconds per asset: 50 ms over
  // 10,000 assets gives 5.0.
  auto report = [&](const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%-26s median %8.1f ms   best %8.1f ms   worst %8.1f ms   (%.1f us per asset)\n", what,
                v[v.size() / 2], v.front(), v.back(), v[v.size() / 2] * 1000.0 / assets);
  };
  report("soft delete (trash)", trash);
  report("restore", restore);

  // lib and host.current share the library, so both let go of it before its folder is removed.
  lib.reset();
  host.current.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
