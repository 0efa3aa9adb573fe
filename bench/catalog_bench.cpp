// Catalog benchmark: inserts 1,000,000 realistic asset rows in batched write
// transactions, then times reopening + migrating that catalog and computing the
// library statistics over it. Prints figures; asserts nothing.
//
//   catalog_bench [rows] [folder]     (default 1000000 rows in a fresh temp folder)
//   BENCH_PRAGMA="cache_size = -32768" catalog_bench   (compare a connection setting)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "core/library/db/transaction.h"
#include "core/library/device_context.h"
#include "core/library/initialize.h"
#include "core/library/stats.h"

using namespace vornelic;
using namespace vornelic::library;
using Steady = std::chrono::steady_clock;

namespace {

double seconds_since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "catalog_bench: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  constexpr long kBatch = 10'000;  // rows per write transaction, as an import would commit
  std::filesystem::path folder;
  if (argc > 2) {
    folder = argv[2];
  } else {
    std::string tmpl = (std::filesystem::temp_directory_path() / "catalog-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
    folder = tmpl;
  }
  auto ctx = DeviceContext::create(folder / "local", "bench");
  if (!ctx) die(ctx.error().display());
  const Manifest manifest{3, Uuid::new_v4()};

  // Create + migrate a new catalog.
  auto t = Steady::now();
  auto opts = initialize::catalog_pool_options(initialize::catalog_path(*ctx, manifest.library_uuid));
  // BENCH_PRAGMA="cache_size = -32768" measures a setting against SQLite's defaults.
  const char* extra = std::getenv("BENCH_PRAGMA");
  if (extra != nullptr && *extra != '\0') {
    opts.connection.pragmas.push_back(extra);
    std::printf("extra pragma on the inserting pool: %s\n", extra);
  }
  std::filesystem::create_directories(initialize::catalog_path(*ctx, manifest.library_uuid).parent_path());
  auto opened = db::Pool::open(opts);
  if (!opened) die(opened.error().display());
  std::optional<initialize::CatalogPool> pool = *opened;
  if (auto m = initialize::migrate_catalog(**pool); !m) die(m.error().display());
  std::printf("create + migrate new catalog: %.1f ms\n", seconds_since(t) * 1e3);

  // Insert.
  std::mt19937_64 rng(42);
  t = Steady::now();
  {
    auto conn = (*pool)->acquire();
    if (!conn) die(conn.error().display());
    const std::int64_t base_ms = 1'600'000'000'000;
    for (long done = 0; done < rows;) {
      auto tx = db::Transaction::immediate(**conn);
      if (!tx) die(tx.error().display());
      for (long i = 0; i < kBatch && done < rows; ++i, ++done) {
        auto st = (*conn)->prepare(
            "INSERT INTO assets (id, kind, original_path, original_hash, filename, width, height, capture_time,"
            " imported_at, deleted_at, favorite, orientation, mime_type, size_bytes, latitude, longitude, file_mtime_ms)"
            " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)");
        if (!st) die(st.error().display());
        std::uint8_t hash[32];
        for (int k = 0; k < 32; k += 8) {
          std::uint64_t r = rng();
          for (int b = 0; b < 8; ++b) hash[k + b] = static_cast<std::uint8_t>(r >> (8 * b));
        }
        const bool video = done % 10 == 0;
        const std::string name = (video ? "VID_" : "IMG_") + std::to_string(done) + (video ? ".mp4" : ".jpg");
        const std::string path = std::to_string(2015 + done % 10) + "/" + std::to_string(1 + done % 12) + "/" + name;
        const std::int64_t capture = base_ms + static_cast<std::int64_t>(rng() % 300'000'000'000ull);
        std::optional<std::int64_t> deleted;
        if (done % 50 == 0) deleted = capture + 1000;
        auto r = st->bind(1, Uuid::new_v4().to_string())
                     .bind(2, video ? "video" : "photo")
                     .bind(3, path)
                     .bind_blob(4, hash)
                     .bind(5, name)
                     .bind(6, std::int64_t{4032})
                     .bind(7, std::int64_t{3024})
                     .bind(8, capture)
                     .bind(9, capture + 86'400'000)
                     .bind(10, deleted)
                     .bind(11, std::int64_t{done % 20 == 0})
                     .bind(12, std::int64_t{1 + done % 8})
                     .bind(13, video ? "video/mp4" : "image/jpeg")
                     .bind(14, static_cast<std::int64_t>(1'000'000 + rng() % 9'000'000))
                     .bind(15, 47.0 + static_cast<double>(rng() % 1000) / 1000.0)
                     .bind(16, 19.0 + static_cast<double>(rng() % 1000) / 1000.0)
                     .bind(17, capture)
                     .run();
        if (!r) die(r.error().display());
      }
      if (auto c = tx->commit(); !c) die(c.error().display());
    }
  }
  const double insert_s = seconds_since(t);
  std::printf("insert %ld asset rows (%ld per transaction): %.2f s, %.0f rows/s\n", rows, kBatch, insert_s,
              static_cast<double>(rows) / insert_s);
  (*pool)->close();
  pool->reset();

  // Open + migrate an existing, up-to-date catalog (what every library open does).
  t = Steady::now();
  auto reopened = initialize::open_catalog(*ctx, manifest.library_uuid);
  if (!reopened) die(reopened.error().display());
  const double open_ms = seconds_since(t) * 1e3;
  t = Steady::now();
  if (auto m = initialize::migrate_catalog(**reopened); !m) die(m.error().display());
  const double migrate_ms = seconds_since(t) * 1e3;
  std::printf("open existing catalog: %.2f ms, migrate (nothing to apply): %.2f ms\n", open_ms, migrate_ms);

  // Statistics at full size: cold (first pass over the pages) and warm.
  for (const char* pass : {"first", "second"}) {
    t = Steady::now();
    auto s = stats::asset_totals(**reopened, manifest);
    if (!s) die(s.error().display());
    std::printf("library statistics (%s run): %.1f ms -> %s\n", pass, seconds_since(t) * 1e3, s->to_json().c_str());
  }
  std::printf("catalog size: %.1f MiB\n",
              static_cast<double>(std::filesystem::file_size(initialize::catalog_path(*ctx, manifest.library_uuid))) /
                  (1024.0 * 1024.0));
  (*reopened)->close();
  if (argc <= 2) std::filesystem::remove_all(folder);
  return 0;
}
