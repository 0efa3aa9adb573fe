// Another device's merges as a new device replays them: person after person
// merged into the next of a few large people, each merge one op through the
// person log, with two faces per person. Prints the
// mean time per merge op over the last 100 ops once 250, 1,000 and 4,000
// tombstones are there, and the whole replay.
//
//   build/bench/person_log_bench [tombstones=4000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "core/faces/person_log.h"
#include "core/library/db/transaction.h"
#include "core/library/device_context.h"
#include "core/library/library.h"
#include "core/library/library_boot.h"

namespace {

using namespace vornelic;
namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "person_log_bench: %s\n", what.c_str());
  std::exit(1);
}

using vornelic::bench::Host;

void exec(library::db::Connection& conn, const std::string& sql, const std::vector<std::string>& args) {
  auto st = conn.prepare(sql);
  if (!st) die(st.error().display());
  for (std::size_t i = 0; i < args.size(); ++i) st->bind(static_cast<int>(i + 1), args[i]);
  if (auto r = st->run(); !r) die(r.error().display());
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int total = argc > 1 ? std::atoi(argv[1]) : 4'000;
  char pattern[] = "/tmp/person-log-bench-XXXXXX";
  if (!::mkdtemp(pattern)) die("no temp folder");
  const fs::path dir = pattern;
  auto device = library::DeviceContext::create(dir / "local", "bench");
  if (!device) die(device.error().display());
  Host host(&*device);
  if (auto made = library::library_boot::create_library(dir / "lib", host); !made) die(made.error());
  auto lib = host.current;
  {
  auto conn = lib->pool->acquire();
  if (!conn) die("no connection");

  // total + 10 people, two faces each on an asset of their own.
  std::vector<Uuid> people(static_cast<std::size_t>(total) + 10);
  {
    auto tx = library::db::Transaction::immediate(**conn);
    if (!tx) die("no transaction");
    for (std::size_t p = 0; p < people.size(); ++p) {
      people[p] = Uuid::new_v4();
      const std::string asset = Uuid::new_v4().to_string();
      exec(**conn, "INSERT INTO people (id, created_at, updated_at) VALUES (?1, 1, 1)", {people[p].to_string()});
      std::string hash(64, '0');
      std::snprintf(hash.data(), 17, "%016zx", p);
      hash[16] = '1';
      exec(**conn,
           "INSERT INTO assets (id, original_path, original_hash, filename, size_bytes, imported_at, kind)"
           " VALUES (?1, ?2, unhex(?3), ?2, 1, 1, 'photo')",
           {asset, "p" + std::to_string(p) + ".jpg", hash});
      for (int f = 0; f < 2; ++f)
        exec(**conn,
             "INSERT INTO faces (id, asset_id, bbox_x, bbox_y, bbox_w, bbox_h, person_id)"
             " VALUES (?1, ?2, 0.1, 0.1, 0.2, 0.2, ?3)",
             {Uuid::new_v4().to_string(), asset, people[p].to_string()});
    }
    if (auto r = tx->commit(); !r) die(r.error().display());
  }

  // A transaction for each 100 ops, as a pull applies a segment in one; each
  // op is timed alone.
  std::vector<double> ms(static_cast<std::size_t>(total));
  for (int at = 0; at < total; at += 100) {
    auto tx = library::db::Transaction::immediate(**conn);
    if (!tx) die("no transaction");
    for (int i = at; i < std::min(total, at + 100); ++i) {
      // Person i into one of the ten people kept at the end.
      const Uuid into = people[static_cast<std::size_t>(total) + static_cast<std::size_t>(i % 10)];
      const auto start = std::chrono::steady_clock::now();
      if (auto r = faces::person_log::apply_person_op(**conn, people[static_cast<std::size_t>(i)], 50,
                                                      oplog::OpValue::person_merged_into(into));
          !r)
        die(r.error().display());
      ms[static_cast<std::size_t>(i)] =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    if (auto r = tx->commit(); !r) die(r.error().display());
  }
  for (int at : {250, 1'000, 4'000}) {
    if (at > total) break;
    // The 100 ops that found about `at` tombstones there before them.
    const int from = std::max(0, std::min(at - 50, total - 100)), to = std::min(total, from + 100);
    double sum = 0;
    for (int i = from; i < to; ++i) sum += ms[static_cast<std::size_t>(i)];
    std::printf("merge op at %d tombstones: %.3f ms per op\n", at, sum / (to - from));
  }
  double whole = 0;
  for (double m : ms) whole += m;
  std::printf("replay of %d merges: %.1f ms\n", total, whole);
  }
  host.current.reset();
  lib.reset();
  fs::remove_all(dir);
  return 0;
}
