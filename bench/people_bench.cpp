// The People view's reads and edits on a large generated catalog: the list,
// the faces of the largest person, the ties, a merge of two large people and a
// move of 500 faces (the list and the ties as the replies written out, which
// the bridge passes on as they are). Prints p95 wall times, and beside them the
// p95 of the calling thread's CPU time: on a busy machine the wall time also
// holds the waits for a core and for the disk.
//
//   build/bench/people_bench [faces=200000] [people=10000] [rounds=20] [groups|dense]
//
// PEOPLE_BENCH_FIXTURE=<dir> keeps the generated catalog there (per size and
// kind) before the first round and starts from a copy of it on later runs, so
// that a profile need not wait for the set-up.
//
// Person k holds a share of the faces that falls with k, so a few people are
// large. `groups` (the default) puts one to six faces on a photo, mostly of
// people of one circle of 20 (a family, friends) and now and then of anyone;
// `dense` puts ten faces of anyone on every photo, which makes ties between
// nearly every pair of people (some 730,000 pairs on the default sizes) and a
// reply of that many ties.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "core/library/db/transaction.h"
#include "core/library/device_context.h"
#include "core/library/library.h"
#include "core/library/library_boot.h"
#include "core/faces/person.h"
#include "core/faces/person_log.h"
#include "core/faces/person_mutations.h"
#include "core/faces/ties.h"
#include "core/search/fts_writer.h"

namespace {

using namespace vornelic;
namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "people_bench: %s\n", what.c_str());
  std::exit(1);
}

using vornelic::bench::Host;

double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int faces = argc > 1 ? std::atoi(argv[1]) : 200'000;
  const int persons = argc > 2 ? std::atoi(argv[2]) : 10'000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 20;
  const bool dense = argc > 4 && std::string(argv[4]) == "dense";
  char pattern[] = "/tmp/people-bench-XXXXXX";
  if (!::mkdtemp(pattern)) die("no temp folder");
  const fs::path dir = pattern;

  const char* kept_dir = std::getenv("PEOPLE_BENCH_FIXTURE");
  const fs::path fixture = kept_dir ? fs::path(kept_dir) / (std::to_string(faces) + "-" + std::to_string(persons) +
                                                           (dense ? "-dense" : "-groups"))
                                    : fs::path();
  // The library folder and the device's folder, which holds the catalog.
  const bool reuse = !fixture.empty() && fs::exists(fixture / "local");
  if (reuse)
    for (const char* part : {"lib", "local"}) fs::copy(fixture / part, dir / part, fs::copy_options::recursive);
  auto device = library::DeviceContext::create(dir / "local", "bench");
  if (!device) die(device.error().display());
  Host host(&*device);
  if (reuse) {
    if (auto opened = library::library_boot::library_open_at(dir / "lib", host); !opened) die(opened.error());
  } else if (auto made = library::library_boot::create_library(dir / "lib", host); !made) {
    die(made.error());
  }
  auto lib = host.current;

  // 1 in 10 people is named; 200 merge chains of up to 5.
  std::vector<Uuid> people(persons), face_ids(faces);
  std::vector<std::vector<Uuid>> faces_of(persons);
  if (reuse) {
    // People in the order they were made, and the largest one's faces (no chain
    // moved them).
    auto conn = lib->pool->acquire();
    if (!conn) die("no connection");
    auto st = (*conn)->prepare("SELECT id FROM people ORDER BY rowid");
    if (!st) die("prepare");
    for (int p = 0; p < persons && *st->step(); ++p) people[p] = *Uuid::parse(st->column_text(0));
    auto fs_of = (*conn)->prepare("SELECT id FROM faces WHERE person_id = ?1 ORDER BY rowid");
    if (!fs_of) die("prepare");
    fs_of->bind(1, people[0].to_string());
    while (*fs_of->step()) faces_of[0].push_back(*Uuid::parse(fs_of->column_text(0)));
  } else {
    auto conn = lib->pool->acquire();
    if (!conn) die("no connection");
    auto tx = library::db::Transaction::immediate(**conn);
    if (!tx) die("no transaction");
    for (int p = 0; p < persons; ++p) {
      people[p] = Uuid::new_v4();
      auto st = (*conn)->prepare("INSERT INTO people (id, name, created_at, updated_at) VALUES (?1, ?2, 1, 1)");
      if (!st) die("prepare");
      st->bind(1, people[p].to_string());
      if (p % 10 == 0) st->bind(2, "Person " + std::to_string(p));
      else st->bind_null(2);
      if (!st->run()) die("insert person");
    }
    Uuid asset;
    std::uint64_t seed = 42;
    auto uniform = [&] {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<double>(seed >> 11) / 9007199254740992.0;
    };
    auto anyone = [&] {
      const double u = uniform();
      return std::min(persons - 1, static_cast<int>(persons * u * u * u));
    };
    constexpr int kFacesOnPhoto[] = {1, 1, 1, 1, 2, 2, 2, 3, 3, 4, 6};
    int left_on_photo = 0, circle = 0;
    for (int f = 0; f < faces; ++f) {
      const bool new_photo = dense ? f % 10 == 0 : left_on_photo == 0;
      int p = anyone();
      if (new_photo) {
        left_on_photo = kFacesOnPhoto[static_cast<int>(uniform() * std::size(kFacesOnPhoto))];
        circle = p / 20 * 20;
      } else if (!dense && uniform() < 0.85) {
        p = std::min(persons - 1, circle + static_cast<int>(uniform() * 20));
      }
      --left_on_photo;
      if (new_photo) {
        asset = Uuid::new_v4();
        const auto hash = hash::ContentHash::of_bytes("bench " + std::to_string(f));
        auto st = (*conn)->prepare(
            "INSERT INTO assets (id, kind, original_path, original_hash, filename, imported_at, capture_time) "
            "VALUES (?1, 'photo', ?2, ?3, 'x.jpg', 0, ?4)");
        if (!st) die("prepare");
        st->bind(1, asset.to_string()).bind(2, "p/" + std::to_string(f) + ".jpg").bind_blob(3, hash.bytes);
        st->bind(4, static_cast<std::int64_t>(1'600'000'000'000 + f * 1000LL));
        if (!st->run()) die("insert asset");
        // What an import leaves besides: the thumbnail rows and the search document.
        for (const int size : {256, 512}) {
          auto th = (*conn)->prepare(
              "INSERT INTO thumbs (asset_id, size, path, width, height, generated_at) VALUES (?1, ?2, ?3, ?2, ?2, 0)");
          if (!th) die("prepare");
          th->bind(1, asset.to_string()).bind(2, static_cast<std::int64_t>(size));
          th->bind(3, ".vornelic/thumbnails/" + std::to_string(f) + "-" + std::to_string(size) + ".webp");
          if (!th->run()) die("insert thumb");
        }
        search::fts_writer::FtsTexts texts;
        texts.filename = "x.jpg";
        if (!search::fts_writer::write_row(**conn, asset, texts)) die("insert search document");
      }
      face_ids[f] = Uuid::new_v4();
      faces_of[p].push_back(face_ids[f]);
      auto st = (*conn)->prepare(
          "INSERT INTO faces (id, asset_id, bbox_x, bbox_y, bbox_w, bbox_h, quality, person_id) "
          "VALUES (?1, ?2, 0.1, 0.1, 0.2, 0.2, 0.9, ?3)");
      if (!st) die("prepare");
      st->bind(1, face_ids[f].to_string()).bind(2, asset.to_string()).bind(3, people[p].to_string());
      if (!st->run()) die("insert face");
    }
    for (int c = 0; c < 200; ++c) {
      const int base = persons - 1 - c * 6;
      for (int step = 0; step < 1 + c % 5; ++step) {
        auto st = (*conn)->prepare("UPDATE people SET merged_into = ?2 WHERE id = ?1");
        if (!st) die("prepare");
        st->bind(1, people[base - step].to_string()).bind(2, people[base - step - 1].to_string());
        if (!st->run()) die("chain");
      }
    }
    if (auto r = faces::person_log::refresh_all_people(**conn); !r) die(r.error().display());
    if (!tx->commit()) die("commit");
    // A catalog at rest: its pages in the file (read through the mapping), not
    // in a write-ahead log the size of the whole set-up.
    if (!(*conn)->exec("PRAGMA wal_checkpoint(TRUNCATE)")) die("checkpoint");
    if (!fixture.empty()) {
      fs::create_directories(fixture);
      for (const char* part : {"lib", "local"}) fs::copy(dir / part, fixture / part, fs::copy_options::recursive);
    }
  }
  std::printf("%d faces, %d people (%d named), 200 merge chains of 1 to 5, %s photos; %d rounds\n", faces,
              persons, (persons + 9) / 10, dense ? "dense" : "group", rounds);

  // PEOPLE_BENCH_ONLY=list,faces,ties,merge,reassign runs only those (for a profile).
  const char* only = std::getenv("PEOPLE_BENCH_ONLY");
  struct Times {
    std::vector<double> wall, cpu;
  };
  Times list, person_faces, ties, merge, reassign;
  auto timed = [&](const char* what, Times& into, auto&& work) {
    if (only && !std::string(only).contains(what)) return;
    const auto t = std::chrono::steady_clock::now();
    const double cpu = thread_cpu_ms();
    if (auto v = work(); !v) die(v.error().display());
    into.wall.push_back(ms_since(t));
    into.cpu.push_back(thread_cpu_ms() - cpu);
  };
  std::int64_t now = 2'000'000'000'000;
  for (int r = 0; r < rounds; ++r) {
    timed("list", list, [&] { return faces::person::list_people(*lib->pool, lib->root, false); });
    // The first page of the largest person, as the person page asks for it.
    timed("faces", person_faces, [&] {
      return faces::person::person_faces(*lib->pool, lib->root, people[0], faces::person::FacesPage{.limit = 200});
    });
    timed("ties", ties, [&] { return faces::ties::person_ties(*lib->pool, false); });
    // Two large people: the (r+2)th into the (r+1)th largest.
    timed("merge", merge,
          [&] { return faces::person_mutations::merge_people(*lib, people[2 * r + 2], people[2 * r + 1], ++now); });
    // 500 faces of the largest person to another one, and back the next round.
    std::vector<Uuid> moved(faces_of[0].begin(), faces_of[0].begin() + std::min<std::size_t>(500, faces_of[0].size()));
    timed("reassign", reassign, [&] {
      return faces::person_mutations::reassign_faces(*lib, moved, r % 2 ? people[0] : people[1000 + r], ++now);
    });
  }
  auto p95 = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(v.size() * 0.95))];
  };
  auto report = [&](const char* what, const Times& v) {
    // The first round reads a catalog no read has touched yet; the later ones
    // each follow an edit.
    std::vector<double> later(v.wall.begin() + std::min<std::size_t>(1, v.wall.size()), v.wall.end());
    std::printf("%-36s p95 %8.2f ms  (cpu %8.2f ms)  first %8.2f ms, later p95 %8.2f ms\n", what, p95(v.wall),
                p95(v.cpu), v.wall.empty() ? 0.0 : v.wall[0], p95(later));
    return p95(v.wall);
  };
  const double reads = std::max({report("people_list", list), report("people_faces (largest person)", person_faces),
                                 report("people_ties", ties)});
  const double edits = std::max(report("people_merge (two large people)", merge), report("reassign 500 faces", reassign));
  std::printf("largest person: %zu faces\n", faces_of[0].size());
  if (auto all = faces::ties::person_ties(*lib->pool, false))
    if (auto parsed = json::parse_strict(all->json)) std::printf("ties: %zu pairs of people\n", parsed->size());
  std::printf("people query p95 ms: %.2f\n", reads);
  std::printf("people edit p95 ms: %.2f\n", edits);

  lib.reset();
  host.current.reset();
  // PEOPLE_BENCH_KEEP=1 leaves the catalog for a look at the query plans.
  if (std::getenv("PEOPLE_BENCH_KEEP")) {
    std::printf("kept %s\n", dir.c_str());
    return 0;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
